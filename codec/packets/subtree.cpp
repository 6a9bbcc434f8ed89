#include "packets/subtree.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "jp2_codec.h"
#include "packets/tag_tree.h"

namespace kestrove {

int32_t release_subtree(const Allocator& a, TileComponent& tc, uint64_t* budget) {
  if (int32_t st = mem_release(a, tc.subtree_raw)) return st;
  tc.resolutions = nullptr;
  *budget += tc.subtree_bytes;
  tc.subtree_bytes = 0;
  return 0;
}

int32_t build_subtree(const Allocator& a, const Tile& t, TileComponent& tc, JP2_Tile_Component_Info& info,
                      uint64_t* budget) {
  if (int32_t st = release_subtree(a, tc, budget)) return st;
  info.resolutions = nullptr;
  const uint32_t nl = tc.style->levels;
  const uint64_t layers = t.coding->layers;
  const uint32_t slots = segment_slots(*tc.style);
  Resolution* resolutions = nullptr;
  JP2_Resolution_Info* resolution_info = nullptr;

  // One walk plans and carves: while planning, records are computed into
  // locals only; while carving they are also stored.
  auto layout = [&](Carve& c) {
    const bool carving = c.carving();
    resolutions = c.take<Resolution>(nl + 1);
    resolution_info = c.take<JP2_Resolution_Info>(nl + 1);
    for (uint32_t r = 0; r <= nl && !c.overflow(); ++r) {
      Resolution res{};
      resolution_bounds(tc, r, res);
      const uint64_t count = uint64_t{res.npw} * res.nph;
      Precinct* precincts = c.take<Precinct>(count);
      JP2_Precinct_Info* precinct_info = c.take<JP2_Precinct_Info>(count);
      if (carving) {
        res.precincts = precincts;
        resolutions[r] = res;
        JP2_Resolution_Info& ri = resolution_info[r];
        ri.precincts_across = static_cast<int32_t>(res.npw);
        ri.precincts_down = static_cast<int32_t>(res.nph);
        ri.x0 = static_cast<int32_t>(res.trx0);
        ri.y0 = static_cast<int32_t>(res.try0);
        ri.width = static_cast<int32_t>(res.trx1 - res.trx0);
        ri.height = static_cast<int32_t>(res.try1 - res.try0);
        ri.precincts = precinct_info;
      }
      for (uint64_t k = 0; k < count && !c.overflow(); ++k) {
        Precinct p{};
        precinct_bounds(res, static_cast<uint32_t>(k), p);
        p.layers = c.take<PrecinctLayer>(layers);
        uint32_t* starts = c.take<uint32_t>(layers);
        uint32_t* lengths = c.take<uint32_t>(layers);
        p.bands = c.take<PrecinctBand>(res.band_count);
        for (uint32_t b = 0; b < res.band_count && !c.overflow(); ++b) {
          PrecinctBand pb{};
          precinct_band_bounds(res, r, p, b, pb);
          const uint64_t blocks = uint64_t{pb.ncbw} * pb.ncbh;
          p.code_blocks = static_cast<uint32_t>(std::min<uint64_t>(p.code_blocks + blocks, 0xFFFFFFFFu));
          if (blocks) {
            const TagTreeSize tree = tag_tree_size(pb.ncbw, pb.ncbh);
            pb.inclusion_leaves = c.take<int32_t>(blocks);
            pb.zero_plane_leaves = c.take<int32_t>(blocks);
            for (TagTree* t : {&pb.inclusion, &pb.zero_planes}) {
              t->level = c.take<TagTreeLevel>(tree.levels);
              t->nodes = c.take<int32_t>(tree.nodes);
            }
            pb.blocks = c.take<CodeBlock>(blocks);
            CodeBlockLayer* block_layers = c.take<CodeBlockLayer>(blocks * layers);
            uint32_t* segments = c.take<uint32_t>(blocks * slots);
            if (carving && !c.overflow()) {
              for (uint64_t n = 0; n < blocks; ++n) {
                CodeBlock& cb = pb.blocks[n];
                code_block_bounds(pb, res, static_cast<uint32_t>(n), cb);
                cb.layers = block_layers + n * layers;
                cb.segments = segments + n * slots;
              }
            }
          }
          if (carving) p.bands[b] = pb;
        }
        if (carving && !c.overflow()) {
          res.precincts[k] = p;
          JP2_Precinct_Info& pi = precinct_info[k];
          pi.x0 = static_cast<int32_t>(p.x0);
          pi.y0 = static_cast<int32_t>(p.y0);
          pi.width = static_cast<int32_t>(p.x1 - p.x0);
          pi.height = static_cast<int32_t>(p.y1 - p.y0);
          pi.layer_starts = starts;
          pi.layer_lengths = lengths;
        }
      }
    }
  };
  if (int32_t st = carve_block(a, layout, &tc.subtree_raw, budget, &tc.subtree_bytes)) return st;
  tc.resolutions = resolutions;
  tc.built_revision = tc.coding->revision;
  info.levels = tc.style->levels;
  info.transform = tc.style->transform;
  info.x0 = static_cast<int32_t>(tc.tcx0);
  info.y0 = static_cast<int32_t>(tc.tcy0);
  info.width = static_cast<int32_t>(tc.width);
  info.height = static_cast<int32_t>(tc.height);
  info.resolutions = resolution_info;
  reset_subtree(tc, t.coding->layers);
  return 0;
}

void reset_subtree(TileComponent& tc, uint32_t layers) {
  if (!tc.resolutions) return;
  const uint32_t slots = segment_slots(*tc.style);
  for (uint32_t r = 0; r <= tc.style->levels; ++r) {
    Resolution& res = tc.resolutions[r];
    const uint64_t count = uint64_t{res.npw} * res.nph;
    for (uint64_t k = 0; k < count; ++k) {
      Precinct& p = res.precincts[k];
      std::memset(p.layers, 0, sizeof(PrecinctLayer) * layers);
      for (uint32_t b = 0; b < res.band_count; ++b) {
        PrecinctBand& pb = p.bands[b];
        const uint64_t blocks = uint64_t{pb.ncbw} * pb.ncbh;
        for (uint64_t n = 0; n < blocks; ++n) {
          CodeBlock& cb = pb.blocks[n];
          cb.lblock = 3;
          cb.passes = 0;
          cb.bytes = 0;
          cb.data = nullptr;
          std::memset(cb.layers, 0, sizeof(CodeBlockLayer) * layers);
          std::memset(cb.segments, 0, sizeof(uint32_t) * slots);
        }
      }
    }
  }
}

}  // namespace kestrove
