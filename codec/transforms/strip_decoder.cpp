/*
 * Produces the rows of one tile-component by pulling code-block rows into band stores,
 * interleaving their coefficients into a sliding strip buffer and running the inverse wavelet
 * passes there. setup_strip_state must come first, since it ties the buffer, the geometry and the
 * band stores together. After that, strip_decode_line mostly counts lines; when a strip fills or
 * the last line arrives, it calls serve, which requests and waits for the block batches it needs,
 * and then inverse_pass. With no wavelet levels the strips are bypassed and each call serves one
 * row.
 */
#include "transforms/strip_decoder.h"

#include <algorithm>
#include <cstring>

#include "blocks/block_serve.h"
#include "packets/subtree.h"
#include "transforms/strip_layout.h"
#include "transforms/wavelet_53.h"
#include "transforms/wavelet_97.h"

namespace kestrove {
namespace {

uint32_t band_total(uint32_t levels) { return 3 * levels + 1; }

// setup_strip_state uses one orientation number both to index the resolution's band bounds and to
// call band_phase, so the two numberings have to agree.
static_assert(kHL == 1 && kLH == 2 && kHH == 3, "band_phase numbers the orientations as the geometry does");

// Starts decoding code-block row `row` of the band into store r, cleared
// first; `ahead` when it is not needed yet.
void start_row(BandRow& b, RowStore& r, const TileComponent& tc, const ComponentDecode& cd, TileBlockWork& work,
               uint64_t row, bool reversible, bool ahead) {
  const Resolution& res = tc.resolutions[b.resolution];
  const uint32_t width = b.x1 - b.x0;
  // Skipped blocks, those without passes or data, are never written, so their coefficients stay at
  // this zero.
  std::memset(r.data, 0, sizeof(int32_t) * uint64_t{width} * b.rows);
  const uint64_t top = row << res.ycb;
  const uint64_t v = std::max<uint64_t>(top, b.y0);  // a band row of it
  uint32_t n = 0;
  uint64_t first = 0, end = 0;
  precincts_at_band_row(res, b.resolution, v, &first, &end);
  for (uint64_t k = first; k < end; ++k) {
    const PrecinctBand& pb = res.precincts[k].bands[b.band];
    if (!pb.ncbw || !pb.ncbh || v < pb.cy0 || v >= pb.cy1) continue;
    // The block row within this precinct, counted from the precinct's own grid origin; blocks are
    // stored row by row, ncbw to a row.
    const uint32_t m = static_cast<uint32_t>((v - pb.gy0) >> res.ycb);
    for (uint32_t i = 0; i < pb.ncbw; ++i) {
      const CodeBlock& cb = pb.blocks[uint64_t{m} * pb.ncbw + i];
      if (!cb.width || !cb.height || cb.passes <= 0 || !cb.data) continue;
      int32_t* dst = r.data + uint64_t{cb.cy0 - top} * width + (cb.cx0 - b.x0);
      r.jobs[n++] = BlockJob{&pb, &cb, dst, width, 0};
    }
  }
  // Set before anything is decoded: held says which row the store is meant for, and only a wait on
  // the batch tells that the data is there.
  r.held = row + 1;
  r.batch = BlockBatch{};
  r.batch.work = &work;
  r.batch.tc = &tc;
  r.batch.cd = &cd;
  r.batch.jobs = r.jobs;
  r.batch.count = n;
  r.batch.reversible = reversible;
  submit_blocks(r.batch, ahead);
}

// Room start_row may need for one code-block row of the band: at most one
// row of code-blocks from each precinct.
uint64_t band_row_jobs(const TileComponent& tc, uint32_t resolution, uint32_t band) {
  const Resolution& res = tc.resolutions[resolution];
  const uint64_t count = uint64_t{res.npw} * res.nph;
  uint64_t jobs = 0;
  for (uint64_t k = 0; k < count; ++k) jobs += res.precincts[k].bands[band].ncbw;
  return jobs;
}

// Makes the current store hold code-block row `row` (started, not waited
// for): the store that already has it, or the current one refilled.
void request_row(BandRow& b, const TileComponent& tc, const ComponentDecode& cd, TileBlockWork& work, uint64_t row,
                 bool reversible) {
  if (b.stores[b.current].held == row + 1) return;
  if (b.store_count == 2 && b.stores[b.current ^ 1].held == row + 1) {
    b.current ^= 1;
    return;
  }
  // The old batch may still be writing into this store and using its job list, so it has to end
  // before start_row clears and refills both. Its status is dropped because nobody will read that
  // row.
  RowStore& r = b.stores[b.current];
  wait_blocks(r.batch);  // a row no longer wanted
  start_row(b, r, tc, cd, work, row, reversible, false);
}

// Makes the current store hold code-block row `row` decoded, and with two
// stores starts the row after it in the other.
int32_t need_row(BandRow& b, const TileComponent& tc, const ComponentDecode& cd, TileBlockWork& work, uint64_t row,
                 bool reversible) {
  request_row(b, tc, cd, work, row, reversible);
  if (int32_t st = wait_blocks(b.stores[b.current].batch)) return st;
  if (b.store_count < 2) return 0;
  const uint32_t ycb = tc.resolutions[b.resolution].ycb;
  RowStore& ahead = b.stores[b.current ^ 1];
  // Nothing to start when the next row begins at or past the band's end, or is already in the
  // other store. With ycb 6 and y1 256, row 3 has no successor because row 4 would begin at 256.
  if ((row + 1) << ycb >= b.y1 || ahead.held == row + 2) return 0;
  wait_blocks(ahead.batch);
  start_row(b, ahead, tc, cd, work, row + 1, reversible, true);
  return 0;
}

// Writes the coefficients of absolute rows [abs + offset, abs + lines) into
// the region, each at its interleaved position.
int32_t serve(StripState& s, const TileComponent& tc, const ComponentDecode& cd, TileBlockWork& work, int32_t* region,
              uint64_t abs, uint32_t offset, uint32_t lines) {
  if (lines <= offset) return 0;
  std::memset(region + uint64_t{offset} * s.w, 0, sizeof(int32_t) * uint64_t{lines - offset} * s.w);
  const uint64_t lo = abs + offset, hi = abs + lines;
  // The first code-block row each band needs, all started before any is
  // waited for.
  for (uint32_t i = 0; i < s.band_count; ++i) {
    BandRow& b = s.bands[i];
    if (b.x0 >= b.x1 || b.y0 >= b.y1) continue;
    // A band owns the absolute rows y = step * v + row_phase. With step 4 and row_phase 2, y = 10
    // carries band row 2, and the next one is at y = 14.
    for (uint64_t y = next_congruent(lo, b.step, b.row_phase); y < hi; y += b.step) {
      const uint64_t v = (y - b.row_phase) / b.step;
      if (v < b.y0 || v >= b.y1) continue;
      request_row(b, tc, cd, work, v >> tc.resolutions[b.resolution].ycb, s.reversible);
      // One request per band is enough here: asking for a later row as well could evict the one
      // just started.
      break;
    }
  }
  for (uint32_t i = 0; i < s.band_count; ++i) {
    BandRow& b = s.bands[i];
    if (b.x0 >= b.x1 || b.y0 >= b.y1) continue;
    const uint32_t width = b.x1 - b.x0;
    const uint32_t ycb = tc.resolutions[b.resolution].ycb;
    for (uint64_t y = next_congruent(lo, b.step, b.row_phase); y < hi; y += b.step) {
      const uint64_t v = (y - b.row_phase) / b.step;
      if (v < b.y0 || v >= b.y1) continue;
      const uint64_t cb_row = v >> ycb;
      const RowStore& held = b.stores[b.current];
      // Successive band rows mostly fall in the same code-block row, so the wait and the
      // read-ahead are needed only when that row changes or its batch is still pending.
      if (held.held != cb_row + 1 || held.batch.pending) {
        if (int32_t st = need_row(b, tc, cd, work, cb_row, s.reversible)) return st;
      }
      const int32_t* src = b.stores[b.current].data + (v - (cb_row << ycb)) * width;
      // The target column is the absolute interleaved position less the component's left edge:
      // with step 2, x0 3, col_phase 1 and s.x0 6, the band's first coefficient goes to column 2 *
      // 3 + 1 - 6 = 1, and the following ones to every second column.
      int32_t* dst = region + (y - abs) * s.w + (uint64_t{b.step} * b.x0 + b.col_phase - s.x0);
      for (uint32_t u = 0; u < width; ++u) dst[uint64_t{u} * b.step] = src[u];
    }
  }
  return 0;
}

// Runs one pass at strip position p. The 9/7 path keeps its floats in the same 32-bit words as the
// integers, hence the casts. Callers that leave out work keep the pass on the calling thread; only
// a steady pass given a pool can be spread.
void inverse_pass(StripState& s, int32_t* p, int pass, TileBlockWork* work = nullptr) {
  LevelGeometry g{s.level_width, s.level_height, s.level_rows, s.level_flags};
  const uint32_t vstep = static_cast<uint32_t>(s.strip_samples);
  if (!s.reversible && pass == kPassSteady && work && work->pool && s.w >= kPooledWidth97) {
    // Wide rows: the levels' steps spread over the threads.
    irr97_inverse_steady_pooled(reinterpret_cast<float*>(p), reinterpret_cast<float*>(s.carry), g, vstep,
                                s.strip_rows, s.levels, s.x0, *work->pool, work->self);
    return;
  }
  if (s.reversible) {
    rev53_inverse_strip(p, s.carry, g, vstep, s.strip_rows, s.levels, s.x0, pass);
  } else {
    irr97_inverse_strip(reinterpret_cast<float*>(p), reinterpret_cast<float*>(s.carry), g, vstep, s.strip_rows,
                        s.levels, s.x0, pass);
  }
}

int32_t* strip(StripState& s, uint32_t k) { return s.buffer + k * s.strip_samples; }

}  // namespace

// Everything comes from a single carved block returned through raw, and out stays null unless that
// succeeds.
int32_t setup_strip_state(const Allocator& a, const TileComponent& tc, StripState** out, void** raw,
                          bool read_ahead) {
  *out = nullptr;
  const uint32_t nl = tc.style->levels;
  const bool reversible = tc.style->transform == 1;
  const StripLayout plan = strip_layout(tc.width, tc.height, tc.tcy0, nl, reversible, true);
  const uint32_t nbands = band_total(nl);
  const uint32_t stores = read_ahead ? 2 : 1;
  StripState* s = nullptr;
  int32_t* buffer = nullptr;
  int32_t* carry_data = nullptr;
  uint32_t* geometry[4] = {};
  BandRow* bands = nullptr;
  int32_t* band_data[3 * kMaxLevels + 1][2] = {};
  BlockJob* band_jobs[3 * kMaxLevels + 1][2] = {};
  auto layout = [&](Carve& c) {
    s = c.take<StripState>(1);
    carry_data = c.take<int32_t>(plan.carry_entries);
    buffer = c.take<int32_t>(plan.buffer_samples);
    for (auto*& g : geometry) g = c.take<uint32_t>(nl + 1);
    bands = c.take<BandRow>(nbands);
    for (uint32_t i = 0; i < nbands; ++i) {
      // Band 0 is the low band of resolution 0; after it come three bands for each higher
      // resolution. Index 5 gives r = 4 / 3 + 1 = 2 and o = 4 % 3 + 1 = 2. The second loop below
      // must use the same mapping, or stores would be paired with the wrong bands.
      const uint32_t r = i == 0 ? 0 : (i - 1) / 3 + 1;
      const Resolution& res = tc.resolutions[r];
      const uint32_t o = i == 0 ? 0 : (i - 1) % 3 + 1;
      for (uint32_t k = 0; k < stores; ++k) {
        // Each store has the full code-block height even if the band is shorter, matching the rows
        // that start_row clears.
        band_data[i][k] = c.take<int32_t>(uint64_t{res.bx1[o] - res.bx0[o]} << res.ycb);
        band_jobs[i][k] = c.take<BlockJob>(band_row_jobs(tc, r, o == 0 ? 0 : o - 1));
      }
    }
  };
  if (int32_t st = carve_block(a, layout, raw)) return st;
  s->levels = nl;
  s->reversible = reversible;
  s->w = tc.width;
  s->h = tc.height;
  s->x0 = tc.tcx0;
  s->y0 = tc.tcy0;
  s->strips = plan.strips;
  s->strip_rows = plan.strip_rows;
  s->strip_samples = plan.strip_samples;
  s->buffer = buffer;
  s->carry = carry_data;
  s->level_width = geometry[0];
  s->level_height = geometry[1];
  s->level_rows = geometry[2];
  s->level_flags = geometry[3];
  if (nl)
    level_geometry(tc.width, tc.height, tc.tcx0, tc.tcy0, nl, s->level_width, s->level_height, s->level_rows,
                   s->level_flags);
  s->bands = bands;
  s->band_count = nbands;
  for (uint32_t i = 0; i < nbands; ++i) {
    BandRow& b = bands[i];
    const uint32_t r = i == 0 ? 0 : (i - 1) / 3 + 1;
    const uint32_t o = i == 0 ? 0 : (i - 1) % 3 + 1;
    const Resolution& res = tc.resolutions[r];
    for (uint32_t k = 0; k < stores; ++k) {
      b.stores[k].data = band_data[i][k];
      b.stores[k].jobs = band_jobs[i][k];
    }
    b.store_count = stores;
    b.x0 = res.bx0[o], b.x1 = res.bx1[o], b.y0 = res.by0[o], b.y1 = res.by1[o];
    b.rows = 1u << res.ycb;
    b.resolution = static_cast<uint8_t>(r);
    // Resolution 0 keeps its only band in slot 0, while the others keep orientations 1 to 3 in
    // slots 0 to 2.
    b.band = static_cast<uint8_t>(o == 0 ? 0 : o - 1);
    const BandPhase phase = band_phase(nl, r, o);
    b.step = phase.step;
    b.col_phase = phase.col_phase;
    b.row_phase = phase.row_phase;
  }
  *out = s;
  return 0;
}

// Replays on copies the restart and the counting that strip_decode_line is about to do, so a
// change to either has to be made in both.
bool strip_line_works(const StripState& s) {
  if (s.levels == 0) return true;
  uint32_t line_in_strip = s.line_in_strip, line_count = s.line_count;
  if (line_in_strip == 0 || s.ready != kReadyNone) {
    line_in_strip = s.state == kStripFirst ? s.y0 % s.strip_rows : 0;
    if (s.state == kStripFirst) line_count = 0;
  }
  const uint32_t target = s.state == kStripFirst ? s.strips * s.strip_rows : s.strip_rows;
  return line_in_strip + 1 == target || line_count + 1 == s.h;
}

int32_t strip_decode_line(StripState& s, const TileComponent& tc, const ComponentDecode& cd, TileBlockWork& work,
                          const int32_t** first, uint32_t* count) {
  *first = nullptr;
  *count = 0;
  if (s.levels == 0) {
    // Without a transform the next line comes straight from the code-blocks.
    const uint64_t y = uint64_t{s.y0} + s.line_count;
    if (int32_t st = serve(s, tc, cd, work, s.buffer, y, 0, 1)) return st;
    s.line_count++;
    *first = s.buffer;
    *count = 1;
    return 0;
  }
  const uint32_t n = s.strip_rows;
  // line_in_strip is not cleared when a strip completes; a ready value left by the previous call
  // is what marks the start of a new strip.
  if (s.line_in_strip == 0 || s.ready != kReadyNone) {
    if (s.state == kStripFirst) {
      // The first strip begins at the multiple of n at or below y0, so its leading rows lie
      // outside the component. With y0 5 and n 4, row 0 of the buffer is absolute row 4 and real
      // data starts at row 1.
      s.first_offset = s.y0 % n;
      s.line_count = 0;
      s.line_in_strip = s.out_start = s.first_offset;
    } else {
      s.line_in_strip = s.out_start = 0;
    }
  }
  s.ready = kReadyNone;
  // The first chunk fills all the strips, later ones a single strip. With two strips of 8 rows and
  // an offset of 3, the first 12 calls only count and the 13th does the work.
  uint32_t target = s.state == kStripFirst ? s.strips * n : n;
  if (s.state == kStripSteady && s.line_in_strip == 0) s.strip_count++;
  s.line_in_strip++;
  s.line_count++;
  if (s.line_in_strip == target || s.line_count == s.h) {
    const uint64_t base = uint64_t{s.y0} - s.first_offset;
    if (s.state == kStripFirst) {
      if (int32_t st = serve(s, tc, cd, work, strip(s, 0), base, s.first_offset, s.line_in_strip)) return st;
      inverse_pass(s, strip(s, 0), kPassFirst);
      inverse_pass(s, strip(s, s.strips - 1), kPassSteady);
      s.state = kStripSteady;
    } else {
      // The strips move up by one and the new one arrives in the last slot,
      // here rather than on the strip's first line so that the move runs on
      // the thread doing the strip's work. The rows handed out before are
      // taken by then. An empty buffer (width 0) has nothing to move.
      if (s.w) std::memmove(s.buffer, s.buffer + s.strip_samples, sizeof(int32_t) * (s.strips - 1) * s.strip_samples);
      // The new strip's absolute first row. With base 0, two strips and n 8, the first steady
      // strip has strip_count 1 and starts at row 16, just after the first chunk.
      const uint64_t abs = base + uint64_t{s.strip_count + s.strips - 1} * n;
      if (int32_t st = serve(s, tc, cd, work, strip(s, s.strips - 1), abs, 0, s.line_in_strip)) return st;
      inverse_pass(s, strip(s, s.strips - 1), kPassSteady, &work);
    }
    s.ready = kReadyStrip;
    // After the last line no more strips will come to push the remaining rows through, so extra
    // passes at positions beyond the strips held complete them, and all the rest is handed out at
    // once.
    if (s.line_count == s.h) {
      if (s.reversible) {
        inverse_pass(s, strip(s, 2), kPassFinal);
      } else {
        for (uint32_t k = 4; k <= 6; ++k) inverse_pass(s, strip(s, k), kPassSteady);
      }
      s.state = kStripFinished;
      s.ready = kReadyRest;
    }
  }
  if (s.ready == kReadyStrip) {
    *count = n - s.out_start;
  } else if (s.ready == kReadyRest) {
    // The end of the valid rows in the buffer, counting the leading offset. With h 18, offset 3, n
    // 8 and two strips, t is 21, more than the 16 held, so l = 8 + 21 % 8 = 13; the first chunk
    // gave 5 rows, and 5 + 13 = 18. A remainder of zero means the last strip is full.
    const uint64_t t = uint64_t{s.h} + s.first_offset;
    const uint64_t all = uint64_t{s.strips} * n;
    uint64_t l = t;
    if (t > all) l = (t % n) ? (s.strips - 1) * uint64_t{n} + t % n : all;
    *count = static_cast<uint32_t>(l - s.out_start);
  }
  if (*count) *first = s.buffer + uint64_t{s.out_start} * s.w;
  if (s.state == kStripFinished) {
    s.state = kStripFirst;
    s.line_count = 0;
  }
  return 0;
}

}  // namespace kestrove
