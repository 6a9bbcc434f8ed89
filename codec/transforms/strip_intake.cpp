#include "transforms/strip_intake.h"

#include <algorithm>
#include <type_traits>

#include "common/limits.h"
#include "jp2_codec.h"

namespace kestrove {

// One row of code-blocks of one sub-band: (x1 - x0) x 2^ycb coefficients,
// integers or floats by the path.
struct BandStore {
  int32_t* data;
  uint32_t x0, x1, y0, y1;  // the band's bounds
  uint32_t ycb;             // code-block height exponent at this resolution
  uint32_t resolution;
  uint32_t band;   // 0 for resolution 0, else 0 HL, 1 LH, 2 HH
  uint32_t index;  // in IntakeSetup::bands
  uint64_t widen;  // how far a region reaches out at this band's level
  BandPhase phase;
  uint32_t queued;  // blocks of the held row not yet coded and stored
};

namespace {

uint32_t band_total(uint32_t levels) { return 3 * levels + 1; }

// The most bytes a code-block can code to: every decision of every pass
// (at most three per coefficient and plane, with the run-length and
// segmentation symbols) renormalising by the 15 bits of the smallest
// probability, plus the flushes.
uint64_t worst_block_bytes(uint32_t width, uint32_t height) {
  const uint64_t decisions = uint64_t{width} * height * 3 * kMaxBitPlanes + 4 * kMaxCodeBlockPasses;
  // Bytes after a 0xFF carry 7 bits.
  return decisions * 15 / 7 + 8 * kMaxCodeBlockPasses;
}

// The band rows [v0, v1) of store b that the hand-over brings; false for a
// band without samples.
bool hand_over_rows(const BandStore& b, const StripRows& rows, uint64_t* v0, uint64_t* v1) {
  if (b.x0 >= b.x1 || b.y0 >= b.y1) return false;
  strip_band_rows(rows, b.phase, v0, v1);
  *v0 = std::max<uint64_t>(*v0, b.y0);
  *v1 = std::min<uint64_t>(*v1, b.y1);
  return true;
}

bool in_region(const IntakeSetup& s, uint64_t x, uint64_t y, uint64_t widen) {
  for (uint32_t i = 0; i < s.roi_count; ++i) {
    const RoiRect& r = s.rois[i];
    if (x + widen >= r.x0 && x <= uint64_t{r.x1} + widen && y + widen >= r.y0 && y <= uint64_t{r.y1} + widen)
      return true;
  }
  return false;
}

// Codes a block again into an area for the most any block of its size can
// need, for rare data that outgrows the usual output area, and hands it on.
int32_t code_outgrown(StripIntake& in, BlockWork& work, const BlockEncodeInput& e, BlockEncodeResult& r,
                      CodedBlock coded) {
  const uint64_t worst = worst_block_bytes(e.width, e.height);
  void* raw = mem_allocate(in.alloc, worst);
  if (!raw) return JP2_ERR_MEMORY;
  uint8_t* area = reinterpret_cast<uint8_t*>(align_up(reinterpret_cast<uintptr_t>(raw)));
  int32_t st = encode_block(e, work, area, static_cast<uint32_t>(worst), r);
  if (!st && r.truncated) st = JP2_ERR_INTERNAL;
  coded.result = &r;
  coded.data = area;
  if (!st) st = in.setup.sink(in.setup.sink_user, coded);
  if (int32_t rs = mem_release(in.alloc, raw); !st) st = rs;
  return st;
}

// The sink's part of a coded job, on the caller's thread.
int32_t store_job(BlockCoders& k, QueuedBlock& j) {
  if (j.status) return j.status;
  const CodedBlock coded{j.band->resolution, j.band->band, j.precinct, j.precinct_band, j.block, j.result, j.out};
  if (j.result->truncated) return code_outgrown(*j.in, k.works[0], j.input, *j.result, coded);
  return j.in->setup.sink(j.in->setup.sink_user, coded);
}

void code_job(void* context, uint32_t index, uint32_t worker) {
  QueuedBatch& b = *static_cast<QueuedBatch*>(context);
  QueuedBlock& j = b.first[index];
  j.status = encode_block(j.input, b.coders->works[worker], j.out, b.coders->out_capacity, *j.result);
}

// Waits for half h (count jobs) and, unless a failure came first, stores its
// jobs in order; the first failure is kept in *status.
void finish_half(BlockCoders& k, uint32_t h, uint32_t count, int32_t* status) {
  pool_wait(*k.pool, k.batches[h].batch);
  for (uint32_t i = 0; i < count; ++i) {
    QueuedBlock& j = k.jobs[uint64_t{h} * k.half + i];
    j.band->queued--;
    if (!*status) *status = store_job(k, j);
  }
}

void submit_half(BlockCoders& k, uint32_t h, uint32_t count) {
  QueuedBatch& b = k.batches[h];
  b.coders = &k;
  b.first = k.jobs + uint64_t{h} * k.half;
  pool_submit(*k.pool, b.batch, code_job, &b, count);
}

// The filling half is full: it goes to the pool, and the half before it is
// stored meanwhile and filled next.
int32_t turn_over(BlockCoders& k) {
  const uint32_t f = k.filling;
  submit_half(k, f, k.queued);
  int32_t st = 0;
  if (k.running) finish_half(k, f ^ 1, k.running, &st);
  k.running = k.queued;
  k.filling = f ^ 1;
  k.queued = 0;
  if (st) block_coders_wait(k);
  return st;
}

// Codes and stores every queued job, in order; with `store` false (after a
// failure) only waits for them.
int32_t flush_coders(BlockCoders& k, bool store) {
  int32_t st = store ? 0 : 1;
  const uint32_t f = k.filling;
  if (k.queued) submit_half(k, f, k.queued);
  if (k.running) finish_half(k, f ^ 1, k.running, &st);
  if (k.queued) finish_half(k, f, k.queued, &st);
  k.running = k.queued = 0;
  return store ? st : 0;
}

BlockEncodeInput block_input(const StripIntake& in, const BandStore& b, const PrecinctBand& pb, const CodeBlock& cb,
                             uint64_t top) {
  const IntakeSetup& s = in.setup;
  const CodingStyle& cs = *s.tc->style;
  const BandCoding& coding = s.bands[b.index];
  const uint32_t width = b.x1 - b.x0;
  const uint64_t at = uint64_t{cb.cy0 - top} * width + (cb.cx0 - b.x0);
  BlockEncodeInput e{};
  if (in.reversible || in.indices) {
    e.ints = b.data + at;
  } else {
    e.floats = reinterpret_cast<const float*>(b.data) + at;
  }
  e.stride = width;
  e.width = cb.width;
  e.height = cb.height;
  e.orientation = pb.orientation;
  e.reset = cs.reset;
  e.terminate_each = cs.terminate_each;
  e.vertically_causal = cs.vertically_causal;
  e.predictable = cs.predictable;
  e.segmentation = cs.segmentation;
  e.roi_shift = s.roi_shift;
  e.roi_enhance = s.roi_enhance;
  e.reversible = in.reversible;
  e.weight = coding.weight;
  e.step = in.reversible ? 1.0f : coding.step;
  e.min_slope = s.slope_floor ? s.slope_floor(s.floor_user) : 0.0;
  return e;
}

// Codes every code-block of band row store b whose last row is band row v,
// or queues it for the coders.
int32_t code_blocks_ending_at(StripIntake& in, BandStore& b, uint64_t v) {
  const IntakeSetup& s = in.setup;
  const Resolution& res = s.tc->resolutions[b.resolution];
  const uint64_t top = (v >> b.ycb) << b.ycb;
  uint64_t first = 0, end = 0;
  precincts_at_band_row(res, b.resolution, v, &first, &end);
  for (uint64_t k = first; k < end; ++k) {
    Precinct& p = res.precincts[k];
    PrecinctBand& pb = p.bands[b.band];
    if (!pb.ncbw || !pb.ncbh || v < pb.cy0 || v >= pb.cy1) continue;
    const uint32_t m = static_cast<uint32_t>((v - pb.gy0) >> b.ycb);
    for (uint32_t n = 0; n < pb.ncbw; ++n) {
      CodeBlock& cb = pb.blocks[uint64_t{m} * pb.ncbw + n];
      if (!cb.width || !cb.height || cb.cy1 - 1 != v) continue;
      const BlockEncodeInput e = block_input(in, b, pb, cb, top);
      if (in.coders) {
        BlockCoders& c = *in.coders;
        QueuedBlock& j = c.jobs[uint64_t{c.filling} * c.half + c.queued++];
        j.in = &in;
        j.band = &b;
        j.precinct = &p;
        j.precinct_band = &pb;
        j.block = &cb;
        j.input = e;
        j.status = 0;
        b.queued++;
        if (c.queued == c.half) {
          if (int32_t st = turn_over(c)) return st;
        }
        continue;
      }
      if (int32_t st = encode_block(e, in.work, in.out, in.out_capacity, *in.result)) return st;
      const CodedBlock coded{b.resolution, b.band, &p, &pb, &cb, in.result, in.out};
      if (in.result->truncated) {
        if (int32_t st = code_outgrown(in, in.work, e, *in.result, coded)) return st;
        continue;
      }
      if (int32_t st = s.sink(s.sink_user, coded)) return st;
    }
  }
  return 0;
}

// Region test and up-shift of one band row of integers: coefficients on the
// reversible path, quantisation indices on the irreversible one. False when
// a background value reaches 2^shift: the decoder would take it for the
// region's (too few guard bits for the data).
bool shift_region(const IntakeSetup& s, const BandStore& b, int32_t* row, uint64_t v) {
  const uint64_t y = uint64_t{b.phase.step} * v + b.phase.row_phase;
  const uint32_t width = b.x1 - b.x0;
  const uint32_t limit = uint32_t{1} << s.roi_shift;
  bool fits = true;
  for (uint32_t u = 0; u < width; ++u) {
    const uint64_t x = uint64_t{b.phase.step} * (b.x0 + u) + b.phase.col_phase;
    if (in_region(s, x, y, b.widen)) {
      row[u] = roi_upshift_int(row[u], s.roi_shift);
    } else {
      const uint32_t magnitude = row[u] < 0 ? 0u - static_cast<uint32_t>(row[u]) : static_cast<uint32_t>(row[u]);
      fits = fits && magnitude < limit;
    }
  }
  return fits;
}

// Takes a hand-over; with `collect` set, the band rows that complete a row of
// code-blocks are noted for the release instead of coded.
template <class T>
int32_t take_rows(StripIntake& in, const T* src, const StripRows& rows, bool collect) {
  const IntakeSetup& s = in.setup;
  const bool region = s.roi_shift && s.roi_count;
  for (uint32_t i = 0; i < in.band_count; ++i) {
    BandStore& b = in.bands[i];
    uint64_t v0 = 0, v1 = 0;
    if (!hand_over_rows(b, rows, &v0, &v1)) continue;
    const uint32_t width = b.x1 - b.x0;
    for (uint64_t v = v0; v < v1; ++v) {
      const uint64_t top = (v >> b.ycb) << b.ycb;
      // The row's first line overwrites the blocks still queued.
      if (v == top && b.queued) {
        if (int32_t st = flush_coders(*in.coders, true)) return st;
      }
      const uint64_t at = (v - top) * width;
      const T* from = src + strip_band_offset(rows, b.phase, b.x0, v);
      if constexpr (std::is_integral_v<T>) {
        int32_t* dst = b.data + at;
        for (uint32_t u = 0; u < width; ++u) dst[u] = from[uint64_t{u} * b.phase.step];
        if (region && !shift_region(s, b, dst, v)) return JP2_ERR_VALUE;
      } else if (in.indices) {
        // Quantised here so that the region's indices shift exactly.
        int32_t* dst = b.data + at;
        const float step = s.bands[b.index].step;
        for (uint32_t u = 0; u < width; ++u) dst[u] = quantise_coefficient(from[uint64_t{u} * b.phase.step], step);
        if (!shift_region(s, b, dst, v)) return JP2_ERR_VALUE;
      } else {
        float* dst = reinterpret_cast<float*>(b.data) + at;
        for (uint32_t u = 0; u < width; ++u) dst[u] = from[uint64_t{u} * b.phase.step];
      }
      const uint64_t last = std::min<uint64_t>(b.y1, top + (uint64_t{1} << b.ycb)) - 1;
      if (v == last && collect) {
        in.end_band[in.end_count] = i;
        in.end_row[in.end_count++] = v;
      } else if (v == last) {
        if (int32_t st = code_blocks_ending_at(in, b, v)) return st;
      }
    }
  }
  return 0;
}

int32_t take_any(StripIntake& in, const StripRows& rows, bool collect) {
  if (in.reversible ? !rows.ints : !rows.floats) return JP2_ERR_INTERNAL;
  return in.reversible ? take_rows(in, rows.ints, rows, collect) : take_rows(in, rows.floats, rows, collect);
}

// Every band's rows of the hand-over in one row of code-blocks: no row of
// blocks is both completed and overwritten by it.
bool rows_fit(const StripIntake& in, const StripRows& rows) {
  for (uint32_t i = 0; i < in.band_count; ++i) {
    const BandStore& b = in.bands[i];
    uint64_t v0 = 0, v1 = 0;
    if (!hand_over_rows(b, rows, &v0, &v1)) continue;
    if (v0 < v1 && (v0 >> b.ycb) != ((v1 - 1) >> b.ycb)) return false;
  }
  return true;
}

// The blocks a hand-over completed are stored before the next one is taken,
// so that the callbacks come in the order they do with one thread.
int32_t finish_rows(StripIntake& in, int32_t st) {
  if (!in.coders) return st;
  const int32_t flushed = flush_coders(*in.coders, st == 0);
  return st ? st : flushed;
}

}  // namespace

void intake_block_size(const TileComponent& tc, uint32_t* max_w, uint32_t* max_h) {
  for (uint32_t r = 0; r <= tc.style->levels; ++r) {
    *max_w = std::max(*max_w, std::min(1u << tc.resolutions[r].xcb, kMaxBlockSide));
    *max_h = std::max(*max_h, std::min(1u << tc.resolutions[r].ycb, kMaxBlockSide));
  }
}

int32_t setup_block_coders(const Allocator& a, ThreadPool* pool, uint32_t max_w, uint32_t max_h, BlockCoders** out,
                           void** raw) {
  *out = nullptr;
  if (!pool) return JP2_ERR_INTERNAL;
  const uint32_t threads = pool->threads;
  // Enough jobs per half to keep every worker busy past the slowest block.
  const uint32_t half = std::min<uint32_t>(4 * threads, kMaxBlocksAhead / 2);
  const uint64_t out_bytes = block_encode_buffer_bytes(max_w, max_h);
  const uint64_t work_bytes = block_work_bytes(max_w, max_h);
  BlockCoders* k = nullptr;
  BlockWork* works = nullptr;
  QueuedBlock* jobs = nullptr;
  BlockEncodeResult* results = nullptr;
  uint8_t* outs = nullptr;
  uint8_t* areas = nullptr;
  auto layout = [&](Carve& c) {
    k = c.take<BlockCoders>(1);
    works = c.take<BlockWork>(threads);
    jobs = c.take<QueuedBlock>(2 * uint64_t{half});
    results = c.take<BlockEncodeResult>(2 * uint64_t{half});
    outs = c.take<uint8_t>(2 * half * out_bytes);
    areas = c.take<uint8_t>(threads * align_up(work_bytes));
  };
  if (int32_t st = carve_block(a, layout, raw)) return st;
  k->pool = pool;
  k->works = works;
  k->jobs = jobs;
  k->half = half;
  k->out_capacity = static_cast<uint32_t>(out_bytes);
  for (uint32_t i = 0; i < threads; ++i)
    if (int32_t st = block_work_bind(works[i], areas + i * align_up(work_bytes), max_w, max_h)) return st;
  for (uint64_t i = 0; i < 2 * uint64_t{half}; ++i) {
    jobs[i].out = outs + i * out_bytes;
    jobs[i].result = results + i;
  }
  *out = k;
  return 0;
}

void block_coders_wait(BlockCoders& k) { flush_coders(k, false); }

int32_t block_coders_flush(BlockCoders& k) { return flush_coders(k, true); }

int32_t setup_strip_intake(const Allocator& a, const IntakeSetup& setup, StripIntake** out, void** raw) {
  *out = nullptr;
  const TileComponent& tc = *setup.tc;
  if (!tc.resolutions || !setup.sink) return JP2_ERR_INTERNAL;
  const uint32_t nl = tc.style->levels;
  const uint32_t nbands = band_total(nl);
  uint32_t max_w = 1, max_h = 1;
  intake_block_size(tc, &max_w, &max_h);
  const uint64_t out_bytes = block_encode_buffer_bytes(max_w, max_h);
  StripIntake* in = nullptr;
  BandStore* bands = nullptr;
  int32_t* band_data[kMaxBands] = {};
  uint8_t* work = nullptr;
  uint8_t* coded = nullptr;
  BlockEncodeResult* result = nullptr;
  auto layout = [&](Carve& c) {
    in = c.take<StripIntake>(1);
    bands = c.take<BandStore>(nbands);
    for (uint32_t i = 0; i < nbands; ++i) {
      const uint32_t r = i == 0 ? 0 : (i - 1) / 3 + 1;
      const uint32_t o = i == 0 ? 0 : (i - 1) % 3 + 1;
      const Resolution& res = tc.resolutions[r];
      band_data[i] = c.take<int32_t>(uint64_t{res.bx1[o] - res.bx0[o]} << res.ycb);
    }
    work = c.take<uint8_t>(block_work_bytes(max_w, max_h));
    coded = c.take<uint8_t>(out_bytes);
    result = c.take<BlockEncodeResult>(1);
  };
  if (int32_t st = carve_block(a, layout, raw)) return st;
  in->setup = setup;
  in->alloc = a;
  in->reversible = tc.style->transform == 1;
  in->indices = !in->reversible && setup.roi_shift && setup.roi_count;
  // A coefficient reaches as far as its synthesis basis function: the
  // longer filter's half-length (2 taps for 5/3, 4 for 9/7) times the
  // sample spacing of its level.
  const uint64_t half_length = in->reversible ? 2 : 4;
  in->bands = bands;
  in->band_count = nbands;
  in->out = coded;
  in->out_capacity = static_cast<uint32_t>(out_bytes);
  in->result = result;
  if (int32_t st = block_work_bind(in->work, work, max_w, max_h)) return st;
  for (uint32_t i = 0; i < nbands; ++i) {
    BandStore& b = bands[i];
    const uint32_t r = i == 0 ? 0 : (i - 1) / 3 + 1;
    const uint32_t o = i == 0 ? 0 : (i - 1) % 3 + 1;
    const Resolution& res = tc.resolutions[r];
    b.data = band_data[i];
    b.x0 = res.bx0[o], b.x1 = res.bx1[o], b.y0 = res.by0[o], b.y1 = res.by1[o];
    b.ycb = res.ycb;
    b.resolution = r;
    b.band = o == 0 ? 0 : o - 1;
    b.index = i;
    b.phase = band_phase(nl, r, o);
    b.widen = nl ? half_length << (r == 0 ? nl : nl - r + 1) : 0;
  }
  *out = in;
  return 0;
}

int32_t strip_intake_rows(StripIntake& in, const StripRows& rows) { return finish_rows(in, take_any(in, rows, false)); }

int32_t strip_intake_sink(void* user, const StripRows& rows) {
  StripIntake& in = *static_cast<StripIntake*>(user);
  if (!in.collecting) return strip_intake_rows(in, rows);
  // After a hand-over left whole, the next one waits too: it comes later in
  // the order.
  if (in.pending_count || in.collected || !rows_fit(in, rows)) {
    if (in.pending_count == 2) return JP2_ERR_INTERNAL;
    in.pending[in.pending_count++] = rows;
    return 0;
  }
  in.collected = 1;
  in.collect_status = take_any(in, rows, true);
  return in.collect_status;
}

bool strip_intake_quiet(const StripIntake& in, const StripRows& rows) {
  if (in.setup.roi_shift && in.setup.roi_count) return false;
  for (uint32_t i = 0; i < in.band_count; ++i) {
    const BandStore& b = in.bands[i];
    uint64_t v0 = 0, v1 = 0;
    if (!hand_over_rows(b, rows, &v0, &v1)) continue;
    if (v0 >= v1) continue;
    const uint64_t top = ((v1 - 1) >> b.ycb) << b.ycb;
    const uint64_t last = std::min<uint64_t>(b.y1, top + (uint64_t{1} << b.ycb)) - 1;
    if ((v0 >> b.ycb) != ((v1 - 1) >> b.ycb) || last == v1 - 1) return false;
  }
  return true;
}

void strip_intake_collect(StripIntake& in) {
  in.collecting = 1;
  in.collected = 0;
  in.collect_status = 0;
  in.end_count = 0;
  in.pending_count = 0;
}

int32_t strip_intake_release(StripIntake& in, bool take) {
  in.collecting = 0;
  int32_t st = take ? 0 : 1;
  if (in.collected) {
    // What earlier intakes left queued is stored before a failure here, as
    // it would have been before this intake began.
    if (!st && in.collect_status && in.coders) st = flush_coders(*in.coders, true);
    // The blocks queued where intake would have queued them, up to where it
    // stopped; stored now only before rows left whole or on a failure.
    for (uint32_t e = 0; e < in.end_count && !st; ++e)
      st = code_blocks_ending_at(in, in.bands[in.end_band[e]], in.end_row[e]);
    if (!st) st = in.collect_status;
    if (st || in.pending_count) st = finish_rows(in, st);
  } else if (!take && in.coders) {
    flush_coders(*in.coders, false);
  }
  for (uint32_t k = 0; k < in.pending_count && !st; ++k) st = strip_intake_rows(in, in.pending[k]);
  in.collected = 0;
  in.end_count = 0;
  in.pending_count = 0;
  return take ? st : 0;
}

}  // namespace kestrove
