/*
 * Turns the main header into the codec's geometry: tiles and their components, then resolutions,
 * precincts, sub-bands and code-blocks. build_tile_grid comes first, since layout_subtree reads
 * the bounds and style pointers it sets. layout_subtree is a layout function for a Carve walk and
 * calls the bounds functions from resolution down to code-block, each using the record of the
 * level above. set_band_parameters needs the carved subtree and adds the quantisation values.
 * Ranges are half-open, and sums that could pass 32 bits are formed in 64 bits before they are
 * narrowed.
 */
#include "packets/geometry.h"

#include <algorithm>
#include <initializer_list>

namespace kestrove {
namespace {

// A grid cell may end at exactly 2^32, one more than a 32-bit field holds; such an end is stored
// as 0xFFFFFFFF.
constexpr uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
constexpr uint32_t clamp32(uint32_t v, uint32_t lo, uint32_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// Carves the tiles and components as one block charged to the budget. The subtrees are not made
// here: the cleared block leaves their pointers null. The records point into the header's tile
// records, which must stay in place as long as the grid is used.
int32_t build_tile_grid(const Allocator& a, const MainHeader& m, TileGrid& grid, uint64_t* budget) {
  const uint32_t tiles = m.tile_count, csiz = m.csiz;
  Tile* records = nullptr;
  TileComponent* components = nullptr;
  int32_t st = carve_block(
      a,
      [&](Carve& k) {
        records = k.take<Tile>(tiles);
        components = k.take<TileComponent>(uint64_t{tiles} * csiz);
      },
      &grid.raw, budget);
  if (st) return st;
  grid.tiles = records;
  grid.count = tiles;
  grid.widest_component = 0;
  for (uint32_t q = 0; q < m.tiles_down; ++q) {
    for (uint32_t p = 0; p < m.tiles_across; ++p) {
      const uint32_t index = q * m.tiles_across + p;
      Tile& t = grid.tiles[index];
      t.coding = &m.tiles[index];
      // Each grid cell is clipped to the image area. With xtosiz 0, xtsiz 100, xosiz 30 and xsiz
      // 250, the three columns are [30, 100), [100, 200) and [200, 250).
      t.tx0 = static_cast<uint32_t>(std::max<uint64_t>(m.xtosiz + uint64_t{p} * m.xtsiz, m.xosiz));
      t.ty0 = static_cast<uint32_t>(std::max<uint64_t>(m.ytosiz + uint64_t{q} * m.ytsiz, m.yosiz));
      t.tx1 = static_cast<uint32_t>(std::min<uint64_t>(m.xtosiz + uint64_t{p + 1} * m.xtsiz, m.xsiz));
      t.ty1 = static_cast<uint32_t>(std::min<uint64_t>(m.ytosiz + uint64_t{q + 1} * m.ytsiz, m.ysiz));
      t.components = components + uint64_t{index} * csiz;
      for (uint32_t i = 0; i < csiz; ++i) {
        TileComponent& tc = t.components[i];
        tc.coding = &t.coding->components[i];
        tc.style = &tc.coding->style;
        tc.quant = &tc.coding->quant;
        // Both ends round up, so neighbouring tiles meet without gap or overlap: an edge at 101
        // with xrsiz 2 ends one tile at 51 and starts the next at 51.
        tc.tcx0 = static_cast<uint32_t>(ceil_div(t.tx0, m.xrsiz[i]));
        tc.tcy0 = static_cast<uint32_t>(ceil_div(t.ty0, m.yrsiz[i]));
        tc.tcx1 = static_cast<uint32_t>(ceil_div(t.tx1, m.xrsiz[i]));
        tc.tcy1 = static_cast<uint32_t>(ceil_div(t.ty1, m.yrsiz[i]));
        tc.width = tc.out_width = tc.tcx1 - tc.tcx0;
        tc.height = tc.out_height = tc.tcy1 - tc.tcy0;
        grid.widest_component = std::max(grid.widest_component, tc.width);
      }
    }
  }
  return 0;
}

// Subtrees go before the grid block, because their raw addresses are stored inside it. On a failed
// release the grid stays, and a second call passes over the subtrees already cleared and goes on
// from the one that failed.
int32_t release_tile_grid(const Allocator& a, uint32_t components, TileGrid& grid) {
  for (uint32_t i = 0; grid.tiles && i < grid.count; ++i) {
    for (uint32_t c = 0; c < components; ++c) {
      TileComponent& tc = grid.tiles[i].components[c];
      if (int32_t st = mem_release(a, tc.subtree_raw)) return st;
      tc.resolutions = nullptr;
    }
  }
  if (int32_t st = mem_release(a, grid.raw)) return st;
  grid.tiles = nullptr;
  grid.count = 0;
  return 0;
}

void resolution_bounds(const TileComponent& tc, uint32_t r, Resolution* dst) {
  Resolution& out = *dst;
  const CodingStyle& cs = *tc.style;
  const uint32_t nl = cs.levels;
  // Resolution nl is full size and each one below it halves the bounds, rounding up.
  const uint64_t d = uint64_t{1} << (nl - r);
  out.trx0 = static_cast<uint32_t>(ceil_div(tc.tcx0, d));
  out.try0 = static_cast<uint32_t>(ceil_div(tc.tcy0, d));
  out.trx1 = static_cast<uint32_t>(ceil_div(tc.tcx1, d));
  out.try1 = static_cast<uint32_t>(ceil_div(tc.tcy1, d));
  out.ppx = cs.ppx[r];
  out.ppy = cs.ppy[r];
  // Precincts lie on a grid anchored at 0, not at trx0, so the count is the end rounded up minus
  // the start rounded down. For trx0 100, trx1 300 and ppx 7 that is 3 - 0 = 3.
  out.npw =
      static_cast<uint32_t>(((uint64_t{out.trx1} + (uint64_t{1} << out.ppx) - 1) >> out.ppx) - (out.trx0 >> out.ppx));
  out.nph =
      static_cast<uint32_t>(((uint64_t{out.try1} + (uint64_t{1} << out.ppy) - 1) >> out.ppy) - (out.try0 >> out.ppy));
  // Above resolution 0 a precinct covers half its size in each sub-band, so a code-block may be at
  // most 2^(ppx - 1) wide: xcb 6 with ppx 6 becomes 5.
  if (r > 0) {
    out.xcb = static_cast<uint8_t>(std::min<uint32_t>(cs.xcb, out.ppx - 1u));
    out.ycb = static_cast<uint8_t>(std::min<uint32_t>(cs.ycb, out.ppy - 1u));
  } else {
    out.xcb = std::min(cs.xcb, out.ppx);
    out.ycb = std::min(cs.ycb, out.ppy);
  }
  out.band_count = r == 0 ? 1 : 3;
  // Sub-band bounds at band level nb: ceil((tc - offset) / 2^nb), where
  // the offset is half a step for the high-pass direction.
  const uint32_t nb = r == 0 ? nl : nl - r + 1;
  // Adding t makes the shift round up. The offset h never exceeds t, so the subtraction cannot
  // wrap. For tcx0 0, tcx1 5 and nb 1, a low-pass band spans [0, 3) and a high-pass one [0, 2),
  // together the 5 samples.
  const uint64_t t = (uint64_t{1} << nb) - 1;
  const uint64_t h = nb ? uint64_t{1} << (nb - 1) : 0;
  // Bounds are stored by orientation, not by band number: slot 0 at resolution 0, slots 1 to 3
  // above it.
  for (uint32_t o = r == 0 ? 0 : 1; o <= (r == 0 ? 0u : 3u); ++o) {
    const uint64_t xo = (o == kHL || o == kHH) ? h : 0, yo = (o == kLH || o == kHH) ? h : 0;
    out.bx0[o] = static_cast<uint32_t>((tc.tcx0 + t - xo) >> nb);
    out.bx1[o] = static_cast<uint32_t>((tc.tcx1 + t - xo) >> nb);
    out.by0[o] = static_cast<uint32_t>((tc.tcy0 + t - yo) >> nb);
    out.by1[o] = static_cast<uint32_t>((tc.tcy1 + t - yo) >> nb);
  }
}

// Gives precinct k, counted row by row, as its whole grid cell, which may reach outside the
// resolution. npw must not be 0. The empty flag is worked out from the 64-bit ends, before they
// are saturated.
void precinct_bounds(const Resolution& res, uint32_t k, Precinct* dst) {
  Precinct& out = *dst;
  const uint64_t col = k % res.npw, row = k / res.npw;
  const uint64_t x0 = ((res.trx0 >> res.ppx) + col) << res.ppx;
  const uint64_t y0 = ((res.try0 >> res.ppy) + row) << res.ppy;
  const uint64_t x1 = x0 + (uint64_t{1} << res.ppx), y1 = y0 + (uint64_t{1} << res.ppy);
  out.x0 = sat32(x0), out.y0 = sat32(y0), out.x1 = sat32(x1), out.y1 = sat32(y1);
  out.empty = !(std::max<uint64_t>(x0, res.trx0) < std::min<uint64_t>(x1, res.trx1) &&
                std::max<uint64_t>(y0, res.try0) < std::min<uint64_t>(y1, res.try1));
}

void precincts_at_band_row(const Resolution& res, uint32_t r, uint64_t v, uint64_t* first, uint64_t* end) {
  const uint32_t s = r == 0 ? 0 : 1;
  const uint64_t count = uint64_t{res.npw} * res.nph;
  *first = 0;
  *end = count;
  // With ppy below s the shift e would be negative, so the full range set above stands.
  if (res.ppy < s || !res.npw) return;
  // Precinct row q spans band rows [(A + q) << e, (A + q + 1) << e), A the
  // first row's place on the precinct grid (as precinct_bounds has it).
  const uint32_t e = res.ppy - s;
  const uint64_t place = v >> e, grid_first = res.try0 >> res.ppy;
  // A row outside the grid becomes nph, which makes first and end both equal count, an empty
  // range. For r 1, ppy 7 and try0 200, band row 130 has place 2 on a grid starting at 1, so it
  // falls in precinct row 1.
  const uint64_t row = place >= grid_first ? place - grid_first : res.nph;
  *first = std::min<uint64_t>(row, res.nph) * res.npw;
  *end = std::min<uint64_t>(row + 1, res.nph) * res.npw;
}

void precinct_band_bounds(const Resolution& res, uint32_t r, const Precinct& p, uint32_t b, PrecinctBand* dst) {
  PrecinctBand& out = *dst;
  const uint32_t o = r == 0 ? uint32_t{kLL} : b + 1;
  const uint32_t s = r == 0 ? 0 : 1;
  out.orientation = static_cast<uint8_t>(o);
  // Above resolution 0, halving takes the precinct from resolution to band coordinates. Clamping
  // to the band then gives equal ends where the two do not overlap, and the block counts stay 0.
  out.x0 = p.x0 >> s, out.y0 = p.y0 >> s, out.x1 = p.x1 >> s, out.y1 = p.y1 >> s;
  out.cx0 = clamp32(out.x0, res.bx0[o], res.bx1[o]);
  out.cx1 = clamp32(out.x1, res.bx0[o], res.bx1[o]);
  out.cy0 = clamp32(out.y0, res.by0[o], res.by1[o]);
  out.cy1 = clamp32(out.y1, res.by0[o], res.by1[o]);
  out.ncbw = out.ncbh = 0;
  out.gx0 = out.gy0 = out.gx1 = out.gy1 = 0;
  if (out.cx0 < out.cx1 && out.cy0 < out.cy1) {
    out.gx0 = (out.cx0 >> res.xcb) << res.xcb;
    out.gy0 = (out.cy0 >> res.ycb) << res.ycb;
    // The code-block grid is also anchored at 0. For cx0 70, cx1 200 and xcb 6 it runs from 64 to
    // 256, which is 3 blocks. The count uses the 64-bit end, since a saturated one would lose the
    // last block to the shift.
    const uint64_t gx1 = (uint64_t{(out.cx1 - 1) >> res.xcb} + 1) << res.xcb;
    const uint64_t gy1 = (uint64_t{(out.cy1 - 1) >> res.ycb} + 1) << res.ycb;
    out.gx1 = sat32(gx1), out.gy1 = sat32(gy1);
    out.ncbw = static_cast<uint32_t>((gx1 - out.gx0) >> res.xcb);
    out.ncbh = static_cast<uint32_t>((gy1 - out.gy0) >> res.ycb);
  }
}

void code_block_bounds(const PrecinctBand& pb, const Resolution& res, uint32_t n, CodeBlock* dst) {
  CodeBlock& out = *dst;
  const uint64_t col = n % pb.ncbw, row = n / pb.ncbw;
  const uint64_t x0 = pb.gx0 + (col << res.xcb), y0 = pb.gy0 + (row << res.ycb);
  const uint64_t x1 = x0 + (uint64_t{1} << res.xcb), y1 = y0 + (uint64_t{1} << res.ycb);
  out.x0 = sat32(x0), out.y0 = sat32(y0), out.x1 = sat32(x1), out.y1 = sat32(y1);
  // The cell is cut to the part inside the band. The grid fits the clipped range tightly, so width
  // and height are at least 1: with cx0 70, cx1 200 and xcb 6 the widths are 58, 64 and 8.
  out.cx0 = std::max(pb.cx0, out.x0);
  out.cy0 = std::max(pb.cy0, out.y0);
  out.cx1 = std::min(pb.cx1, out.x1);
  out.cy1 = std::min(pb.cy1, out.y1);
  out.width = out.cx1 - out.cx0;
  out.height = out.cy1 - out.cy0;
}

// Both walks must make the same takes in the same order, so sizes depend only on values computed
// afresh in local records. Those are copied into the block only while carving, as planning has no
// memory behind its pointers. The overflow tests in the loops end a hopeless plan early.
void layout_subtree(Carve& c, TileComponent& tc) {
  const bool carving = c.carving();
  const uint32_t nl = tc.style->levels;
  Resolution* resolutions = c.take<Resolution>(nl + 1);
  uint64_t precincts_total = 0, blocks_total = 0;
  for (uint32_t r = 0; r <= nl && !c.overflow(); ++r) {
    Resolution res{};
    resolution_bounds(tc, r, &res);
    const uint64_t count = uint64_t{res.npw} * res.nph;
    res.precincts = c.take<Precinct>(count);
    for (uint64_t k = 0; k < count && !c.overflow(); ++k) {
      Precinct p{};
      precinct_bounds(res, static_cast<uint32_t>(k), &p);
      // Both numberings run on through the whole tile-component. If resolution 0 has 3 precincts,
      // resolution 1 starts at index 3. A precinct's blocks are consecutive across its bands, from
      // first_block on.
      p.index = static_cast<uint32_t>(precincts_total++);
      p.first_block = static_cast<uint32_t>(blocks_total);
      p.bands = c.take<PrecinctBand>(res.band_count);
      for (uint32_t b = 0; b < res.band_count && !c.overflow(); ++b) {
        PrecinctBand pb{};
        precinct_band_bounds(res, r, p, b, &pb);
        const uint64_t blocks = uint64_t{pb.ncbw} * pb.ncbh;
        p.code_blocks = static_cast<uint32_t>(std::min<uint64_t>(p.code_blocks + blocks, 0xFFFFFFFFu));
        if (blocks) {
          const TagTreeSize tree = tag_tree_size(pb.ncbw, pb.ncbh);
          pb.inclusion_leaves = c.take<int32_t>(blocks);
          pb.zero_plane_leaves = c.take<int32_t>(blocks);
          // Both trees have one leaf per code-block and so share one computed size. Their levels
          // and nodes are only reserved here.
          for (TagTree* t : {&pb.inclusion, &pb.zero_planes}) {
            t->level = c.take<TagTreeLevel>(tree.levels);
            t->nodes = c.take<int32_t>(tree.nodes);
          }
          pb.blocks = c.take<CodeBlock>(blocks);
          if (carving && !c.overflow()) {
            for (uint64_t n = 0; n < blocks; ++n) {
              CodeBlock& cb = pb.blocks[n];
              code_block_bounds(pb, res, static_cast<uint32_t>(n), &cb);
              cb.index = static_cast<uint32_t>(blocks_total + n);
            }
          }
          blocks_total += blocks;
        }
        if (carving && !c.overflow()) p.bands[b] = pb;
      }
      if (carving && !c.overflow()) res.precincts[k] = p;
    }
    if (carving && !c.overflow()) resolutions[r] = res;
  }
  // Indices are 32-bit: a subtree with more records cannot be carved anyway.
  if (precincts_total > 0xFFFFFFFFu || blocks_total > 0xFFFFFFFFu) c.refuse();
  tc.precinct_count = static_cast<uint32_t>(std::min<uint64_t>(precincts_total, 0xFFFFFFFFu));
  tc.block_count = static_cast<uint32_t>(std::min<uint64_t>(blocks_total, 0xFFFFFFFFu));
  // Set only once the whole subtree is carved, so a non-null pointer means complete records. The
  // two counts above are set by the planning walk too.
  if (carving && !c.overflow()) tc.resolutions = resolutions;
}

// Each band's bit-plane count and dequantisation step, from the
// tile-component's quantisation.
void set_band_parameters(TileComponent& tc) {
  if (!tc.resolutions) return;
  const CodingStyle& cs = *tc.style;
  const Quantisation& q = *tc.quant;
  for (uint32_t r = 0; r <= cs.levels; ++r) {
    Resolution& res = tc.resolutions[r];
    for (uint32_t b = 0; b < res.band_count; ++b) {
      const uint32_t o = r == 0 ? 0 : b + 1;
      // Values are ordered with the LL band first, then three for each resolution: r 2, b 0 reads
      // entry 4.
      uint32_t index = r == 0 ? 0 : 3 * (r - 1) + 1 + b;
      int32_t exponent = 0;
      uint32_t mantissa = 0;
      if (q.count) {
        if (q.style == 1) {
          // One stored pair serves all bands, the exponent dropping by one per resolution from r 2
          // on: a stored 10 gives 10, 10, 9 for r 0, 1, 2.
          exponent = q.exponents[0] - static_cast<int32_t>(r == 0 ? 0 : r - 1);
          mantissa = q.mantissas[0];
        } else {
          // Too few values for the levels: the last one stands for the rest.
          index = std::min<uint32_t>(index, q.count - 1u);
          exponent = q.exponents[index];
          mantissa = q.mantissas[index];
        }
      }
      const int32_t mb = q.guard_bits + exponent - 1;
      float step = 1.0f;
      if (q.style != 0 || cs.transform == 0) {
        const uint32_t m0 = q.style == 0 ? 0 : mantissa;
        step = (1.0f + static_cast<float>(m0) / 2048.0f);
        // e equals 31 - mb. With 2 guard bits, exponent 8 and mantissa 1024, the step is 1.5 *
        // 2^22, doubled for HL and LH and quadrupled for HH.
        int32_t e = 32 - q.guard_bits - exponent;
        for (; e > 0; --e) step *= 2.0f;
        for (; e < 0; ++e) step *= 0.5f;
        if (o == kHL || o == kLH) step *= 2.0f;
        if (o == kHH) step *= 4.0f;
      }
      const uint64_t count = uint64_t{res.npw} * res.nph;
      for (uint64_t k = 0; k < count; ++k) {
        // Each precinct holds its own copy, so a change of quantisation reaches the bands only
        // when this runs again.
        PrecinctBand& pb = res.precincts[k].bands[b];
        pb.mb = mb;
        pb.step = step;
      }
    }
  }
}

}  // namespace kestrove
