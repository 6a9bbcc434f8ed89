// The encoder's strip machine: lines in, forward 5/3 and 9/7 passes, finished
// interleaved rows out through the sink; checked against a sub-band reference
// transform written from the standard's formulas, and back through the
// inverse strip passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/limits.h"
#include "common/memory.h"
#include "transforms/level_geometry.h"
#include "transforms/strip_encoder.h"
#include "transforms/strip_layout.h"
#include "transforms/wavelet_53.h"
#include "transforms/wavelet_97.h"

namespace kestrove {
namespace {

struct Shape {
  uint32_t w, h, x0, y0, nl;
};

std::string describe(const Shape& c) {
  return "w=" + std::to_string(c.w) + " h=" + std::to_string(c.h) + " x0=" + std::to_string(c.x0) +
         " y0=" + std::to_string(c.y0) + " NL=" + std::to_string(c.nl);
}

// ---- Reference: the tile-component split into separate sub-band arrays ----
//
// Each level takes the LL band of the level before (band coordinates
// u0..u1-1, v0..v1-1), extends every column and then every row periodically-
// symmetrically, lifts it, and splits it: band (xo, yo) gets the samples at
// odd (1) or even (0) coordinates, its extent ceil((u0 - xo) / 2) ..
// ceil((u1 - xo) / 2). Every coefficient is then written where the
// interleaved layout puts it, 2^l * u + xo * 2^(l-1) on the reference grid.

int64_t ceil_half(int64_t a) { return a >= 0 ? (a + 1) / 2 : -((-a) / 2); }
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Periodic symmetric extension of a signal of positions i0..i1-1.
int64_t extend(int64_t i, int64_t i0, int64_t i1) {
  const int64_t period = 2 * (i1 - i0 - 1);
  int64_t m = (i - i0) % period;
  if (m < 0) m += period;
  return i0 + std::min(m, period - m);
}

// The standard's one-dimensional 5/3 analysis of X(i0..i1-1).
std::vector<int64_t> sd53(const std::vector<int64_t>& x, int64_t i0) {
  const int64_t i1 = i0 + static_cast<int64_t>(x.size());
  if (x.size() == 1) return {(i0 & 1) ? 2 * x[0] : x[0]};
  auto X = [&](int64_t i) { return x[static_cast<size_t>(extend(i, i0, i1) - i0)]; };
  // Y over i0 - 1 .. i1 (odd first, from the extended X), then even.
  std::vector<int64_t> y(x.size() + 2);
  auto Y = [&](int64_t i) -> int64_t& { return y[static_cast<size_t>(i - i0 + 1)]; };
  for (int64_t i = i0 - 1; i <= i1; i++)
    if (i & 1) Y(i) = X(i) - floor_div(X(i - 1) + X(i + 1), 2);
  for (int64_t i = i0; i < i1; i++)
    if (!(i & 1)) Y(i) = X(i) + floor_div(Y(i - 1) + Y(i + 1) + 2, 4);
  return std::vector<int64_t>(y.begin() + 1, y.end() - 1);
}

// The standard's 9/7 lifting parameters, to the digits it gives.
constexpr double kAlpha = -1.586134342059924, kBeta = -0.052980118572961;
constexpr double kGamma = 0.882911075530934, kDelta = 0.443506852043971, kK = 1.230174104914001;

// The standard's one-dimensional 9/7 analysis: six steps over a shrinking
// extended range.
std::vector<double> sd97(const std::vector<double>& x, int64_t i0) {
  const int64_t i1 = i0 + static_cast<int64_t>(x.size());
  if (x.size() == 1) return {(i0 & 1) ? 2 * x[0] : x[0]};
  const int64_t pad = 4;
  std::vector<double> y(x.size() + 2 * pad);
  auto Y = [&](int64_t i) -> double& { return y[static_cast<size_t>(i - i0 + pad)]; };
  for (int64_t i = i0 - pad; i < i1 + pad; i++) Y(i) = x[static_cast<size_t>(extend(i, i0, i1) - i0)];
  auto step = [&](int parity, int64_t reach, double c) {
    for (int64_t i = i0 - reach; i < i1 + reach; i++)
      if ((i & 1) == parity) Y(i) += c * (Y(i - 1) + Y(i + 1));
  };
  step(1, 3, kAlpha);
  step(0, 2, kBeta);
  step(1, 1, kGamma);
  step(0, 0, kDelta);
  for (int64_t i = i0; i < i1; i++) Y(i) *= (i & 1) ? kK : 1 / kK;
  return std::vector<double>(y.begin() + pad, y.end() - pad);
}

template <class V>
struct Band {
  int64_t u0, u1, v0, v1;
  std::vector<V> a;  // (u1 - u0) x (v1 - v0), row by row
  V& at(int64_t u, int64_t v) { return a[static_cast<size_t>((v - v0) * (u1 - u0) + (u - u0))]; }
};

template <class V>
std::vector<V> reference_forward(const Shape& c, const std::vector<V>& samples,
                                 std::vector<V> (*sd)(const std::vector<V>&, int64_t)) {
  if (c.nl == 0) return samples;
  std::vector<V> out(samples.size());
  auto place = [&](Band<V>& b, uint32_t level, int xo, int yo) {
    const int64_t half = level ? int64_t{1} << (level - 1) : 0;
    for (int64_t v = b.v0; v < b.v1; v++)
      for (int64_t u = b.u0; u < b.u1; u++) {
        const int64_t col = (u << level) + xo * half - c.x0, row = (v << level) + yo * half - c.y0;
        out[static_cast<size_t>(row * c.w + col)] = b.at(u, v);
      }
  };
  Band<V> ll{c.x0, int64_t{c.x0} + c.w, c.y0, int64_t{c.y0} + c.h, samples};
  for (uint32_t l = 1; l <= c.nl && ll.u1 > ll.u0 && ll.v1 > ll.v0; l++) {
    Band<V> a = ll;
    for (int64_t u = a.u0; u < a.u1; u++) {
      std::vector<V> col;
      for (int64_t v = a.v0; v < a.v1; v++) col.push_back(a.at(u, v));
      col = sd(col, a.v0);
      for (int64_t v = a.v0; v < a.v1; v++) a.at(u, v) = col[static_cast<size_t>(v - a.v0)];
    }
    for (int64_t v = a.v0; v < a.v1; v++) {
      std::vector<V> row;
      for (int64_t u = a.u0; u < a.u1; u++) row.push_back(a.at(u, v));
      row = sd(row, a.u0);
      for (int64_t u = a.u0; u < a.u1; u++) a.at(u, v) = row[static_cast<size_t>(u - a.u0)];
    }
    for (int yo = 0; yo < 2; yo++)
      for (int xo = 0; xo < 2; xo++) {
        Band<V> b{ceil_half(a.u0 - xo), ceil_half(a.u1 - xo), ceil_half(a.v0 - yo), ceil_half(a.v1 - yo), {}};
        b.a.resize(static_cast<size_t>(std::max<int64_t>(b.u1 - b.u0, 0) * std::max<int64_t>(b.v1 - b.v0, 0)));
        for (int64_t v = b.v0; v < b.v1; v++)
          for (int64_t u = b.u0; u < b.u1; u++) b.at(u, v) = a.at(2 * u + xo, 2 * v + yo);
        if (xo || yo) {
          place(b, l, xo, yo);
        } else {
          ll = b;
        }
      }
    if (l == c.nl) place(ll, l, 0, 0);
  }
  return out;
}

// ---- The machine under test, with a sink that collects its hand-overs ----

struct Collected {
  Shape shape;
  bool reversible;
  std::vector<int64_t> ints;  // coefficients by tile-component row
  std::vector<double> floats;
  std::vector<int> seen;            // hand-overs per row
  uint32_t next_line = 0;           // hand-overs must arrive in order
  uint32_t calls = 0, fail_at = 0;  // fail_at: call number that returns 7 (0: never)
  bool got_last = false;
  std::string fault;
};

int32_t collect(void* user, const StripRows& r) {
  Collected& k = *static_cast<Collected*>(user);
  const Shape& c = k.shape;
  ++k.calls;
  if (k.fail_at == k.calls) return 7;
  auto fault = [&](const std::string& what) {
    if (k.fault.empty()) k.fault = what + " (hand-over " + std::to_string(k.calls) + ")";
  };
  if (r.width != c.w || r.x0 != c.x0 || r.y0 != c.y0) fault("wrong shape");
  if ((r.ints != nullptr) != k.reversible || (r.floats != nullptr) == k.reversible) fault("wrong domain");
  if (k.got_last) fault("hand-over after the last");
  if (r.first_line != k.next_line) fault("out of order: line " + std::to_string(r.first_line));
  if (r.count == 0 || uint64_t{r.first_line} + r.count > c.h) fault("rows outside the tile-component");
  if (!k.fault.empty()) return 0;
  const uint64_t end = uint64_t{c.y0} + r.first_line + r.count;
  if (!r.last && end % (uint64_t{1} << c.nl) != 0) fault("a strip hand-over that does not end on a strip");
  if (r.last != (r.first_line + r.count == c.h)) fault("last flag");
  k.next_line = r.first_line + r.count;
  k.got_last = r.last != 0;
  for (uint32_t i = 0; i < r.count; i++) {
    k.seen[r.first_line + i]++;
    for (uint32_t x = 0; x < c.w; x++) {
      const size_t at = size_t{r.first_line + i} * c.w + x;
      if (k.reversible) {
        k.ints[at] = r.ints[size_t{i} * r.width + x];
      } else {
        k.floats[at] = r.floats[size_t{i} * r.width + x];
      }
    }
  }
  return 0;
}

// Counts the bytes asked of the allocator.
struct Counting {
  uint64_t asked = 0;
  uint32_t blocks = 0;
};
void* counting_alloc(uint32_t size, uintptr_t user) {
  auto* c = reinterpret_cast<Counting*>(user);
  c->asked += size;
  c->blocks++;
  return std::malloc(size);
}
int32_t counting_free(void* p, uintptr_t user) {
  reinterpret_cast<Counting*>(user)->blocks--;
  std::free(p);
  return 0;
}

Allocator allocator(Counting& c) {
  const uintptr_t user = reinterpret_cast<uintptr_t>(&c);
  return make_allocator(counting_alloc, user, counting_free, user);
}

// Runs the encoder over the tile-component's lines.
template <class T>
Collected run_encoder(const Shape& c, const std::vector<T>& samples) {
  constexpr bool kReversible = std::is_same<T, int32_t>::value;
  Collected k;
  k.shape = c;
  k.reversible = kReversible;
  k.ints.assign(size_t{c.w} * c.h, 0);
  k.floats.assign(size_t{c.w} * c.h, 0);
  k.seen.assign(c.h, 0);
  Counting count;
  const Allocator a = allocator(count);
  StripEncoder* s = nullptr;
  void* raw = nullptr;
  const int32_t st = setup_strip_encoder(a, StripShape{c.w, c.h, c.x0, c.y0, c.nl, kReversible}, collect, &k, &s, &raw);
  if (st) {
    k.fault = "setup failed: " + std::to_string(st);
    return k;
  }
  std::vector<T> line(c.w + 1);
  for (uint32_t y = 0; y < c.h && k.fault.empty(); y++) {
    std::copy(samples.begin() + size_t{y} * c.w, samples.begin() + size_t{y + 1} * c.w, line.begin());
    int32_t r;
    if constexpr (kReversible) {
      r = strip_encode_line_53(*s, line.data());
    } else {
      r = strip_encode_line_97(*s, line.data());
    }
    // The line buffer is the caller's: the machine must have copied it.
    std::fill(line.begin(), line.end(), T(99));
    if (r) k.fault = "line " + std::to_string(y) + ": status " + std::to_string(r);
  }
  release_strip_encoder(a, &raw);
  if (k.fault.empty() && !k.got_last) k.fault = "no last hand-over";
  for (uint32_t y = 0; y < c.h && k.fault.empty(); y++)
    if (k.seen[y] != 1) k.fault = "row " + std::to_string(y) + " handed over " + std::to_string(k.seen[y]) + " times";
  if (count.blocks != 0) k.fault += " (block not released)";
  return k;
}

// ---- The inverse strip passes, driven in the decoder's order ----

template <class T>
std::vector<T> run_inverse(const Shape& c, const std::vector<T>& coef, std::mt19937& rng) {
  constexpr bool kReversible = std::is_same<T, int32_t>::value;
  const StripLayout plan = strip_layout(c.w, c.h, c.y0, c.nl, kReversible, true);
  const uint32_t n = plan.strip_rows, strips = plan.strips, off = plan.first_offset;
  // Stale content everywhere: it must never reach a sample.
  std::vector<T> carry(plan.carry_entries), store((strips + 4) * plan.strip_samples + 1);
  for (auto& v : carry) v = static_cast<T>(rng() % 1000);
  for (auto& v : store) v = static_cast<T>(rng() % 1000);
  std::vector<uint32_t> geo(4 * (c.nl + 1));
  const LevelGeometry g{geo.data(), geo.data() + (c.nl + 1), geo.data() + 2 * (c.nl + 1), geo.data() + 3 * (c.nl + 1)};
  level_geometry(c.w, c.h, c.x0, c.y0, c.nl, g.level_width, g.level_height, g.level_rows, g.level_flags);
  auto strip = [&](uint32_t k) { return store.data() + k * plan.strip_samples; };
  auto pass = [&](uint32_t k, int32_t kind) {
    if constexpr (kReversible) {
      rev53_inverse_strip(strip(k), carry.data(), g, static_cast<uint32_t>(plan.strip_stride), n, c.nl, c.x0, kind);
    } else {
      irr97_inverse_strip(strip(k), carry.data(), g, static_cast<uint32_t>(plan.strip_stride), n, c.nl, c.x0, kind);
    }
  };
  auto finish = [&] {
    if constexpr (kReversible) {
      pass(2, kPassFinal);
    } else {
      for (uint32_t k = 4; k <= 6; k++) pass(k, kPassSteady);
    }
  };
  std::vector<T> out(coef.size());
  const uint32_t total = c.h + off;  // buffer rows from the first strip's row 0
  uint32_t served = 0, delivered = 0;
  auto serve = [&](uint32_t k, uint32_t from, uint32_t to) {
    for (uint32_t r = from; r < to; r++, served++)
      std::copy_n(coef.begin() + size_t{served} * c.w, c.w, strip(k) + size_t{r} * c.w);
  };
  auto deliver = [&](uint32_t from, uint32_t to) {
    for (uint32_t r = from; r < to; r++, delivered++)
      std::copy_n(strip(0) + size_t{r} * c.w, c.w, out.begin() + size_t{delivered} * c.w);
  };
  // The rows left in S0 and the strips after it once the last strip is in.
  auto rest = [&] { return total <= strips * n ? total : (strips - 1) * n + (total % n ? total % n : n); };
  if (c.nl == 0) return coef;
  const uint32_t first = std::min(strips * n, total);
  serve(0, off, first);
  pass(0, kPassFirst);
  pass(strips - 1, kPassSteady);
  if (first == total) {
    finish();
    deliver(off, rest());
    return out;
  }
  deliver(off, n);
  for (uint32_t at = first; at < total;) {
    if (plan.strip_stride) std::memmove(strip(0), strip(1), sizeof(T) * (strips - 1) * plan.strip_stride);
    const uint32_t rows = std::min(n, total - at);
    serve(strips - 1, 0, rows);
    at += rows;
    pass(strips - 1, kPassSteady);
    if (at == total) {
      finish();
      deliver(0, rest());
    } else {
      deliver(0, n);
    }
  }
  return out;
}

template <class A, class B>
std::string compare(const Shape& c, const std::vector<A>& got, const std::vector<B>& want, double tol) {
  for (size_t i = 0; i < want.size(); i++) {
    const double g = static_cast<double>(got[i]), e = static_cast<double>(want[i]);
    if (!(std::fabs(g - e) <= tol))
      return "at column " + std::to_string(i % std::max<uint32_t>(c.w, 1)) + " row " +
             std::to_string(i / std::max<uint32_t>(c.w, 1)) + ": " + std::to_string(g) + ", expected " +
             std::to_string(e);
  }
  return "";
}

// Sizes and origins: every height and first-strip offset up to a few strips
// for the small level counts, odd and even widths and origins, level counts
// 0 to 6, width 0, and tiny tile-components with 16 levels far from the
// origin.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  std::mt19937 rng(4242);
  const uint32_t widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33};
  const uint32_t origins[] = {0, 1, 2, 3, 5, 7, 12, 13, 64, 127};
  auto pick = [&](const auto& t) { return t[rng() % (sizeof(t) / sizeof(t[0]))]; };
  for (uint32_t nl = 0; nl <= 6; nl++) {
    const uint32_t n = 1u << nl;
    const uint32_t hmax = nl <= 3 ? 5 * n + 3 : 2 * n + 3;
    for (uint32_t h = 1; h <= hmax; h += nl <= 3 ? 1 : 3)
      for (uint32_t k = 0; k < (nl <= 2 ? n : 3); k++)
        out.push_back({pick(widths), h, pick(origins), nl <= 2 ? 4 * n + k : pick(origins), nl});
    for (int i = 0; i < 12; i++) {
      const uint32_t w = 64 + static_cast<uint32_t>(rng() % 70), h = 1 + static_cast<uint32_t>(rng() % 150);
      out.push_back({w, h, pick(origins), pick(origins), nl});
    }
  }
  // Width 0 (large horizontal sub-sampling): rows are still counted and
  // handed over.
  for (uint32_t nl = 1; nl <= 3; nl++) out.push_back({0, 3 + 5 * nl, 1, nl, nl});
  for (uint32_t w : {1u, 2u, 3u, 5u})
    for (uint32_t h : {1u, 2u, 3u})
      for (uint32_t origin : {0u, 1u, 65535u, 65536u + 3u}) out.push_back({w, h, origin + w, origin, 16});
  return out;
}

// ---- Tests ----

TEST(StripLayout, HandWorkedSizes) {
  struct Row {
    uint32_t w, h, y0, nl;
    bool reversible, inverse;
    uint32_t strips, strip_rows, first_offset, held_rows;
    uint64_t stride, samples, buffer, carry;
  };
  const Row table[] = {
      // 5 x 3 at row 1, two levels: one phantom row, a strip of 4 rows held
      // whole; carry 2 * (5 + 3).
      {5, 3, 1, 2, true, true, 2, 4, 1, 4, 20, 20, 40, 16},
      // The same for the 9/7: four strips; per level 4 w_i + 40 (decoder) or
      // + 20 (encoder): (20 + 40) + (12 + 40) and (20 + 20) + (12 + 20).
      {5, 3, 1, 2, false, true, 4, 4, 1, 4, 20, 20, 80, 112},
      {5, 3, 1, 2, false, false, 4, 4, 1, 4, 20, 20, 80, 72},
      // Three rows at offset 2 of an 8-row strip: only 5 rows are held.
      {10, 3, 18, 3, true, false, 2, 8, 2, 5, 80, 80, 100, 20 + 10 + 6},
      // Tall: the held rows stop at 2^NL whatever the height.
      {7, 100000, 0, 2, true, false, 2, 4, 0, 4, 28, 28, 56, 14 + 8},
      // No transform: one strip of one row; the 9/7 still plans one level of carry.
      {6, 9, 5, 0, true, false, 1, 1, 0, 1, 6, 6, 6, 0},
      {6, 9, 5, 0, false, false, 1, 1, 0, 1, 6, 6, 6, 24 + 20},
      // Width 0: strips stay one sample apart, nothing is held.
      {0, 9, 3, 2, false, false, 4, 4, 3, 4, 0, 1, 0, 20 + 20},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(describe({t.w, t.h, 0, t.y0, t.nl}) + (t.reversible ? " 5/3" : " 9/7"));
    const StripLayout s = strip_layout(t.w, t.h, t.y0, t.nl, t.reversible, t.inverse);
    EXPECT_EQ(s.levels, t.nl);
    EXPECT_EQ(s.strips, t.strips);
    EXPECT_EQ(s.strip_rows, t.strip_rows);
    EXPECT_EQ(s.first_offset, t.first_offset);
    EXPECT_EQ(s.held_rows, t.held_rows);
    EXPECT_EQ(s.strip_stride, t.stride);
    EXPECT_EQ(s.strip_samples, t.samples);
    EXPECT_EQ(s.buffer_samples, t.buffer);
    EXPECT_EQ(s.carry_entries, t.carry);
  }
}

TEST(StripLayout, BandPhases) {
  struct Row {
    uint32_t nl, resolution, orientation;
    BandPhase want;
  };
  const Row table[] = {
      {3, 0, 0, {8, 0, 0}},                        // LL of level 3
      {3, 1, 1, {8, 4, 0}},                        // HL of level 3
      {3, 1, 2, {8, 0, 4}},                        // LH of level 3
      {3, 2, 3, {4, 2, 2}},                        // HH of level 2
      {3, 3, 1, {2, 1, 0}},                        // HL of level 1
      {3, 3, 3, {2, 1, 1}}, {0, 0, 0, {1, 0, 0}},  // no transform: the samples
  };
  for (const Row& t : table) {
    const BandPhase b = band_phase(t.nl, t.resolution, t.orientation);
    EXPECT_EQ(b.step, t.want.step) << t.nl << " " << t.resolution << " " << t.orientation;
    EXPECT_EQ(b.col_phase, t.want.col_phase) << t.nl << " " << t.resolution << " " << t.orientation;
    EXPECT_EQ(b.row_phase, t.want.row_phase) << t.nl << " " << t.resolution << " " << t.orientation;
  }
  // Band rows by absolute row range: step 4, phase 2 -> rows 2, 6, 10, ...
  struct Span {
    uint64_t lo, hi, first, end;
  };
  const Span spans[] = {{0, 8, 0, 2},  {3, 7, 1, 2}, {6, 7, 1, 2}, {7, 10, 2, 2},
                        {7, 11, 2, 3}, {0, 2, 0, 0}, {5, 5, 1, 1}};
  for (const Span& s : spans) {
    uint64_t first = 99, end = 99;
    band_rows_between(BandPhase{4, 0, 2}, s.lo, s.hi, &first, &end);
    EXPECT_EQ(first, s.first) << s.lo << ".." << s.hi;
    EXPECT_EQ(end, s.end) << s.lo << ".." << s.hi;
  }
  EXPECT_EQ(band_column(BandPhase{4, 2, 2}, 3, 5), 4u * 3 + 2 - 5);
}

// The reference itself on a case worked by hand: 2 x 2 at the origin, one
// level. Columns first: (1, 3) -> H 3 - 1 = 2, L 1 + ((2 + 2 + 2) >> 2) = 2;
// (5, 9) -> H 4, L 5 + 2 = 7. Then rows: (2, 7) -> H 5, L 2 + 3 = 5;
// (2, 4) -> H 2, L 2 + 1 = 3. Interleaved: LL HL on top, LH HH below.
TEST(WaveletForward, ReferenceHandWorked) {
  EXPECT_EQ(reference_forward<int64_t>({2, 2, 0, 0, 1}, {1, 5, 3, 9}, sd53), (std::vector<int64_t>{5, 5, 3, 2}));
  // At an odd origin the first column and row are high-pass: (1, 3) -> H
  // 1 - 3 = -2, L 3 + ((-2 - 2 + 2) >> 2) = 2; (5, 9) -> H -4, L 9 - 2 = 7.
  // Rows (-2, -4): H -2 + 4 = 2, L -4 + 1 = -3; (2, 7): H -5, L 7 - 2 = 5.
  EXPECT_EQ(reference_forward<int64_t>({2, 2, 1, 1, 1}, {1, 5, 3, 9}, sd53), (std::vector<int64_t>{2, -3, -5, 5}));
}

TEST(WaveletForward, Rev53MatchesReferenceAndInverts) {
  std::mt19937 rng(53);
  int failures = 0;
  for (const Shape& c : shapes()) {
    std::vector<int32_t> samples(size_t{c.w} * c.h);
    for (auto& v : samples) v = static_cast<int32_t>(rng() % 65536) - 32768;
    const std::vector<int64_t> wide(samples.begin(), samples.end());
    const std::vector<int64_t> want = reference_forward<int64_t>(c, wide, sd53);
    const Collected k = run_encoder(c, samples);
    std::string fault = k.fault;
    if (fault.empty()) fault = compare(c, k.ints, want, 0);
    std::string round;
    if (fault.empty()) {
      const std::vector<int32_t> coef(k.ints.begin(), k.ints.end());
      round = compare(c, run_inverse(c, coef, rng), samples, 0);
    }
    EXPECT_EQ(fault, "") << "forward, " << describe(c);
    EXPECT_EQ(round, "") << "forward then inverse, " << describe(c);
    if (!(fault + round).empty() && ++failures == 10) break;
  }
}

template <class V>
double peak(const std::vector<V>& v) {
  double m = 1;
  for (V x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
  return m;
}

TEST(WaveletForward, Irr97MatchesReferenceAndInverts) {
  std::mt19937 rng(97);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  int failures = 0;
  for (const Shape& c : shapes()) {
    std::vector<float> samples(size_t{c.w} * c.h);
    for (auto& v : samples) v = value(rng);
    const std::vector<double> wide(samples.begin(), samples.end());
    const std::vector<double> want = reference_forward<double>(c, wide, sd97);
    const Collected k = run_encoder(c, samples);
    // Single precision and the stored constants: measured at most 3.1e-7 of
    // the largest value forward and 4.9e-7 back, at any level count.
    const double tol = 1e-6 * (c.nl + 1);
    std::string fault = k.fault;
    if (fault.empty()) fault = compare(c, k.floats, want, tol * peak(want));
    std::string round;
    if (fault.empty()) {
      const std::vector<float> coef(k.floats.begin(), k.floats.end());
      round = compare(c, run_inverse(c, coef, rng), samples, tol * peak(samples));
    }
    EXPECT_EQ(fault, "") << "forward, " << describe(c);
    EXPECT_EQ(round, "") << "forward then inverse, " << describe(c);
    if (!(fault + round).empty() && ++failures == 10) break;
  }
}

// Without a transform every line is handed over as it came, one at a time.
TEST(StripEncoder, NoTransformHandsOverEachLine) {
  for (bool reversible : {true, false}) {
    const Shape c{5, 4, 3, 7, 0};
    std::vector<int32_t> ints(20);
    std::vector<float> floats(20);
    for (int i = 0; i < 20; i++) ints[i] = i * 3 - 17, floats[i] = static_cast<float>(i) * 0.25f - 2;
    const Collected k = reversible ? run_encoder(c, ints) : run_encoder(c, floats);
    EXPECT_EQ(k.fault, "");
    EXPECT_EQ(k.calls, 4u);
    for (int i = 0; i < 20; i++) {
      if (reversible) {
        EXPECT_EQ(k.ints[i], ints[i]);
      } else {
        EXPECT_EQ(k.floats[i], floats[i]);
      }
    }
  }
}

// Hand-over counts of the strip discipline: 5/3 with NL = 3, h = 20 at row 0:
// the first strip after line 16, the second and the 4 rows of the third at
// the end; 9/7 with NL = 1, h = 11: the first strip after line 8, one more
// after line 10, and at line 11 one strip and the 5 rows behind it.
TEST(StripEncoder, HandOverSchedule) {
  struct Row {
    Shape c;
    bool reversible;
    std::vector<uint32_t> counts;
  };
  const Row table[] = {
      {{3, 20, 0, 0, 3}, true, {8, 8, 4}},
      {{3, 11, 0, 0, 1}, false, {2, 2, 2, 5}},
      // Fits in the first chunk: one hand-over of everything.
      {{3, 5, 0, 6, 3}, true, {5}},
      {{3, 5, 0, 6, 3}, false, {5}},
      // Offset 3 of 4-row strips: 1 real row in the first strip, 1 in the last.
      {{2, 10, 1, 3, 2}, true, {1, 4, 4, 1}},
      {{2, 10, 1, 3, 1}, false, {1, 2, 2, 5}},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(describe(t.c));
    struct Log {
      std::vector<uint32_t> counts;
    } log;
    auto sink = [](void* user, const StripRows& r) -> int32_t {
      static_cast<Log*>(user)->counts.push_back(r.count);
      return 0;
    };
    Counting count;
    const Allocator a = allocator(count);
    StripEncoder* s = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(setup_strip_encoder(a, {t.c.w, t.c.h, t.c.x0, t.c.y0, t.c.nl, t.reversible}, sink, &log, &s, &raw), 0);
    const std::vector<int32_t> iline(t.c.w, 1);
    const std::vector<float> fline(t.c.w, 1.0f);
    for (uint32_t y = 0; y < t.c.h; y++)
      ASSERT_EQ(t.reversible ? strip_encode_line_53(*s, iline.data()) : strip_encode_line_97(*s, fline.data()), 0);
    // The tile-component is finished: another line, or the other domain, is a fault.
    EXPECT_EQ(strip_encode_line_53(*s, iline.data()), JP2_ERR_INTERNAL);
    EXPECT_EQ(strip_encode_line_97(*s, fline.data()), JP2_ERR_INTERNAL);
    release_strip_encoder(a, &raw);
    EXPECT_EQ(log.counts, t.counts);
  }
}

TEST(StripEncoder, SinkFailureEndsEncoding) {
  const Shape c{4, 40, 0, 0, 2};
  std::vector<int32_t> samples(size_t{c.w} * c.h, 5);
  Collected k;
  k.shape = c;
  k.reversible = true;
  k.ints.assign(samples.size(), 0);
  k.floats.assign(samples.size(), 0);
  k.seen.assign(c.h, 0);
  k.fail_at = 2;
  Counting count;
  const Allocator a = allocator(count);
  StripEncoder* s = nullptr;
  void* raw = nullptr;
  ASSERT_EQ(setup_strip_encoder(a, {c.w, c.h, c.x0, c.y0, c.nl, 1}, collect, &k, &s, &raw), 0);
  int32_t st = 0;
  uint32_t y = 0;
  for (; y < c.h && st == 0; y++) st = strip_encode_line_53(*s, samples.data() + size_t{y} * c.w);
  release_strip_encoder(a, &raw);
  EXPECT_EQ(st, 7);
  EXPECT_EQ(y, 12u);  // first hand-over after 8 lines, the second after 4 more
  EXPECT_EQ(count.blocks, 0u);
}

// The working block grows with the width and the level count, not the height.
TEST(StripEncoder, MemoryFollowsWidthNotHeight) {
  auto planned = [](uint32_t w, uint32_t h, uint32_t nl, bool reversible) {
    Counting count;
    const Allocator a = allocator(count);
    StripEncoder* s = nullptr;
    void* raw = nullptr;
    auto sink = [](void*, const StripRows&) -> int32_t { return 0; };
    EXPECT_EQ(setup_strip_encoder(a, {w, h, 0, 0, nl, reversible}, sink, nullptr, &s, &raw), 0);
    release_strip_encoder(a, &raw);
    return count.asked;
  };
  for (bool reversible : {true, false}) {
    const uint64_t base = planned(1000, 64, 5, reversible);
    EXPECT_EQ(planned(1000, 1000000, 5, reversible), base);
    // Strips of 32 rows, two or four of them: at least 64 or 128 rows' worth.
    EXPECT_GE(base, uint64_t{4} * 1000 * 32 * (reversible ? 2 : 4));
    EXPECT_LT(base, uint64_t{4} * 1000 * 32 * (reversible ? 2 : 4) * 11 / 10);
    EXPECT_GT(planned(2000, 64, 5, reversible), base * 19 / 10);
  }
}

TEST(StripEncoder, RefusesWhatItCannotHold) {
  Counting count;
  const Allocator a = allocator(count);
  StripEncoder* s = nullptr;
  void* raw = nullptr;
  auto sink = [](void*, const StripRows&) -> int32_t { return 0; };
  EXPECT_EQ(setup_strip_encoder(a, {8, 8, 0, 0, kMaxSupportedLevels + 1, 1}, sink, nullptr, &s, &raw),
            JP2_ERR_UNSUPPORTED);
  // A strip of 2^16 rows of 2^17 samples is more than the passes can step over.
  EXPECT_EQ(setup_strip_encoder(a, {1u << 17, 1, 0, 0, 16, 1}, sink, nullptr, &s, &raw), JP2_ERR_UNSUPPORTED);
  auto refuse = [](uint32_t, uintptr_t) -> void* { return nullptr; };
  const Allocator none = make_allocator(refuse, 0, nullptr, 0);
  EXPECT_EQ(setup_strip_encoder(none, {8, 8, 0, 0, 2, 1}, sink, nullptr, &s, &raw), JP2_ERR_MEMORY);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(count.blocks, 0u);
}

}  // namespace
}  // namespace kestrove
