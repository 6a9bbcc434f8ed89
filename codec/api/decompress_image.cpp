// Decoding the whole image: the packet pass, then tile by tile the strip
// machinery per component, sample conversion and delivery to the caller.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "api/decoder.h"
#include "blocks/block_serve.h"
#include "transforms/sample_convert.h"
#include "transforms/strip_decoder.h"
#include "transforms/strip_layout.h"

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

// Rows converted at once on the pool, per component: at least this many,
// and a whole strip's rows up to kStageRowsMost.
constexpr uint32_t kConvertRows = 16;
constexpr uint32_t kStageRowsMost = 64;

struct TileWork;

// What a component's line decoded on the pool needs.
struct LineBatch {
  TileWork* w;
  Tile* t;
  const ComponentDecode* cd;  // the tile's first
};

// With a pool each component's strip machine runs one working line ahead
// of delivery: the lines up to and including the next one that serves and
// transforms rows are taken at once, the working one decoded on the pool
// while the caller's thread delivers what came before. Components 0 to 2
// under the component transform copy their finished rows out to a side of
// the staging area, the two sides taken in turn, so that the strip after
// them can start while they are converted and delivered.
struct LineAhead {
  PoolBatch batch;
  LineBatch* line;
  uint32_t c;
  uint32_t left;    // lines taken and not yet reached; the last of them works
  uint32_t works;   // working lines launched
  bool stage;       // copy the rows out
  uint32_t side;    // of the staging area they go to
  int32_t status;   // of the working line, and its rows
  const int32_t* first;
  uint32_t count;
  uint64_t stride;  // words between the rows
  bool staged;      // copied out
};

// Per tile: every component's working block and the code-block work area.
struct TileWork {
  StripState** strips;
  void** raws;
  const int32_t** ready_first;
  uint32_t* ready_count;
  uint64_t* ready_stride;
  void* raw;
  TileBlockWork blocks;
  TileBlockWork* views;  // per component: blocks, numbered for the thread decoding it
  LineBatch line;
  LineAhead* ahead;        // with a pool, per component
  uint32_t* taken;         // lines each component's machine was given
  int32_t* staging;        // with a pool: sides of stage_rows rows of three components
  uint64_t staging_width;  // words per staged row
  uint32_t stage_rows;
  uint32_t stage_sides;    // 2 under the component transform, else 1
  // Components 0 to 2 under the component transform with other levels: each
  // one's finished rows wait in a ring until the other two have them too.
  int32_t* queue;
  uint32_t queue_rows;  // ring capacity, rows; 0 without rings
  uint32_t queue_width;
  uint32_t queue_head[3];
  uint32_t queue_size[3];
  void* blocks_raw;
  uint8_t* data;
  void* data_raw;
};

int32_t release_tile(DecoderHandle& h, TileWork& w) {
  // Rows decoded ahead for a tile that ended early finish before their
  // stores go.
  if (h.pool) pool_drain(*h.pool);
  int32_t status = 0;
  for (uint32_t c = 0; w.raws && c < h.main.csiz; ++c)
    if (int32_t st = mem_release(h.alloc, w.raws[c]); st && !status) status = st;
  for (void** raw : {&w.blocks_raw, &w.data_raw, &w.raw})
    if (int32_t st = mem_release(h.alloc, *raw); st && !status) status = st;
  return status;
}

// Row i of component k (0 to 2) ready for the component transform: the
// oldest queued rows when they wait in rings, else the rows just finished.
const int32_t* joint_row(const TileWork& w, uint32_t k, uint32_t i) {
  if (w.queue_rows) {
    const uint32_t slot = (w.queue_head[k] + i) % w.queue_rows;
    return w.queue + (uint64_t{k} * w.queue_rows + slot) * w.queue_width;
  }
  return w.ready_first[k] + uint64_t{i} * w.ready_stride[k];
}

// Converts finished row i of component c, or of components 0 to 2 through
// the component transform when joint, into samples at out[0] (out[0] to
// out[2] when joint).
void convert_row(const MainHeader& m, const Tile& t, const TileWork& w, uint32_t c, bool joint, uint32_t i,
                 int32_t* const* out) {
  if (joint) {
    const uint32_t width = t.components[0].width;
    for (uint32_t k = 0; k < 3; ++k) {
      const int32_t* row = joint_row(w, k, i);
      if (row != out[k]) std::memcpy(out[k], row, sizeof(int32_t) * width);  // else converted in place
    }
    if (t.components[0].style->transform == 1) {
      inverse_rct(out[0], out[1], out[2], width, m.depth[0]);
    } else {
      float* f[3];
      for (uint32_t k = 0; k < 3; ++k) f[k] = reinterpret_cast<float*>(out[k]);
      inverse_ict(f[0], f[1], f[2], width);
      for (uint32_t k = 0; k < 3; ++k)
        float_to_samples(f[k], out[k], width, m.depth[0], t.components[k].quant->guard_bits);
    }
    return;
  }
  const TileComponent& tc = t.components[c];
  const int32_t* row = w.ready_first[c] + uint64_t{i} * w.ready_stride[c];
  if (tc.style->transform == 1) {
    std::memcpy(out[0], row, sizeof(int32_t) * tc.width);
    int_to_samples(out[0], tc.width, m.depth[c]);
  } else {
    float_to_samples(reinterpret_cast<const float*>(row), out[0], tc.width, m.depth[c], tc.quant->guard_bits);
  }
}

int32_t* staged_row(const TileWork& w, uint32_t side, uint32_t k, uint32_t i) {
  return w.staging + ((uint64_t{side} * 3 + k) * w.stage_rows + i) * w.staging_width;
}

// The side rows are converted into when they were not copied out, one that
// no working line decoded ahead writes while they are delivered. Those of
// components 0 to 2, whose next strips start during the delivery: the side
// their last strips came in. Another component's, while the strips of 0 to
// 2 may be on their way: the side the next of those go to.
uint32_t convert_side(const TileWork& w, bool joint_unit) {
  if (w.stage_sides == 1) return 0;
  const uint32_t next = w.ahead[0].works & 1;
  return joint_unit ? next ^ 1 : next;
}

// Whether components 0 to 2 have their count rows copied out to one side.
bool staged_together(const TileWork& w, uint32_t count) {
  if (w.stage_sides != 2) return false;
  const uint32_t side = w.ahead[0].side;
  for (uint32_t k = 0; k < 3; ++k)
    if (!w.ahead[k].staged || w.ahead[k].side != side || w.ready_count[k] != count ||
        w.ready_first[k] != staged_row(w, side, k, 0))
      return false;
  return true;
}

struct ConvertBatch {
  const MainHeader* m;
  const Tile* t;
  const TileWork* w;
  uint32_t c;
  bool joint;
  uint32_t side;
  uint32_t first;  // ready row of task 0
  uint32_t rows;   // converted, from first
  uint32_t per_task;
};

void convert_task(void* context, uint32_t index, uint32_t) {
  const ConvertBatch& b = *static_cast<const ConvertBatch*>(context);
  const uint32_t end = std::min(b.rows, (index + 1) * b.per_task);
  for (uint32_t i = index * b.per_task; i < end; ++i) {
    int32_t* out[3] = {staged_row(*b.w, b.side, 0, i), staged_row(*b.w, b.side, 1, i), staged_row(*b.w, b.side, 2, i)};
    convert_row(*b.m, *b.t, *b.w, b.c, b.joint, b.first + i, out);
  }
}

void decode_line_ahead(void* context, uint32_t, uint32_t worker) {
  LineAhead& a = *static_cast<LineAhead*>(context);
  TileWork& w = *a.line->w;
  w.views[a.c].self = worker;
  const StripState& s = *w.strips[a.c];
  a.status = strip_decode_line(*w.strips[a.c], a.line->t->components[a.c], a.line->cd[a.c], w.views[a.c], &a.first,
                               &a.count);
  w.views[a.c].self = 0;
  a.stride = s.w;
  a.staged = false;
  if (a.status || !a.stage || !a.count || a.count > w.stage_rows) return;
  for (uint32_t i = 0; i < a.count; ++i)
    std::memcpy(staged_row(w, a.side, a.c, i), a.first + uint64_t{i} * s.w, sizeof(int32_t) * s.w);
  a.first = staged_row(w, a.side, a.c, 0);
  a.stride = w.staging_width;
  a.staged = true;
}

// Gives component c's machine the lines up to its next working one, that
// one decoded on the pool. Only once its rows handed out are taken; nothing
// when every line was given or lines are still ahead.
void launch_ahead(ThreadPool& pool, TileWork& w, uint32_t c) {
  LineAhead& a = w.ahead[c];
  const TileComponent& tc = w.line.t->components[c];
  StripState& s = *w.strips[c];
  if (a.left || w.taken[c] >= tc.height) return;
  uint32_t lines = 1;
  for (; !strip_line_works(s) && w.taken[c] + lines < tc.height; ++lines) {
    const int32_t* first = nullptr;
    uint32_t count = 0;
    // A line that does no work only counts itself.
    strip_decode_line(s, tc, w.line.cd[c], w.views[c], &first, &count);
  }
  w.taken[c] += lines;
  a.left = lines;
  a.stage = w.stage_sides == 2 && c < 3;
  a.side = a.works++ & 1;
  pool_submit(pool, a.batch, decode_line_ahead, &a, 1);
}

// Component c reaches its next line: the rows of the working line when it
// is that one, else none.
int32_t reach_line(ThreadPool& pool, TileWork& w, uint32_t c) {
  LineAhead& a = w.ahead[c];
  if (!a.left) launch_ahead(pool, w, c);
  w.ready_first[c] = nullptr;
  w.ready_count[c] = 0;
  if (!a.left) return JP2_ERR_INTERNAL;
  if (--a.left) return 0;
  pool_wait(pool, a.batch);
  if (a.status) return a.status;
  w.ready_first[c] = a.first;
  w.ready_count[c] = a.count;
  w.ready_stride[c] = a.stride;
  return 0;
}

// Components whose handed-out rows are taken: the next working lines start.
void launch_unit(ThreadPool* pool, TileWork& w, uint32_t c, bool three) {
  if (!pool) return;
  for (uint32_t k = three ? 0 : c; k <= (three ? 2 : c); ++k) launch_ahead(*pool, w, k);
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

// Whether components 0 to 2 go through the component transform with the
// same wavelet and size but other levels: their rows come out at different
// lines and wait for each other in rings.
bool queued_transform(const MainHeader& m, const Tile& t) {
  if (!t.coding->component_transform || m.csiz < 3 || joint_transform(m, t)) return false;
  const TileComponent* tc = t.components;
  for (uint32_t k = 1; k < 3; ++k)
    if (tc[k].style->transform != tc[0].style->transform || tc[k].width != tc[0].width ||
        tc[k].height != tc[0].height)
      return false;
  return true;
}

// Ring rows for queued_transform. A strip machine hands out row r at most
// strips x 2^NL lines after line r went in, and no row before its line, so
// no component runs further ahead of another; a strip more is kept spare.
uint32_t queue_rows(const Tile& t) {
  uint64_t rows = 1;
  for (uint32_t k = 0; k < 3; ++k) {
    const TileComponent& tc = t.components[k];
    const StripLayout l = strip_layout(tc.width, tc.height, tc.tcy0, tc.style->levels, tc.style->transform == 1, true);
    rows = std::max(rows, uint64_t{l.strips + 1} * l.strip_rows);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(rows, std::max<uint32_t>(t.components[0].height, 1)));
}

// Copies the rows component k (0 to 2) just finished into its ring.
int32_t queue_push(TileWork& w, uint32_t k) {
  for (uint32_t i = 0; i < w.ready_count[k]; ++i) {
    if (w.queue_size[k] == w.queue_rows) return JP2_ERR_INTERNAL;
    const uint32_t slot = (w.queue_head[k] + w.queue_size[k]++) % w.queue_rows;
    if (!w.queue_width) continue;
    std::memcpy(w.queue + (uint64_t{k} * w.queue_rows + slot) * w.queue_width,
                w.ready_first[k] + uint64_t{i} * w.strips[k]->w, sizeof(int32_t) * w.queue_width);
  }
  return 0;
}

void queue_pop(TileWork& w, uint32_t count) {
  for (uint32_t k = 0; k < 3; ++k) {
    w.queue_head[k] = (w.queue_head[k] + count) % w.queue_rows;
    w.queue_size[k] -= count;
  }
}

int32_t decode_tile(DecoderHandle& h, Output& o, uint32_t index, TileWork& w) {
  const MainHeader& m = h.main;
  Tile& t = h.grid.tiles[index];
  PacketContext pc = packet_context(h);
  if (int32_t st = gather_code_blocks(pc, index, &w.data, &w.data_raw)) return st;
  w.staging_width = h.grid.widest_component;
  const bool joint = joint_transform(m, t);
  const bool queued = queued_transform(m, t);
  // Other wavelets or sizes under the component transform: not decoded,
  // rather than delivered without the transform.
  if (t.coding->component_transform && m.csiz >= 3 && !joint && !queued) return JP2_ERR_UNSUPPORTED;
  w.queue_rows = queued ? queue_rows(t) : 0;
  w.queue_width = queued ? t.components[0].width : 0;
  for (uint32_t k = 0; k < 3; ++k) w.queue_head[k] = w.queue_size[k] = 0;
  // A strip's rows staged at once let the next strip's work start before
  // they are delivered.
  w.stage_rows = kConvertRows;
  w.stage_sides = joint ? 2 : 1;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    const TileComponent& tc = t.components[c];
    const StripLayout l = strip_layout(tc.width, tc.height, tc.tcy0, tc.style->levels, tc.style->transform == 1, true);
    w.stage_rows = std::max(w.stage_rows, std::min(l.strip_rows, kStageRowsMost));
  }
  auto layout = [&](Carve& c) {
    w.strips = c.take<StripState*>(m.csiz);
    w.raws = c.take<void*>(m.csiz);
    w.ready_first = c.take<const int32_t*>(m.csiz);
    w.ready_count = c.take<uint32_t>(m.csiz);
    w.ready_stride = c.take<uint64_t>(m.csiz);
    w.views = c.take<TileBlockWork>(m.csiz);
    w.ahead = h.pool ? c.take<LineAhead>(m.csiz) : nullptr;
    w.taken = c.take<uint32_t>(m.csiz);
    w.staging = h.pool ? c.take<int32_t>(w.stage_sides * 3 * uint64_t{w.stage_rows} * w.staging_width) : nullptr;
    w.queue = queued ? c.take<int32_t>(3 * uint64_t{w.queue_rows} * w.queue_width) : nullptr;
  };
  if (int32_t st = carve_block(h.alloc, layout, &w.raw)) return st;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    TileComponent& tc = t.components[c];
    if (!tc.resolutions) return JP2_ERR_INTERNAL;
    if (int32_t st = setup_strip_state(h.alloc, tc, &w.strips[c], &w.raws[c], h.pool != nullptr)) return st;
    o.delivered[c] = o.produced[c] = 0;
  }
  const uint32_t threads = h.pool ? h.pool->threads : 1;
  if (int32_t st = setup_block_work(h.alloc, t, m.csiz, threads, h.pool, &w.blocks, &w.blocks_raw)) return st;
  for (uint32_t c = 0; c < m.csiz; ++c) w.views[c] = w.blocks;
  const ComponentDecode* cd = h.component_decode + uint64_t{index} * m.csiz;
  w.line = LineBatch{&w, &t, cd};
  for (uint32_t c = 0; c < m.csiz; ++c) {
    w.taken[c] = 0;
    w.ready_count[c] = 0;
    w.ready_stride[c] = w.strips[c]->w;
    if (w.ahead) w.ahead[c] = LineAhead{PoolBatch{}, &w.line, c, 0, 0, false, 0, 0, nullptr, 0, 0, false};
  }

  ImageRecord& img = h.image;
  for (uint64_t y = t.ty0; y < t.ty1; ++y) {
    if (h.pool) {
      // Components not yet running ahead start together.
      for (uint32_t c = 0; c < m.csiz; ++c)
        if (y % m.yrsiz[c] == 0 && t.components[c].height && !w.ahead[c].left && !(joint && c < 2 && w.ready_count[c]))
          launch_ahead(*h.pool, w, c);
    }
    for (uint32_t c = 0; c < m.csiz; ++c) {
      TileComponent& tc = t.components[c];
      if (y % m.yrsiz[c] != 0 || !tc.height) continue;
      if (h.progress && h.progress(h.progress_user)) return JP2_ERR_CANCELLED;
      StripState& s = *w.strips[c];
      if (h.pool) {
        if (int32_t st = reach_line(*h.pool, w, c)) return st;
      } else if (int32_t st = strip_decode_line(s, tc, cd[c], w.views[c], &w.ready_first[c], &w.ready_count[c])) {
        return st;
      }
      if (joint && c < 2) continue;
      uint32_t count = w.ready_count[c];
      bool three = joint && c == 2;  // components 0 to 2 together
      if (queued && c < 3) {
        // The rows all three have by now go on together.
        if (int32_t st = queue_push(w, c)) return st;
        launch_unit(h.pool, w, c, false);
        count = std::min({w.queue_size[0], w.queue_size[1], w.queue_size[2]});
        three = true;
      }
      const uint32_t k_end = three ? 3 : 1;
      if (h.pool && count > 1) {
        // Rows converted on the pool, all at once when they fit so that the
        // next working lines run while they are delivered in order.
        // Rows copied out are converted in place, their strips already
        // free for the next ones.
        const bool in_place = joint && c == 2 && staged_together(w, count);
        ConvertBatch cb{&m, &t, &w, c, three, in_place ? w.ahead[0].side : convert_side(w, joint && c == 2), 0, 0, 0};
        if (in_place) launch_unit(h.pool, w, c, true);
        for (; cb.first < count; cb.first += w.stage_rows) {
          const uint32_t n = std::min(count - cb.first, w.stage_rows);
          // A few rows per task: fewer hand-overs between the threads.
          cb.rows = n;
          cb.per_task = (n + h.pool->threads - 1) / h.pool->threads;
          pool_run(*h.pool, convert_task, &cb, (n + cb.per_task - 1) / cb.per_task);
          if (cb.first + n == count) launch_unit(h.pool, w, c, joint && c == 2);
          for (uint32_t i = 0; i < n; ++i)
            for (uint32_t k = 0; k < k_end; ++k) {
              const uint32_t kc = three ? k : c;
              if (int32_t st = deliver(h, o, t.components[kc], kc, staged_row(w, cb.side, k, i))) return st;
            }
        }
        if (queued && c < 3) queue_pop(w, count);
        continue;
      }
      int32_t* out[3] = {three ? img.planes[0] : img.line, img.planes[1], img.planes[2]};
      for (uint32_t i = 0; i < count; ++i) {
        convert_row(m, t, w, c, three, i, out);
        for (uint32_t k = 0; k < k_end; ++k) {
          const uint32_t kc = three ? k : c;
          if (int32_t st = deliver(h, o, t.components[kc], kc, out[k])) return st;
        }
      }
      if (queued && c < 3) queue_pop(w, count);
      launch_unit(h.pool, w, c, joint && c == 2);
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
  // The coded data is held once: the code-blocks' bytes are read again
  // through the callback, tile by tile, in place of the cache.
  if (int32_t st = release_cache(h->input, h->alloc)) return st;
  const uint32_t threads = resolve_threads(h->threads);
  if (h->pool && h->pool->threads != threads) {
    if (int32_t st = pool_destroy(h->alloc, h->pool)) return st;
  }
  if (threads > 1 && !h->pool) {
    if (int32_t st = pool_create(h->alloc, threads, &h->pool)) return st;
  }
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
