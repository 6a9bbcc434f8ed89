// Passes over the tile-parts, and the image information they yield.
#include <algorithm>
#include <cstdlib>

#include "common/status.h"
#include "packets/subtree.h"
#include "api/decoder.h"

namespace kestrove {

int32_t build_all_subtrees(DecoderHandle& h) {
  MainHeader& m = h.main;
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    for (uint32_t c = 0; c < m.csiz; ++c) {
      if (int32_t st = build_subtree(h.alloc, m.tiles[t], m.tiles[t].components[c],
                                     m.tile_component_info[uint64_t{t} * m.csiz + c], &m.geometry_budget))
        return st;
    }
  }
  return 0;
}

int32_t packet_pass(DecoderHandle& h) {
  MainHeader& m = h.main;
  reset_tile_part_state(m);
  reset_packet_state(m);
  HeaderContext hc = header_context(h);
  PacketContext pc = packet_context(h);
  uint32_t offset = h.input.first_tile_part;
  for (;;) {
    uint32_t tile = 0, next = 0;
    int32_t st = read_tile_part_header(hc, offset, &tile, &next);
    // A damaged tile-part header skips its packets; running out of memory
    // ends the pass, and so does a coding feature the decoder lacks: skipping
    // it would hand the caller wrong samples as if they were right.
    if (is_fatal(st) || st == JP2_ERR_UNSUPPORTED) return st;
    if (!st) {
      st = decode_tile_part_packets(pc, tile);
      if (is_fatal(st)) return st;
    }
    if (!next) break;
    uint32_t marker = 0;
    if (read_u16(h.input, next, marker) || marker == kEOC) break;
    offset = next;
  }
  // A tile-part header can change a coding style and then fail before its
  // packets are met; every subtree must still match its style.
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    bool rebuilt = false;
    for (uint32_t c = 0; c < m.csiz; ++c) {
      TileComponent& tc = m.tiles[t].components[c];
      if (!tc.needs_rebuild && tc.resolutions) continue;
      if (int32_t st = build_subtree(h.alloc, m.tiles[t], tc, m.tile_component_info[uint64_t{t} * m.csiz + c],
                                     &m.geometry_budget))
        return st;
      rebuilt = true;
    }
    if (rebuilt) set_band_parameters(m, m.tiles[t]);
  }
  return 0;
}

void fill_image_info(DecoderHandle& h) {
  MainHeader& m = h.main;
  JP2_Image_Info& info = h.info;
  info.components = m.csiz;
  for (uint32_t c = 0; c < m.csiz; ++c) {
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
  info.tiles = m.tile_info;
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    const Tile& tile = m.tiles[t];
    JP2_Tile_Info& ti = m.tile_info[t];
    ti.layers = tile.layers;
    ti.component_transform = tile.component_transform;
    ti.x0 = static_cast<int32_t>(tile.tx0);
    ti.y0 = static_cast<int32_t>(tile.ty0);
    ti.width = static_cast<int32_t>(tile.tx1 - tile.tx0);
    ti.height = static_cast<int32_t>(tile.ty1 - tile.ty0);
    ti.components = m.tile_component_info + uint64_t{t} * m.csiz;
    for (uint32_t c = 0; c < m.csiz; ++c) {
      const TileComponent& tc = tile.components[c];
      const JP2_Tile_Component_Info& ci = ti.components[c];
      if (!tc.resolutions || !ci.resolutions) continue;
      for (uint32_t r = 0; r <= tc.levels; ++r) {
        const Resolution& res = tc.resolutions[r];
        const uint64_t count = uint64_t{res.npw} * res.nph;
        for (uint64_t k = 0; k < count; ++k) {
          const Precinct& p = res.precincts[k];
          JP2_Precinct_Info& pi = ci.resolutions[r].precincts[k];
          // Per layer, the smallest input range holding its header and
          // every contribution.
          for (uint32_t l = 0; l < tile.layers; ++l) {
            uint64_t lo = ~uint64_t{0}, hi = 0;
            const PrecinctLayer& pl = p.layers[l];
            if (pl.decoded && pl.header_length) {
              lo = pl.header_offset;
              hi = uint64_t{pl.header_offset} + pl.header_length;
            }
            for (uint32_t b = 0; b < res.band_count; ++b) {
              const PrecinctBand& pb = p.bands[b];
              const uint64_t blocks = uint64_t{pb.ncbw} * pb.ncbh;
              for (uint64_t n = 0; n < blocks; ++n) {
                const CodeBlockLayer& ly = pb.blocks[n].layers[l];
                if (!ly.bytes) continue;
                lo = std::min<uint64_t>(lo, ly.offset);
                hi = std::max<uint64_t>(hi, uint64_t{ly.offset} + ly.bytes);
              }
            }
            pi.layer_starts[l] = hi ? static_cast<uint32_t>(lo) : 0;
            pi.layer_lengths[l] = hi ? static_cast<uint32_t>(std::min<uint64_t>(hi - lo, 0xFFFFFFFFu)) : 0;
          }
        }
      }
    }
  }
}

}  // namespace kestrove

using namespace kestrove;

extern "C" JP2_API int32_t JP2_Decompress_GetInformation(JP2_Decompress_Handle handle, JP2_Image_Info** info) {
  DecoderHandle* h = valid_decoder(handle);
  if (!h || !h->main.tiles) return JP2_ERR_HANDLE;
  if (!info) return JP2_ERR_NULL_ARGUMENT;
  *info = nullptr;
  if (int32_t st = fill_cache(h->input, h->alloc)) return st;
  if (int32_t st = packet_pass(*h)) return st;
  fill_image_info(*h);
  *info = &h->info;
  return 0;
}
