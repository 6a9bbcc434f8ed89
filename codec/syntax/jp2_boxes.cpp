#include "syntax/jp2_boxes.h"

#include <cstring>

#include "common/bytes.h"
#include "syntax/codestream.h"

namespace kestrove {
namespace {

// Csiz sits at offset 40 of a codestream: SOC, SIZ marker, Lsiz, Rsiz and
// eight 32-bit grid values before it.
constexpr uint32_t kCsizOffset = 40;

int32_t check_csiz(uint32_t csiz, uint32_t* components) {
  if (csiz == 0 || csiz > kMaxComponents) return JP2_ERR_COMPONENTS;
  *components = csiz;
  return 0;
}

// --- Box headers ---

// LBox and TBox, and XLBox when LBox is 1 (the long form, for boxes of any
// type). Lengths count the whole box, header included.
struct BoxHeader {
  uint64_t length;  // LBox, or XLBox in the long form; LBox 0: to the end of the input
  uint32_t type;
  uint32_t size;  // header bytes: 8, or 16 in the long form
};

// A length that covers at least the header; LBox 0 and 2 to 7, and XLBox
// below 16, do not.
bool covers_header(const BoxHeader& h) { return h.length >= h.size; }

// LBox 0: the box runs to the end of the input (allowed for "jp2c" only).
bool runs_to_end(const BoxHeader& h) { return h.length == 0 && h.size == 8; }

// Decodes the header at p: 8 bytes, 16 when LBox is 1.
BoxHeader decode_header(const uint8_t* p) {
  const uint32_t lbox = be32(p);
  if (lbox == 1) return BoxHeader{be64(p + 8), be32(p + 4), 16};
  return BoxHeader{lbox, be32(p + 4), 8};
}

// The signature box at the start of `b` (n bytes): its size, 12, or 0 when
// it is not there.
uint32_t signature_size(const uint8_t* b, uint64_t n) {
  // The signature box is fixed: its 12 bytes are what recognises the file.
  return n >= 12 && std::memcmp(b, kSignatureBox, 12) == 0 ? 12 : 0;
}

// --- Probe over a plain block ---

// The header of the box at `at` in a block of n bytes; false when the block
// does not hold all of it.
bool block_header(const uint8_t* b, uint64_t n, uint64_t at, BoxHeader& h) {
  if (at + 8 > n || (be32(b + at) == 1 && at + 16 > n)) return false;
  h = decode_header(b + at);
  return true;
}

// Looks for "ihdr" among the sub-boxes of a "jp2h" whose content runs from
// `at` to `end` (which may lie beyond the block). Returns NC, or -1.
int64_t find_ihdr(const uint8_t* b, uint32_t n, uint64_t at, uint64_t end) {
  while (at < end) {
    BoxHeader h{};
    if (!block_header(b, n, at, h) || !covers_header(h) || h.length > end - at) return -1;
    if (h.type == kBoxImageHeader) {
      // HEIGHT and WIDTH, then NC.
      const uint64_t nc = at + h.size + 8;
      if (h.length - h.size < 10 || nc + 2 > n) return -1;
      return be16(b + nc);
    }
    at += h.length;
  }
  return -1;
}

// --- Reading through the stream ---

// Reads the header of the box at `at`, inside a parent ending at `end`. An
// XLBox that would lie beyond the parent is not read: the header then does
// not cover itself.
int32_t read_box_header(InputStream& s, uint64_t at, uint64_t end, BoxHeader& h) {
  if (at + 8 > kOffsetLimit) return JP2_ERR_SHORT_DATA;
  uint8_t b[16];
  if (int32_t st = read_at(s, b, static_cast<uint32_t>(at), 8)) return st;
  if (be32(b) == 1) {
    if (at + 16 > kOffsetLimit) return JP2_ERR_SHORT_DATA;
    if (at + 16 > end) {
      h = BoxHeader{1, be32(b + 4), 16};
      return 0;
    }
    if (int32_t st = read_at(s, b + 8, static_cast<uint32_t>(at + 8), 8)) return st;
  }
  h = decode_header(b);
  return 0;
}

// The sub-boxes of "res " from `at` to `end`: "resc" and "resd" with 10
// bytes of content only.
int32_t walk_resolution(InputStream& s, uint64_t at, uint64_t end, Jp2Boxes* dst) {
  Jp2Boxes& out = *dst;
  while (at < end) {
    if (end - at < 8) return JP2_ERR_RES_BOX;
    BoxHeader h{};
    if (int32_t st = read_box_header(s, at, end, h)) return st;
    if (h.length != h.size + 10 || h.length > end - at ||
        (h.type != kBoxCaptureResolution && h.type != kBoxDisplayResolution)) {
      return JP2_ERR_RES_BOX;
    }
    uint8_t b[10];
    if (int32_t st = read_at(s, b, static_cast<uint32_t>(at + h.size), 10)) return st;
    JP2_Resolution_Box& r = h.type == kBoxCaptureResolution ? out.capture : out.display;
    r.vertical_numerator = static_cast<uint16_t>(be16(b));
    r.vertical_denominator = static_cast<uint16_t>(be16(b + 2));
    r.horizontal_numerator = static_cast<uint16_t>(be16(b + 4));
    r.horizontal_denominator = static_cast<uint16_t>(be16(b + 6));
    r.vertical_exponent = static_cast<int8_t>(b[8]);
    r.horizontal_exponent = static_cast<int8_t>(b[9]);
    at += h.length;
  }
  return 0;
}

// The sub-boxes of "jp2h" from `at` to `end`.
int32_t walk_header(InputStream& s, uint64_t at, uint64_t end, Jp2Boxes* dst) {
  Jp2Boxes& out = *dst;
  bool colour_seen = false;
  while (at < end) {
    if (end - at < 8) return JP2_ERR_SYNTAX;
    BoxHeader h{};
    if (int32_t st = read_box_header(s, at, end, h)) return st;
    if (!covers_header(h) || h.length > end - at) return JP2_ERR_SYNTAX;
    const uint64_t content = at + h.size;
    const uint64_t box_end = at + h.length;
    if (h.type == kBoxColour && !colour_seen && h.length - h.size >= 7) {
      // METH, PREC, APPROX, then EnumCS (meaningful only for METH 1).
      uint8_t b[7];
      if (int32_t st = read_at(s, b, static_cast<uint32_t>(content), 7)) return st;
      colour_seen = true;
      out.colour_method = b[0];
      out.enum_cs = b[0] == 1 ? be32(b + 3) : 0;
    } else if (h.type == kBoxResolution) {
      if (int32_t st = walk_resolution(s, content, box_end, &out)) return st;
    }
    at = box_end;
  }
  return 0;
}

// --- Writing ---

// Writes consecutive big-endian fields; after the first failure it writes
// nothing more and keeps that status.
struct FieldWriter {
  OutputBuffer& o;
  uint32_t at;
  int32_t status;

  void u8(uint32_t v) {
    const uint8_t b = static_cast<uint8_t>(v);
    if (!status) status = write_at(o, &b, at, 1);
    at += 1;
  }
  void u16(uint32_t v) {
    if (!status) status = write_u16(o, v, at);
    at += 2;
  }
  void u32(uint32_t v) {
    if (!status) status = write_u32(o, v, at);
    at += 4;
  }
  void box(uint32_t length, uint32_t type) {
    u32(length);
    u32(type);
  }
};

bool resolution_set(const JP2_Resolution_Box& r) { return r.vertical_numerator != 0 || r.horizontal_numerator != 0; }

// BPC / bpcc byte: depth - 1, plus 128 for a signed component.
uint32_t depth_byte(int8_t depth) {
  const int32_t d = depth < 0 ? -depth : depth;
  return static_cast<uint32_t>((d - 1) & 0x7F) | (depth < 0 ? 0x80u : 0u);
}

void write_resolution(FieldWriter& w, uint32_t type, const JP2_Resolution_Box& r) {
  w.box(18, type);
  w.u16(r.vertical_numerator);
  w.u16(r.vertical_denominator);
  w.u16(r.horizontal_numerator);
  w.u16(r.horizontal_denominator);
  w.u8(static_cast<uint8_t>(r.vertical_exponent));
  w.u8(static_cast<uint8_t>(r.horizontal_exponent));
}

}  // namespace

int32_t probe_format(const uint8_t* block, uint32_t length, Probe* dst) {
  Probe& out = *dst;
  out = Probe{kProbeCodestream, 0};
  if (const uint32_t sig = signature_size(block, length)) {
    out.kind = kProbeJp2Unsized;
    // Top-level boxes up to "jp2h"; a box too short to move the walk forward,
    // or reaching past 32-bit offsets, ends it.
    uint64_t at = sig;
    BoxHeader h{};
    while (block_header(block, length, at, h) && covers_header(h) && h.length <= kOffsetLimit - at) {
      if (h.type == kBoxHeader) {
        const int64_t nc = find_ihdr(block, length, at + h.size, at + h.length);
        if (nc >= 0) out = Probe{kProbeJp2, static_cast<uint32_t>(nc)};
        break;
      }
      at += h.length;
    }
    return 0;
  }
  if (length < 42) return JP2_ERR_SHORT_DATA;
  return check_csiz(be16(block + kCsizOffset), &out.components);
}

Jp2Detection detect_jp2(InputStream& s) {
  const Jp2Detection none{0, 0};
  uint8_t b[256];
  uint32_t got = 0;
  if (int32_t st = read_at(s, b, 0, 20, &got); st && st != JP2_ERR_SHORT_DATA) return none;
  const uint32_t sig = signature_size(b, got);
  if (!sig) return none;
  BoxHeader h{};
  if (read_box_header(s, sig, kOffsetLimit, h) || h.type != kBoxFileType) return none;
  // Brand, minor version and at least one compatibility entry.
  if (!covers_header(h) || h.length - h.size < 12) return none;
  // The whole box must lie inside the input (and the walk start be an offset).
  if (h.length >= kOffsetLimit - sig) return none;
  const uint64_t end = sig + h.length;
  if (read_at(s, b, static_cast<uint32_t>(end - 1), 1)) return none;
  const uint64_t content = sig + h.size;
  if (read_at(s, b, static_cast<uint32_t>(content), 4)) return none;
  bool jp2 = be32(b) == kBrandJp2;
  // Compatibility entries after the minor version, read in chunks.
  for (uint64_t at = content + 8; !jp2 && at + 4 <= end;) {
    const uint32_t count = static_cast<uint32_t>(end - at < sizeof b ? (end - at) & ~uint64_t{3} : sizeof b);
    if (read_at(s, b, static_cast<uint32_t>(at), count)) return none;
    for (uint32_t i = 0; i < count; i += 4) jp2 = jp2 || be32(b + i) == kBrandJp2;
    at += count;
  }
  return jp2 ? Jp2Detection{1, static_cast<uint32_t>(end)} : none;
}

int32_t walk_boxes(InputStream& s, uint32_t offset, Jp2Boxes* dst) {
  Jp2Boxes& out = *dst;
  out = Jp2Boxes{0, 0, 0, kNoResolution, kNoResolution};
  uint64_t at = offset;
  for (;;) {
    BoxHeader h{};
    if (int32_t st = read_box_header(s, at, kOffsetLimit, h)) return st;
    if (h.type == kBoxCodestream) {
      // Its length is not needed: the codestream starts after the header.
      if (!runs_to_end(h) && !covers_header(h)) return JP2_ERR_SYNTAX;
      const uint64_t start = at + h.size;
      if (start >= kOffsetLimit) return JP2_ERR_SHORT_DATA;
      out.codestream = static_cast<uint32_t>(start);
      return 0;
    }
    // Before "jp2c", length 0 ("to the end") leaves no room for it; neither
    // do lengths that cannot cover the header.
    if (!covers_header(h)) return JP2_ERR_SYNTAX;
    if (h.length > kOffsetLimit - at) return JP2_ERR_SHORT_DATA;
    const uint64_t end = at + h.length;
    if (h.type == kBoxHeader) {
      if (int32_t st = walk_header(s, at + h.size, end, &out)) return st;
    }
    at = end;
  }
}

int32_t jp2_codestream_components(InputStream& s, uint32_t* components) {
  *components = 0;
  const Jp2Detection d = detect_jp2(s);
  uint32_t value = 0;
  if (!d.is_jp2) {
    if (read_u16(s, kCsizOffset, &value)) return JP2_ERR_SHORT_DATA;
    return check_csiz(value, components);
  }
  Jp2Boxes boxes{};
  if (int32_t st = walk_boxes(s, d.boxes_from, &boxes)) return st;
  if (uint64_t{boxes.codestream} + kCsizOffset + 2 > kOffsetLimit) return JP2_ERR_SHORT_DATA;
  uint8_t b[kCsizOffset + 2];
  if (int32_t st = read_at(s, b, boxes.codestream, sizeof b)) return st;
  if (be16(b) != kSOC || be16(b + 2) != kSIZ) return JP2_ERR_SYNTAX;
  return check_csiz(be16(b + kCsizOffset), components);
}

int32_t write_jp2_header(OutputBuffer& o, uint32_t offset, const Jp2HeaderValues& v, uint32_t* written) {
  *written = 0;
  if (v.components == 0 || v.components > kMaxComponents || !v.depth) return JP2_ERR_COMPONENTS;
  bool uniform = true;
  for (uint32_t i = 1; i < v.components; ++i) uniform = uniform && v.depth[i] == v.depth[0];
  const bool capture = resolution_set(v.capture);
  const bool display = resolution_set(v.display);
  const uint32_t bpcc_length = uniform ? 0 : 8 + v.components;
  const uint32_t res_length = (capture || display) ? 8 + 18 * (uint32_t{capture} + uint32_t{display}) : 0;

  FieldWriter w{o, offset, 0};
  if (!w.status) w.status = write_at(o, kSignatureBox, offset, sizeof kSignatureBox);
  w.at += sizeof kSignatureBox;

  w.box(20, kBoxFileType);
  w.u32(kBrandJp2);
  w.u32(0);  // minor version
  w.u32(kBrandJp2);

  w.box(8 + 22 + bpcc_length + 15 + res_length, kBoxHeader);
  w.box(22, kBoxImageHeader);
  w.u32(v.height);
  w.u32(v.width);
  w.u16(v.components);
  w.u8(uniform ? depth_byte(v.depth[0]) : 255);
  w.u8(7);  // compression type
  w.u8(0);  // colour space known
  w.u8(0);  // no intellectual property box
  if (!uniform) {
    w.box(bpcc_length, kBoxBitsPerComponent);
    for (uint32_t i = 0; i < v.components; ++i) w.u8(depth_byte(v.depth[i]));
  }
  w.box(15, kBoxColour);
  w.u8(1);  // enumerated colour space
  w.u8(0);
  w.u8(0);
  w.u32(v.colour_type == kColourGrey ? kEnumGrey : kEnumSrgb);
  if (res_length) {
    w.box(res_length, kBoxResolution);
    if (capture) write_resolution(w, kBoxCaptureResolution, v.capture);
    if (display) write_resolution(w, kBoxDisplayResolution, v.display);
  }
  w.box(0, kBoxCodestream);
  if (w.status) return w.status;
  *written = w.at - offset;
  return 0;
}

}  // namespace kestrove
