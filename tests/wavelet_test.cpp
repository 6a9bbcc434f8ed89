// Strip-wise 5/3 and 9/7 wavelet passes against a plain whole-array
// transform: the inverse through the decoder's own strip scheduler
// (strip_decode_line over code-blocks that hold the coefficients), the
// forward passes driven strip by strip the way an encoder drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <deque>

#include "blocks/block_serve.h"
#include "common/memory.h"
#include "packets/subtree.h"
#include "table_support.h"
#include "transforms/level_geometry.h"
#include "transforms/strip_decoder.h"
#include "transforms/wavelet_53.h"
#include "transforms/wavelet_97.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KESTROVE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KESTROVE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KESTROVE_POISON(p, n) ((void)(p), (void)(n))
#define KESTROVE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kestrove {
namespace {

struct Case {
  uint32_t w, h, x0, y0, nl;
};

std::string describe(const Case& c) {
  return "w=" + std::to_string(c.w) + " h=" + std::to_string(c.h) + " x0=" + std::to_string(c.x0) +
         " y0=" + std::to_string(c.y0) + " NL=" + std::to_string(c.nl);
}

// ---- Plain reference: whole arrays, textbook lifting, mirrored ends ----

// A signal at positions i0, i0 + 1, ... of its level grid (even positions
// are low-pass), extended symmetrically about its end samples.
template <class V>
struct Signal {
  std::vector<V> x;
  int64_t i0;
  int64_t i1() const { return i0 + static_cast<int64_t>(x.size()); }
  V& at(int64_t i) {
    if (i < i0) i = 2 * i0 - i;
    if (i >= i1()) i = 2 * (i1() - 1) - i;
    return x[static_cast<size_t>(i - i0)];
  }
  bool lone_odd() const { return x.size() == 1 && (i0 & 1); }
};

template <class V, class Step>
void each(Signal<V>& s, int parity, Step step) {
  for (int64_t i = s.i0; i < s.i1(); i++)
    if ((i & 1) == parity) step(i);
}

void ref53_forward(Signal<int64_t>& s) {
  if (s.x.size() == 1) {
    if (s.lone_odd()) s.x[0] *= 2;
    return;
  }
  each(s, 1, [&](int64_t i) { s.at(i) -= (s.at(i - 1) + s.at(i + 1)) >> 1; });
  each(s, 0, [&](int64_t i) { s.at(i) += (s.at(i - 1) + s.at(i + 1) + 2) >> 2; });
}

void ref53_inverse(Signal<int64_t>& s) {
  if (s.x.size() == 1) {
    if (s.lone_odd()) s.x[0] >>= 1;
    return;
  }
  each(s, 0, [&](int64_t i) { s.at(i) -= (s.at(i - 1) + s.at(i + 1) + 2) >> 2; });
  each(s, 1, [&](int64_t i) { s.at(i) += (s.at(i - 1) + s.at(i + 1)) >> 1; });
}

// The 9/7 lifting constants and scaling, written out independently of the codec.
constexpr double kA = -1.58613431, kB = -0.0529801175, kG = 0.882911086, kD = 0.443506867;
constexpr double kScale = 1.23017406, kInvScale = 0.812893093;

void lift(Signal<double>& s, int parity, double c) {
  each(s, parity, [&](int64_t i) { s.at(i) += c * (s.at(i - 1) + s.at(i + 1)); });
}

void ref97_forward(Signal<double>& s) {
  if (s.x.size() == 1) {
    if (s.lone_odd()) s.x[0] *= 2;
    return;
  }
  lift(s, 1, kA);
  lift(s, 0, kB);
  lift(s, 1, kG);
  lift(s, 0, kD);
  each(s, 0, [&](int64_t i) { s.at(i) *= kInvScale; });
  each(s, 1, [&](int64_t i) { s.at(i) *= kScale; });
}

void ref97_inverse(Signal<double>& s) {
  if (s.x.size() == 1) {
    if (s.lone_odd()) s.x[0] *= 0.5;
    return;
  }
  each(s, 0, [&](int64_t i) { s.at(i) *= kScale; });
  each(s, 1, [&](int64_t i) { s.at(i) *= kInvScale; });
  lift(s, 0, -kD);
  lift(s, 1, -kG);
  lift(s, 0, -kB);
  lift(s, 1, -kA);
}

// The 2-D transform in the interleaved layout: at level l the signal is the
// samples at absolute positions that are multiples of 2^(l-1). Forward:
// levels 1..NL, columns then rows; inverse: levels NL..1, rows then columns.
template <class V>
void reference(std::vector<V>& a, const Case& c, bool forward, void (*line)(Signal<V>&)) {
  for (uint32_t k = 0; k < c.nl; k++) {
    const uint32_t l = forward ? k + 1 : c.nl - k;
    const uint32_t step = 1u << (l - 1);
    std::vector<uint32_t> cols, rows;
    for (uint32_t x = 0; x < c.w; x++)
      if ((c.x0 + x) % step == 0) cols.push_back(x);
    for (uint32_t y = 0; y < c.h; y++)
      if ((c.y0 + y) % step == 0) rows.push_back(y);
    if (cols.empty() || rows.empty()) continue;
    auto vertical = [&] {
      for (uint32_t x : cols) {
        Signal<V> s{{}, (c.y0 + rows[0]) / step};
        for (uint32_t y : rows) s.x.push_back(a[y * c.w + x]);
        line(s);
        for (size_t i = 0; i < rows.size(); i++) a[rows[i] * c.w + x] = s.x[i];
      }
    };
    auto horizontal = [&] {
      for (uint32_t y : rows) {
        Signal<V> s{{}, (c.x0 + cols[0]) / step};
        for (uint32_t x : cols) s.x.push_back(a[y * c.w + x]);
        line(s);
        for (size_t i = 0; i < cols.size(); i++) a[y * c.w + cols[i]] = s.x[i];
      }
    };
    if (forward) {
      vertical();
      horizontal();
    } else {
      horizontal();
      vertical();
    }
  }
}

// ---- The transforms as the strip scheduler sees them ----

std::vector<uint32_t> widths(uint32_t w, uint32_t n) {  // w_0 = w, w_(i+1) = (w_i + 1) >> 1
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; i++, w = (w + 1) >> 1) out.push_back(w);
  return out;
}

struct Rev53 {
  using Sample = int32_t;
  static constexpr uint8_t kTransform = 1;
  static constexpr uint32_t kStrips = 2;
  static size_t carry_entries(uint32_t w, uint32_t nl, bool) {
    size_t n = 0;
    for (uint32_t wi : widths(w, nl)) n += 2 * wi;
    return n;
  }
  static void forward(Sample* p, Sample* carry, const LevelGeometry& g, uint32_t vstep, uint32_t hstep, uint32_t nl,
                      uint32_t x0, int32_t pass) {
    rev53_forward_strip(p, carry, g, vstep, hstep, nl, x0, pass);
  }
  // Forward calls after the tile-component's last line: (strip, pass).
  static constexpr int32_t kEncoderLast[][2] = {{1, kPassFinal}};
  static Sample garbage(std::mt19937& rng) { return static_cast<int32_t>(rng()); }
  // The quantisation index a code-block must hold to reconstruct v.
  static bool index_of(Sample v, float, int32_t* q) {
    *q = v;
    return true;
  }
};

struct Irr97 {
  using Sample = float;
  static constexpr uint8_t kTransform = 0;
  static constexpr uint32_t kStrips = 4;
  static size_t carry_entries(uint32_t w, uint32_t nl, bool inverse) {
    size_t n = 0;
    for (uint32_t wi : widths(w, nl > 0 ? nl : 1)) n += 4 * wi + (inverse ? 40 : 20);
    return n;
  }
  static void forward(Sample* p, Sample* carry, const LevelGeometry& g, uint32_t vstep, uint32_t hstep, uint32_t nl,
                      uint32_t x0, int32_t pass) {
    irr97_forward_strip(p, carry, g, vstep, hstep, nl, x0, pass);
  }
  static constexpr int32_t kEncoderLast[][2] = {{1, kPassSteady}, {0, kPassFinal}};
  static Sample garbage(std::mt19937&) { return std::numeric_limits<float>::quiet_NaN(); }
  // Fully decoded, index q reconstructs as sign(q) (|q| + 1/2) step; false
  // when v is no such value.
  static bool index_of(Sample v, float step, int32_t* q) {
    const long m = v == 0.0f ? -1 : std::lround(std::fabs(v) / step - 0.5f);
    *q = m < 0 ? 0 : static_cast<int32_t>(v < 0 ? -m : m);
    return m < 0 ? v == 0.0f : (static_cast<float>(m) + 0.5f) * step == std::fabs(v);
  }
};

// Orientation of the band holding absolute position (x, y) in the
// interleaved layout of nl levels.
uint8_t orientation_at(uint64_t x, uint64_t y, uint32_t nl) {
  for (uint32_t l = 1; l <= nl; l++) {
    const uint32_t hx = (x >> (l - 1)) & 1, hy = (y >> (l - 1)) & 1;
    if (hx || hy) return static_cast<uint8_t>(hx && hy ? kHH : hx ? kHL : kLH);
  }
  return kLL;
}

// The forward side's working block: geometry, carry and strip buffer, all
// filled with garbage first (stale content must never reach a result). The
// buffer is planned as a scheduler plans it (strips * w * T1 samples); the
// strip pointers the scheduler forms past it stay inside a larger backing
// store whose tail is poisoned under AddressSanitizer.
template <class X>
class Work {
 public:
  using Sample = typename X::Sample;

  Work(const Case& c, std::mt19937& rng) : c_(c) {
    rows_ = 1u << c.nl;
    strip_ = c.w > 0 ? size_t{c.w} * rows_ : 1;
    geo_.resize(4 * (c.nl + 1), 0xDEADBEEF);
    uint32_t* g = geo_.data();
    geometry_ = LevelGeometry{g, g + (c.nl + 1), g + 2 * (c.nl + 1), g + 3 * (c.nl + 1)};
    level_geometry(c.w, c.h, c.x0, c.y0, c.nl, geometry_.level_width, geometry_.level_height, geometry_.level_rows,
                   geometry_.level_flags);
    carry_.resize(X::carry_entries(c.w, c.nl, false));
    for (auto& v : carry_) v = X::garbage(rng);
    const uint32_t t1 = std::min(rows_, c.h + c.y0 % rows_);
    planned_ = size_t{X::kStrips} * c.w * t1;
    store_.resize(8 * strip_ + 1);
    for (auto& v : store_) v = X::garbage(rng);
    KESTROVE_POISON(store_.data() + planned_, (store_.size() - planned_) * sizeof(Sample));
  }
  ~Work() { KESTROVE_UNPOISON(store_.data(), store_.size() * sizeof(Sample)); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  uint32_t strip_rows() const { return rows_; }
  Sample* row(uint32_t strip, uint32_t r) { return store_.data() + strip * strip_ + size_t{r} * c_.w; }
  void pass(uint32_t strip, int32_t kind) {
    X::forward(store_.data() + strip * strip_, carry_.data(), geometry_, c_.w * rows_, rows_, c_.nl, c_.x0, kind);
  }
  // Strips S1.. move down by one: w * 2^NL samples each (none for width 0,
  // whose strips are spaced one sample apart).
  void move() {
    const size_t n = size_t{c_.w} * rows_;
    if (n > 0) std::memmove(store_.data(), store_.data() + strip_, (X::kStrips - 1) * n * sizeof(Sample));
  }
  // After the last pass every level with samples has consumed all its rows.
  bool rows_consumed() const {
    for (uint32_t l = 1; l <= c_.nl; l++)
      if (geometry_.level_width[l - 1] > 0 && geometry_.level_rows[l - 1] != 0) return false;
    return true;
  }

 private:
  Case c_;
  uint32_t rows_;
  size_t strip_;
  size_t planned_;
  std::vector<uint32_t> geo_;
  LevelGeometry geometry_;
  std::vector<Sample> carry_;
  std::vector<Sample> store_;
};

// Rows of width 0 have no storage at all.
template <class Sample>
void copy_row(Sample* dst, const Sample* src, uint32_t w) {
  if (w > 0) std::memcpy(dst, src, w * sizeof(Sample));
}

// Decoder side: the coefficients (tile-component rows, interleaved layout)
// go into the code-blocks of a tile-component of the case's geometry, with
// code-block and precinct sizes drawn at random, and the decoder's
// strip_decode_line delivers the lines. `steps` are the band steps by
// orientation (9/7 only; the coefficients must be reconstruction values).
// The strip buffer and carry start out as garbage: stale content must never
// reach a result.
template <class X>
std::vector<typename X::Sample> decode(const Case& c, const std::vector<typename X::Sample>& coef, std::mt19937& rng,
                                       std::string& fault, const float* steps = nullptr) {
  using Sample = typename X::Sample;
  static const float kUnitSteps[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  if (!steps) steps = kUnitSteps;
  std::vector<Sample> out;
  const Allocator a = make_allocator(nullptr, 0, nullptr, 0);
  ComponentCoding cc{};
  CodingStyle& cs = cc.style;
  TileCoding tcod{};
  tcod.layers = 1;
  TileComponent tc{};
  tc.coding = &cc;
  tc.style = &cc.style;
  tc.quant = &cc.quant;
  tc.tcx0 = c.x0;
  tc.tcy0 = c.y0;
  tc.tcx1 = c.x0 + c.w;
  tc.tcy1 = c.y0 + c.h;
  tc.width = c.w;
  tc.height = c.h;
  cs.levels = static_cast<uint8_t>(c.nl);
  cs.transform = X::kTransform;
  cs.xcb = static_cast<uint8_t>(2 + rng() % 5);
  cs.ycb = static_cast<uint8_t>(2 + rng() % 5);
  const bool small_precincts = rng() % 2 != 0;
  for (uint32_t r = 0; r <= c.nl; r++) {
    cs.ppx[r] = static_cast<uint8_t>(small_precincts ? (r ? 1 : 0) + rng() % 4 : 15);
    cs.ppy[r] = static_cast<uint8_t>(small_precincts ? (r ? 1 : 0) + rng() % 4 : 15);
  }
  Tile t{};
  t.coding = &tcod;
  ComponentDecode cd{};
  JP2_Tile_Component_Info info{};
  uint64_t budget = kGeometryBudget;
  if (build_subtree(a, t, tc, cd, info, &budget)) {
    fault = "no subtree";
    return out;
  }

  // Every code-block coded from the coefficients at its positions.
  std::deque<test::EncodedBlock> coded;
  std::vector<uint32_t> covered(size_t{c.w} * c.h, 0);
  for (uint32_t r = 0; r <= c.nl && fault.empty(); r++) {
    const Resolution& res = tc.resolutions[r];
    const uint32_t level = r == 0 ? c.nl : c.nl - r + 1;
    for (uint32_t k = 0; k < res.npw * res.nph; k++) {
      for (uint32_t b = 0; b < res.band_count; b++) {
        PrecinctBand& pb = res.precincts[k].bands[b];
        const uint8_t o = pb.orientation;
        const uint64_t half = level ? uint64_t{1} << (level - 1) : 0;
        const uint64_t dx = (o == kHL || o == kHH) ? half : 0, dy = (o == kLH || o == kHH) ? half : 0;
        pb.step = steps[o];
        for (uint32_t n = 0; n < pb.ncbw * pb.ncbh; n++) {
          CodeBlock& cb = pb.blocks[n];
          if (!cb.width || !cb.height) continue;
          std::vector<int32_t> q(size_t{cb.width} * cb.height);
          for (uint32_t y = 0; y < cb.height; y++) {
            for (uint32_t x = 0; x < cb.width; x++) {
              const uint64_t ax = (uint64_t{cb.cx0 + x} << level) + dx, ay = (uint64_t{cb.cy0 + y} << level) + dy;
              if (ax < c.x0 || ay < c.y0 || ax >= c.x0 + c.w || ay >= c.y0 + c.h) {
                fault = "band position outside the tile-component";
                continue;
              }
              const size_t i = (ay - c.y0) * c.w + (ax - c.x0);
              covered[i]++;
              if (!X::index_of(coef[i], steps[o], &q[size_t{y} * cb.width + x])) fault = "not a reconstruction value";
            }
          }
          coded.push_back(test::encode_block(q, cb.width, cb.height, o));
          const test::EncodedBlock& e = coded.back();
          cb.data = const_cast<uint8_t*>(e.data.data());
          cb.bytes = static_cast<uint32_t>(e.data.size());
          cb.passes = e.passes;
          block_segments(cd, cb)[0] = cb.bytes;
          cb.coded_planes = e.planes;
        }
      }
    }
  }
  for (size_t i = 0; i < covered.size() && fault.empty(); i++)
    if (covered[i] != 1) fault = "position " + std::to_string(i) + " in " + std::to_string(covered[i]) + " bands";

  StripState* s = nullptr;
  void* raw = nullptr;
  if (fault.empty() && setup_strip_state(a, tc, &s, &raw)) fault = "no strip state";
  if (fault.empty()) {
    const uint32_t rows = 1u << c.nl;
    const size_t t1 = c.nl ? std::min<size_t>(rows, c.h + c.y0 % rows) : 1;
    Sample* buffer = reinterpret_cast<Sample*>(s->buffer);
    Sample* carry = reinterpret_cast<Sample*>(s->carry);
    for (size_t i = 0; i < size_t{c.nl ? X::kStrips : 1} * c.w * t1; i++) buffer[i] = X::garbage(rng);
    for (size_t i = 0; i < X::carry_entries(c.w, c.nl, true); i++) carry[i] = X::garbage(rng);

    std::vector<uint8_t> area(block_work_bytes(64, 64));
    std::vector<int32_t> scratch(kMaxBlockArea);
    BlockArea one{};
    block_work_bind(one.passes, area.data(), 64, 64);
    one.scratch = scratch.data();
    TileBlockWork work{&one, 1, nullptr, 0};
    uint32_t delivered = 0;
    for (uint32_t line = 0; line < c.h && fault.empty(); line++) {
      const int32_t* first = nullptr;
      uint32_t count = 0;
      if (strip_decode_line(*s, tc, cd, work, &first, &count)) fault = "strip_decode_line failed";
      delivered += count;
      if (delivered > c.h) fault = "more rows than the tile-component has";
      if (!fault.empty() || c.w == 0) continue;
      const Sample* ready = reinterpret_cast<const Sample*>(first);
      out.insert(out.end(), ready, ready + size_t{count} * c.w);
    }
    if (fault.empty() && delivered != c.h) fault = std::to_string(delivered) + " rows delivered";
    for (uint32_t l = 1; l <= c.nl && fault.empty(); l++)
      if (s->level_width[l - 1] > 0 && s->level_rows[l - 1] != 0) fault = "level_rows not counted down to 0";
  }
  if (raw) mem_release(a, raw);
  release_subtree(a, tc, &budget);
  out.resize(covered.size());
  return out;
}

// Encoder side: lines go into the buffer one by one, the forward passes run
// as the encoder's line state machine runs them, and finished rows are taken
// out where the scheduler hands them to code-block encoding.
template <class X>
std::vector<typename X::Sample> encode(const Case& c, const std::vector<typename X::Sample>& samples, std::mt19937& rng,
                                       std::string& fault) {
  using Sample = typename X::Sample;
  Work<X> work(c, rng);
  const uint32_t S = work.strip_rows(), last = X::kStrips - 1;
  std::vector<Sample> out(size_t{c.w} * c.h);
  std::vector<int> taken(c.h, 0);
  uint32_t state = 0, line_in_strip = 0, line_count = 0, strip_count = 0, ready = 0, first_offset = 0;
  // Rows offset..lines-1 of the region at strip k; its first row is strip
  // strip_count from the top.
  auto take = [&](uint32_t k, uint32_t lines, uint32_t offset) {
    for (uint32_t r = offset; r < lines; r++) {
      const uint32_t y = strip_count * S + r - first_offset;
      if (y >= c.h) {
        fault = "encoded row past the tile-component";
        return;
      }
      copy_row(out.data() + size_t{y} * c.w, work.row(k, r), c.w);
      taken[y]++;
    }
  };
  for (uint32_t line = 0; line < c.h; line++) {
    if (line_in_strip == 0 || ready != 0) {
      if (state != 0) {
        line_in_strip = 0;
      } else {
        line_count = 0;
        first_offset = line_in_strip = c.y0 % S;
      }
    }
    ready = 0;
    uint32_t target;
    if (state == 0) {
      copy_row(work.row(0, line_in_strip), samples.data() + size_t{line} * c.w, c.w);
      target = X::kStrips * S;
    } else {
      if (line_in_strip == 0) work.move();
      copy_row(work.row(last, line_in_strip), samples.data() + size_t{line} * c.w, c.w);
      target = S;
    }
    line_in_strip++;
    line_count++;
    if (line_in_strip == target || line_count == c.h) {
      if (state == 0) {
        work.pass(0, kPassFirst);
        state = 1;
        if (line_in_strip < c.h + first_offset) {
          take(0, S, first_offset);
          strip_count++;
        }
      } else {
        work.pass(0, kPassSteady);
        take(0, S, 0);
        strip_count++;
      }
      ready = 1;
      if (line_count == c.h) {
        for (const auto& call : X::kEncoderLast) work.pass(static_cast<uint32_t>(call[0]), call[1]);
        if (line_in_strip == c.h + first_offset) {
          strip_count = 0;
          take(0, line_in_strip, first_offset);
        } else {
          take(1, line_in_strip + (X::kStrips - 2) * S, 0);
        }
        state = 2;
        ready = 2;
      }
    }
    if (state == 2) {
      state = 0;
      line_count = 0;
    }
  }
  for (uint32_t y = 0; y < c.h && fault.empty(); y++)
    if (taken[y] != 1) fault = "row " + std::to_string(y) + " encoded " + std::to_string(taken[y]) + " times";
  if (fault.empty() && !work.rows_consumed()) fault = "level_rows not counted down to 0";
  return out;
}

// First difference beyond tol (NaN counts as a difference), or "".
template <class A, class B>
std::string compare(const Case& c, const std::vector<A>& got, const std::vector<B>& want, double tol) {
  for (uint32_t y = 0; y < c.h; y++) {
    for (uint32_t x = 0; x < c.w; x++) {
      const double g = static_cast<double>(got[y * c.w + x]), e = static_cast<double>(want[y * c.w + x]);
      if (!(std::fabs(g - e) <= tol))
        return "at column " + std::to_string(x) + " row " + std::to_string(y) + ": " + std::to_string(g) +
               ", expected " + std::to_string(e);
    }
  }
  return "";
}

// The sizes, origins and level counts that matter: a fixed pseudo-random
// table over the values below, every first-strip offset y0 mod 2^NL with
// heights up to five strips for the small level counts, and width 0 (large
// horizontal sub-sampling), which must leave the empty buffer untouched.
std::vector<Case> cases() {
  const uint32_t sizes[] = {1, 2, 3, 4, 5, 17, 33, 64};
  const uint32_t origins[] = {0, 1, 2, 3, 5, 13};
  std::vector<Case> out;
  std::mt19937 rng(20240611);
  auto pick = [&](const auto& table) { return table[rng() % (sizeof(table) / sizeof(table[0]))]; };
  for (int i = 0; i < 1200; i++)
    out.push_back({pick(sizes), pick(sizes), pick(origins), pick(origins), static_cast<uint32_t>(rng() % 7)});
  uint32_t k = 0;
  for (uint32_t nl = 1; nl <= 3; nl++)
    for (uint32_t off = 0; off < (1u << nl); off++)
      for (uint32_t h = 1; h <= (5u << nl) + 3; h++, k++)
        out.push_back({sizes[k % 6], h, origins[k % 4], (4u << nl) + off, nl});
  for (uint32_t nl = 1; nl <= 3; nl++) out.push_back({0, 3 + 5 * nl, 1, nl, nl});
  return out;
}

// ---- Tests ----

TEST(LevelGeometry, HandWorkedTable) {
  struct Row {
    uint32_t w, h, x0, y0, nl;
    uint32_t width[4], height[4], rows[4], flags[4];
  };
  const Row table[] = {
      // 5 x 3 at (3, 1), two levels: level 1 columns 3..7 and rows 1..3 (odd
      // ends, one phantom row above); level 2 columns 4, 6 (grid 2, 3) and
      // row 2 (grid 1); nothing left for a third level vertically.
      {5, 3, 3, 1, 2, {5, 2, 1}, {3, 1, 0}, {4, 2, 0}, {0, 0, kFirstEvenX}},
      // 3 x 1 at (1, 6): level 1 columns 1..3, row 6 (even, two phantom
      // rows); on the level-2 grid column 2 and row 6 are both odd.
      {3, 1, 1, 6, 2, {3, 1, 0}, {1, 1, 0}, {3, 2, 0}, {0, kFirstEvenY | kLastEvenY, 0}},
      // 5 x 5 at (2, 3): columns 2..6 (even ends), rows 3..7 (odd ends);
      // level-1 row slots from row 2: phantom 2, then 4 and 6.
      {5, 5, 2, 3, 1, {5, 3}, {5, 2}, {6, 3}, {0, kFirstEvenX | kLastEvenX}},
      {4, 8, 0, 0, 1, {4, 2}, {8, 4}, {8, 4}, {0, kFirstEvenX | kFirstEvenY}},
      // No levels: only the sizes.
      {7, 2, 5, 13, 0, {7}, {2}, {2}, {0}},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(describe({t.w, t.h, t.x0, t.y0, t.nl}));
    uint32_t width[4] = {}, height[4] = {}, rows[4] = {}, flags[4] = {};
    level_geometry(t.w, t.h, t.x0, t.y0, t.nl, width, height, rows, flags);
    for (uint32_t i = 0; i <= t.nl; i++) {
      EXPECT_EQ(width[i], t.width[i]) << i;
      EXPECT_EQ(height[i], t.height[i]) << i;
      EXPECT_EQ(rows[i], t.rows[i]) << i;
      if (i > 0) {
        EXPECT_EQ(flags[i], t.flags[i]) << i;
      }
    }
  }
}

// Small signals worked out by hand, run through the strip passes as a row
// and as a column: the lifting steps, the mirrored ends, and the doubling
// (forward) and halving by arithmetic shift (inverse) of a lone odd sample.
TEST(Wavelet53, HandWorkedSignals) {
  struct Row {
    uint32_t start, nl;  // absolute position of the first sample
    std::vector<int32_t> samples, coefficients;
    bool both_ways;  // else only coefficients -> samples
  };
  const Row table[] = {
      // Even start: odd 5 - (1+2)/2 = 4, odd 8 - 2 = 6; even 1 + (4+4+2)/4 = 3,
      // even 2 + (4+6+2)/4 = 5.
      {0, 1, {1, 5, 2, 8}, {3, 4, 5, 6}, true},
      // Odd start: odd 1 - 5 = -4, odd 2 - (5+8)/2 = -4; even 5 + (-4-4+2)/4 = 3,
      // even 8 + (-4-4+2)/4 = 6.
      {1, 1, {1, 5, 2, 8}, {-4, 3, -4, 6}, true},
      // Lone sample at an odd position: doubled; -3 comes back as -3 >> 1 = -2.
      {1, 1, {-2}, {-4}, true},
      {1, 1, {-2}, {-3}, false},
      // Position 2 is even at level 1 and odd at level 2 (2 = 2 * 1).
      {2, 2, {7}, {14}, true},
      {0, 3, {7}, {7}, true},
  };
  for (const Row& t : table) {
    const uint32_t n = static_cast<uint32_t>(t.samples.size());
    for (bool as_column : {false, true}) {
      const Case c = as_column ? Case{1, n, 0, t.start, t.nl} : Case{n, 1, t.start, 0, t.nl};
      SCOPED_TRACE(describe(c));
      std::mt19937 rng(7);
      std::string fault_fwd, fault_inv;
      if (t.both_ways) {
        EXPECT_EQ(encode<Rev53>(c, t.samples, rng, fault_fwd), t.coefficients);
      }
      EXPECT_EQ(decode<Rev53>(c, t.coefficients, rng, fault_inv), t.samples);
      EXPECT_EQ(fault_fwd + fault_inv, "");
    }
  }
}

TEST(Wavelet53, StripPassesMatchWholeArrayReference) {
  std::mt19937 rng(53);
  int failures = 0;
  for (const Case& c : cases()) {
    const size_t n = size_t{c.w} * c.h;
    std::vector<int32_t> samples(n), coef(n);
    for (auto& v : samples) v = static_cast<int32_t>(rng() % 65536) - 32768;
    for (auto& v : coef) v = static_cast<int32_t>(rng() % 65536) - 32768;
    std::vector<int64_t> want(samples.begin(), samples.end()), want_inv(coef.begin(), coef.end());
    reference(want, c, true, ref53_forward);
    reference(want_inv, c, false, ref53_inverse);

    std::string fwd, round, inv;
    const std::vector<int32_t> got = encode<Rev53>(c, samples, rng, fwd);
    if (fwd.empty()) fwd = compare(c, got, want, 0);
    const std::vector<int32_t> back = decode<Rev53>(c, got, rng, round);
    if (round.empty()) round = compare(c, back, samples, 0);
    const std::vector<int32_t> rebuilt = decode<Rev53>(c, coef, rng, inv);
    if (inv.empty()) inv = compare(c, rebuilt, want_inv, 0);
    EXPECT_EQ(fwd, "") << "forward, " << describe(c);
    EXPECT_EQ(round, "") << "forward then inverse, " << describe(c);
    EXPECT_EQ(inv, "") << "inverse, " << describe(c);
    if (!(fwd + round + inv).empty() && ++failures == 10) break;
  }
}

// Largest magnitude, for a tolerance relative to the data.
template <class V>
double peak(const std::vector<V>& v) {
  double m = 1;
  for (V x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
  return m;
}

// Inverse: random quantisation indices q, each band with its own step; the
// coefficients are their reconstruction values sign(q) (|q| + 1/2) step.
TEST(Wavelet97, StripPassesMatchWholeArrayReference) {
  std::mt19937 rng(97);
  std::uniform_real_distribution<float> value(-128.0f, 128.0f);
  const float steps[4] = {0.5f, 2.0f, 1.0f, 0.25f};
  int failures = 0;
  for (const Case& c : cases()) {
    const size_t n = size_t{c.w} * c.h;
    std::vector<float> samples(n), coef(n);
    for (auto& v : samples) v = value(rng);
    for (uint32_t y = 0; y < c.h; y++) {
      for (uint32_t x = 0; x < c.w; x++) {
        const int32_t q = static_cast<int32_t>(rng() % 257) - 128;
        const float step = steps[orientation_at(c.x0 + x, c.y0 + y, c.nl)];
        const float m = q == 0 ? 0.0f : (static_cast<float>(std::abs(q)) + 0.5f) * step;
        coef[size_t{y} * c.w + x] = q < 0 ? -m : m;
      }
    }
    std::vector<double> want(samples.begin(), samples.end()), want_inv(coef.begin(), coef.end());
    reference(want, c, true, ref97_forward);
    reference(want_inv, c, false, ref97_inverse);

    // Single precision: measured errors stay near 1e-7 of the largest value
    // per level; ten times that is allowed.
    const double tol = 1e-6 * (c.nl + 1);
    std::string fwd, inv;
    const std::vector<float> got = encode<Irr97>(c, samples, rng, fwd);
    if (fwd.empty()) fwd = compare(c, got, want, tol * peak(want));
    const std::vector<float> rebuilt = decode<Irr97>(c, coef, rng, inv, steps);
    if (inv.empty()) inv = compare(c, rebuilt, want_inv, tol * peak(want_inv));
    EXPECT_EQ(fwd, "") << "forward, " << describe(c);
    EXPECT_EQ(inv, "") << "inverse, " << describe(c);
    if (!(fwd + inv).empty() && ++failures == 10) break;
  }
}

// A constant image has only a low-pass band, equal to the constant (the
// low-pass gain is 1), and the inverse of that band is constant again. (Every
// level's signal here has at least two samples per row and column; a lone
// odd sample would be doubled instead.) The LL step of 64 makes 96 the
// reconstruction value of index 1.
TEST(Wavelet97, ConstantImageKeepsOnlyTheLowPassBand) {
  const Case table[] = {{64, 33, 0, 0, 3}, {17, 64, 13, 5, 4}, {33, 17, 1, 3, 2}, {5, 40, 2, 13, 1}, {40, 40, 3, 1, 4}};
  const float steps[4] = {64.0f, 1.0f, 1.0f, 1.0f};
  for (const Case& c : table) {
    SCOPED_TRACE(describe(c));
    std::mt19937 rng(1);
    std::string fault;
    const std::vector<float> flat(size_t{c.w} * c.h, 96.0f);
    const std::vector<float> coef = encode<Irr97>(c, flat, rng, fault);
    ASSERT_EQ(fault, "");
    // The LL band of level NL: absolute positions that are multiples of 2^NL.
    std::vector<float> want(flat.size(), 0.0f);
    const uint32_t step = 1u << c.nl;
    for (uint32_t y = 0; y < c.h; y++)
      for (uint32_t x = 0; x < c.w; x++)
        if ((c.x0 + x) % step == 0 && (c.y0 + y) % step == 0) want[y * c.w + x] = 96.0f;
    EXPECT_EQ(compare(c, coef, want, 1e-3), "");
    EXPECT_EQ(compare(c, decode<Irr97>(c, want, rng, fault, steps), flat, 1e-3), "");
    EXPECT_EQ(fault, "");
  }
}

}  // namespace
}  // namespace kestrove
