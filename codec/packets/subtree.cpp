/*
 * Keeps a tile-component's geometry, decode records and caller's report in one block, so a single
 * release frees them together. A build releases the previous block, carves the new one, fills the
 * report from the geometry and finishes with a reset. The reset also works alone on a built
 * subtree, and a release credits the block's size back to the budget.
 */
#include "packets/subtree.h"

#include <cstring>

#include "jp2_codec.h"
#include "packets/header_bits.h"

namespace kestrove {

// If the release fails, the recorded size and the budget stay as they were. ComponentDecode and
// the report still point into the freed block afterwards, so the caller must drop them, as
// build_subtree does.
int32_t release_subtree(const Allocator& a, TileComponent& tc, uint64_t* budget) {
  if (int32_t st = mem_release(a, tc.subtree_raw)) return st;
  tc.resolutions = nullptr;
  *budget += tc.subtree_bytes;
  tc.subtree_bytes = 0;
  return 0;
}

int32_t build_subtree(const Allocator& a, const Tile& t, TileComponent& tc, ComponentDecode& d,
                      JP2_Tile_Component_Info& info, uint64_t* budget) {
  if (int32_t st = release_subtree(a, tc, budget)) return st;
  info.resolutions = nullptr;
  d = ComponentDecode{};
  const uint32_t nl = tc.style->levels;
  // Held in 64 bits so that the products with block and precinct counts below do not wrap at 32.
  const uint64_t layers = t.coding->layers;
  const uint32_t slots = segment_slots(*tc.style);
  ComponentDecode extra{};
  JP2_Resolution_Info* resolution_info = nullptr;
  JP2_Precinct_Info* precinct_info = nullptr;
  uint32_t* layer_ranges = nullptr;
  auto layout = [&](Carve& c) {
    layout_subtree(c, tc);
    const uint64_t blocks = tc.block_count, precincts = tc.precinct_count;
    extra.block_layers = c.take<CodeBlockLayer>(blocks * layers);
    extra.segments = c.take<uint32_t>(blocks * slots);
    extra.precinct_layers = c.take<PrecinctLayer>(precincts * layers);
    resolution_info = c.take<JP2_Resolution_Info>(nl + 1);
    precinct_info = c.take<JP2_Precinct_Info>(precincts);
    layer_ranges = c.take<uint32_t>(2 * precincts * layers);  // starts, then lengths
  };
  tc.resolutions = nullptr;
  if (int32_t st = carve_block(a, layout, &tc.subtree_raw, budget, &tc.subtree_bytes)) {
    // The layout sets this field, so it is cleared again after a failed carve; null is what marks
    // a component without a subtree.
    tc.resolutions = nullptr;
    return st;
  }
  extra.layers = static_cast<uint32_t>(layers);
  extra.slots = slots;
  // Handed over only after the carve succeeds, so a failure leaves d empty.
  d = extra;
  tc.built_revision = tc.coding->revision;

  // The information report: one record per resolution and precinct.
  for (uint32_t r = 0; r <= nl; ++r) {
    const Resolution& res = tc.resolutions[r];
    JP2_Resolution_Info& ri = resolution_info[r];
    ri.precincts_across = static_cast<int32_t>(res.npw);
    ri.precincts_down = static_cast<int32_t>(res.nph);
    ri.x0 = static_cast<int32_t>(res.trx0);
    ri.y0 = static_cast<int32_t>(res.try0);
    ri.width = static_cast<int32_t>(res.trx1 - res.trx0);
    ri.height = static_cast<int32_t>(res.try1 - res.try0);
    // An empty resolution has no first precinct to take an index from. Otherwise the caller walks
    // on from this record, which needs the precinct indices of a resolution to be consecutive.
    ri.precincts = (res.npw && res.nph) ? precinct_info + res.precincts[0].index : nullptr;
  }
  for_each_precinct(tc, [&](uint32_t, const Resolution&, const Precinct& p) {
    JP2_Precinct_Info& pi = precinct_info[p.index];
    pi.x0 = static_cast<int32_t>(p.x0);
    pi.y0 = static_cast<int32_t>(p.y0);
    pi.width = static_cast<int32_t>(p.x1 - p.x0);
    pi.height = static_cast<int32_t>(p.y1 - p.y0);
    pi.layer_starts = layer_ranges + uint64_t{p.index} * layers;
    // With 3 precincts and 2 layers, starts fill entries 0 to 5 and lengths 6 to 11; precinct 1
    // has its lengths at (3 + 1) * 2 = 8.
    pi.layer_lengths = layer_ranges + (uint64_t{tc.precinct_count} + p.index) * layers;
  });
  info.levels = nl;
  info.transform = tc.style->transform;
  info.x0 = static_cast<int32_t>(tc.tcx0);
  info.y0 = static_cast<int32_t>(tc.tcy0);
  info.width = static_cast<int32_t>(tc.width);
  info.height = static_cast<int32_t>(tc.height);
  info.resolutions = resolution_info;
  reset_subtree(tc, d);
  return 0;
}

void reset_subtree(TileComponent& tc, ComponentDecode& d) {
  // Without a subtree the record arrays are absent too.
  if (!tc.resolutions) return;
  std::memset(d.block_layers, 0, sizeof(CodeBlockLayer) * uint64_t{tc.block_count} * d.layers);
  std::memset(d.segments, 0, sizeof(uint32_t) * uint64_t{tc.block_count} * d.slots);
  std::memset(d.precinct_layers, 0, sizeof(PrecinctLayer) * uint64_t{tc.precinct_count} * d.layers);
  for_each_precinct(tc, [](uint32_t, const Resolution& res, const Precinct& p) {
    for_each_block(res, p, [](PrecinctBand&, CodeBlock& cb, uint32_t) {
      // Lblock only grows from packet to packet, so a new decode has to begin again from its first
      // value.
      cb.lblock = kFirstLblock;
      cb.passes = 0;
      cb.bytes = 0;
      cb.data = nullptr;
      return 0;
    });
  });
}

}  // namespace kestrove
