// The records that describe how an image is cut up: tiles and
// tile-components, with their coding-style and quantisation parameters.
#pragma once

#include <cstdint>

#include "common/integer.h"
#include "common/limits.h"
#include "packets/tag_tree.h"

namespace kestrove {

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

// One layer's contribution of a code-block (decoder).
struct CodeBlockLayer {
  int32_t passes;
  uint32_t bytes;
  uint32_t offset;    // input offset of the bytes
  uint8_t truncated;  // the tile-part ends before all its bytes
  uint8_t* data;      // where the gathered bytes lie
};

struct CodeBlock {
  int32_t lblock;
  int32_t passes;  // delivered so far; -1 when its data fell short
  uint32_t bytes;
  uint8_t* data;   // the block's contiguous coded data
  uint32_t x0, y0, x1, y1;      // cell of the code-block grid, band coordinates
  uint32_t cx0, cy0, cx1, cy1;  // the cell clipped to its precinct band
  uint32_t width, height;
  CodeBlockLayer* layers;     // one per layer
  uint32_t* segments;         // codeword-segment lengths
  int32_t coded_planes;       // Mb minus the missing bit-planes (may be out of range)
};

enum Orientation : uint8_t { kLL = 0, kHL = 1, kLH = 2, kHH = 3 };

// The part of one sub-band that falls into one precinct.
struct PrecinctBand {
  uint8_t orientation;
  uint32_t x0, y0, x1, y1;      // precinct bounds in band coordinates
  uint32_t cx0, cy0, cx1, cy1;  // clipped to the band
  uint32_t gx0, gy0, gx1, gy1;  // widened to the code-block grid
  uint32_t ncbw, ncbh;
  int32_t mb;                   // magnitude bit-planes of the band
  int32_t* inclusion_leaves;    // layer of first inclusion per code-block
  int32_t* zero_plane_leaves;   // missing, then coded, bit-planes per code-block
  CodeBlock* blocks;
  TagTree inclusion;            // its storage is carved with the band
  TagTree zero_planes;
  float step;         // dequantisation step
};

// One layer of a precinct (decoder).
struct PrecinctLayer {
  uint32_t header_offset;
  uint32_t header_length;
  uint8_t decoded;
};

struct Precinct {
  uint32_t x0, y0, x1, y1;  // resolution coordinates, not clipped
  int32_t empty;            // no overlap with the resolution: no packets
  uint32_t code_blocks;     // in all its bands
  PrecinctBand* bands;
  PrecinctLayer* layers;
};

struct Resolution {
  uint8_t ppx, ppy;  // precinct exponents
  uint8_t xcb, ycb;  // code-block exponents used at this level
  uint8_t band_count;
  uint32_t npw, nph;
  uint32_t trx0, try0, trx1, try1;
  uint32_t bx0[4], by0[4], bx1[4], by1[4];  // band bounds by orientation
  uint32_t next_precinct;
  Precinct* precincts;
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
  uint32_t out_width, out_height;  // after reduction or enlargement

  Resolution* resolutions;  // levels + 1, lowest first
  void* subtree_raw;
  uint64_t subtree_bytes;
};

// Position of a progression run: three loop indices and the innermost one
// (precinct, or the index into a position-ordered packet list).
struct RunCursor {
  uint32_t v[3];
  uint32_t k;
  uint8_t started;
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

  uint32_t poc_index;      // POC entry being executed
  uint8_t data_started;    // the first tile-part's packets have been met this pass
  RunCursor cursor;        // where the current progression run stopped
  uint8_t packets_done;    // every packet of the tile has been decoded
  uint64_t body_total;     // bytes of all code-block contributions found

  // The tile-part whose header was read last.
  uint64_t body_position;  // first byte after SOD; then the next packet body
  uint32_t body_end;       // next tile-part's offset, or end of input
  uint8_t body_to_end;     // Psot was 0: the data runs to the end of input
  uint8_t header_source;
  uint64_t header_position;  // logical positions in the packed headers
  uint64_t header_end;

  TileComponent* components;
};

// Entries of a code-block's segment-length table: with neither selective
// bypass nor termination on each pass a block has one codeword segment.
constexpr uint32_t segment_slots(const TileComponent& tc, uint32_t max_segments) {
  return (tc.bypass || tc.terminate_each) ? max_segments : 1;
}

// Bounds of resolution r and of its sub-bands, derived from the
// tile-component bounds and coding style. Shared by decoder and encoder.
void resolution_bounds(const TileComponent& tc, uint32_t r, Resolution& out);

// Precinct k (raster order) of a resolution whose bounds are set.
void precinct_bounds(const Resolution& res, uint32_t k, Precinct& out);

// The part of band b of precinct p; fills its bounds, code-block grid and
// counts.
void precinct_band_bounds(const Resolution& res, uint32_t r, const Precinct& p, uint32_t b, PrecinctBand& out);

// Code-block n (raster order) of a precinct band.
void code_block_bounds(const PrecinctBand& pb, const Resolution& res, uint32_t n, CodeBlock& out);

}  // namespace kestrove
