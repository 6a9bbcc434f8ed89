// Code-block encoding, checked through the decoder: whole and truncated
// decoding against the coefficients, with the expected pass of every
// coefficient's significance worked out by a plain model of the scan
// (independent of the stripe layout), the distortion figures against the
// model's counts, the truncation points, termination, quantisation, ROI and
// the output bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocks/block_decoder.h"
#include "blocks/block_encoder.h"
#include "blocks/mq_coder.h"  // mq_trim_tail
#include "jp2_codec.h"

namespace kestrove {
namespace {

// Style bits of the tests.
constexpr uint32_t kReset = 1, kTerminate = 2, kCausal = 4, kPredictable = 8, kSegmentation = 16;

struct Block {
  uint32_t width = 0, height = 0;
  std::vector<int32_t> v;  // row-major
};

// Test blocks with magnitudes below 2^planes.
enum Pattern { kNoise, kSparse, kPeaked, kCorner, kRamp, kExtremes };

Block make_block(Pattern kind, uint32_t width, uint32_t height, int32_t planes, uint32_t seed) {
  Block b{width, height, std::vector<int32_t>(size_t{width} * height)};
  std::mt19937 rng(seed);
  const int64_t top = (int64_t{1} << planes) - 1;
  auto noise = [&] {
    return static_cast<int32_t>(static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * top + 1)) - top);
  };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      int32_t& v = b.v[size_t{y} * width + x];
      switch (kind) {
        case kNoise: v = noise(); break;
        case kSparse: v = rng() % 17 == 0 ? noise() : 0; break;
        case kPeaked: {
          // Mostly small magnitudes, a few large: like wavelet detail.
          const int32_t bits = static_cast<int32_t>(rng() % static_cast<uint32_t>(planes + 1));
          const int64_t m = bits >= planes ? top : static_cast<int64_t>(rng() % (uint64_t{1} << bits));
          v = static_cast<int32_t>(rng() & 1 ? -m : m);
          break;
        }
        case kCorner: v = 0; break;
        case kRamp: v = static_cast<int32_t>((int64_t{x} * 3 + int64_t{y} * 5) % (top + 1) - top / 2); break;
        case kExtremes: v = static_cast<int32_t>((x + y) % 2 ? top : -top); break;
      }
    }
  }
  if (kind == kCorner) b.v.back() = static_cast<int32_t>(-(top + 1) / 2);
  return b;
}

// ---------------------------------------------------------------------------
// The model: the scan of the three passes on a plain array, recording in
// which pass each coefficient becomes significant and what every pass codes.

struct Model {
  int32_t planes = 0;
  std::vector<int32_t> became;     // pass index, -1 never
  std::vector<uint32_t> counts;    // per pass: new significances or refinements
  std::vector<uint8_t> decisions;  // per pass: anything coded at all
  std::vector<int32_t> plane_of;   // per pass
};

uint32_t magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

Model simulate(const std::vector<uint32_t>& mag, uint32_t w, uint32_t h, bool causal, bool segmentation) {
  Model m;
  uint32_t all = 0;
  for (uint32_t x : mag) all |= x;
  m.planes = static_cast<int32_t>(std::bit_width(all));
  m.became.assign(mag.size(), -1);
  std::vector<uint8_t> sig(mag.size(), 0), coded(mag.size(), 0);
  auto has_significant_neighbour = [&](uint32_t x, uint32_t y) {
    for (int32_t dy = -1; dy <= 1; ++dy) {
      // Causal: the last row of a stripe does not look into the next one.
      if (causal && dy == 1 && y % 4 == 3) continue;
      for (int32_t dx = -1; dx <= 1; ++dx) {
        const int64_t nx = int64_t{x} + dx, ny = int64_t{y} + dy;
        if ((dx || dy) && nx >= 0 && ny >= 0 && nx < w && ny < h && sig[size_t(ny) * w + size_t(nx)]) return true;
      }
    }
    return false;
  };
  auto stripe_scan = [&](auto visit) {
    for (uint32_t y0 = 0; y0 < h; y0 += 4)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t y = y0; y < std::min(y0 + 4, h); ++y) visit(x, y, size_t{y} * w + x);
  };
  int32_t index = 0;
  // A pass ends: its count of newly significant or refined coefficients,
  // whether it coded any decision, its plane.
  auto end_pass = [&](uint32_t count, uint32_t any, int32_t p) {
    m.counts.push_back(count);
    m.decisions.push_back(static_cast<uint8_t>(any));
    m.plane_of.push_back(p);
    ++index;
  };
  auto become_significant = [&](size_t i, int32_t p, uint32_t& count) {
    if ((mag[i] >> p) & 1) {
      sig[i] = 1;
      m.became[i] = index;
      ++count;
    }
  };
  for (int32_t p = m.planes - 1; p >= 0; --p) {
    std::fill(coded.begin(), coded.end(), 0);
    if (p != m.planes - 1) {
      uint32_t count = 0, any = 0;
      stripe_scan([&](uint32_t x, uint32_t y, size_t i) {
        if (sig[i] || !has_significant_neighbour(x, y)) return;
        coded[i] = 1;
        any = 1;
        become_significant(i, p, count);
      });
      end_pass(count, any, p);
      count = 0;
      for (size_t i = 0; i < mag.size(); ++i) count += (mag[i] >> (p + 1)) != 0;
      end_pass(count, count != 0, p);
    }
    uint32_t count = 0, any = segmentation;
    for (size_t i = 0; i < mag.size(); ++i) {
      if (sig[i] || coded[i]) continue;
      any = 1;
      become_significant(i, p, count);
    }
    end_pass(count, any, p);
  }
  return m;
}

// Lowest plane of a coefficient (top bit `top`) whose bit the first `passes`
// passes have coded: its refinement of plane q is pass 3 (K - 1 - q) - 1.
int32_t lowest_known_plane(const Model& m, int32_t top, int32_t passes) {
  int32_t low = top;
  while (low > 0 && 3 * (m.planes - low) - 1 <= passes - 1) --low;
  return low;
}

// What the decoder gives after the first `passes` passes: the known bits
// plus 3/8 of the lowest known plane, ROI magnitudes (2^s and up) shifted
// down by s.
std::vector<int32_t> expected_ints(const Model& m, const std::vector<int32_t>& v, int32_t passes, uint32_t s) {
  std::vector<int32_t> out(v.size(), 0);
  for (size_t i = 0; i < v.size(); ++i) {
    if (m.became[i] < 0 || m.became[i] >= passes) continue;
    const uint32_t mag = magnitude(v[i]);
    const int32_t low = lowest_known_plane(m, static_cast<int32_t>(std::bit_width(mag)) - 1, passes);
    const uint32_t plane = 1u << low;
    uint32_t r = (mag >> low << low) | (plane >> 2) | (plane >> 3);
    if (r >> s) r >>= s;
    out[i] = v[i] < 0 ? -static_cast<int32_t>(r) : static_cast<int32_t>(r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Encoding and decoding.

struct Coded {
  BlockEncodeResult r{};
  std::vector<uint8_t> data;
};

struct Options {
  uint32_t style = 0;
  uint8_t orientation = 0;
  uint8_t roi_shift = 0, roi_enhance = 0;
  bool reversible = false;
  float weight = 1.0f;
  uint32_t stride_pad = 0;  // extra elements per row of the source
  int64_t capacity = -1;    // -1: the planned buffer size
  double min_slope = 0.0;
};

BlockEncodeInput input_for(const Block& b, const Options& o) {
  BlockEncodeInput in{};
  in.stride = b.width + o.stride_pad;
  in.width = b.width;
  in.height = b.height;
  in.orientation = o.orientation;
  in.reset = (o.style & kReset) != 0;
  in.terminate_each = (o.style & kTerminate) != 0;
  in.vertically_causal = (o.style & kCausal) != 0;
  in.predictable = (o.style & kPredictable) != 0;
  in.segmentation = (o.style & kSegmentation) != 0;
  in.roi_shift = o.roi_shift;
  in.roi_enhance = o.roi_enhance;
  in.weight = o.weight;
  in.reversible = o.reversible;
  in.step = 1.0f;
  in.min_slope = o.min_slope;
  return in;
}

// Exactly as large as the block needs, so that the sanitizer sees overruns.
struct Work {
  std::vector<uint8_t> bytes;
  BlockWork w{};
  Work(uint32_t width, uint32_t height) : bytes(block_work_bytes(width, height)) {
    EXPECT_EQ(block_work_bind(w, bytes.data(), width, height), 0);
  }
};

constexpr uint8_t kCanary = 0xA5;

Coded encode(const Block& b, const Options& o) {
  std::vector<int32_t> src(size_t{b.width + o.stride_pad} * b.height, 0x5A5A5A5A);
  for (uint32_t y = 0; y < b.height; ++y)
    std::copy_n(b.v.begin() + size_t{y} * b.width, b.width, src.begin() + size_t{y} * (b.width + o.stride_pad));
  BlockEncodeInput in = input_for(b, o);
  in.ints = src.data();
  const uint32_t capacity =
      o.capacity < 0 ? static_cast<uint32_t>(block_encode_buffer_bytes(b.width, b.height)) : uint32_t(o.capacity);
  std::vector<uint8_t> out(capacity + 64, kCanary);
  Work work(b.width, b.height);
  Coded c;
  EXPECT_EQ(encode_block(in, work.w, out.data(), capacity, c.r), 0);
  for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], kCanary) << "written past the buffer at " << i;
  c.data.assign(out.begin(), out.begin() + c.r.bytes);
  return c;
}

// Cumulative bytes after the first `passes` passes.
uint32_t rate_after(const BlockEncodeResult& r, int32_t passes) { return passes ? r.rates[r.passes - passes] : 0; }

BlockInput decode_input(const Block& b, const Options& o, const Coded& c, int32_t passes) {
  BlockInput in{};
  in.passes = passes;
  in.bytes = rate_after(c.r, passes);
  in.coded_planes = c.r.planes - o.roi_shift;
  in.roi_shift = o.roi_shift;
  in.orientation = o.orientation;
  in.reset = (o.style & kReset) != 0;
  in.terminate_each = (o.style & kTerminate) != 0;
  in.vertically_causal = (o.style & kCausal) != 0;
  in.predictable = (o.style & kPredictable) != 0;
  in.segmentation = (o.style & kSegmentation) != 0;
  in.width = b.width;
  in.height = b.height;
  in.step = 1.0f;
  return in;
}

// Decodes the first `passes` passes from exactly the bytes they need (an
// exact-size copy: a read past them trips the address sanitizer).
std::vector<int32_t> decode(const Block& b, const Options& o, const Coded& c, int32_t passes) {
  BlockInput in = decode_input(b, o, c, passes);
  std::unique_ptr<uint8_t[]> data(new uint8_t[in.bytes + 1]);
  std::copy_n(c.data.begin(), in.bytes, data.get());
  std::vector<uint32_t> segments(kMaxSegments, 0);
  if (in.terminate_each) {
    std::copy_n(c.r.segments, passes, segments.begin());
  } else {
    segments[0] = in.bytes;
  }
  in.data = data.get();
  in.segments = segments.data();
  std::vector<int32_t> out(b.v.size(), 0x7777);
  Work work(b.width, b.height);
  EXPECT_EQ(decode_block_int(in, work.w, out.data()), 0);
  return out;
}

// Magnitudes as the encoder sees them.
std::vector<uint32_t> magnitudes(const Block& b) {
  std::vector<uint32_t> m;
  for (int32_t v : b.v) m.push_back(std::min<uint32_t>(magnitude(v), 0x7FFFFFFF));
  return m;
}

// The whole check of one encoding: figures, full and every truncated decode.
void check_block(const Block& b, const Options& o, const std::string& what) {
  SCOPED_TRACE(what);
  const Coded c = encode(b, o);
  const BlockEncodeResult& r = c.r;
  const Model m = simulate(magnitudes(b), b.width, b.height, (o.style & kCausal) != 0, (o.style & kSegmentation) != 0);
  ASSERT_EQ(r.planes, m.planes);
  ASSERT_EQ(r.passes, m.planes ? 3 * m.planes - 2 : 0);
  ASSERT_EQ(r.truncated, 0u);
  EXPECT_EQ(r.rates[r.passes], 0u);
  EXPECT_EQ(r.distortions[r.passes], 0.0);
  if (!r.passes) {
    EXPECT_EQ(r.bytes, 0u);
    return;
  }
  EXPECT_EQ(r.rates[0], r.bytes);
  uint32_t sum = 0;
  for (int32_t n = 1; n <= r.passes; ++n) {
    const uint32_t at = rate_after(r, n);
    EXPECT_GE(at, rate_after(r, n - 1)) << "pass " << n;
    if (o.style & kTerminate) {
      EXPECT_EQ(r.segments[n - 1], at - rate_after(r, n - 1)) << "pass " << n;
      sum += r.segments[n - 1];
      if (!m.decisions[size_t(n - 1)]) {
        EXPECT_EQ(r.segments[n - 1], 0u) << "pass " << n << " coded nothing";
      }
    }
    // Truncation points end as codewords do.
    if (at >= 1) {
      EXPECT_NE(c.data[at - 1], 0xFF) << "pass " << n;
    }
    if (at >= 2) {
      EXPECT_FALSE(c.data[at - 2] == 0xFF && c.data[at - 1] == 0x7F) << "pass " << n;
    }
    const auto got = decode(b, o, c, n);
    ASSERT_EQ(got, expected_ints(m, b.v, n, o.roi_shift)) << "after " << n << " of " << r.passes << " passes";
  }
  if (o.style & kTerminate) {
    EXPECT_EQ(sum, r.bytes);
  } else {
    EXPECT_EQ(r.segments[0], r.bytes);
  }
  // All passes give back the input (an ROI is descaled by the decoder).
  std::vector<int32_t> want = b.v;
  if (o.roi_shift)
    for (int32_t& v : want)
      if (magnitude(v) >> o.roi_shift) v >>= o.roi_shift;
  EXPECT_EQ(decode(b, o, c, r.passes), want);
}

// ---------------------------------------------------------------------------

struct Size {
  uint32_t w, h;
};

// 100 x 12: the passes take columns 64 at a time, here a full run and a part.
const Size kSizes[] = {{1, 1},    {1, 37},   {37, 1},   {3, 5},    {5, 7},    {64, 64},   {100, 12},
                       {1024, 4}, {4, 1024}, {32, 128}, {128, 32}, {1024, 1}, {1, 1024}};

TEST(BlockEncoder, RoundTripsEveryShapeOrientationAndPattern) {
  uint32_t seed = 1;
  for (const Size& s : kSizes) {
    for (Pattern kind : {kNoise, kSparse, kPeaked, kCorner, kRamp, kExtremes}) {
      for (uint8_t orientation = 0; orientation < 4; ++orientation) {
        const int32_t planes = 1 + static_cast<int32_t>(seed % 12);
        const Block b = make_block(kind, s.w, s.h, planes, seed);
        Options o;
        o.orientation = orientation;
        o.stride_pad = seed % 3;
        check_block(b, o,
                    std::to_string(s.w) + "x" + std::to_string(s.h) + " pattern " + std::to_string(kind) +
                        " orientation " + std::to_string(orientation) + " K " + std::to_string(planes));
        ++seed;
      }
    }
  }
}

TEST(BlockEncoder, RoundTripsEveryStyle) {
  const Size shapes[] = {{64, 64}, {5, 7}, {1024, 4}, {13, 6}};
  uint32_t seed = 100, predictable = 0, differ = 0;
  for (uint32_t style = 0; style < 32; ++style) {
    for (const Size& s : shapes) {
      for (Pattern kind : {kPeaked, kSparse}) {
        const Block b = make_block(kind, s.w, s.h, 3 + static_cast<int32_t>(seed % 8), seed);
        Options o;
        o.style = style;
        o.orientation = static_cast<uint8_t>(seed % 4);
        check_block(b, o, "style " + std::to_string(style) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
        if ((style & kPredictable) && (style & kTerminate)) {
          // Predictable codeword ends are not the ordinary ones.
          const Coded with = encode(b, o);
          o.style &= ~kPredictable;
          ++predictable;
          differ += with.data != encode(b, o).data;
        }
        ++seed;
      }
    }
  }
  EXPECT_GT(differ, predictable * 3 / 4);
}

TEST(BlockEncoder, EdgeBlocks) {
  // All zero: K = 0, no passes, no bytes. One plane: one cleanup pass.
  // A single coefficient with only its top bit: the significance and
  // cleanup passes after the first code nothing.
  struct Case {
    const char* what;
    Block b;
    int32_t planes;
  };
  const Case cases[] = {
      {"zeros", Block{64, 64, std::vector<int32_t>(4096, 0)}, 0},
      {"one plane", make_block(kNoise, 16, 16, 1, 3), 1},
      {"single 4", Block{1, 1, {4}}, 3},
      {"single -1", Block{1, 1, {-1}}, 1},
      {"31 planes", make_block(kSparse, 16, 16, 31, 4), 31},
      {"most negative", Block{2, 2, {INT32_MIN, 0, 5, -7}}, 31},
  };
  for (const Case& t : cases) {
    for (uint32_t style : {0u, kTerminate, kTerminate | kPredictable}) {
      Options o;
      o.style = style;
      if (std::string(t.what) == "most negative") {
        // Clamped to -(2^31 - 1). Four coefficients of 31 planes need more
        // than the planned buffer.
        o.capacity = 256;
        const Coded c = encode(t.b, o);
        EXPECT_EQ(c.r.truncated, 0u);
        EXPECT_EQ(c.r.planes, 31);
        const auto got = decode(t.b, o, c, c.r.passes);
        EXPECT_EQ(got, (std::vector<int32_t>{-INT32_MAX, 0, 5, -7}));
        continue;
      }
      check_block(t.b, o, std::string(t.what) + " style " + std::to_string(style));
      EXPECT_EQ(encode(t.b, o).r.planes, t.planes) << t.what;
    }
  }
  // With termination, the single coefficient's codewords: the passes that
  // code nothing have none.
  Options o;
  o.style = kTerminate;
  const Coded c = encode(Block{1, 1, {4}}, o);
  ASSERT_EQ(c.r.passes, 7);
  for (int32_t i : {1, 3, 4, 6}) EXPECT_EQ(c.r.segments[i], 0u) << i;
}

// With the region of interest shifted up by s, the background below 2^s.
TEST(BlockEncoder, RegionOfInterest) {
  uint32_t seed = 7;
  for (uint8_t s : {1, 4, 9}) {
    for (uint8_t e : {0, 5, 10}) {
      Block b = make_block(kPeaked, 32, 24, s, seed++);  // background magnitudes below 2^s
      const Block roi = make_block(kNoise, 32, 24, 6, seed++);
      for (uint32_t y = 5; y < 17; ++y)
        for (uint32_t x = 9; x < 30; ++x) b.v[y * 32 + x] = roi_upshift_int(roi.v[y * 32 + x] | 1, s);
      Options o;
      o.roi_shift = s;
      o.roi_enhance = e;
      o.style = seed % 2 ? kTerminate : 0;
      check_block(b, o, "s " + std::to_string(s) + " e " + std::to_string(e));
    }
  }
}

// Squared error, in squared index units, of a decoder that reconstructs the
// middle of the interval the first `passes` passes leave open, against
// values standing for the middle of their own intervals: m + 1/2 for
// quantisation indices and, for the region's magnitudes (2^s and up), the
// middle of their 2^s-wide interval; with `exact` (the reversible path) m
// itself. The decoder drops the region's planes below s.
double error_after(const Model& m, const std::vector<uint32_t>& mag, int32_t passes, uint32_t s, bool exact) {
  double sum = 0.0;
  for (size_t i = 0; i < mag.size(); ++i) {
    const bool region = s && mag[i] >> s;
    const int64_t value = 2 * int64_t{mag[i]} + (exact ? 0 : region ? int64_t{1} << s : 1);  // doubled
    int64_t rebuilt = 0;
    if (m.became[i] >= 0 && m.became[i] < passes) {
      int32_t low = lowest_known_plane(m, static_cast<int32_t>(std::bit_width(mag[i])) - 1, passes);
      if (region) low = std::max(low, static_cast<int32_t>(s));
      rebuilt = 2 * int64_t{mag[i] >> low << low} + (int64_t{1} << low);
    }
    const double d = static_cast<double>(value - rebuilt) / 2.0;
    sum += d * d;
  }
  return sum;
}

// Distortion reductions: the decrease of the model decoder's squared error
// over each pass, x w_b, x 4^v on background planes below s.
TEST(BlockEncoder, DistortionIsTheDecreaseOfTheSquaredError) {
  struct Case {
    Pattern kind;
    uint32_t w, h;
    int32_t planes;
    uint8_t s, e;
    float weight;
    bool exact;
  };
  const Case cases[] = {
      {kNoise, 16, 16, 5, 0, 0, 1.0f, false},
      {kPeaked, 64, 64, 5, 0, 0, 0.5f, false},
      {kSparse, 7, 9, 4, 0, 0, 3.0f, false},
      {kPeaked, 32, 32, 4, 2, 10, 1.0f, false},
      {kPeaked, 32, 32, 4, 2, 0, 1.0f, false},
      {kPeaked, 32, 32, 4, 3, 5, 0.25f, false},
      {kPeaked, 32, 32, 4, 4, 3, 1.0f, false},
      {kPeaked, 16, 16, 3, 9, 5, 1.0f, false},
      {kNoise, 1, 64, 3, 0, 0, 1.0f, false},
      {kPeaked, 64, 64, 6, 0, 0, 1.0f, true},
      {kRamp, 32, 32, 5, 2, 4, 2.0f, true},
      {kExtremes, 8, 8, 3, 0, 0, 1.0f, false},
      // Large planes: in single precision the low planes' reductions vanish
      // beside the top planes'.
      {kPeaked, 64, 64, 20, 0, 0, 0.37f, false},
  };
  uint32_t seed = 50;
  for (const Case& t : cases) {
    SCOPED_TRACE(seed);
    // With a shift, background magnitudes below 2^s, and the region's (the
    // block's left half) shifted up by s.
    Block b = make_block(t.kind, t.w, t.h, t.s ? std::min<int32_t>(t.planes, t.s) : t.planes, seed);
    if (t.s) {
      const Block region = make_block(t.kind, t.w, t.h, t.planes, seed + 1000);
      for (uint32_t y = 0; y < b.height; ++y)
        for (uint32_t x = 0; x < b.width / 2; ++x) {
          const size_t i = size_t{y} * b.width + x;
          b.v[i] = region.v[i] * (1 << t.s);
        }
    }
    ++seed;
    Options o;
    o.roi_shift = t.s;
    o.roi_enhance = t.e;
    o.weight = t.weight;
    o.reversible = t.exact;
    const Coded c = encode(b, o);
    const std::vector<uint32_t> mag = magnitudes(b);
    const Model m = simulate(mag, b.width, b.height, false, false);
    ASSERT_EQ(c.r.passes, static_cast<int32_t>(m.counts.size()));
    const int32_t v = (10 - t.e) * t.s / 10;
    double want = 0.0, before = error_after(m, mag, 0, t.s, t.exact);
    for (int32_t i = 0; i < c.r.passes; ++i) {
      const int32_t p = m.plane_of[static_cast<size_t>(i)];
      const double after = error_after(m, mag, i + 1, t.s, t.exact);
      const double step = (before - after) * t.weight * std::ldexp(1.0, p < t.s ? 2 * v : 0);
      want += step;
      before = after;
      const double got = c.r.distortions[c.r.passes - 1 - i];
      const double previous = i ? c.r.distortions[c.r.passes - i] : 0.0;
      EXPECT_NEAR(got, want, std::abs(want) * 1e-12) << "pass " << i;
      // Each pass's own reduction, to a precision that does not depend on
      // what the planes above added.
      EXPECT_NEAR(got - previous, step, std::abs(want) * 1e-15 + 1e-9) << "pass " << i;
    }
  }
}

// A buffer too small: only passes whose data lies in it are kept, and
// nothing is written past it.
// The passes c kept are the full encoding's first ones: their figures, and
// their codewords where each pass is terminated.
void expect_start_of(const Coded& c, const Coded& full, uint32_t style) {
  EXPECT_EQ(c.r.rates[c.r.passes], 0u);
  EXPECT_EQ(c.r.bytes, rate_after(c.r, c.r.passes));
  for (int32_t n = 1; n <= c.r.passes; ++n) {
    EXPECT_GE(rate_after(c.r, n), rate_after(c.r, n - 1));
    EXPECT_EQ(c.r.distortions[c.r.passes - n], full.r.distortions[full.r.passes - n]);
    if (style & kTerminate) {
      EXPECT_EQ(c.r.segments[n - 1], full.r.segments[n - 1]);
    }
  }
}

TEST(BlockEncoder, SmallBufferKeepsWholePasses) {
  const Block b = make_block(kNoise, 64, 64, 10, 21);
  for (uint32_t style : {0u, kTerminate, kReset | kSegmentation}) {
    Options o;
    o.style = style;
    const Coded full = encode(b, o);
    const Model m = simulate(magnitudes(b), b.width, b.height, false, (style & kSegmentation) != 0);
    for (uint32_t capacity : {0u, 1u, 17u, full.r.bytes / 3, full.r.bytes - 1}) {
      SCOPED_TRACE(std::to_string(style) + " capacity " + std::to_string(capacity));
      o.capacity = capacity;
      const Coded c = encode(b, o);
      EXPECT_EQ(c.r.truncated, 1u);
      EXPECT_EQ(c.r.planes, full.r.planes);
      EXPECT_LT(c.r.passes, full.r.passes);
      EXPECT_LE(c.r.bytes, capacity);
      expect_start_of(c, full, style);
      if (c.r.passes) {
        o.capacity = -1;
        EXPECT_EQ(decode(b, o, c, c.r.passes), expected_ints(m, b.v, c.r.passes, 0));
      }
    }
  }
  // Noise in all 31 planes needs more than four bytes a coefficient.
  const Block noisy = make_block(kNoise, 64, 64, 31, 22);
  const Coded c = encode(noisy, Options{});
  const Model m = simulate(magnitudes(noisy), 64, 64, false, false);
  EXPECT_EQ(c.r.truncated, 1u);
  EXPECT_GT(c.r.passes, 60);
  EXPECT_EQ(decode(noisy, Options{}, c, c.r.passes), expected_ints(m, noisy.v, c.r.passes, 0));
}

// A bound on the slope ends the coding after the first plane whose passes
// gain less per byte; what is kept is the full encoding's start.
TEST(BlockEncoder, MinSlopeEndsAfterThePlaneBelowIt) {
  // Half the values sit at 24, the middle of their interval after plane 4:
  // refining them in plane 3 loses, and the 7s of plane 2 win it back.
  Block losing{32, 32, std::vector<int32_t>(32 * 32)};
  for (size_t i = 0; i < losing.v.size(); ++i) losing.v[i] = i % 2 ? 24 : (i % 3 ? 7 : -7);
  const Block noise = make_block(kNoise, 64, 64, 10, 23);
  struct Case {
    const char* name;
    const Block* block;
    double min_slope;
    int32_t passes;  // expected; 0: strictly between 4 and all of them
  };
  const Case cases[] = {
      {"no bound", &noise, 0.0, 28},
      {"tiny bound", &noise, 1e-30, 28},
      {"huge bound: the second plane", &noise, 1e300, 4},
      {"middle bound", &noise, 20.0, 0},
      {"a losing plane goes on", &losing, 1e-30, 13},
  };
  for (uint32_t style : {0u, kTerminate, kReset | kSegmentation, kPredictable}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + ", style " + std::to_string(style));
      const Block& b = *k.block;
      Options o;
      o.style = style;
      const Coded full = encode(b, o);
      o.min_slope = k.min_slope;
      const Coded c = encode(b, o);
      const Model m = simulate(magnitudes(b), b.width, b.height, false, (style & kSegmentation) != 0);
      ASSERT_EQ(full.r.passes, 3 * m.planes - 2);
      EXPECT_EQ(c.r.truncated, 0u);
      EXPECT_EQ(c.r.planes, full.r.planes);
      if (k.passes) {
        EXPECT_EQ(c.r.passes, k.passes);
      } else {
        EXPECT_GT(c.r.passes, 4);
        EXPECT_LT(c.r.passes, full.r.passes);
      }
      EXPECT_EQ(c.r.passes % 3, 1) << "ends with a cleanup pass";
      expect_start_of(c, full, style);
      if (c.r.passes < full.r.passes) {
        EXPECT_LT(c.r.bytes, full.r.bytes);
      }
      EXPECT_EQ(decode(b, o, c, c.r.passes), expected_ints(m, b.v, c.r.passes, 0));
    }
  }
}

TEST(BlockEncoder, TrimTail) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t kept;
  };
  const Case cases[] = {
      {{}, 0},
      {{0x12}, 1},
      {{0xFF}, 0},
      {{0x12, 0xFF}, 1},
      {{0x12, 0xFF, 0xFF}, 1},
      {{0x12, 0xFF, 0x7F}, 1},
      {{0xFF, 0x7F}, 0},
      {{0x7F}, 1},
      {{0x12, 0xFF, 0xFF, 0x7F}, 1},
      {{0x12, 0xFF, 0x7F, 0xFF, 0x7F}, 1},
      {{0x12, 0x7F, 0xFF}, 2},
      {{0x12, 0xFF, 0x7E}, 3},
  };
  for (const Case& t : cases) EXPECT_EQ(mq_trim_tail(t.bytes.data(), uint32_t(t.bytes.size())), t.kept);
}

TEST(BlockEncoder, RefusesInvalidInput) {
  const std::vector<int32_t> v(4096, 1);
  std::vector<uint8_t> out(block_encode_buffer_bytes(64, 64));
  Work work(64, 64);
  auto run = [&](auto change) {
    BlockEncodeInput in{};
    in.ints = v.data();
    in.stride = 64;
    in.width = 64;
    in.height = 64;
    in.weight = 1.0f;
    in.step = 1.0f;
    BlockWork w = work.w;
    change(in, w);
    BlockEncodeResult r{};
    return encode_block(in, w, out.data(), static_cast<uint32_t>(out.size()), r);
  };
  EXPECT_EQ(run([](BlockEncodeInput&, BlockWork&) {}), 0);
  struct Case {
    const char* what;
    void (*change)(BlockEncodeInput&, BlockWork&);
  };
  const Case cases[] = {
      {"width 0", [](BlockEncodeInput& in, BlockWork&) { in.width = 0; }},
      {"width 1025",
       [](BlockEncodeInput& in, BlockWork&) {
         in.width = 1025;
         in.height = 1;
       }},
      {"area 4100",
       [](BlockEncodeInput& in, BlockWork&) {
         in.width = 41;
         in.height = 100;
         in.stride = 41;
       }},
      {"orientation 4", [](BlockEncodeInput& in, BlockWork&) { in.orientation = 4; }},
      {"enhancement 11", [](BlockEncodeInput& in, BlockWork&) { in.roi_enhance = 11; }},
      {"no coefficients", [](BlockEncodeInput& in, BlockWork&) { in.ints = nullptr; }},
      {"stride short", [](BlockEncodeInput& in, BlockWork&) { in.stride = 63; }},
      {"work too small", [](BlockEncodeInput&, BlockWork& w) { w.columns -= 1; }},
  };
  for (const Case& t : cases) EXPECT_EQ(run(t.change), JP2_ERR_VALUE) << t.what;
  const std::vector<float> f(4096, 1.0f);
  for (float step : {0.0f, -1.0f, NAN, INFINITY}) {
    EXPECT_EQ(run([&](BlockEncodeInput& in, BlockWork&) {
                in.ints = nullptr;
                in.floats = f.data();
                in.step = step;
              }),
              JP2_ERR_VALUE)
        << step;
  }
  BlockEncodeInput in{};
  in.ints = v.data();
  in.stride = 64;
  in.width = 64;
  in.height = 64;
  BlockEncodeResult r{};
  EXPECT_EQ(encode_block(in, work.w, nullptr, 16, r), JP2_ERR_VALUE);
}

// ---------------------------------------------------------------------------
// Irreversible path.

TEST(BlockEncoder, QuantisationRounding) {
  // Worked out by hand from the single-precision rule: nearest integer
  // (halves away from zero) to v / step - 0.5 + 2^-23 (+ 0.5 - 2^-23 below
  // zero). An exact odd integer would drop by one if halves went to even.
  struct Case {
    float value, step;
    int32_t q;
  };
  const Case cases[] = {
      {0.0f, 1.0f, 0},
      {2.5f, 1.0f, 2},
      {3.0f, 1.0f, 3},
      {2.9999f, 1.0f, 2},
      {-2.5f, 1.0f, -2},
      {-3.0f, 1.0f, -3},
      {-0.3f, 1.0f, 0},  // below one step: zero
      {-0.999f, 1.0f, 0},
      {0x1.fffffep-1f, 1.0f, 1},  // 1 - 2^-24: 0.5 + 2^-24 rounds up
      {0x1.fffffep+1f, 1.0f, 4},  // 4 - 2^-22: 3.5 - 2^-23 is 3.5 in single precision
      {-0x1.fffffep+1f, 1.0f, -4},
      {0x1.fffffcp+1f, 1.0f, 3},         // 4 - 2^-21: 3.5 - 3 * 2^-23 is 3.5 - 2^-21
      {0x1.000002p+23f, 1.0f, 8388608},  // 2^23 + 1: 2^23 + 0.5 is a tie, to even
      {7.5f, 2.5f, 3},
      {-7.4f, 2.5f, -2},
      {1.0e10f, 1.0f, 0x7FFFFFFF},
      {-1.0e10f, 1.0f, -0x7FFFFFFF},
      {NAN, 1.0f, 0},
  };
  for (const Case& t : cases) EXPECT_EQ(quantise_coefficient(t.value, t.step), t.q) << t.value << " / " << t.step;
}

// The rule of QuantisationRounding over float patterns of every range
// (subnormals, the 2^23 and 2^31 edges, infinities, NaN), worked through
// with std::round, which rounds halves away from zero.
TEST(BlockEncoder, QuantisationRoundingSweep) {
  auto rule = [](float value, float step) -> int64_t {
    volatile float t = value / step;
    volatile float u = t > 0.0f ? t - 0.5f : t + 0.5f;
    u = t > 0.0f ? u + 0x1p-23f : u - 0x1p-23f;
    if (std::isnan(u)) return 0;
    const double r = std::round(static_cast<double>(u));
    return r >= 2147483647.0 ? 0x7FFFFFFF : r <= -2147483647.0 ? -0x7FFFFFFF : static_cast<int64_t>(r);
  };
  std::mt19937 rng(47);
  std::uniform_real_distribution<float> near(-5000.0f, 5000.0f);
  const float steps[] = {1.0f, 0.75f, 3.0e-3f, 1.0e-30f, 4096.5f};
  for (int i = 0; i < 200000; ++i) {
    const uint32_t bits = rng();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    if (i & 1) value = near(rng);
    const float step = steps[i % 5];
    ASSERT_EQ(quantise_coefficient(value, step), rule(value, step)) << value << " / " << step;
  }
}

// Floats: quantised to trunc(value / step), decoded to the interval's
// midpoint, at every truncation point.
TEST(BlockEncoder, FloatBlocks) {
  std::mt19937 rng(31);
  for (const Size& s : {Size{64, 64}, Size{3, 9}, Size{256, 16}}) {
    for (float step : {1.0f, 0.37f, 24.0f}) {
      std::vector<float> f(size_t{s.w} * s.h);
      Block q{s.w, s.h, std::vector<int32_t>(f.size())};
      std::normal_distribution<double> dist(0.0, 300.0);
      for (size_t i = 0; i < f.size(); ++i) {
        // Clear of the integer boundaries, where rounding of the division
        // would decide.
        double t;
        do {
          f[i] = static_cast<float>(dist(rng));
          t = double{f[i]} / step;
        } while (std::abs(t - std::round(t)) < 1e-3);
        q.v[i] = static_cast<int32_t>(std::trunc(t));
      }
      BlockEncodeInput in = input_for(q, Options{});
      in.floats = f.data();
      in.step = step;
      std::vector<uint8_t> out(block_encode_buffer_bytes(s.w, s.h));
      Work work(s.w, s.h);
      Coded c;
      ASSERT_EQ(encode_block(in, work.w, out.data(), static_cast<uint32_t>(out.size()), c.r), 0);
      c.data.assign(out.begin(), out.begin() + c.r.bytes);
      const Model m = simulate(magnitudes(q), s.w, s.h, false, false);
      ASSERT_EQ(c.r.planes, m.planes);
      for (int32_t n = 1; n <= c.r.passes; ++n) {
        BlockInput d = decode_input(q, Options{}, c, n);
        d.step = step;
        std::vector<uint32_t> segments = {d.bytes};
        d.data = c.data.data();
        d.segments = segments.data();
        std::vector<float> got(f.size());
        ASSERT_EQ(decode_block_float(d, work.w, got.data()), 0);
        size_t wrong = 0;
        for (size_t i = 0; i < f.size(); ++i) {
          // (2 x known bits + the lowest known plane) x step / 2, to
          // single precision (however wide the machine computes floats).
          double want = 0.0;
          if (m.became[i] >= 0 && m.became[i] < n) {
            const uint32_t mag = magnitude(q.v[i]);
            const int32_t low = lowest_known_plane(m, static_cast<int32_t>(std::bit_width(mag)) - 1, n);
            want = static_cast<double>(2 * int64_t{mag >> low << low} + (int64_t{1} << low)) * (step * 0.5);
            if (q.v[i] < 0) want = -want;
          }
          wrong += std::abs(got[i] - want) > std::abs(want) * 0x1p-22;
        }
        EXPECT_EQ(wrong, 0u) << "after " << n << " passes, step " << step;
      }
    }
  }
  // Negative values below one step are zero, not significant.
  const std::vector<float> small(16, -0.75f);
  BlockEncodeInput in = input_for(Block{4, 4, {}}, Options{});
  in.floats = small.data();
  in.step = 1.0f;
  std::vector<uint8_t> out(block_encode_buffer_bytes(4, 4));
  Work work(4, 4);
  BlockEncodeResult r{};
  ASSERT_EQ(encode_block(in, work.w, out.data(), static_cast<uint32_t>(out.size()), r), 0);
  EXPECT_EQ(r.planes, 0);
  EXPECT_EQ(r.passes, 0);
  EXPECT_EQ(r.bytes, 0u);
}

}  // namespace
}  // namespace kestrove
