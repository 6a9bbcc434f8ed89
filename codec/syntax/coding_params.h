// Coding parameters as the codestream carries them: coding style and
// quantisation per tile-component, progression per tile, progression-order
// changes and packed packet headers. Shared by reading and writing.
#pragma once

#include <cstdint>

#include "common/limits.h"

namespace kestrove {

// Precedence of the segment that last set a record.
enum Level : int32_t {
  kLevelNone = 0,
  kLevelMainDefault = 1,    // COD or QCD in the main header
  kLevelMainComponent = 2,  // COC or QCC in the main header
  kLevelTileDefault = 3,    // COD or QCD in a tile-part header
  kLevelTileComponent = 4,  // COC or QCC in a tile-part header
};

enum Progression : uint8_t { kLRCP = 0, kRLCP = 1, kRPCL = 2, kPCRL = 3, kCPRL = 4 };

// Code-block style bits of SPcod/SPcoc.
enum BlockStyle : uint8_t {
  kStyleBypass = 0x01,
  kStyleReset = 0x02,
  kStyleTerminateEach = 0x04,
  kStyleVerticallyCausal = 0x08,
  kStylePredictable = 0x10,
  kStyleSegmentation = 0x20,
  kStyleHighThroughput = 0x40,  // the block coder of the high-throughput extension
};

// The precinct exponent that stands for "no precinct partition".
constexpr uint8_t kNoPrecincts = 15;

// SPcod / SPcoc with the precinct sizes.
struct CodingStyle {
  int32_t level;      // precedence of the segment that set it
  uint8_t levels;     // decomposition levels
  uint8_t xcb, ycb;   // code-block exponents (syntax value + 2)
  uint8_t transform;  // 1 reversible 5/3, 0 irreversible 9/7
  uint8_t bypass, reset, terminate_each, vertically_causal, predictable, segmentation;
  uint8_t precincts_given;
  uint8_t ppx[kMaxLevels + 1], ppy[kMaxLevels + 1];  // per resolution, lowest first
};

// Sqcd / Sqcc and the exponent-mantissa pairs.
struct Quantisation {
  int32_t level;
  uint8_t style;  // 0 none, 1 scalar derived, 2 scalar expounded
  uint8_t guard_bits;
  uint8_t count;  // pairs present
  uint8_t exponents[kMaxBands];
  uint16_t mantissas[kMaxBands];
};

struct ComponentCoding {
  CodingStyle style;
  Quantisation quant;
  uint8_t roi_shift;
  uint32_t revision;  // counts changes of the style or of the tile's layer count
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

// The tile-level fields of COD, and the tile's own progression changes.
struct TileCoding {
  int32_t level;
  uint8_t progression;
  uint16_t layers;
  uint8_t component_transform, sop, eph;
  PocList poc;  // the tile's own entries, in the order read
  ComponentCoding* components;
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

// Where the packet headers of a tile-part come from.
enum HeaderSource : uint8_t {
  kHeadersInData = 0,  // inside the packet data
  kHeadersPpm = 1,     // the main header's packed headers
  kHeadersPpt = 2,     // the tile's packed headers
};

// Entries of a code-block's segment-length table: with neither selective
// bypass nor termination on each pass a block has one codeword segment.
constexpr uint32_t segment_slots(const CodingStyle& cs) { return (cs.bypass || cs.terminate_each) ? kMaxSegments : 1; }

}  // namespace kestrove
