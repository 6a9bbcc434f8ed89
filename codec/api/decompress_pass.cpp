// Passes over the tile-parts, and the image information they yield.
#include <algorithm>
#include <cstdlib>

#include "api/decoder.h"
#include "common/status.h"
#include "packets/subtree.h"

namespace kestrove {

// The grid is built first because the image sizes at the end are summed from its tiles. The four
// state arrays are taken from one block, and a failure in either step returns its status at once.
int32_t build_decoder_tiles(DecoderHandle& h) {
  const MainHeader& m = h.main;
  if (int32_t st = build_tile_grid(h.alloc, m, h.grid, &h.geometry_budget)) return st;
  // Component entries are stored tile by tile, so with 3 components, tile 2 component 1 is entry 2
  // * 3 + 1 = 7. The 64-bit tile count keeps the product from wrapping.
  const uint64_t tiles = m.tile_count, all = tiles * m.csiz;
  auto layout = [&](Carve& k) {
    h.tile_decode = k.take<TileDecode>(tiles);
    h.component_decode = k.take<ComponentDecode>(all);
    h.tile_info = k.take<JP2_Tile_Info>(tiles);
    h.tile_component_info = k.take<JP2_Tile_Component_Info>(all);
  };
  if (int32_t st = carve_block(h.alloc, layout, &h.tile_state_raw, &h.geometry_budget)) return st;
  // The image per component: widths over the first tile row, heights over
  // the first tile column, origin at the first tile.
  ComponentGeometry& g = h.image.components;
  for (uint32_t i = 0; i < m.csiz; ++i) {
    uint32_t w = 0, hh = 0;
    for (uint32_t p = 0; p < m.tiles_across; ++p) w += h.grid.tiles[p].components[i].width;
    // Tiles are numbered row by row, so stepping by tiles_across goes down the first column: 0, 4,
    // 8 for a grid 4 tiles wide.
    for (uint32_t q = 0; q < m.tiles_down; ++q) hh += h.grid.tiles[q * m.tiles_across].components[i].height;
    // Output sizes start at full size; set_reduce and set_enlarge replace them later.
    g.width[i] = g.out_width[i] = w;
    g.height[i] = g.out_height[i] = hh;
    g.x0[i] = h.grid.tiles[0].components[i].tcx0;
    g.y0[i] = h.grid.tiles[0].components[i].tcy0;
  }
  return 0;
}

// Stops at the first subtree that fails and returns its status, leaving the ones after it unbuilt.
int32_t build_all_subtrees(DecoderHandle& h) {
  const MainHeader& m = h.main;
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    for (uint32_t c = 0; c < m.csiz; ++c) {
      const uint64_t i = uint64_t{t} * m.csiz + c;
      if (int32_t st = build_subtree(h.alloc, h.grid.tiles[t], h.grid.tiles[t].components[c], h.component_decode[i],
                                     h.tile_component_info[i], &h.geometry_budget))
        return st;
    }
  }
  return 0;
}

// Follows the chain of tile-parts from the first one. Both resets come before the walk, so a
// repeated call does not add to the state of an earlier pass. A result of 0 does not mean that
// every packet was decoded, since non-fatal damage is passed over.
int32_t packet_pass(DecoderHandle& h) {
  const MainHeader& m = h.main;
  reset_tile_part_state(m, h.reading);
  PacketContext pc = packet_context(h);
  reset_packet_state(pc);
  HeaderContext hc = header_context(h);
  uint32_t offset = h.input.first_tile_part;
  for (;;) {
    uint32_t tile = 0, next = 0;
    TilePartData part{};
    int32_t st = read_tile_part_header(hc, offset, &tile, &next, &part);
    // A damaged tile-part header skips its packets; running out of memory
    // ends the pass, and so does a coding feature the decoder lacks: skipping
    // it would hand the caller wrong samples as if they were right.
    if (is_fatal(st) || st == JP2_ERR_UNSUPPORTED) return st;
    if (!st) {
      // Stored before decoding, because the packet decoder is given only the context and the tile
      // number.
      h.tile_decode[tile].part = part;
      st = decode_tile_part_packets(pc, tile);
      if (is_fatal(st)) return st;
    }
    // A damaged header can still yield the next offset, and the walk then resumes there. If it
    // stays 0 there is nowhere to go on from.
    if (!next) break;
    uint32_t marker = 0;
    // Input that ends without an EOC marker finishes the walk just as the marker does, with no
    // error.
    if (read_u16(h.input, next, &marker) || marker == kEOC) break;
    offset = next;
  }
  // A tile-part header can change a coding style and then fail before its
  // packets are met; every subtree must still match its style.
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    for (uint32_t c = 0; c < m.csiz; ++c) {
      TileComponent& tc = h.grid.tiles[t].components[c];
      // A subtree built at revision 1 is rebuilt once its coding style reaches revision 2; one
      // that was never built has no resolutions and is built here too.
      if (tc.built_revision == tc.coding->revision && tc.resolutions) continue;
      const uint64_t i = uint64_t{t} * m.csiz + c;
      if (int32_t st = build_subtree(h.alloc, h.grid.tiles[t], tc, h.component_decode[i], h.tile_component_info[i],
                                     &h.geometry_budget))
        return st;
      set_band_parameters(tc);
    }
  }
  return 0;
}

// Must run after packet_pass, whose offsets and lengths it turns into ranges and which keeps the
// subtrees in step with the layer counts used here.
void fill_image_info(DecoderHandle& h) {
  const MainHeader& m = h.main;
  JP2_Image_Info& info = h.info;
  info.components = m.csiz;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    // The sign of the depth carries the signedness: -12 gives 12 bits and a set flag.
    info.bit_depths[c] = static_cast<uint8_t>(std::abs(m.depth[c]));
    info.signed_flags[c] = m.depth[c] < 0;
    info.x_subsampling[c] = m.xrsiz[c];
    info.y_subsampling[c] = m.yrsiz[c];
  }
  info.grid_width = m.xsiz;
  info.grid_height = m.ysiz;
  info.offset_x = m.xosiz;
  info.offset_y = m.yosiz;
  info.tiles_across = static_cast<int32_t>(m.tiles_across);
  info.tiles_down = static_cast<int32_t>(m.tiles_down);
  info.tiles = h.tile_info;
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    Tile& tile = h.grid.tiles[t];
    const uint32_t layers = tile.coding->layers;
    JP2_Tile_Info& ti = h.tile_info[t];
    ti.layers = layers;
    ti.component_transform = tile.coding->component_transform;
    ti.x0 = static_cast<int32_t>(tile.tx0);
    ti.y0 = static_cast<int32_t>(tile.ty0);
    ti.width = static_cast<int32_t>(tile.tx1 - tile.tx0);
    ti.height = static_cast<int32_t>(tile.ty1 - tile.ty0);
    ti.components = h.tile_component_info + uint64_t{t} * m.csiz;
    for (uint32_t c = 0; c < m.csiz; ++c) {
      TileComponent& tc = tile.components[c];
      const ComponentDecode& cd = h.component_decode[uint64_t{t} * m.csiz + c];
      const JP2_Tile_Component_Info& ci = ti.components[c];
      if (!tc.resolutions || !ci.resolutions) continue;
      for_each_precinct(tc, [&](uint32_t r, const Resolution& res, const Precinct& p) {
        // Precinct indices run on from one resolution to the next, while the public array restarts
        // at each: index 9 in a resolution whose first precinct is 6 goes to entry 3.
        JP2_Precinct_Info& pi = ci.resolutions[r].precincts[p.index - res.precincts[0].index];
        const PrecinctLayer* pls = precinct_layers(cd, p);
        // Per layer, the smallest input range holding its header and every
        // contribution.
        for (uint32_t l = 0; l < layers; ++l) {
          // These starting values let the first contribution set both ends; hi still 0 afterwards
          // means the layer has no input and is reported as 0, 0.
          uint64_t lo = ~uint64_t{0}, hi = 0;
          const PrecinctLayer& pl = pls[l];
          if (pl.decoded && pl.header_length) {
            lo = pl.header_offset;
            hi = uint64_t{pl.header_offset} + pl.header_length;
          }
          for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
            const CodeBlockLayer& ly = block_layers(cd, cb)[l];
            if (ly.bytes) {
              lo = std::min<uint64_t>(lo, ly.offset);
              hi = std::max<uint64_t>(hi, uint64_t{ly.offset} + ly.bytes);
            }
            return 0;
          });
          // A header at 100 of 5 bytes with blocks at 105 (40 bytes) and 200 (20 bytes) gives
          // start 100 and length 120, the gap between the blocks included.
          pi.layer_starts[l] = hi ? static_cast<uint32_t>(lo) : 0;
          pi.layer_lengths[l] = hi ? static_cast<uint32_t>(std::min<uint64_t>(hi - lo, 0xFFFFFFFFu)) : 0;
        }
      });
    }
  }
}

}  // namespace kestrove

using namespace kestrove;

// Every successful call repeats the packet pass. The result points into the handle, so the caller
// does not own it and a later call rewrites it.
extern "C" JP2_API int32_t JP2_Decompress_GetInformation(JP2_Decompress_Handle handle, JP2_Image_Info** info) {
  DecoderHandle* h = valid_decoder(handle);
  if (!h || !h->grid.tiles) return JP2_ERR_HANDLE;
  if (!info) return JP2_ERR_NULL_ARGUMENT;
  *info = nullptr;
  if (int32_t st = fill_cache(h->input, h->alloc)) return st;
  if (int32_t st = packet_pass(*h)) return st;
  fill_image_info(*h);
  *info = &h->info;
  return 0;
}
