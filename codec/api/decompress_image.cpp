// Decoding the whole image: the packet pass, then tile by tile the strip
// machinery per component, sample conversion and delivery to the caller.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "api/decoder.h"
#include "blocks/block_serve.h"
#include "transforms/sample_convert.h"
#include "transforms/strip_decoder.h"

namespace kestrove {
namespace {

// Per call: the packed line, per-component line stores and counters, and the
// work lines of reduction and enlargement.
struct Output {
  uint8_t* line;
  int32_t** stores;
  int32_t* work;
  uint32_t* delivered;  // lines of the current tile-component seen
  uint32_t* produced;   // output lines of the current tile-component (reduction)
  uint32_t* origin_x;
  uint32_t* origin_y;
  void* raw;
};

uint32_t container_bytes(uint32_t bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }

int32_t setup_output(DecoderHandle& h, Output& o) {
  const MainHeader& m = h.main;
  const uint32_t n = m.csiz;
  const uint64_t w = std::max<uint32_t>(h.grid.widest_component, 1);
  const uint32_t r = h.scaling.reduce, e = h.scaling.enlarge;
  uint32_t bits = 1;
  for (uint32_t c = 0; c < n; ++c) bits = std::max(bits, depth_bits(m.depth[c]));
  const uint64_t bytes = uint64_t{container_bytes(bits)} * e * w;
  const uint64_t store = r > 1 ? uint64_t{r} * w : w;
  const uint64_t work = r > 1 ? ceil_div(w, r) : uint64_t{e} * w * e;
  int32_t* stores = nullptr;
  auto layout = [&](Carve& c) {
    o.line = c.take<uint8_t>(bytes);
    o.stores = c.take<int32_t*>(n);
    stores = c.take<int32_t>(store * n);
    o.work = c.take<int32_t>(work);
    o.delivered = c.take<uint32_t>(n);
    o.produced = c.take<uint32_t>(n);
    o.origin_x = c.take<uint32_t>(n);
    o.origin_y = c.take<uint32_t>(n);
  };
  if (int32_t st = carve_block(h.alloc, layout, &o.raw)) return st;
  const ComponentGeometry& g = h.image.components;
  for (uint32_t c = 0; c < n; ++c) {
    o.stores[c] = stores + store * c;
    o.origin_x[c] = r > 1 ? static_cast<uint32_t>(ceil_div(g.x0[c], r)) : g.x0[c] * e;
    o.origin_y[c] = r > 1 ? static_cast<uint32_t>(ceil_div(g.y0[c], r)) : g.y0[c] * e;
  }
  return 0;
}

int32_t call_line(DecoderHandle& h, Output& o, uint32_t c, int32_t* samples, uint32_t count, uint64_t line,
                  uint64_t column, bool scaled) {
  const int8_t depth = h.main.depth[c];
  if (depth_bits(depth) > 32) return 0;
  if (scaled) clamp_samples(samples, count, depth);
  pack_line(samples, o.line, count, depth, h.image.byte_order);
  return h.line.callback(o.line, static_cast<int32_t>(c), static_cast<uint32_t>(line), static_cast<uint32_t>(column),
                         count, h.line.user);
}

// Delivers one converted line of a tile-component, scaled as asked.
int32_t deliver(DecoderHandle& h, Output& o, const TileComponent& tc, uint32_t c, int32_t* samples) {
  const uint32_t n = o.delivered[c]++;
  const uint32_t w = tc.width;
  if (h.scaling.reduce > 1) {
    const uint32_t r = h.scaling.reduce;
    const uint32_t slot = n % r;
    std::memcpy(o.stores[c] + uint64_t{slot} * w, samples, sizeof(int32_t) * w);
    if (slot != r - 1 && n + 1 != tc.height) return 0;
    if (o.produced[c] >= tc.out_height) return 0;
    reduce_lines(o.stores[c], o.work, w, slot + 1, tc.out_width);
    const uint64_t line = ceil_div(tc.tcy0, r) - o.origin_y[c] + o.produced[c]++;
    return call_line(h, o, c, o.work, tc.out_width, line, ceil_div(tc.tcx0, r) - o.origin_x[c], true);
  }
  if (h.scaling.enlarge > 1) {
    const uint32_t e = h.scaling.enlarge;
    int32_t* prev = o.stores[c];
    auto emit = [&](const int32_t* a, const int32_t* b, uint64_t first_line) -> int32_t {
      enlarge_lines(a, b, o.work, w, e);
      for (uint32_t i = 0; i < e; ++i) {
        if (int32_t st = call_line(h, o, c, o.work + uint64_t{i} * w * e, w * e, first_line + i,
                                   uint64_t{e} * tc.tcx0 - o.origin_x[c], true))
          return st;
      }
      return 0;
    };
    const uint64_t top = uint64_t{e} * tc.tcy0 - o.origin_y[c];
    if (n > 0) {
      if (int32_t st = emit(prev, samples, top + uint64_t{e} * (n - 1))) return st;
    }
    if (n + 1 == tc.height) return emit(samples, samples, top + uint64_t{e} * n);
    std::memcpy(prev, samples, sizeof(int32_t) * w);
    return 0;
  }
  return call_line(h, o, c, samples, w, uint64_t{tc.tcy0} - h.image.components.y0[c] + n,
                   tc.tcx0 - h.image.components.x0[c], false);
}

// Per tile: every component's working block and the code-block work area.
struct TileWork {
  StripState** strips;
  void** raws;
  const int32_t** ready_first;
  uint32_t* ready_count;
  void* raw;
  TileBlockWork blocks;
  void* blocks_raw;
  uint8_t* data;
  void* data_raw;
};

int32_t release_tile(DecoderHandle& h, TileWork& w) {
  int32_t status = 0;
  for (uint32_t c = 0; w.raws && c < h.main.csiz; ++c)
    if (int32_t st = mem_release(h.alloc, w.raws[c]); st && !status) status = st;
  for (void** raw : {&w.blocks_raw, &w.data_raw, &w.raw})
    if (int32_t st = mem_release(h.alloc, *raw); st && !status) status = st;
  return status;
}

// Whether the tile's components 0 to 2 can go through the component
// transform together (same levels and transform, so their lines are ready at
// the same time).
bool joint_transform(const MainHeader& m, const Tile& t) {
  if (!t.coding->component_transform || m.csiz < 3) return false;
  const TileComponent* tc = t.components;
  return tc[0].style->levels == tc[1].style->levels && tc[0].style->levels == tc[2].style->levels &&
         tc[0].style->transform == tc[1].style->transform && tc[0].style->transform == tc[2].style->transform &&
         tc[0].width == tc[1].width && tc[0].width == tc[2].width && tc[0].height == tc[1].height &&
         tc[0].height == tc[2].height;
}

int32_t decode_tile(DecoderHandle& h, Output& o, uint32_t index, TileWork& w) {
  const MainHeader& m = h.main;
  Tile& t = h.grid.tiles[index];
  PacketContext pc = packet_context(h);
  if (int32_t st = gather_code_blocks(pc, index, &w.data, &w.data_raw)) return st;
  auto layout = [&](Carve& c) {
    w.strips = c.take<StripState*>(m.csiz);
    w.raws = c.take<void*>(m.csiz);
    w.ready_first = c.take<const int32_t*>(m.csiz);
    w.ready_count = c.take<uint32_t>(m.csiz);
  };
  if (int32_t st = carve_block(h.alloc, layout, &w.raw)) return st;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    TileComponent& tc = t.components[c];
    if (!tc.resolutions) return JP2_ERR_INTERNAL;
    if (int32_t st = setup_strip_state(h.alloc, tc, &w.strips[c], &w.raws[c])) return st;
    o.delivered[c] = o.produced[c] = 0;
  }
  if (int32_t st = setup_block_work(h.alloc, t, m.csiz, &w.blocks, &w.blocks_raw)) return st;

  const bool joint = joint_transform(m, t);
  // Components 0 to 2 under the component transform but coded with other
  // levels or wavelets finish their rows at different times: not decoded,
  // rather than delivered without the transform.
  if (t.coding->component_transform && m.csiz >= 3 && !joint) return JP2_ERR_UNSUPPORTED;
  const bool reversible = t.components[0].style->transform == 1;
  ImageRecord& img = h.image;
  for (uint64_t y = t.ty0; y < t.ty1; ++y) {
    for (uint32_t c = 0; c < m.csiz; ++c) {
      TileComponent& tc = t.components[c];
      if (y % m.yrsiz[c] != 0 || !tc.height) continue;
      if (h.progress && h.progress(h.progress_user)) return JP2_ERR_CANCELLED;
      StripState& s = *w.strips[c];
      if (int32_t st = strip_decode_line(s, tc, h.component_decode[uint64_t{index} * m.csiz + c], w.blocks,
                                         &w.ready_first[c], &w.ready_count[c]))
        return st;
      if (joint && c < 2) continue;
      const uint32_t count = w.ready_count[c];
      for (uint32_t i = 0; i < count; ++i) {
        if (joint && c == 2) {
          // Components 0 to 2 finish the same rows together.
          const uint32_t width = tc.width;
          for (uint32_t k = 0; k < 3; ++k)
            std::memcpy(img.planes[k], w.ready_first[k] + uint64_t{i} * w.strips[k]->w, sizeof(int32_t) * width);
          if (reversible) {
            inverse_rct(img.planes[0], img.planes[1], img.planes[2], width, m.depth[0]);
          } else {
            float* f[3];
            for (uint32_t k = 0; k < 3; ++k) f[k] = reinterpret_cast<float*>(img.planes[k]);
            inverse_ict(f[0], f[1], f[2], width);
            for (uint32_t k = 0; k < 3; ++k)
              float_to_samples(f[k], img.planes[k], width, m.depth[0], t.components[k].quant->guard_bits);
          }
          for (uint32_t k = 0; k < 3; ++k)
            if (int32_t st = deliver(h, o, t.components[k], k, img.planes[k])) return st;
          continue;
        }
        const int32_t* row = w.ready_first[c] + uint64_t{i} * s.w;
        if (tc.style->transform == 1) {
          std::memcpy(img.line, row, sizeof(int32_t) * tc.width);
          int_to_samples(img.line, tc.width, m.depth[c]);
        } else {
          float_to_samples(reinterpret_cast<const float*>(row), img.line, tc.width, m.depth[c], tc.quant->guard_bits);
        }
        if (int32_t st = deliver(h, o, tc, c, img.line)) return st;
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace kestrove

using namespace kestrove;

extern "C" JP2_API int32_t JP2_Decompress_Image(JP2_Decompress_Handle handle) {
  DecoderHandle* h = valid_decoder(handle);
  if (!h || !h->grid.tiles) return JP2_ERR_HANDLE;
  if (!h->line.callback) return JP2_ERR_NULL_ARGUMENT;
  if (h->input.cache_enabled) {
    if (int32_t st = fill_cache(h->input, h->alloc)) return st;
  }
  if (int32_t st = packet_pass(*h)) return st;
  fill_image_info(*h);
  Output out{};
  if (int32_t st = setup_output(*h, out)) return st;
  int32_t status = 0;
  for (uint32_t t = 0; t < h->main.tile_count && !status; ++t) {
    TileWork work{};
    status = decode_tile(*h, out, t, work);
    if (int32_t st = release_tile(*h, work); st && !status) status = st;
  }
  if (int32_t st = mem_release(h->alloc, out.raw); st && !status) status = st;
  return status;
}
