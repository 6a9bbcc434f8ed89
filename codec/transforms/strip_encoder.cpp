#include "transforms/strip_encoder.h"

#include <cstring>

#include "common/limits.h"
#include "transforms/wavelet_53.h"
#include "transforms/wavelet_97.h"

namespace kestrove {
namespace {

// The two paths differ only in the sample type, the buffer and carry they
// use, and the passes that finish the last strips.
struct Rev53Path {
  using Sample = int32_t;
  static Sample* buffer(StripEncoder& s) { return s.ints; }
  static void pass(StripEncoder& s, Sample* p, int32_t kind) {
    rev53_forward_strip(p, s.carry_ints, s.geometry, static_cast<uint32_t>(s.layout.strip_stride), s.layout.strip_rows,
                        s.layout.levels, s.shape.x0, kind);
  }
  // Strips S0 and S1: S1 is finished by the final pass.
  static void finish(StripEncoder& s) { pass(s, buffer(s) + s.layout.strip_samples, kPassFinal); }
  static void fill(StripRows& r, const Sample* p) { r.ints = p; }
};

struct Irr97Path {
  using Sample = float;
  static Sample* buffer(StripEncoder& s) { return s.floats; }
  static void pass(StripEncoder& s, Sample* p, int32_t kind) {
    irr97_forward_strip(p, s.carry_floats, s.geometry, static_cast<uint32_t>(s.layout.strip_stride),
                        s.layout.strip_rows, s.layout.levels, s.shape.x0, kind);
  }
  // Strips S0..S3: a steady pass on S1 finishes every level below NL, the
  // final pass on S0 the last rows of level NL.
  static void finish(StripEncoder& s) {
    pass(s, buffer(s) + s.layout.strip_samples, kPassSteady);
    pass(s, buffer(s), kPassFinal);
  }
  static void fill(StripRows& r, const Sample* p) { r.floats = p; }
};

// Rows [from, to) of strip k, whose first row is strip strip_count of the
// tile-component counted from the first strip.
template <class Path>
int32_t hand_over(StripEncoder& s, uint32_t k, uint32_t from, uint32_t to, bool last) {
  StripRows r{};
  Path::fill(r, Path::buffer(s) + k * s.layout.strip_stride + uint64_t{from} * s.shape.w);
  r.width = s.shape.w;
  r.x0 = s.shape.x0;
  r.y0 = s.shape.y0;
  r.first_line = s.strip_count * s.layout.strip_rows + from - s.layout.first_offset;
  r.count = to - from;
  r.last = last ? 1 : 0;
  return s.sink(s.sink_user, r);
}

// Before a steady strip's first line: the strips move up by one, the new one
// arrives in the last slot. Done once, possibly ahead of the line.
template <class Path>
void shift_strips(StripEncoder& s) {
  if (s.shifted) return;
  s.shifted = 1;
  if (!s.layout.strip_stride) return;
  typename Path::Sample* buffer = Path::buffer(s);
  std::memmove(buffer, buffer + s.layout.strip_stride,
               sizeof(typename Path::Sample) * (s.layout.strips - 1) * s.layout.strip_stride);
}

template <class Path>
int32_t encode_line(StripEncoder& s, const typename Path::Sample* line) {
  using Sample = typename Path::Sample;
  const StripShape& t = s.shape;
  if (s.state == kStripFinished || s.line_count >= t.h) return JP2_ERR_INTERNAL;
  const size_t row_bytes = sizeof(Sample) * t.w;
  if (s.layout.levels == 0) {
    // No transform: the line itself is the one band.
    StripRows r{};
    Path::fill(r, line);
    r.width = t.w;
    r.x0 = t.x0;
    r.y0 = t.y0;
    r.first_line = s.line_count;
    r.count = 1;
    r.last = ++s.line_count == t.h ? 1 : 0;
    if (r.last) s.state = kStripFinished;
    return s.sink(s.sink_user, r);
  }
  const uint32_t n = s.layout.strip_rows, last_strip = s.layout.strips - 1;
  Sample* buffer = Path::buffer(s);
  Sample* row;
  uint32_t target;
  if (s.state == kStripFirst) {
    // The first chunk fills all strips, after the phantom rows of the first.
    row = buffer + uint64_t{s.line_in_strip} * t.w;
    target = s.layout.strips * n;
  } else {
    if (s.line_in_strip == 0) shift_strips<Path>(s);
    row = buffer + last_strip * s.layout.strip_stride + uint64_t{s.line_in_strip} * t.w;
    target = n;
  }
  if (row_bytes) std::memcpy(row, line, row_bytes);
  s.line_in_strip++;
  s.line_count++;
  const bool end = s.line_count == t.h;
  if (s.line_in_strip != target && !end) return 0;
  const uint32_t rows = s.line_in_strip;
  if (s.state == kStripFirst) {
    Path::pass(s, buffer, kPassFirst);
    s.state = kStripSteady;
    // S0 is final now, unless everything fitted in the first chunk, which is
    // then handed over whole below.
    if (!end) {
      if (int32_t st = hand_over<Path>(s, 0, s.layout.first_offset, n, false)) return st;
      s.strip_count++;
    }
  } else {
    Path::pass(s, buffer, kPassSteady);
    if (int32_t st = hand_over<Path>(s, 0, 0, n, false)) return st;
    s.strip_count++;
  }
  if (!end) {
    s.line_in_strip = 0;
    s.shifted = 0;
    return 0;
  }
  Path::finish(s);
  s.state = kStripFinished;
  if (s.strip_count == 0) return hand_over<Path>(s, 0, s.layout.first_offset, rows, true);
  // The rest: strips S1 up to the one the last line went to.
  return hand_over<Path>(s, 1, 0, rows + (last_strip - 1) * n, true);
}

}  // namespace

int32_t setup_strip_encoder(const Allocator& a, const StripShape& shape, StripSink sink, void* sink_user,
                            StripEncoder** out, void** raw) {
  *out = nullptr;
  *raw = nullptr;
  if (shape.levels > kMaxSupportedLevels) return JP2_ERR_UNSUPPORTED;
  const bool reversible = shape.reversible != 0;
  const StripLayout plan = strip_layout(shape.w, shape.h, shape.y0, shape.levels, reversible, false);
  if (plan.strip_stride > UINT32_MAX) return JP2_ERR_UNSUPPORTED;
  const uint32_t nl = shape.levels;
  StripEncoder* s = nullptr;
  int32_t* ints = nullptr;
  float* floats = nullptr;
  int32_t* carry_ints = nullptr;
  float* carry_floats = nullptr;
  uint32_t* geometry[4] = {};
  auto layout = [&](Carve& c) {
    s = c.take<StripEncoder>(1);
    if (reversible) {
      carry_ints = c.take<int32_t>(plan.carry_entries);
      ints = c.take<int32_t>(plan.buffer_samples);
    } else {
      carry_floats = c.take<float>(plan.carry_entries);
      floats = c.take<float>(plan.buffer_samples);
    }
    for (auto*& g : geometry) g = c.take<uint32_t>(nl + 1);
  };
  if (int32_t st = carve_block(a, layout, raw)) return st;
  s->layout = plan;
  s->shape = shape;
  s->line_in_strip = plan.first_offset;
  s->ints = ints;
  s->floats = floats;
  s->carry_ints = carry_ints;
  s->carry_floats = carry_floats;
  s->geometry = LevelGeometry{geometry[0], geometry[1], geometry[2], geometry[3]};
  level_geometry(shape.w, shape.h, shape.x0, shape.y0, nl, geometry[0], geometry[1], geometry[2], geometry[3]);
  s->sink = sink;
  s->sink_user = sink_user;
  *out = s;
  return 0;
}

void release_strip_encoder(const Allocator& a, void** raw) {
  if (*raw) mem_release(a, *raw);
}

void strip_encoder_shift_ahead(StripEncoder& s) {
  if (s.state != kStripSteady || s.line_in_strip != 0 || s.layout.levels == 0) return;
  if (s.shape.reversible) {
    shift_strips<Rev53Path>(s);
  } else {
    shift_strips<Irr97Path>(s);
  }
}

bool strip_line_hands_over(const StripEncoder& s) {
  if (s.state == kStripFinished) return false;
  if (s.layout.levels == 0) return true;
  const uint32_t target = s.state == kStripFirst ? s.layout.strips * s.layout.strip_rows : s.layout.strip_rows;
  return s.line_in_strip + 1 == target || s.line_count + 1 == s.shape.h;
}

bool strip_next_hand_over(const StripEncoder& s, StripRows* rows) {
  const StripShape& t = s.shape;
  if (s.state == kStripFinished || s.line_count + 1 >= t.h || !strip_line_hands_over(s)) return false;
  *rows = StripRows{};
  rows->width = t.w;
  rows->x0 = t.x0;
  rows->y0 = t.y0;
  if (s.layout.levels == 0) {
    rows->first_line = s.line_count;
    rows->count = 1;
    return true;
  }
  // The first pass hands over S0 after its phantom rows, a steady one S0.
  const uint32_t n = s.layout.strip_rows, skip = s.state == kStripFirst ? s.layout.first_offset : 0;
  rows->first_line = s.strip_count * n + skip - s.layout.first_offset;
  rows->count = n - skip;
  return true;
}

uint32_t strip_free_lines(const StripEncoder& s) {
  const StripShape& t = s.shape;
  if (s.state == kStripFinished || s.line_count + 1 >= t.h || s.layout.levels == 0) return 0;
  // Where the machine stands after the next line.
  const bool hands = strip_line_hands_over(s);
  const uint32_t in_strip = hands ? 0 : s.line_in_strip + 1;
  const uint32_t target =
      !hands && s.state == kStripFirst ? s.layout.strips * s.layout.strip_rows : s.layout.strip_rows;
  const uint32_t to_strip = target - in_strip - 1;
  const uint32_t to_end = t.h - (s.line_count + 1) - 1;
  return to_strip < to_end ? to_strip : to_end;
}

uint32_t strip_lines_to_hand_over(const StripEncoder& s) {
  if (s.state == kStripFinished || strip_line_hands_over(s)) return 0;
  return 1 + strip_free_lines(s);
}

namespace {

// Where the next line goes; the strips move up first if it starts a strip.
template <class Path>
typename Path::Sample* next_row(StripEncoder& s) {
  typename Path::Sample* buffer = Path::buffer(s);
  if (s.state == kStripFirst) return buffer + uint64_t{s.line_in_strip} * s.shape.w;
  if (s.line_in_strip == 0) shift_strips<Path>(s);
  return buffer + (s.layout.strips - 1) * s.layout.strip_stride + uint64_t{s.line_in_strip} * s.shape.w;
}

}  // namespace

int32_t* strip_rows_ahead_53(StripEncoder& s) {
  if (!s.shape.reversible || !strip_lines_to_hand_over(s)) return nullptr;
  return next_row<Rev53Path>(s);
}

float* strip_rows_ahead_97(StripEncoder& s) {
  if (s.shape.reversible || !strip_lines_to_hand_over(s)) return nullptr;
  return next_row<Irr97Path>(s);
}

int32_t strip_rows_written(StripEncoder& s, uint32_t n) {
  if (n > strip_lines_to_hand_over(s)) return JP2_ERR_INTERNAL;
  s.line_in_strip += n;
  s.line_count += n;
  return 0;
}

int32_t strip_encode_line_53(StripEncoder& s, const int32_t* line) {
  if (!s.shape.reversible) return JP2_ERR_INTERNAL;
  return encode_line<Rev53Path>(s, line);
}

int32_t strip_encode_line_97(StripEncoder& s, const float* line) {
  if (s.shape.reversible) return JP2_ERR_INTERNAL;
  return encode_line<Irr97Path>(s, line);
}

}  // namespace kestrove
