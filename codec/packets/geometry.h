// The records that describe how an image is cut up: tiles and
// tile-components with their resolutions, precincts and code-blocks.
#pragma once

#include <cstdint>

#include "common/integer.h"
#include "common/limits.h"
#include "common/memory.h"
#include "packets/tag_tree.h"
#include "syntax/codestream.h"

namespace kestrove {

// A code-block: its cell and, once coded or gathered, its data.
struct CodeBlock {
  uint32_t x0, y0, x1, y1;      // cell of the code-block grid, band coordinates
  uint32_t cx0, cy0, cx1, cy1;  // the cell clipped to its precinct band
  uint32_t width, height;
  uint32_t index;  // in the tile-component, in subtree order
  int32_t lblock;
  int32_t passes;  // coding passes of its data; -1 when the data fell short
  uint32_t bytes;
  uint8_t* data;         // the block's contiguous coded data
  int32_t coded_planes;  // Mb minus the missing bit-planes (may be out of range)
};

enum Orientation : uint8_t { kLL = 0, kHL = 1, kLH = 2, kHH = 3 };

// The part of one sub-band that falls into one precinct.
struct PrecinctBand {
  uint8_t orientation;
  uint32_t x0, y0, x1, y1;      // precinct bounds in band coordinates
  uint32_t cx0, cy0, cx1, cy1;  // clipped to the band
  uint32_t gx0, gy0, gx1, gy1;  // widened to the code-block grid
  uint32_t ncbw, ncbh;
  int32_t mb;                  // magnitude bit-planes of the band
  int32_t* inclusion_leaves;   // layer of first inclusion per code-block
  int32_t* zero_plane_leaves;  // missing, then coded, bit-planes per code-block
  CodeBlock* blocks;
  TagTree inclusion;  // its storage is carved with the band
  TagTree zero_planes;
  float step;  // dequantisation step
};

struct Precinct {
  uint32_t x0, y0, x1, y1;  // resolution coordinates, not clipped
  int32_t empty;            // no overlap with the resolution: no packets
  uint32_t code_blocks;     // in all its bands
  uint32_t index;           // in the tile-component, resolutions in order
  uint32_t first_block;     // index of its first code-block
  PrecinctBand* bands;
};

struct Resolution {
  uint8_t ppx, ppy;  // precinct exponents
  uint8_t xcb, ycb;  // code-block exponents used at this level
  uint8_t band_count;
  uint32_t npw, nph;
  uint32_t trx0, try0, trx1, try1;
  uint32_t bx0[4], by0[4], bx1[4], by1[4];  // band bounds by orientation
  Precinct* precincts;
};

struct TileComponent {
  const ComponentCoding* coding;
  const CodingStyle* style;   // &coding->style
  const Quantisation* quant;  // &coding->quant
  uint32_t tcx0, tcy0, tcx1, tcy1;
  uint32_t width, height;
  uint32_t out_width, out_height;  // after reduction or enlargement

  Resolution* resolutions;  // levels + 1, lowest first
  uint32_t precinct_count;  // in all resolutions
  uint32_t block_count;     // in all precincts
  void* subtree_raw;
  uint64_t subtree_bytes;
  uint32_t built_revision;  // of the coding parameters the subtree was built from
};

struct Tile {
  const TileCoding* coding;
  uint32_t tx0, ty0, tx1, ty1;
  TileComponent* components;
};

// The tiles of an image with their tile-components, on the reference grid.
struct TileGrid {
  Tile* tiles;
  uint32_t count;
  uint32_t widest_component;  // samples of the widest tile-component
  void* raw;
};

// Plans and carves the tile records for the SIZ values of m (taken from
// *budget) and computes every tile's and tile-component's bounds.
int32_t build_tile_grid(const Allocator& a, const MainHeader& m, TileGrid& grid, uint64_t* budget);

// Releases every subtree, then the tile records; stops at the first failing
// release.
int32_t release_tile_grid(const Allocator& a, uint32_t components, TileGrid& grid);

// Bounds of resolution r and of its sub-bands, derived from the
// tile-component bounds and coding style. Shared by decoder and encoder.
void resolution_bounds(const TileComponent& tc, uint32_t r, Resolution* out);

// Precinct k (raster order) of a resolution whose bounds are set.
void precinct_bounds(const Resolution& res, uint32_t k, Precinct* out);

// The part of band b of precinct p; fills its bounds, code-block grid and
// counts.
void precinct_band_bounds(const Resolution& res, uint32_t r, const Precinct& p, uint32_t b, PrecinctBand* out);

// The precincts (raster indexes [*first, *end)) whose sub-bands of
// resolution r can hold band row v: one row of precincts, or all of them
// when a precinct is one row high in the bands (no single row then).
void precincts_at_band_row(const Resolution& res, uint32_t r, uint64_t v, uint64_t* first, uint64_t* end);

// Sets each band's bit-plane count Mb and dequantisation step from the
// tile-component's quantisation; called when a tile's data begins.
void set_band_parameters(TileComponent& tc);

// Code-block n (raster order) of a precinct band.
void code_block_bounds(const PrecinctBand& pb, const Resolution& res, uint32_t n, CodeBlock* out);

// The geometry subtree of a tile-component, walked by a planned layout: its
// resolutions, precincts, precinct bands with their tag trees, and
// code-blocks. Run once to plan and once to carve (see carve_block); while
// carving it also fills the records and tc's resolutions and counts. Each
// direction carves its own per-precinct and per-code-block records after it,
// sized by the counts.
void layout_subtree(Carve& c, TileComponent& tc);

// Calls fn(r, resolution, precinct) for every precinct, resolutions in order.
template <class Fn>
void for_each_precinct(TileComponent& tc, Fn&& fn) {
  for (uint32_t r = 0; tc.resolutions && r <= tc.style->levels; ++r) {
    Resolution& res = tc.resolutions[r];
    const uint64_t count = uint64_t{res.npw} * res.nph;
    for (uint64_t k = 0; k < count; ++k) fn(r, res, res.precincts[k]);
  }
}

// Calls fn(band, block, index in band) for every code-block of a precinct,
// bands in order, blocks in raster order; stops at the first nonzero result
// and returns it.
template <class Fn>
int32_t for_each_block(const Resolution& res, const Precinct& p, Fn&& fn) {
  for (uint32_t band = 0; band < res.band_count; ++band) {
    PrecinctBand& pb = p.bands[band];
    const uint32_t blocks = pb.ncbw * pb.ncbh;
    for (uint32_t n = 0; n < blocks; ++n)
      if (int32_t st = fn(pb, pb.blocks[n], n)) return st;
  }
  return 0;
}

}  // namespace kestrove
