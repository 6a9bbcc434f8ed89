// The records that describe how an image is cut up: tiles and
// tile-components, with their coding-style and quantisation parameters.
#pragma once

#include <cstdint>

namespace kestrove {

constexpr uint32_t kMaxLevels = 32;        // decomposition levels the syntax allows
constexpr uint32_t kMaxSupportedLevels = 16;
constexpr uint32_t kMaxBands = 3 * kMaxLevels + 1;

// Precedence of the segment that last set a record.
enum Level : int32_t {
  kLevelNone = 0,
  kLevelMainDefault = 1,    // COD or QCD in the main header
  kLevelMainComponent = 2,  // COC or QCC in the main header
  kLevelTileDefault = 3,    // COD or QCD in a tile-part header
  kLevelTileComponent = 4,  // COC or QCC in a tile-part header
};

// One progression-order change: layers [0, layer_end), resolutions
// [res_start, res_end), components [comp_start, comp_end) in `order`.
struct PocEntry {
  uint8_t order;
  uint8_t res_start;
  uint8_t res_end;
  uint16_t comp_start;
  uint16_t comp_end;
  uint16_t layer_end;
};

struct PocList {
  PocEntry* entries;
  uint32_t count;
  uint32_t capacity;
  void* raw;
};

// Data pieces of packed packet headers (PPM or PPT), indexed by Zppm/Zppt.
struct PackedPiece {
  uint32_t offset;  // input offset of the piece's first byte
  uint32_t length;  // 0 for an index no segment set
};

struct PackedList {
  PackedPiece* pieces;
  uint32_t count;     // highest index seen + 1
  uint32_t capacity;  // entries the array holds
  void* raw;
};

// Where the packet headers of the current tile-part come from.
enum HeaderSource : uint8_t {
  kHeadersInData = 0,  // inside the packet data
  kHeadersPpm = 1,     // the main header's packed headers
  kHeadersPpt = 2,     // the tile's packed headers
};

struct TileComponent {
  uint8_t roi_shift;
  int32_t coding_level;
  uint8_t xcb, ycb;  // code-block exponents (syntax value + 2)
  uint8_t levels;
  uint8_t transform;  // 1 reversible 5/3, 0 irreversible 9/7
  uint8_t bypass, reset, terminate_each, vertically_causal, predictable, segmentation;
  uint8_t precincts_given;
  uint8_t ppx[kMaxLevels + 1], ppy[kMaxLevels + 1];  // per resolution, lowest first
  uint8_t needs_rebuild;  // coding style changed since its subtree was built

  int32_t quant_level;
  uint8_t quant_style;  // 0 none, 1 scalar derived, 2 scalar expounded
  uint8_t guard_bits;
  uint8_t quant_count;  // exponent/mantissa pairs present
  uint8_t exponents[kMaxBands];
  uint16_t mantissas[kMaxBands];

  uint32_t tcx0, tcy0, tcx1, tcy1;
  uint32_t width, height;
};

struct Tile {
  int32_t coding_level;
  uint8_t progression;
  uint16_t layers;
  uint8_t component_transform, sop, eph;

  uint32_t tx0, ty0, tx1, ty1;

  PocList poc;  // this tile's own entries, in the order read
  PackedList ppt;

  // Per pass of tile-part reading.
  uint32_t tile_parts_read;
  uint64_t ppt_position;  // logical position in the tile's packed headers

  // The tile-part whose header was read last.
  uint32_t body_position;  // first byte after SOD
  uint32_t body_end;       // next tile-part's offset, or end of input
  uint8_t body_to_end;     // Psot was 0: the data runs to the end of input
  uint8_t header_source;
  uint64_t header_position;  // logical positions in the packed headers
  uint64_t header_end;

  TileComponent* components;
};

// (a + b - 1) / b without overflow, for b > 0.
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace kestrove
