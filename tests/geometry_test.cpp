// The geometry plan against values worked by hand from the JPEG 2000
// formulas: tile and tile-component bounds, resolution and sub-band bounds,
// precinct grids, precinct bands with their code-block grids, the subtree's
// counts and visiting order, and the band parameters.
//
// Notation in the comments: [x0,y0,x1,y1] half-open rectangles, c(a/b) the
// ceiling of a/b (of a negative value too: c(-1/8) = 0), f(a/b) the floor.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "packets/geometry.h"

namespace kestrove {
namespace {

struct Box {
  uint32_t x0, y0, x1, y1;
};

#define EXPECT_BOX(want, a, b, c, d)   \
  do {                                 \
    EXPECT_EQ((a), (want).x0) << "x0"; \
    EXPECT_EQ((b), (want).y0) << "y0"; \
    EXPECT_EQ((c), (want).x1) << "x1"; \
    EXPECT_EQ((d), (want).y1) << "y1"; \
  } while (0)

// An image whose components each have their own coding record in every
// tile: everything the tile grid points into.
struct Image {
  MainHeader m{};
  std::vector<uint8_t> xr, yr;
  std::vector<int8_t> depth;
  std::vector<TileCoding> tiles;
  std::vector<ComponentCoding> components;
  Allocator alloc = make_allocator(nullptr, 0, nullptr, 0);
  TileGrid grid{};
  uint64_t budget = kGeometryBudget;

  // Tile counts are what the SIZ reader would have computed; callers give
  // them worked by hand.
  Image(Box image, Box tiling, uint32_t across, uint32_t down, std::vector<uint8_t> xrsiz, std::vector<uint8_t> yrsiz)
      : xr(std::move(xrsiz)), yr(std::move(yrsiz)), depth(xr.size(), 8) {
    m.xosiz = image.x0, m.yosiz = image.y0, m.xsiz = image.x1, m.ysiz = image.y1;
    m.xtosiz = tiling.x0, m.ytosiz = tiling.y0, m.xtsiz = tiling.x1, m.ytsiz = tiling.y1;
    m.csiz = m.components = static_cast<uint16_t>(xr.size());
    m.xrsiz = xr.data(), m.yrsiz = yr.data(), m.depth = depth.data();
    m.tiles_across = across, m.tiles_down = down, m.tile_count = across * down;
    tiles.resize(m.tile_count);
    components.resize(uint64_t{m.tile_count} * m.csiz);
    for (uint32_t t = 0; t < m.tile_count; ++t) {
      tiles[t].layers = 1;
      tiles[t].components = &components[uint64_t{t} * m.csiz];
    }
    m.tiles = tiles.data();
  }
  ~Image() { release_tile_grid(alloc, m.csiz, grid); }
  int32_t build() { return build_tile_grid(alloc, m, grid, &budget); }
};

// A tile-component filled by hand, for the derivations that need no grid.
struct HandComponent {
  ComponentCoding coding{};
  TileComponent tc{};
  HandComponent(Box b, uint8_t levels, uint8_t xcb, uint8_t ycb) {
    coding.style.levels = levels;
    coding.style.xcb = xcb, coding.style.ycb = ycb;
    coding.style.transform = 1;
    for (uint32_t r = 0; r <= kMaxLevels; ++r) coding.style.ppx[r] = coding.style.ppy[r] = kNoPrecincts;
    tc.coding = &coding;
    tc.style = &coding.style;
    tc.quant = &coding.quant;
    tc.tcx0 = b.x0, tc.tcy0 = b.y0, tc.tcx1 = b.x1, tc.tcy1 = b.y1;
    tc.width = b.x1 - b.x0, tc.height = b.y1 - b.y0;
  }
};

// Carves the subtree of tc; the caller releases tc.subtree_raw.
int32_t carve_subtree(const Allocator& a, TileComponent& tc) {
  return carve_block(
      a, [&](Carve& c) { layout_subtree(c, tc); }, &tc.subtree_raw);
}

// ---- Tile grid ----

struct TileWant {
  uint32_t tile;
  Box bounds;
};
struct ComponentWant {
  uint32_t tile, component;
  Box bounds;
};
struct GridCase {
  const char* name;
  Box image;   // XOsiz, YOsiz, Xsiz, Ysiz
  Box tiling;  // XTOsiz, YTOsiz, XTsiz, YTsiz
  uint32_t across, down;
  std::vector<uint8_t> xr, yr;
  std::vector<TileWant> tiles;
  std::vector<ComponentWant> components;
  uint32_t widest;
};

TEST(GeometryTileGrid, TileAndTileComponentBounds) {
  // clang-format off
  const GridCase cases[] = {
      // 3 x 3 tiles: c(22/8) = 3 across, c(15/7) = 3 down. Columns
      // [max(1,3), 9), [9, 17), [17, min(25,23)); rows [max(2,5), 9), [9, 16),
      // [16, min(23,17)).
      {"odd offsets", {3, 5, 23, 17}, {1, 2, 8, 7}, 3, 3, {1, 2, 3}, {1, 3, 2},
       {{0, {3, 5, 9, 9}},
        {1, {9, 5, 17, 9}},
        {2, {17, 5, 23, 9}},
        {3, {3, 9, 9, 16}},
        {4, {9, 9, 17, 16}},
        {5, {17, 9, 23, 16}},
        {6, {3, 16, 9, 17}},
        {7, {9, 16, 17, 17}},
        {8, {17, 16, 23, 17}}},
       {{4, 0, {9, 9, 17, 16}},
        {0, 1, {2, 2, 5, 3}},    // c(3/2), c(5/3), c(9/2), c(9/3)
        {4, 1, {5, 3, 9, 6}},    // c(9/2), c(9/3), c(17/2), c(16/3)
        {8, 1, {9, 6, 12, 6}},   // c(16/3) = c(17/3) = 6: no rows
        {0, 2, {1, 3, 3, 5}},    // c(3/3), c(5/2), c(9/3), c(9/2)
        {5, 2, {6, 5, 8, 8}},    // c(17/3), c(9/2), c(23/3), c(16/2)
        {7, 2, {3, 8, 6, 9}}},   // c(9/3), c(16/2), c(17/3), c(17/2)
       8},                       // component 0 of the middle column
      // One column at the top of the grid; ceilings must not wrap at 2^32.
      // c(7/4) = 2 rows of tiles.
      {"top of the grid", {0xFFFFFFF0u, 0, 0xFFFFFFFFu, 7}, {0, 0, 0xFFFFFFFFu, 4}, 1, 2, {1, 3, 2}, {1, 2, 3},
       {{0, {0xFFFFFFF0u, 0, 0xFFFFFFFFu, 4}}, {1, {0xFFFFFFF0u, 4, 0xFFFFFFFFu, 7}}},
       {{1, 1, {1431655760u, 2, 1431655765u, 4}},   // (2^32 - 16) / 3 and (2^32 - 1) / 3 are exact
        {1, 2, {0x7FFFFFF8u, 2, 0x80000000u, 3}}},  // c((2^32 - 1)/2) = 2^31; c(4/3), c(7/3)
       15},  // component 0
  };
  // clang-format on
  for (const GridCase& g : cases) {
    SCOPED_TRACE(g.name);
    Image img(g.image, g.tiling, g.across, g.down, g.xr, g.yr);
    ASSERT_EQ(img.build(), 0);
    ASSERT_EQ(img.grid.count, g.across * g.down);
    for (const TileWant& w : g.tiles) {
      SCOPED_TRACE(w.tile);
      const Tile& t = img.grid.tiles[w.tile];
      EXPECT_BOX(w.bounds, t.tx0, t.ty0, t.tx1, t.ty1);
      EXPECT_EQ(t.coding, &img.tiles[w.tile]);
    }
    for (const ComponentWant& w : g.components) {
      SCOPED_TRACE(testing::Message() << "tile " << w.tile << " component " << w.component);
      const TileComponent& tc = img.grid.tiles[w.tile].components[w.component];
      EXPECT_BOX(w.bounds, tc.tcx0, tc.tcy0, tc.tcx1, tc.tcy1);
      EXPECT_EQ(tc.width, w.bounds.x1 - w.bounds.x0);
      EXPECT_EQ(tc.height, w.bounds.y1 - w.bounds.y0);
      EXPECT_EQ(tc.coding, &img.tiles[w.tile].components[w.component]);
    }
    EXPECT_EQ(img.grid.widest_component, g.widest);
  }
}

// ---- Resolution and sub-band bounds ----

// The tile-components the tables below share.
constexpr Box kOdd = {5, 3, 27, 22};                    // odd origin
constexpr Box kSpeck = {3, 0, 4, 1};                    // one sample, odd column
constexpr Box kDot = {0, 0, 1, 1};                      // one sample at the origin
constexpr Box kTop = {0xFFFFFFF0u, 0, 0xFFFFFFFFu, 1};  // 15 samples at the top of the grid

struct ResolutionCase {
  Box tc;
  uint8_t levels, r;
  Box res;
  Box band[4];  // by orientation; LL alone at r = 0, HL, LH, HH above
};

TEST(GeometryResolution, ResolutionAndBandBounds) {
  // Resolution r: c(tc / 2^(NL-r)). Band at level nb (NL at r = 0, NL-r+1
  // above): c((tc - 2^(nb-1)) / 2^nb) in a high-pass direction, c(tc / 2^nb)
  // in a low-pass one. Per direction, low-pass plus high-pass samples of r
  // make up resolution r.
  // clang-format off
  const ResolutionCase cases[] = {
      // nb 3: L x c(5/8) c(27/8) = [1,4), y c(3/8) c(22/8) = [1,3).
      {kOdd, 3, 0, {1, 1, 4, 3}, {{1, 1, 4, 3}}},
      // nb 3, half step 4: H x c(1/8) c(23/8) = [1,3); H y c(-1/8) c(18/8) = [0,3).
      {kOdd, 3, 1, {2, 1, 7, 6}, {{}, {1, 1, 3, 3}, {1, 0, 4, 3}, {1, 0, 3, 3}}},
      // nb 2: L x c(5/4) c(27/4) = [2,7), H x c(3/4) c(25/4) = [1,7);
      // L y c(3/4) c(22/4) = [1,6), H y c(1/4) c(20/4) = [1,5).
      {kOdd, 3, 2, {3, 2, 14, 11}, {{}, {1, 1, 7, 6}, {2, 1, 7, 5}, {1, 1, 7, 5}}},
      // nb 1: L x [3,14), H x c(4/2) c(26/2) = [2,13); L y [2,11), H y c(2/2) c(21/2) = [1,11).
      {kOdd, 3, 3, {5, 3, 27, 22}, {{}, {2, 2, 13, 11}, {3, 1, 14, 11}, {2, 1, 13, 11}}},
      // No levels: nb 0, the band is the tile-component.
      {{7, 2, 12, 9}, 0, 0, {7, 2, 12, 9}, {{7, 2, 12, 9}}},
      // 32 levels on one sample: c(3/2^32) = c(4/2^32) = 1, nothing left.
      {kSpeck, 32, 0, {1, 0, 1, 1}, {{1, 0, 1, 1}}},
      // nb 32, half step 2^31: H x c((3 - 2^31)/2^32) = c((4 - 2^31)/2^32) = 0;
      // H y c(-2^31/2^32) = c((1 - 2^31)/2^32) = 0.
      {kSpeck, 32, 1, {1, 0, 1, 1}, {{}, {0, 0, 0, 1}, {1, 0, 1, 0}, {0, 0, 0, 0}}},
      // nb 2: resolution c(3/2) = c(4/2) = 2; H x c(1/4) c(2/4) = [1,1), L x c(3/4) c(4/4) = [1,1).
      {kSpeck, 32, 31, {2, 0, 2, 1}, {{}, {1, 0, 1, 1}, {1, 0, 1, 0}, {1, 0, 1, 0}}},
      // nb 1: the sample sits at an odd column, so it is high-pass: H x c(2/2) c(3/2) = [1,2),
      // L x c(3/2) c(4/2) = [2,2); H y c(-1/2) c(0/2) = [0,0).
      {kSpeck, 32, 32, {3, 0, 4, 1}, {{}, {1, 0, 2, 1}, {2, 0, 2, 0}, {1, 0, 2, 0}}},
      // A sample at the origin stays in the lowest band: c(1/2^32) = 1.
      {kDot, 32, 0, {0, 0, 1, 1}, {{0, 0, 1, 1}}},
      // nb 17: H x c(-2^16/2^17) = c((1 - 2^16)/2^17) = 0.
      {kDot, 32, 16, {0, 0, 1, 1}, {{}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 0}}},
      {kTop, 32, 0, {1, 0, 1, 1}, {{1, 0, 1, 1}}},
      // nb 1: H x c((2^32 - 17)/2) = 2^31 - 8, c((2^32 - 2)/2) = 2^31 - 1;
      // L x c((2^32 - 16)/2) = 2^31 - 8, c((2^32 - 1)/2) = 2^31: 7 + 8 = 15 samples.
      {kTop, 32, 32, kTop, {{}, {0x7FFFFFF8u, 0, 0x7FFFFFFFu, 1}, {0x7FFFFFF8u, 0, 0x80000000u, 0},
                            {0x7FFFFFF8u, 0, 0x7FFFFFFFu, 0}}},
  };
  // clang-format on
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "tc [" << c.tc.x0 << "," << c.tc.y0 << "," << c.tc.x1 << "," << c.tc.y1
                                    << ") NL " << int{c.levels} << " r " << int{c.r});
    HandComponent h(c.tc, c.levels, 6, 6);
    Resolution res{};
    resolution_bounds(h.tc, c.r, &res);
    EXPECT_BOX(c.res, res.trx0, res.try0, res.trx1, res.try1);
    EXPECT_EQ(res.band_count, c.r == 0 ? 1 : 3);
    for (uint32_t o = c.r == 0 ? 0 : 1; o <= (c.r == 0 ? 0u : 3u); ++o) {
      SCOPED_TRACE(testing::Message() << "orientation " << o);
      EXPECT_BOX(c.band[o], res.bx0[o], res.by0[o], res.bx1[o], res.by1[o]);
    }
  }
}

// ---- Precinct grids ----

struct PrecinctCase {
  const char* name;
  Box tc;
  uint8_t levels, r, ppx, ppy, xcb, ycb;
  uint32_t npw, nph;
  uint8_t xcb_used, ycb_used;
  Box first, last;  // precincts 0 and npw * nph - 1, unclipped
  uint32_t empty;   // precincts that miss the resolution
};

TEST(GeometryPrecinct, PrecinctCountsAndBounds) {
  // npw = c(trx1 / 2^PPx) - f(trx0 / 2^PPx), likewise nph; precinct (j, k)
  // starts at (f(trx0 / 2^PPx) + k) 2^PPx. Code-block exponents are held to
  // PPx - 1 above resolution 0 and to PPx at it.
  // clang-format off
  const PrecinctCase cases[] = {
      // Resolution [3,2,14,11]: c(14/8) - 0 = 2 across, c(11/4) - 0 = 3 down;
      // the outer precincts stick out on all four sides.
      {"clipped all round", kOdd, 3, 2, 3, 2, 3, 2, 2, 3, 2, 1, {0, 0, 8, 4}, {8, 8, 16, 12}, 0},
      // Resolution [37,21,60,40]: c(60/8) - f(37/8) = 8 - 4 = 4, c(40/4) - f(21/4) = 10 - 5 = 5;
      // the grid starts at 4 * 8 and 5 * 4, the last precinct at (4+3) 8, (5+4) 4.
      {"grid origin away from zero", {37, 21, 60, 40}, 1, 1, 3, 2, 6, 6, 4, 5, 2, 1, {32, 20, 40, 24},
       {56, 36, 64, 40}, 0},
      // Resolution 0: c(37/2) .. = [19,11,30,20]; c(30/4) - f(19/4) = 4, c(20/4) - f(11/4) = 3;
      // exponents min(6, 2) = 2, not PPx - 1.
      {"lowest resolution", {37, 21, 60, 40}, 1, 0, 2, 2, 6, 6, 4, 3, 2, 2, {16, 8, 20, 12}, {28, 16, 32, 20}, 0},
      // PPx 5 above resolution 0 with xcb 6: code-blocks 2^4 wide.
      {"blocks held by precincts", {0, 0, 100, 50}, 1, 1, 5, 5, 6, 5, 4, 2, 4, 4, {0, 0, 32, 32},
       {96, 32, 128, 64}, 0},
      // Resolution [2,0,2,1] of zero width on a precinct boundary: c(2/2) - f(2/2) = 0.
      {"zero width, aligned", kSpeck, 32, 31, 1, 1, 2, 2, 0, 1, 0, 0, {}, {}, 0},
      // Resolution [1,0,1,1] of zero width inside a precinct: c(1/2^15) - f(1/2^15) = 1,
      // a precinct that misses it.
      {"zero width, inside", kSpeck, 32, 0, 15, 15, 6, 6, 1, 1, 6, 6, {0, 0, 32768, 32768}, {0, 0, 32768, 32768},
       1},
      // Resolution [0,2,10,2] (c(5/4) = c(6/4) = 2) of zero height: c(10/4) = 3 columns,
      // c(2/4) - f(2/4) = 1 row, every precinct missing it.
      {"zero height", {0, 5, 40, 6}, 2, 0, 2, 2, 2, 2, 3, 1, 2, 2, {0, 0, 4, 4}, {8, 0, 12, 4}, 3},
  };
  // clang-format on
  for (const PrecinctCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandComponent h(c.tc, c.levels, c.xcb, c.ycb);
    h.coding.style.ppx[c.r] = c.ppx;
    h.coding.style.ppy[c.r] = c.ppy;
    Resolution res{};
    resolution_bounds(h.tc, c.r, &res);
    EXPECT_EQ(res.ppx, c.ppx);
    EXPECT_EQ(res.ppy, c.ppy);
    EXPECT_EQ(res.npw, c.npw);
    EXPECT_EQ(res.nph, c.nph);
    EXPECT_EQ(res.xcb, c.xcb_used);
    EXPECT_EQ(res.ycb, c.ycb_used);
    const uint32_t count = res.npw * res.nph;
    uint32_t empty = 0;
    for (uint32_t k = 0; k < count; ++k) {
      Precinct p{};
      precinct_bounds(res, k, &p);
      empty += p.empty != 0;
      if (k == 0) EXPECT_BOX(c.first, p.x0, p.y0, p.x1, p.y1);
      if (k == count - 1) EXPECT_BOX(c.last, p.x0, p.y0, p.x1, p.y1);
    }
    EXPECT_EQ(empty, c.empty);
  }
}

// ---- Precinct bands and code-blocks ----

struct BandCase {
  const char* name;
  Box tc;
  uint8_t levels, r, ppx, ppy, xcb, ycb;
  uint32_t precinct, band;  // band 0 is LL at r = 0, HL above
  Box bounds, clipped, grid;
  uint32_t ncbw, ncbh;
  Box first_cell, first_clipped, last_cell, last_clipped;
};

TEST(GeometryPrecinctBand, PrecinctBandsAndCodeBlocks) {
  // Above resolution 0 a precinct covers half its size in each band. The
  // code-block grid is anchored at the band origin with cells of 2^xcb' by
  // 2^ycb'; a cell is clipped to the precinct band.
  // clang-format off
  const BandCase cases[] = {
      // kOdd r 3, precincts 16 x 8 (2 x 3 of them); xcb' = min(2, 3), ycb' = min(1, 2).
      // Precinct 0 [0,0,16,8] in the HL band [2,2,13,11].
      {"HL, first precinct", kOdd, 3, 3, 4, 3, 2, 1, 0, 0, {0, 0, 8, 4}, {2, 2, 8, 4}, {0, 2, 8, 4}, 2, 1,
       {0, 2, 4, 4}, {2, 2, 4, 4}, {4, 2, 8, 4}, {4, 2, 8, 4}},
      // Precinct 1 [16,0,32,8] in the LH band [3,1,14,11]: the grid drops to row 0.
      {"LH, top right precinct", kOdd, 3, 3, 4, 3, 2, 1, 1, 1, {8, 0, 16, 4}, {8, 1, 14, 4}, {8, 0, 16, 4}, 2, 2,
       {8, 0, 12, 2}, {8, 1, 12, 2}, {12, 2, 16, 4}, {12, 2, 14, 4}},
      // Precinct 5 [16,16,32,24] in the HH band [2,1,13,11]: the corner block keeps 1 x 1.
      {"HH, last precinct", kOdd, 3, 3, 4, 3, 2, 1, 5, 2, {8, 8, 16, 12}, {8, 8, 13, 11}, {8, 8, 16, 12}, 2, 2,
       {8, 8, 12, 10}, {8, 8, 12, 10}, {12, 10, 16, 12}, {12, 10, 13, 11}},
      // kOdd r 0, precincts 2 x 2 not halved; xcb' = min(3, PPx) = 1 gives one block, where
      // PPx - 1 would give two. Precinct 3 [2,2,4,4] in LL [1,1,4,3].
      {"LL at resolution 0", kOdd, 3, 0, 1, 1, 3, 3, 3, 0, {2, 2, 4, 4}, {2, 2, 4, 3}, {2, 2, 4, 4}, 1, 1,
       {2, 2, 4, 4}, {2, 2, 4, 3}, {2, 2, 4, 4}, {2, 2, 4, 3}},
      // [3,0,9,2] with one level, r 1: npw = c(9/2) - f(3/2) = 4, precinct 3 = [8,0,10,2],
      // [4,0,5,1] in the bands. Column 8 is even: the precinct holds a low-pass sample
      // only, so HL [1,0,4,1] (H x c(2/2) c(8/2)) misses it ...
      {"band missing a precinct", {3, 0, 9, 2}, 1, 1, 1, 1, 2, 2, 3, 0, {4, 0, 5, 1}, {4, 0, 4, 1}, {}, 0, 0, {}, {},
       {}, {}},
      // ... while LH [2,0,5,1] (L x c(3/2) c(9/2), H y c(-1/2) c(1/2)) has it, in a
      // 1 x 1 block: xcb' = min(2, PPx - 1) = 0.
      {"band inside the same precinct", {3, 0, 9, 2}, 1, 1, 1, 1, 2, 2, 3, 1, {4, 0, 5, 1}, {4, 0, 5, 1},
       {4, 0, 5, 1}, 1, 1, {4, 0, 5, 1}, {4, 0, 5, 1}, {4, 0, 5, 1}, {4, 0, 5, 1}},
      // kSpeck, 32 levels, r 32, default precincts: [0,0,2^14,2^14] in the bands.
      // HL [1,0,2,1] holds the one sample in a 64 x 64 cell.
      {"one sample, HL", kSpeck, 32, 32, 15, 15, 6, 6, 0, 0, {0, 0, 16384, 16384}, {1, 0, 2, 1}, {0, 0, 64, 64}, 1,
       1, {0, 0, 64, 64}, {1, 0, 2, 1}, {0, 0, 64, 64}, {1, 0, 2, 1}},
      // LH [2,0,2,0] is empty both ways.
      {"one sample, LH", kSpeck, 32, 32, 15, 15, 6, 6, 0, 1, {0, 0, 16384, 16384}, {2, 0, 2, 0}, {}, 0, 0, {}, {},
       {}, {}},
  };
  // clang-format on
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandComponent h(c.tc, c.levels, c.xcb, c.ycb);
    h.coding.style.ppx[c.r] = c.ppx;
    h.coding.style.ppy[c.r] = c.ppy;
    Resolution res{};
    resolution_bounds(h.tc, c.r, &res);
    ASSERT_LT(c.precinct, res.npw * res.nph);
    Precinct p{};
    precinct_bounds(res, c.precinct, &p);
    PrecinctBand pb{};
    precinct_band_bounds(res, c.r, p, c.band, &pb);
    EXPECT_EQ(pb.orientation, c.r == 0 ? 0u : c.band + 1);
    EXPECT_BOX(c.bounds, pb.x0, pb.y0, pb.x1, pb.y1);
    EXPECT_BOX(c.clipped, pb.cx0, pb.cy0, pb.cx1, pb.cy1);
    EXPECT_EQ(pb.ncbw, c.ncbw);
    EXPECT_EQ(pb.ncbh, c.ncbh);
    if (!c.ncbw || !c.ncbh || pb.ncbw != c.ncbw || pb.ncbh != c.ncbh) continue;
    EXPECT_BOX(c.grid, pb.gx0, pb.gy0, pb.gx1, pb.gy1);
    CodeBlock first{}, last{};
    code_block_bounds(pb, res, 0, &first);
    code_block_bounds(pb, res, c.ncbw * c.ncbh - 1, &last);
    EXPECT_BOX(c.first_cell, first.x0, first.y0, first.x1, first.y1);
    EXPECT_BOX(c.first_clipped, first.cx0, first.cy0, first.cx1, first.cy1);
    EXPECT_EQ(first.width, c.first_clipped.x1 - c.first_clipped.x0);
    EXPECT_EQ(first.height, c.first_clipped.y1 - c.first_clipped.y0);
    EXPECT_BOX(c.last_cell, last.x0, last.y0, last.x1, last.y1);
    EXPECT_BOX(c.last_clipped, last.cx0, last.cy0, last.cx1, last.cy1);
    EXPECT_EQ(last.width, c.last_clipped.x1 - c.last_clipped.x0);
    EXPECT_EQ(last.height, c.last_clipped.y1 - c.last_clipped.y0);
  }
}

// The precincts said to hold a band row against every precinct's band bounds:
// each precinct whose clipped band holds the row lies in the range given, on
// tile-components with offsets, precincts from 1 to 64 samples high, every
// resolution and band. (The strip machines code and decode a band row from
// that range only.)
TEST(GeometryPrecinctBand, PrecinctsAtABandRowHoldEveryPrecinctThere) {
  const Box boxes[] = {{0, 0, 40, 37}, {3, 5, 9, 61}, {17, 130, 18, 199}, {0, 1, 1, 2}};
  for (const Box& b : boxes) {
    for (uint8_t ppy = 0; ppy <= 6; ++ppy) {
      for (uint32_t r = 0; r <= 3; ++r) {
        if (ppy == 0 && r > 0) continue;  // one-sample precincts only at resolution 0
        HandComponent h(b, 3, 2, 2);
        h.coding.style.ppx[r] = 2;
        h.coding.style.ppy[r] = ppy;
        Resolution res{};
        resolution_bounds(h.tc, r, &res);
        const uint32_t count = res.npw * res.nph;
        for (uint32_t band = 0; band < (r == 0 ? 1u : 3u); ++band) {
          for (uint64_t v = 0; v < 210; ++v) {
            uint64_t first = 0, end = 0;
            precincts_at_band_row(res, r, v, &first, &end);
            ASSERT_LE(first, end);
            ASSERT_LE(end, count);
            for (uint32_t k = 0; k < count; ++k) {
              Precinct p{};
              precinct_bounds(res, k, &p);
              PrecinctBand pb{};
              precinct_band_bounds(res, r, p, band, &pb);
              const bool holds = pb.ncbw && pb.ncbh && v >= pb.cy0 && v < pb.cy1;
              if (!holds) continue;
              EXPECT_TRUE(k >= first && k < end) << "box " << b.x0 << "," << b.y0 << " ppy " << int{ppy} << " r " << r
                                                 << " band " << band << " row " << v << " precinct " << k;
            }
            // One row of precincts at most, where precincts are taller than one band row.
            if (ppy > (r == 0 ? 0 : 1)) {
              EXPECT_LE(end - first, res.npw);
            }
          }
        }
      }
    }
  }
}

// ---- The carved subtree and its visitors ----

struct PrecinctWant {
  uint32_t first_block, code_blocks;
  int32_t empty;
};
struct BlockWant {
  uint32_t r, precinct;
  uint8_t orientation;
  Box clipped;
};
struct SubtreeCase {
  const char* name;
  Box image;                                          // one tile covering it
  uint8_t xr, yr, levels, pp_low, pp_high, xcb, ycb;  // pp_low at r = 0, pp_high above, both ways
  uint32_t precincts, blocks, empty;
  std::vector<PrecinctWant> precinct_list;  // all precincts, when given
  std::vector<BlockWant> block_list;        // all blocks, in subtree order
};

TEST(GeometrySubtree, CountsIndicesAndVisitingOrder) {
  // clang-format off
  const SubtreeCase cases[] = {
      // Image x [6,18) y [0,4) sub-sampled by 2: tile-component [3,0,9,2], one level.
      // r 0: [2,0,5,1], one precinct; LL [2,0,5,1] on 4 x 4 cells [0,8) x [0,4): 2 blocks.
      // r 1: [3,0,9,2], precincts 2 x 2: x [2,4) [4,6) [6,8) [8,10), band columns 1 .. 4;
      // 1 x 1 blocks (xcb' = 0). HL [1,0,4,1], LH [2,0,5,1], HH [1,0,4,1] (H y [0,1)).
      {"one level, 1 x 1 blocks", {6, 0, 18, 4}, 2, 2, 1, 15, 1, 2, 2, 5, 11, 0,
       {{0, 2, 0}, {2, 2, 0}, {4, 3, 0}, {7, 3, 0}, {10, 1, 0}},
       {{0, 0, kLL, {2, 0, 4, 1}},
        {0, 0, kLL, {4, 0, 5, 1}},
        {1, 1, kHL, {1, 0, 2, 1}},  // LH starts at column 2: not in this precinct
        {1, 1, kHH, {1, 0, 2, 1}},
        {1, 2, kHL, {2, 0, 3, 1}},
        {1, 2, kLH, {2, 0, 3, 1}},
        {1, 2, kHH, {2, 0, 3, 1}},
        {1, 3, kHL, {3, 0, 4, 1}},
        {1, 3, kLH, {3, 0, 4, 1}},
        {1, 3, kHH, {3, 0, 4, 1}},
        {1, 4, kLH, {4, 0, 5, 1}}}},  // HL and HH end at column 4
      // One sample at column 3, 32 levels, default precincts: one precinct per
      // resolution (c(t/2^15) - f(t/2^15) = 1 for every t <= 3), all but the
      // last missing their empty resolutions; the sample is the HL sample of r 32.
      {"32 levels on one sample", {3, 0, 4, 1}, 1, 1, 32, 15, 15, 6, 6, 33, 1, 32, {}, {{32, 32, kHL, {1, 0, 2, 1}}}},
  };
  // clang-format on
  for (const SubtreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.image, {0, 0, 64, 64}, 1, 1, {c.xr}, {c.yr});
    CodingStyle& cs = img.components[0].style;
    cs.levels = c.levels;
    cs.xcb = c.xcb, cs.ycb = c.ycb;
    cs.transform = 1;
    for (uint32_t r = 0; r <= kMaxLevels; ++r) cs.ppx[r] = cs.ppy[r] = r == 0 ? c.pp_low : c.pp_high;
    ASSERT_EQ(img.build(), 0);
    TileComponent& tc = img.grid.tiles[0].components[0];
    ASSERT_EQ(carve_subtree(img.alloc, tc), 0);
    ASSERT_NE(tc.resolutions, nullptr);
    EXPECT_EQ(tc.precinct_count, c.precincts);
    EXPECT_EQ(tc.block_count, c.blocks);

    // The visitors: precincts resolution by resolution, each one's blocks band
    // by band. Indices count up in that order with no gaps.
    uint32_t precincts = 0, empty = 0;
    std::vector<BlockWant> seen;
    for_each_precinct(tc, [&](uint32_t r, Resolution& res, Precinct& p) {
      SCOPED_TRACE(testing::Message() << "precinct " << precincts);
      EXPECT_EQ(&p, &tc.resolutions[r].precincts[p.index - tc.resolutions[r].precincts[0].index]);
      EXPECT_EQ(p.index, precincts);
      EXPECT_EQ(p.first_block, seen.size());
      if (precincts < c.precinct_list.size()) {
        const PrecinctWant& w = c.precinct_list[precincts];
        EXPECT_EQ(p.first_block, w.first_block);
        EXPECT_EQ(p.code_blocks, w.code_blocks);
        EXPECT_EQ(p.empty, w.empty);
      }
      empty += p.empty != 0;
      const size_t before = seen.size();
      EXPECT_EQ(for_each_block(res, p,
                               [&](PrecinctBand& pb, CodeBlock& cb, uint32_t n) {
                                 EXPECT_EQ(&cb, &pb.blocks[n]);
                                 EXPECT_EQ(cb.index, seen.size());
                                 seen.push_back({r, p.index, pb.orientation, {cb.cx0, cb.cy0, cb.cx1, cb.cy1}});
                                 return 0;
                               }),
                0);
      EXPECT_EQ(seen.size() - before, p.code_blocks);
      ++precincts;
    });
    EXPECT_EQ(precincts, c.precincts);
    EXPECT_EQ(empty, c.empty);
    ASSERT_EQ(seen.size(), c.block_list.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "block " << i);
      const BlockWant& w = c.block_list[i];
      EXPECT_EQ(seen[i].r, w.r);
      EXPECT_EQ(seen[i].precinct, w.precinct);
      EXPECT_EQ(seen[i].orientation, w.orientation);
      EXPECT_BOX(w.clipped, seen[i].clipped.x0, seen[i].clipped.y0, seen[i].clipped.x1, seen[i].clipped.y1);
    }
  }
}

TEST(GeometrySubtree, BlockVisitStopsAtTheFirstNonzeroResult) {
  // The one-level case above: precinct 2 holds HL, LH, HH blocks 4, 5, 6.
  Image img({6, 0, 18, 4}, {0, 0, 64, 64}, 1, 1, {2}, {2});
  CodingStyle& cs = img.components[0].style;
  cs.levels = 1, cs.xcb = cs.ycb = 2, cs.transform = 1;
  cs.ppx[0] = cs.ppy[0] = 15, cs.ppx[1] = cs.ppy[1] = 1;
  ASSERT_EQ(img.build(), 0);
  TileComponent& tc = img.grid.tiles[0].components[0];
  ASSERT_EQ(carve_subtree(img.alloc, tc), 0);
  std::vector<uint32_t> visited;
  const Resolution& res = tc.resolutions[1];
  const int32_t st = for_each_block(res, res.precincts[1], [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
    visited.push_back(cb.index);
    return cb.index == 5 ? -7 : 0;
  });
  EXPECT_EQ(st, -7);
  EXPECT_EQ(visited, (std::vector<uint32_t>{4, 5}));
}

// ---- Band parameters ----

struct BandParameters {
  int32_t mb;
  float step;
};
struct QuantCase {
  const char* name;
  uint8_t style, guard_bits, transform, count;
  uint8_t exponents[7];
  uint16_t mantissas[7];
  BandParameters want[7];  // LL, then HL, LH, HH of r 1, then of r 2
};

TEST(GeometryBandParameters, BitPlanesAndSteps) {
  // Two levels. Mb = G + eps_b - 1. The irreversible path works on samples
  // scaled by 2^(32 - G - depth), so the step kept is the band's
  // 2^(R_b - eps_b) (1 + mu_b / 2^11), R_b = depth + log2 gain_b (gain 1 for
  // LL, 2 for HL and LH, 4 for HH), times that scale:
  // 2^(32 - G + log2 gain_b - eps_b) (1 + mu_b / 2^11).
  // clang-format off
  const QuantCase cases[] = {
      // No quantisation, reversible: step 1, one exponent per band.
      {"none", 0, 2, 1, 7, {8, 9, 10, 11, 12, 13, 14}, {},
       {{9, 1.0f}, {10, 1.0f}, {11, 1.0f}, {12, 1.0f}, {13, 1.0f}, {14, 1.0f}, {15, 1.0f}}},
      // Derived from eps_0 = 10, mu_0 = 1024: eps_b = eps_0 - NL + n_b, n_b = 2 for LL and
      // r 1, 1 for r 2. G 1: Mb = eps_b; step 2^(31 + log2 gain - eps_b) * 1.5.
      {"derived", 1, 1, 0, 1, {10}, {1024},
       {{10, 3145728.0f},    // 2^21 * 1.5
        {10, 6291456.0f},    // 2^22 * 1.5
        {10, 6291456.0f},
        {10, 12582912.0f},   // 2^23 * 1.5
        {9, 12582912.0f},    // eps 9: 2^23 * 1.5
        {9, 12582912.0f},
        {9, 25165824.0f}}},  // 2^24 * 1.5
      // Expounded, a pair per band. G 2: Mb = eps_b + 1; step 2^(30 + log2 gain - eps_b) (1 + mu/2^11).
      {"expounded", 2, 2, 0, 7, {9, 10, 10, 11, 8, 9, 12}, {0, 512, 1024, 1536, 2047, 0, 256},
       {{10, 2097152.0f},    // 2^21
        {11, 2621440.0f},    // 2^21 * 1.25
        {11, 3145728.0f},    // 2^21 * 1.5
        {12, 3670016.0f},    // 2^21 * 1.75
        {9, 16773120.0f},    // 2^23 * (1 + 2047/2048) = 2^23 + 2047 * 2^12
        {10, 4194304.0f},    // 2^22
        {13, 1179648.0f}}},  // 2^20 * 1.125
  };
  // clang-format on
  for (const QuantCase& c : cases) {
    SCOPED_TRACE(c.name);
    // [0,0,8,8] with two levels; r 2 split into 2 x 1 precincts of 4 x 32768,
    // so that every precinct's bands are seen to.
    HandComponent h({0, 0, 8, 8}, 2, 2, 2);
    h.coding.style.transform = c.transform;
    h.coding.style.ppx[2] = 2;
    Quantisation& q = h.coding.quant;
    q.style = c.style, q.guard_bits = c.guard_bits, q.count = c.count;
    for (uint32_t i = 0; i < c.count; ++i) q.exponents[i] = c.exponents[i], q.mantissas[i] = c.mantissas[i];
    const Allocator a = make_allocator(nullptr, 0, nullptr, 0);
    ASSERT_EQ(carve_subtree(a, h.tc), 0);
    ASSERT_EQ(h.tc.resolutions[2].npw * h.tc.resolutions[2].nph, 2u);
    set_band_parameters(h.tc);
    for_each_precinct(h.tc, [&](uint32_t r, Resolution& res, Precinct& p) {
      for (uint32_t b = 0; b < res.band_count; ++b) {
        SCOPED_TRACE(testing::Message() << "r " << r << " band " << b << " precinct " << p.index);
        const BandParameters& w = c.want[r == 0 ? 0 : 3 * (r - 1) + 1 + b];
        EXPECT_EQ(p.bands[b].mb, w.mb);
        EXPECT_EQ(p.bands[b].step, w.step);
      }
    });
    EXPECT_EQ(mem_release(a, h.tc.subtree_raw), 0);
  }
}

}  // namespace
}  // namespace kestrove
