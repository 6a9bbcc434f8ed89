// Decoding one code-block: the significance propagation, magnitude
// refinement and cleanup passes over the MQ decoder (with every code-block
// style switch), region-of-interest descaling and reconstruction into a
// row-major array of integers (reversible path) or floats (irreversible path).
//
// The passes work on a stripe-column layout: four rows of a stripe lie
// together for each column, with one border column on each side and one
// border stripe above and below, so that neighbour updates need no bounds
// tests. The area is carved once per tile, sized for its largest code-block.
#pragma once

#include <cstdint>

#include "blocks/mq_coder.h"
#include "common/limits.h"
#include "packets/header_bits.h"

namespace kestrove {

// ---------------------------------------------------------------------------
// Flag word of a coefficient in the encoder's work area; its bits also name
// the neighbours in the context tables.

constexpr uint16_t kFlagNW = 0x01;  // neighbour significant: north-west
constexpr uint16_t kFlagN = 0x02;
constexpr uint16_t kFlagNE = 0x04;
constexpr uint16_t kFlagW = 0x08;
constexpr uint16_t kFlagE = 0x10;
constexpr uint16_t kFlagSW = 0x20;
constexpr uint16_t kFlagS = 0x40;
constexpr uint16_t kFlagSE = 0x80;
constexpr uint16_t kFlagVisited = 0x100;  // coded by a significance propagation pass
constexpr uint16_t kFlagSignificant = 0x200;
constexpr uint16_t kFlagOutside = 0x400;  // row below the block in its last stripe
constexpr uint16_t kFlagVerticalPositive = 0x800;
constexpr uint16_t kFlagVerticalNegative = 0x1000;
constexpr uint16_t kFlagHorizontalPositive = 0x2000;
constexpr uint16_t kFlagHorizontalNegative = 0x4000;

// ---------------------------------------------------------------------------
// Context tables, built at compile time from the labelling rules.

// Zero-coding tables by the neighbour count that decides first.
enum ZeroCodingKind : uint8_t {
  kZcHorizontal = 0,  // LL and LH bands
  kZcVertical = 1,    // HL bands
  kZcDiagonal = 2,    // HH bands
};

// Context (kCtxZeroCoding + label 0..8) for a neighbour byte.
constexpr uint8_t zero_coding_context(uint32_t kind, uint32_t neighbours) {
  const uint32_t w = (neighbours & kFlagW) != 0, e = (neighbours & kFlagE) != 0;
  const uint32_t n = (neighbours & kFlagN) != 0, s = (neighbours & kFlagS) != 0;
  uint32_t h = w + e, v = n + s;
  const uint32_t d = ((neighbours & kFlagNW) != 0) + ((neighbours & kFlagNE) != 0) + ((neighbours & kFlagSW) != 0) +
                     ((neighbours & kFlagSE) != 0);
  if (kind == kZcVertical) {
    const uint32_t t = h;
    h = v;
    v = t;
  }
  uint32_t label = 0;
  if (kind == kZcDiagonal) {
    const uint32_t hv = h + v;
    if (d >= 3)
      label = 8;
    else if (d == 2)
      label = hv >= 1 ? 7 : 6;
    else if (d == 1)
      label = hv >= 2 ? 5 : hv == 1 ? 4 : 3;
    else
      label = hv >= 2 ? 2 : hv;
  } else {
    if (h == 2)
      label = 8;
    else if (h == 1)
      label = v >= 1 ? 7 : d >= 1 ? 6 : 5;
    else if (v == 2)
      label = 4;
    else if (v == 1)
      label = 3;
    else
      label = d >= 2 ? 2 : d;
  }
  return static_cast<uint8_t>(1 + label);
}

struct ZeroCodingTables {
  uint8_t context[3][256];  // by ZeroCodingKind, then neighbour byte
};

constexpr ZeroCodingTables make_zero_coding_tables() {
  ZeroCodingTables t{};
  for (uint32_t k = 0; k < 3; ++k)
    for (uint32_t b = 0; b < 256; ++b) t.context[k][b] = zero_coding_context(k, b);
  return t;
}

inline constexpr ZeroCodingTables kZeroCoding = make_zero_coding_tables();

// Sign coding, indexed by flag bits 11-14: bits 0-1 the vertical code, bits
// 2-3 the horizontal code (1 positive, 2 negative, 0 or 3 no contribution).
// Each word: the context (kCtxSign + label) in the low byte, the bit that is
// XORed with the decoded decision in bit 31.
constexpr uint32_t sign_context_word(uint32_t index) {
  // Contribution -1, 0 or +1 from a two-bit code.
  auto contribution = [](uint32_t code) -> int32_t { return code == 1 ? 1 : code == 2 ? -1 : 0; };
  int32_t vv = contribution(index & 3);
  int32_t h = contribution((index >> 2) & 3);
  // The table is symmetric under negating both: fold negative h (and h = 0
  // with negative v) onto the positive side and record the flip.
  uint32_t flip = 0;
  if (h < 0 || (h == 0 && vv < 0)) {
    h = -h;
    vv = -vv;
    flip = 1;
  }
  const uint32_t label = h == 0 ? (vv == 0 ? 0u : 1u) : static_cast<uint32_t>(3 + vv);
  return (flip << 31) | (static_cast<uint32_t>(kCtxSign) + label);
}

struct SignTable {
  uint32_t word[16];
};

constexpr SignTable make_sign_table() {
  SignTable t{};
  for (uint32_t i = 0; i < 16; ++i) t.word[i] = sign_context_word(i);
  return t;
}

inline constexpr SignTable kSignContexts = make_sign_table();

// ---------------------------------------------------------------------------
// One code-block's coded data and coding parameters.

struct BlockInput {
  const uint8_t* data;       // the block's contiguous coded bytes
  uint32_t bytes;            // bytes really present at data
  int32_t passes;            // coding passes to run; 0 or less: all zeros
  const uint32_t* segments;  // codeword-segment lengths; entries for
                             // min(passes, kMaxSegments) segments at least.
                             // They may add up to more than `bytes`.
  int32_t coded_planes;      // K = Mb minus missing planes; any value
  uint8_t roi_shift;         // s
  uint8_t orientation;       // 0 LL, 1 HL, 2 LH, 3 HH
  uint8_t bypass;            // selective arithmetic-coding bypass
  uint8_t reset;             // contexts reset after every pass
  uint8_t terminate_each;    // a codeword segment per pass
  uint8_t vertically_causal;
  uint8_t predictable;     // predictable termination (nothing to do when decoding)
  uint8_t segmentation;    // four uniform symbols after each cleanup pass
  uint32_t width, height;  // 1..1024 each, width * height <= 4096
  float step;              // irreversible path: the band's step
};

// The stripe-column work area, shared by every code-block of a tile.
struct BlockWork {
  uint32_t* coefficients;  // 4 words per stripe column: bit 31 sign, bit p plane p
  uint16_t* flags;         // 4 flag words per stripe column (the decoder keeps
                           // one 32-bit column word in their place)
  uint32_t columns;        // stripe columns the area holds
};

// Bytes of a work area for code-blocks up to max_width x max_height (each
// 1..1024); 0 outside that range. Any alignment of 4 bytes or more will do.
uint64_t block_work_bytes(uint32_t max_width, uint32_t max_height);

// Binds a work area of block_work_bytes(max_width, max_height) bytes at base.
// JP2_ERR_VALUE (nothing bound) when the sizes are out of range or base is
// null.
int32_t block_work_bind(BlockWork& w, uint8_t* base, uint32_t max_width, uint32_t max_height);

// Decodes one code-block into out (width * height values, row-major).
// Every non-zero coefficient is reconstructed from its last decoded
// bit-plane P: the plane of the last pass run, or the plane above it for a
// coefficient the refinement pass of that plane did not reach. Reversible
// path: the magnitude plus 3/8 P, ROI magnitudes (2^s and up) shifted down
// by s. Irreversible path: (2q + P) * step / 2, an ROI magnitude descaled
// first with P as max(P >> s, 1). JP2_ERR_VALUE, with out untouched, when
// the size or orientation is invalid or the block does not fit the work
// area. Damaged data never fails: it decodes to whatever it decodes to, and
// never reads outside data[0, bytes) or the segments a pass can start.
int32_t decode_block_int(const BlockInput& in, BlockWork& w, int32_t* out);
int32_t decode_block_float(const BlockInput& in, BlockWork& w, float* out);

}  // namespace kestrove
