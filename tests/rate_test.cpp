#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <cstdint>
#include <vector>

#include "common/memory.h"
#include "rate/band_parameters.h"
#include "rate/band_weights.h"
#include "rate/hull.h"
#include "rate/layer_allocation.h"
#include "rate/slope_floor.h"
#include "rate/tile_budgets.h"
#include "test_support.h"

namespace kestrove {
namespace {

// ---------------------------------------------------------------- weights

TEST(RateWeights, EnergyWeightsMatchTheKnownFigures) {
  struct Row {
    bool reversible;
    uint32_t orientation;
    float values[4];  // levels 1 to 4
  };
  const Row rows[] = {
      {true, kBandLL, {1.5f, 2.75f, 5.375f, 10.6875f}},
      {true, kBandHL, {1.038328f, 1.592217f, 2.91966f, 5.702783f}},
      {true, kBandLH, {1.038328f, 1.592217f, 2.91966f, 5.702783f}},
      {true, kBandHH, {0.71875f, 0.921875f, 1.585938f, 3.042969f}},
      {false, kBandLL, {1.965907f, 4.12241f, 8.416744f, 16.93557f}},
      {false, kBandHL, {2.022573f, 3.993625f, 8.366735f, 17.06823f}},
      {false, kBandLH, {2.022573f, 3.993625f, 8.366735f, 17.06823f}},
      {false, kBandHH, {2.080872f, 3.868863f, 8.317023f, 17.20193f}},
  };
  for (const Row& r : rows) {
    for (uint32_t n = 1; n <= 4; ++n) {
      const float want = r.values[n - 1];
      EXPECT_NEAR(energy_weight(r.reversible, r.orientation, n), want, want * 1e-6f)
          << r.reversible << " orientation " << r.orientation << " level " << n;
    }
    EXPECT_EQ(energy_weight(r.reversible, kBandLL, 0), 1.0f);
  }
}

// The basis functions formed tap by tap, for levels beyond the known figures.
std::vector<double> convolve(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r(a.size() + b.size() - 1, 0.0);
  for (size_t j = 0; j < b.size(); ++j) {
    if (b[j] == 0.0) continue;  // most taps of an upsampled filter
    for (size_t i = 0; i < a.size(); ++i) r[i + j] += a[i] * b[j];
  }
  return r;
}

std::vector<double> upsample(const std::vector<double>& f, size_t k) {
  std::vector<double> r((f.size() - 1) * k + 1, 0.0);
  for (size_t i = 0; i < f.size(); ++i) r[i * k] = f[i];
  return r;
}

double squared_norm_of_cascade(const std::vector<double>& g0, const std::vector<double>& last, uint32_t n) {
  std::vector<double> f{1.0};
  for (uint32_t k = 0; k + 1 < n; ++k) f = convolve(f, upsample(g0, size_t{1} << k));
  f = convolve(f, upsample(last, size_t{1} << (n - 1)));
  double s = 0.0;
  for (double v : f) s += v * v;
  return s;
}

TEST(RateWeights, DeeperLevelsAgreeWithTheBasisFunctionsFormedTapByTap) {
  const std::vector<double> r0{0.5, 1.0, 0.5};
  const std::vector<double> r1{-0.125, -0.25, 0.75, -0.25, -0.125};
  const std::vector<double> i0{-0.0912717631, -0.0575435262, 0.5912717631, 1.1150870525,
                               0.5912717631,  -0.0575435262, -0.0912717631};
  const std::vector<double> i1{0.0534975148,  0.0337282369,  -0.1564465331, -0.5337282369, 1.2058980365,
                               -0.5337282369, -0.1564465331, 0.0337282369,  0.0534975148};
  for (bool reversible : {true, false}) {
    const auto& g0 = reversible ? r0 : i0;
    const auto& g1 = reversible ? r1 : i1;
    for (uint32_t n = 5; n <= 11; ++n) {
      const double a = squared_norm_of_cascade(g0, g0, n);
      const double b = squared_norm_of_cascade(g0, g1, n);
      EXPECT_NEAR(energy_weight(reversible, kBandLL, n), a, a * 1e-6) << n;
      EXPECT_NEAR(energy_weight(reversible, kBandHL, n), std::sqrt(a * b), a * 1e-6) << n;
      EXPECT_NEAR(energy_weight(reversible, kBandHH, n), b, b * 1e-6) << n;
    }
  }
  // Each level roughly doubles the weight, up to the deepest the syntax has.
  for (bool reversible : {true, false}) {
    for (uint32_t o : {kBandLL, kBandHL, kBandHH}) {
      const float ratio = energy_weight(reversible, o, 32) / energy_weight(reversible, o, 31);
      EXPECT_NEAR(ratio, 2.0f, 1e-3f);
    }
  }
}

TEST(RateWeights, ComponentWeightsAndGains) {
  const float rev[] = {1.7321f, 0.8292f, 0.8292f, 1.0f};
  const float irr[] = {1.7321f, 1.8051f, 1.5734f, 1.0f};
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(component_weight(true, true, c), rev[c]);
    EXPECT_EQ(component_weight(false, true, c), irr[c]);
    EXPECT_EQ(component_weight(true, false, c), 1.0f);
    EXPECT_EQ(component_weight(false, false, c), 1.0f);
  }
  EXPECT_EQ(band_gain(true, kBandLL, 3), 1.0f);
  EXPECT_EQ(band_gain(true, kBandHL, 3), 2.0f);
  EXPECT_EQ(band_gain(true, kBandLH, 3), 2.0f);
  EXPECT_EQ(band_gain(true, kBandHH, 3), 4.0f);
  EXPECT_GT(band_gain(false, kBandHH, 5), 1.0f);
  EXPECT_LT(band_gain(false, kBandHH, 5), 1.00001f);
}

// ---------------------------------------------------------------- band parameters

BandInput band(uint32_t style, uint32_t depth, uint32_t levels, uint32_t r, uint32_t o, double q = 0.0) {
  BandInput in{};
  in.reversible = style == kQuantNone;
  in.style = style;
  in.depth = depth;
  in.guard_bits = 2;
  in.ratio = q;
  in.levels = levels;
  in.resolution = r;
  in.orientation = o;
  return in;
}

TEST(RateBandParameters, WithoutQuantisationTheExponentIsTheDynamicRange) {
  struct Row {
    uint32_t depth, r, o;
    int32_t exponent, mb;
  };
  const Row rows[] = {
      {8, 0, kBandLL, 8, 9},   {8, 1, kBandHL, 9, 10},   {8, 1, kBandLH, 9, 10},
      {8, 1, kBandHH, 10, 11}, {12, 1, kBandHH, 14, 15}, {1, 0, kBandLL, 1, 2},
  };
  for (const Row& r : rows) {
    const BandParameters p = band_parameters(band(kQuantNone, r.depth, 1, r.r, r.o));
    EXPECT_EQ(p.exponent, r.exponent) << r.depth << " " << r.o;
    EXPECT_EQ(p.mb, r.mb);
    EXPECT_EQ(p.mantissa, 0u);
    EXPECT_EQ(p.step, 1.0f);
  }
  // w_b = (E_b / 2^depth)^2 * 500000, E_b = 1.5 for the LL band of one level,
  // times 1.7321 for component 0 under the component transform.
  EXPECT_NEAR(band_parameters(band(kQuantNone, 8, 1, 0, kBandLL)).weight, 17.16614f, 1e-4f);
  BandInput mct = band(kQuantNone, 8, 1, 0, kBandLL);
  mct.mct = true;
  const BandParameters p = band_parameters(mct);
  EXPECT_NEAR(p.weight, 51.50134f, 1e-4f);
  EXPECT_EQ(p.energy, p.weighted_energy);
  mct.component = 3;
  EXPECT_NEAR(band_parameters(mct).weight, 17.16614f, 1e-4f);
}

TEST(RateBandParameters, DerivedStepsFollowTheRatio) {
  // Depth 8, G 2, NL 5: the relative step h / 256 as 2^-o (1 + mu/2048); the
  // LL band's exponent is o + 5. h is 1, or 1/2 with a target up to 1:16.
  struct Row {
    double q;
    bool roi;
    int32_t exponent;
    uint32_t mantissa;
  };
  const Row rows[] = {
      {0.0, false, 13, 0},    // no target: h = 1
      {1.5, false, 14, 0},    // h = 1/2
      {16.0, false, 14, 0},   //
      {16.5, false, 13, 0},   // beyond 1:16: h = 1
      {300.0, false, 13, 0},  //
      {5.0, true, 13, 0},     // a region of interest keeps h at 1
  };
  for (const Row& r : rows) {
    BandInput in = band(kQuantDerived, 8, 5, 0, kBandLL, r.q);
    in.roi = r.roi;
    const BandParameters p = band_parameters(in);
    EXPECT_EQ(p.exponent, r.exponent) << r.q;
    EXPECT_EQ(p.mantissa, r.mantissa) << r.q;
    EXPECT_EQ(p.mb, 2 + r.exponent - 1) << r.q;
  }
  // The other bands take one off the exponent per resolution above 1; steps
  // are (1 + mu/2048) 2^(C - G - e), C = 32, 33, 34 for LL, HL/LH, HH.
  struct Band {
    uint32_t r, o;
    int32_t exponent;
    float step;
  };
  const Band bands[] = {
      {0, kBandLL, 13, 131072.0f},  // 2^17
      {1, kBandHL, 13, 262144.0f},  // 2^18
      {1, kBandHH, 13, 524288.0f},  // 2^19
      {5, kBandLH, 9, 4194304.0f},  // 2^22
      {5, kBandHH, 9, 8388608.0f},  // 2^23
  };
  for (const Band& b : bands) {
    const BandParameters p = band_parameters(band(kQuantDerived, 8, 5, b.r, b.o));
    EXPECT_EQ(p.exponent, b.exponent) << b.r << " " << b.o;
    EXPECT_EQ(p.step, b.step) << b.r << " " << b.o;
  }
  const BandParameters fine = band_parameters(band(kQuantDerived, 8, 5, 0, kBandLL, 10.0));
  EXPECT_EQ(fine.step, 65536.0f);  // 2^(32 - 2 - 14)
  // w_b = ((1 + mu/2048) 2^-e E_b')^2 * 500000: one level, HH, e = 9, E_b 2.080872.
  EXPECT_NEAR(band_parameters(band(kQuantDerived, 8, 1, 1, kBandHH)).weight, 8.258872f, 2e-5f);
  // Below 8 bits the base is 2^-depth too: 7 bits, h = 1, o = 7, e = 7 + 5.
  EXPECT_EQ(band_parameters(band(kQuantDerived, 7, 5, 0, kBandLL)).exponent, 12);
}

TEST(RateBandParameters, DerivedExponentsStayInsideTheirField) {
  // 28 bits and five levels want 33 for the LL band; the field holds 31.
  EXPECT_EQ(band_parameters(band(kQuantDerived, 28, 5, 0, kBandLL)).exponent, 31);
  const BandParameters top = band_parameters(band(kQuantDerived, 28, 5, 5, kBandHL));
  EXPECT_EQ(top.exponent, 27);
  EXPECT_EQ(top.mb, 28);
  // 1 bit: the relative step 1/2 gives o = 1, so the LL band of four levels
  // has exponent 5 and the top HH band 2; with h = 1/2, 6 and 3.
  EXPECT_EQ(band_parameters(band(kQuantDerived, 1, 4, 0, kBandLL, 300.0)).exponent, 5);
  EXPECT_EQ(band_parameters(band(kQuantDerived, 1, 4, 4, kBandHH, 300.0)).exponent, 2);
  EXPECT_EQ(band_parameters(band(kQuantDerived, 1, 4, 0, kBandLL, 10.0)).exponent, 6);
  EXPECT_EQ(band_parameters(band(kQuantDerived, 1, 4, 4, kBandHH, 10.0)).exponent, 3);
}

TEST(RateBandParameters, ExpoundedStepsDivideByTheEnergy) {
  // q = 8, depth 8, NL 5: relative step f / 256 / E_b with f = 1/2, worked
  // with the weights above.
  struct Row {
    uint32_t r, o;
    int32_t exponent;
    uint32_t mantissa;
    float step;
    float weight;  // (f / 256)^2 * 500000
  };
  const Row rows[] = {
      {5, kBandHH, 11, 1889, 4031488.0f, 1.907349f},  // E 2.080872
      {4, kBandHL, 11, 3, 1050112.0f, 1.907349f},     // E 3.993625
      {0, kBandLL, 15, 1816, 61824.0f, 1.907349f},    // E 33.92493
  };
  for (const Row& r : rows) {
    const BandParameters p = band_parameters(band(kQuantExpounded, 8, 5, r.r, r.o, 8.0));
    EXPECT_EQ(p.exponent, r.exponent) << r.r;
    EXPECT_EQ(p.mantissa, r.mantissa) << r.r;
    EXPECT_EQ(p.mb, 2 + r.exponent - 1) << r.r;
    EXPECT_EQ(p.step, r.step) << r.r;
    EXPECT_NEAR(p.weight, r.weight, r.weight * 1e-6f) << r.r;
  }
  // The weight carries the component weight, the step does not.
  BandInput mct = band(kQuantExpounded, 8, 5, 5, kBandHH, 8.0);
  mct.mct = true;
  mct.component = 1;
  const BandParameters p = band_parameters(mct);
  EXPECT_EQ(p.mantissa, 1889u);
  EXPECT_NEAR(p.weight, 6.214878f, 1e-4f);  // (1.8051 / 2 / 256)^2 * 500000

  // The factor, seen through the weight, which is (f / 256)^2 * 500000
  // whatever the energy: 1/2 with a target up to 1:16, else 1.
  struct Factor {
    double q;
    uint32_t from_top;
    double f;
  };
  const Factor factors[] = {
      {1.0, 0, 0.5}, {16.0, 0, 0.5}, {16.0, 4, 0.5}, {16.01, 0, 1.0}, {200.0, 3, 1.0}, {0.0, 0, 1.0},
  };
  for (const Factor& f : factors) {
    const BandParameters b = band_parameters(band(kQuantExpounded, 8, 5, 5 - f.from_top, kBandHL, f.q));
    const double want = (f.f / 256.0) * (f.f / 256.0) * 500000.0;
    EXPECT_NEAR(b.weight, want, want * 1e-6) << f.q << " " << f.from_top;
  }
  BandInput roi = band(kQuantExpounded, 8, 5, 5, kBandHL, 200.0);
  roi.roi = true;
  EXPECT_NEAR(band_parameters(roi).weight, 7.629395f, 1e-5f);
}

TEST(RateBandParameters, SplittingAndRatio) {
  struct Row {
    double v;
    int32_t o;
    uint32_t mu;
  };
  const Row rows[] = {{1.0, 0, 0}, {0.75, 1, 1024}, {3.0, -1, 1024}, {1.99999, -1, 0}, {1.0 / 1024, 10, 0}};
  for (const Row& r : rows) {
    int32_t o = 99;
    uint32_t mu = 99;
    split_step(r.v, &o, &mu);
    EXPECT_EQ(o, r.o) << r.v;
    EXPECT_EQ(mu, r.mu) << r.v;
  }
  // Three 8-bit components of 100 x 100 are 30000 bytes.
  EXPECT_DOUBLE_EQ(compression_ratio(3 * 8 * 100 * 100, 3000), 10.0);
  EXPECT_EQ(compression_ratio(3 * 8 * 100 * 100, 0), 0.0);
}

// ---------------------------------------------------------------- hull

// Figures given in coding order, stored in reverse as the coder keeps them.
struct Figures {
  std::vector<uint32_t> R;
  std::vector<double> D;
  Figures(std::initializer_list<uint32_t> r, std::initializer_list<double> d)
      : R(r.begin(), r.end()), D(d.begin(), d.end()) {
    std::reverse(R.begin(), R.end());
    std::reverse(D.begin(), D.end());
  }
  void hull() { convex_hull(R.data(), D.data(), static_cast<uint32_t>(R.size())); }
  // Back in coding order.
  std::vector<uint32_t> r() const { return {R.rbegin(), R.rend()}; }
  std::vector<double> d() const { return {D.rbegin(), D.rend()}; }
};

TEST(RateHull, EdgeCases) {
  struct Row {
    const char* what;
    Figures in;
    std::vector<uint32_t> r;
    std::vector<double> d;
  };
  const Row rows[] = {
      {"concave stays", {{10, 20, 40}, {100, 150, 190}}, {10, 20, 40}, {10, 5, 2}},
      {"equal bytes drop the later pass", {{10, 10, 20}, {100, 120, 150}}, {10, 10, 20}, {10, 0, 5}},
      {"a steeper pass merges into its predecessor", {{10, 20, 40}, {50, 150, 190}}, {20, 20, 40}, {7.5f, 0, 2}},
      {"equal slopes merge", {{10, 20, 30}, {20, 40, 45}}, {20, 20, 30}, {2, 0, 0.5f}},
      {"merges cascade back", {{10, 20, 30}, {10, 30, 60}}, {30, 30, 30}, {2, 0, 0}},
      {"a later merge reaches the merged point",
       {{10, 20, 30, 40}, {100, 150, 200, 210}},
       {10, 30, 30, 40},
       {10, 5, 0, 1}},
      {"nothing before the first gain", {{5, 10, 20}, {0, 100, 150}}, {0, 10, 20}, {0, 10, 5}},
      {"a free first pass", {{0, 10}, {30, 50}}, {0, 10}, {INFINITY, 2}},
      {"one pass", {{7}, {21}}, {7}, {3}},
      // Reductions of the low planes beside those of the top planes.
      {"small steps after large ones", {{10, 20, 30}, {1e12, 1e12 + 100, 1e12 + 150}}, {10, 20, 30}, {1e11, 10, 5}},
  };
  for (const Row& row : rows) {
    Figures f = row.in;
    f.hull();
    EXPECT_EQ(f.r(), row.r) << row.what;
    EXPECT_EQ(f.d(), row.d) << row.what;
  }
}

// Upper hull of the points by exact cross products, as a reference.
std::vector<std::pair<uint32_t, double>> reference_hull(const std::vector<uint32_t>& r,
                                                        const std::vector<uint32_t>& d) {
  std::vector<std::pair<int64_t, int64_t>> pts{{0, 0}};
  for (size_t i = 0; i < r.size(); ++i) {
    if (i > 0 && r[i] == r[i - 1]) continue;  // the later of two passes with equal bytes
    pts.push_back({r[i], d[i]});
  }
  std::vector<std::pair<int64_t, int64_t>> h;
  for (const auto& p : pts) {
    while (h.size() >= 2) {
      const auto& a = h[h.size() - 2];
      const auto& b = h[h.size() - 1];
      // b is dropped unless the slope a-b is above b-p.
      if ((b.second - a.second) * (p.first - b.first) > (p.second - b.second) * (b.first - a.first)) break;
      h.pop_back();
    }
    h.push_back(p);
  }
  std::vector<std::pair<uint32_t, double>> out;
  for (size_t i = 1; i < h.size(); ++i)
    out.push_back({static_cast<uint32_t>(h[i].first),
                   double(h[i].second - h[i - 1].second) / double(h[i].first - h[i - 1].first)});
  return out;
}

TEST(RateHull, AgreesWithAReferenceHullAndCostsExactlyItsBytes) {
  uint32_t seed = 12345;
  auto next = [&](uint32_t m) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % m;
  };
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t n = 1 + next(40);
    std::vector<uint32_t> r(n), d(n);
    uint32_t rr = 0, dd = 0;
    for (uint32_t i = 0; i < n; ++i) {
      rr += next(4) == 0 ? 0 : 1 + next(60);  // some passes add no bytes
      dd += 1 + next(500);
      r[i] = rr;
      d[i] = dd;
    }
    std::vector<uint32_t> R(r.rbegin(), r.rend());
    std::vector<double> D(n);
    for (uint32_t i = 0; i < n; ++i) D[i] = static_cast<double>(d[n - 1 - i]);
    convex_hull(R.data(), D.data(), n);

    std::vector<std::pair<uint32_t, double>> kept;
    uint32_t last_r = 0;
    for (uint32_t j = n; j-- > 0;) {
      if (D[j] == 0.0) {
        EXPECT_EQ(R[j], last_r) << trial;
        continue;
      }
      kept.push_back({R[j], D[j]});
      // The passes up to the kept one and the free ones after it cost its R.
      uint32_t k = j;
      while (k > 0 && D[k - 1] == 0.0) --k;
      EXPECT_EQ(r[n - 1 - k], R[j]) << trial;
      last_r = R[j];
    }
    const auto want = reference_hull(r, d);
    ASSERT_EQ(kept.size(), want.size()) << trial;
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].first, want[i].first) << trial;
      if (std::isinf(want[i].second)) {
        EXPECT_TRUE(std::isinf(kept[i].second)) << trial;
      } else {
        EXPECT_NEAR(kept[i].second, want[i].second, want[i].second * 1e-5) << trial;
      }
      if (i) {
        EXPECT_LT(kept[i].second, kept[i - 1].second) << trial;
      }
    }
  }
}

// ---------------------------------------------------------------- allocation

// A tile of blocks with a header model standing in for the packet encoder:
// a precinct's header in a layer is `base` bytes plus `per_block` for each of
// its blocks that adds passes in that layer.
struct FakeTile {
  std::vector<std::vector<uint32_t>> R;
  std::vector<std::vector<double>> D;
  std::vector<RateBlock> blocks;
  std::vector<uint32_t> capacity;
  std::vector<std::array<int64_t, kMaxLayers>> written;
  int64_t base = 1;
  int64_t per_block = 3;
  int64_t extra = 0;  // added to every write_headers size
  int32_t fail = 0;   // write_headers returns it
  int resets = 0;
  int rewrites = 0;  // rewrite_precinct calls
  std::vector<std::vector<uint32_t>> at_first_write;  // passes of layer `layer` when it is first written
  bool seen[kMaxLayers] = {};

  explicit FakeTile(uint32_t precincts, uint32_t cap = 512) : capacity(precincts, cap), written(precincts) {
    for (auto& w : written) w.fill(0);
  }

  // Adds a block with the figures of its truncation points in coding order
  // (already a hull: bytes and slopes).
  void add(uint32_t precinct, std::initializer_list<uint32_t> r, std::initializer_list<double> d) {
    R.emplace_back(r.begin(), r.end());
    D.emplace_back(d.begin(), d.end());
    std::reverse(R.back().begin(), R.back().end());
    std::reverse(D.back().begin(), D.back().end());
    RateBlock b{};
    b.n = static_cast<uint32_t>(r.size());
    b.total = b.n ? *std::max_element(r.begin(), r.end()) : 0;
    b.precinct = precinct;
    blocks.push_back(b);
  }
  void bind() {
    for (size_t i = 0; i < blocks.size(); ++i) {
      blocks[i].R = R[i].data();
      blocks[i].D = D[i].data();
    }
  }

  int64_t header(uint32_t p, uint32_t layer) const {
    int64_t h = base;
    for (const RateBlock& b : blocks)
      if (b.precinct == p && b.layer_passes[layer]) h += per_block;
    return h;
  }
  int64_t body(uint32_t layer) const {
    int64_t s = 0;
    for (const RateBlock& b : blocks) s += b.layer_bytes[layer];
    return s;
  }
  // What the layer's packets take now, worked out afresh.
  int64_t layer_size(uint32_t layer) const {
    int64_t s = body(layer);
    for (uint32_t p = 0; p < capacity.size(); ++p) s += header(p, layer);
    return s;
  }

  static int32_t write_headers(void* user, uint32_t layer, uint64_t* size) {
    auto* t = static_cast<FakeTile*>(user);
    if (t->fail) return t->fail;
    if (!t->seen[layer]) {
      t->seen[layer] = true;
      std::vector<uint32_t> passes;
      for (const RateBlock& b : t->blocks) passes.push_back(b.layer_passes[layer]);
      t->at_first_write.push_back(passes);
    }
    for (uint32_t p = 0; p < t->capacity.size(); ++p)
      for (uint32_t l = 0; l <= layer; ++l) t->written[p][l] = t->header(p, l);
    *size = static_cast<uint64_t>(t->layer_size(layer) + t->extra);
    return 0;
  }
  static int32_t rewrite_precinct(void* user, uint32_t precinct, uint32_t layer, int64_t* change) {
    auto* t = static_cast<FakeTile*>(user);
    ++t->rewrites;
    const int64_t old = t->written[precinct][layer];
    for (uint32_t l = 0; l <= layer; ++l) t->written[precinct][l] = t->header(precinct, l);
    *change = t->written[precinct][layer] - old;
    return 0;
  }
  static void reset_sequence(void* user) { static_cast<FakeTile*>(user)->resets++; }

  HeaderOracle oracle() { return {this, write_headers, rewrite_precinct, reset_sequence}; }
};

struct Outcome {
  int32_t status;
  std::vector<uint32_t> budgets;  // after the run
  uint32_t unused;
};

Outcome allocate(FakeTile& f, std::vector<uint32_t> budgets, test::CountingAllocator* counting = nullptr) {
  f.bind();
  test::CountingAllocator own;
  test::CountingAllocator& ca = counting ? *counting : own;
  const Allocator a =
      make_allocator(test::CountingAllocator::alloc, ca.user(), test::CountingAllocator::release, ca.user());
  RateTile t{};
  t.blocks = f.blocks.data();
  t.block_count = static_cast<uint32_t>(f.blocks.size());
  t.header_capacity = f.capacity.data();
  t.precinct_count = static_cast<uint32_t>(f.capacity.size());
  t.layers = static_cast<uint32_t>(budgets.size());
  t.budgets = budgets.data();
  const HeaderOracle h = f.oracle();
  const int32_t st = allocate_layers(a, t, h);
  EXPECT_EQ(ca.live(), 0);
  return {st, budgets, t.unused};
}

std::vector<uint32_t> passes(const FakeTile& f, uint32_t layer) {
  std::vector<uint32_t> v;
  for (const RateBlock& b : f.blocks) v.push_back(b.layer_passes[layer]);
  return v;
}

// Two blocks in two precincts: A gains 10 per byte then 1, B 5 then 0.5.
FakeTile two_blocks(uint32_t a_second_bytes = 2, uint32_t cap = 512) {
  FakeTile f(2, cap);
  f.add(0, {10, 10 + a_second_bytes}, {10, 1});
  f.add(1, {10, 30}, {5, 0.5f});
  return f;
}

TEST(RateAllocation, GreedyFillTakesBySlopeAndStopsAtTheFirstMisfit) {
  struct Row {
    uint32_t budget;  // the estimate is 2 * 16 = 32
    std::vector<uint32_t> want;
  };
  const Row rows[] = {
      {31, {0, 0}},  // the estimate alone exceeds the budget
      {32 + 9, {0, 0}},
      {32 + 10, {1, 0}},
      {32 + 19, {1, 0}},  // B's 10 do not fit; A's cheap second pass is not
                          // reached
      {32 + 20, {1, 1}},
      {32 + 22, {2, 1}},
      {32 + 41, {2, 1}},
      {32 + 42, {2, 2}},
  };
  for (const Row& r : rows) {
    FakeTile f = two_blocks();
    f.extra = 1 << 20;  // exact sizes beyond any budget: only the greedy fill acts
    const Outcome run = allocate(f, {r.budget, 1000});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(passes(f, 0), r.want) << r.budget;
    EXPECT_EQ(run.budgets[1], 1000u) << "nothing carried when the exact size exceeds the budget";
  }
  // The estimate is the capacity less 496, at least 16, per precinct.
  struct Capacity {
    uint32_t capacity, budget;
    std::vector<uint32_t> want;
  };
  const Capacity capacities[] = {
      {500, 32 + 20, {1, 1}}, {500, 32 + 19, {1, 0}}, {600, 208 + 20, {1, 1}}, {600, 208 + 19, {1, 0}}};
  for (const Capacity& c : capacities) {
    FakeTile f = two_blocks(2, c.capacity);
    f.extra = 1 << 20;
    ASSERT_EQ(allocate(f, {c.budget}).status, 0);
    EXPECT_EQ(passes(f, 0), c.want) << c.capacity << " " << c.budget;
  }
}

TEST(RateAllocation, ABlockWhoseSlopeDropsToATieGoesBehindTheOthers) {
  for (bool a_first : {true, false}) {
    FakeTile f(2);
    // A: 10 per byte, then 4 per byte; B: 4 per byte. After A's first pass
    // the two tie and B, already waiting, comes first.
    if (a_first) {
      f.add(0, {10, 20}, {10, 4});
      f.add(1, {10}, {4});
    } else {
      f.add(1, {10}, {4});
      f.add(0, {10, 20}, {10, 4});
    }
    f.extra = 1 << 20;
    const Outcome run = allocate(f, {32 + 20});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(passes(f, 0), (std::vector<uint32_t>{1, 1})) << a_first;
  }
}

TEST(RateAllocation, ExactHeadersBeyondTheBudgetAddNothingAndCarryNothing) {
  FakeTile f = two_blocks();
  f.base = 1000;
  const Outcome run = allocate(f, {40, 50});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(passes(f, 0), (std::vector<uint32_t>{0, 0}));  // 40 - 32 leaves 8 < 10
  EXPECT_EQ(run.budgets[1], 50u);
  EXPECT_EQ(passes(f, 1), (std::vector<uint32_t>{1, 0}));  // the greedy fill of layer 1: 50 - 32 = 18
  EXPECT_EQ(run.unused, 0u);
  EXPECT_EQ(f.resets, 2);
}

TEST(RateAllocation, RefinementWithExactHeaders) {
  // Empty headers and no per-block cost: the exact size is the bytes alone,
  // below the estimate of 32, so that everything comes from the refinement.
  struct Row {
    std::vector<uint32_t> budgets;
    std::vector<std::vector<uint32_t>> want;  // per layer
    std::vector<uint32_t> after;              // budgets with the carries
    uint32_t unused;
  };
  const Row rows[] = {
      // The last layer skips B's 10 bytes and takes A's 2.
      {{15}, {{2, 0}}, {15}, 3},
      // A layer before the last stops at B; its 5 left move on, where B still
      // does not fit (6) but A's 2 do.
      {{15, 1}, {{1, 0}, {1, 0}}, {15, 6}, 4},
      {{20, 12}, {{1, 1}, {1, 0}}, {20, 12}, 10},
      {{25, 20}, {{2, 1}, {0, 1}}, {25, 23}, 3},
  };
  for (const Row& r : rows) {
    FakeTile f = two_blocks();
    f.base = 0;
    f.per_block = 0;
    const Outcome run = allocate(f, r.budgets);
    ASSERT_EQ(run.status, 0);
    for (uint32_t l = 0; l < r.budgets.size(); ++l) {
      EXPECT_EQ(f.at_first_write[l], (std::vector<uint32_t>{0, 0})) << "greedy took nothing";
      EXPECT_EQ(passes(f, l), r.want[l]) << r.budgets[0] << " layer " << l;
    }
    EXPECT_EQ(run.budgets, r.after) << r.budgets[0];
    EXPECT_EQ(run.unused, r.unused) << r.budgets[0];
    EXPECT_EQ(f.resets, static_cast<int>(r.budgets.size()));
  }
}

TEST(RateAllocation, AStepWhoseHeaderOverflowsIsUndone) {
  // Each block a precinct adds costs 5 header bytes; empty headers cost 1.
  struct Row {
    uint32_t budget;
    std::vector<uint32_t> want;
  };
  const Row rows[] = {
      {16, {0, 0}},                // 2 + 10 fits, 2 + 10 + 5 does not, for either block
      {17, {1, 0}}, {19, {2, 0}},  // A's second pass adds no header: 17 + 2
      {32, {1, 1}},                // A then B: 2 + 15 + 15; A's second pass does not fit
      {34, {2, 1}},
  };
  for (const Row& r : rows) {
    FakeTile f = two_blocks(2, 512 + 496);  // estimate 2 * 512: greedy takes nothing
    f.base = 1;
    f.per_block = 5;
    const Outcome run = allocate(f, {r.budget});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(passes(f, 0), r.want) << r.budget;
    EXPECT_LE(f.layer_size(0), r.budget);
    EXPECT_EQ(run.unused, r.budget - f.layer_size(0));
    // Undone steps leave the headers as the final state writes them.
    for (uint32_t p = 0; p < 2; ++p) EXPECT_EQ(f.written[p][0], f.header(p, 0)) << r.budget;
  }
}

TEST(RateAllocation, AWorstCaseEstimateFarAboveTheHeadersIsNotRefinedPassByPass) {
  // Many small blocks in one precinct whose header capacity stands for far
  // more than their headers take: the room the estimate leaves is filled by
  // exact measures of the whole layer, not one precinct rewrite per pass.
  FakeTile f(1, 200000);
  uint32_t seed = 99;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const double s = 1.0 + (seed >> 16) % 1000;
    f.add(0, {3, 6, 9}, {s * 3, s * 2, s});
  }
  f.base = 10;
  f.per_block = 2;
  const uint32_t budget = 12000;
  const Outcome run = allocate(f, {budget});
  ASSERT_EQ(run.status, 0);
  EXPECT_LE(f.layer_size(0), budget);
  EXPECT_LT(budget - f.layer_size(0), 3 + 2) << "the layer is filled to within one pass and its header";
  EXPECT_LT(f.rewrites, 200) << "passes taken: " << f.body(0) / 3;
}

TEST(RateAllocation, PassesBeforeTheFirstTruncationPointGoToLayerZero) {
  FakeTile f(1);
  f.add(0, {0, 0, 10, 20}, {0, 0, 4, 1});  // two passes the hull gave no slope
  f.add(0, {9}, {0});                      // a lone pass without slope stays listed
  f.extra = 1 << 20;
  const Outcome run = allocate(f, {10, 1000});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(passes(f, 0), (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(f.blocks[0].layer_bytes[0], 0u);
  EXPECT_EQ(passes(f, 1), (std::vector<uint32_t>{2, 1}));  // 1000 - 16: all of it, slope order
  EXPECT_EQ(f.blocks[0].layer_bytes[1], 20u);
  EXPECT_EQ(f.blocks[1].layer_bytes[1], 9u);
}

TEST(RateAllocation, ManyBlocksManyLayersStayWithinTheirBudgets) {
  uint32_t seed = 777;
  auto next = [&](uint32_t m) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % m;
  };
  for (int trial = 0; trial < 20; ++trial) {
    const uint32_t precincts = 1 + next(4);
    // Capacities whose estimate covers the largest header the model writes
    // (3 + 4 * 12), as those of real precincts cover theirs.
    FakeTile f(precincts, 560 + next(64));
    f.base = 1 + next(3);
    f.per_block = 1 + next(4);
    const uint32_t count = 1 + next(12);
    for (uint32_t i = 0; i < count; ++i) {
      // Raw figures in coding order through the hull.
      const uint32_t n = next(20);
      std::vector<uint32_t> r(n);
      std::vector<double> d(n);
      uint32_t rr = 0, dd = 0;
      for (uint32_t k = 0; k < n; ++k) {
        rr += next(3) == 0 ? 0 : 1 + next(200);
        dd += 1 + next(1000);
        r[n - 1 - k] = rr;
        d[n - 1 - k] = static_cast<double>(dd);
      }
      convex_hull(r.data(), d.data(), n);
      f.R.push_back(r);
      f.D.push_back(d);
      RateBlock b{};
      b.n = n;
      b.total = rr;
      b.precinct = next(precincts);
      f.blocks.push_back(b);
    }
    const uint32_t layers = 1 + next(6);
    std::vector<uint32_t> budgets(layers);
    layer_budgets(0, 0, 8 * 2 * (500 + next(20000)), layers, budgets.data());
    // The last layer bounded too (without a target it has no bound).
    budgets[layers - 1] = 500 + next(20000);
    const std::vector<uint32_t> given = budgets;
    const Outcome run = allocate(f, budgets);
    ASSERT_EQ(run.status, 0);

    // Budgets with the carries, worked out from the result.
    uint64_t carry = 0;
    for (uint32_t l = 0; l < layers; ++l) {
      const uint64_t b = given[l] + carry;
      EXPECT_EQ(run.budgets[l], b) << trial << " layer " << l;
      const int64_t size = f.layer_size(l);
      EXPECT_LE(size, static_cast<int64_t>(b)) << trial << " layer " << l;
      carry = size < static_cast<int64_t>(b) ? b - size : 0;
      if (l + 1 == layers) {
        EXPECT_EQ(run.unused, carry) << trial;
      }
    }
    for (size_t i = 0; i < f.blocks.size(); ++i) {
      const RateBlock& b = f.blocks[i];
      uint32_t total_passes = 0;
      uint64_t total_bytes = 0;
      for (uint32_t l = 0; l < layers; ++l) {
        total_passes += b.layer_passes[l];
        total_bytes += b.layer_bytes[l];
      }
      // Layers add passes in order: the bytes so far are the R of the last
      // pass given.
      ASSERT_LE(total_passes, b.n);
      EXPECT_EQ(total_passes, b.taken);
      EXPECT_EQ(total_bytes, total_passes ? b.R[b.n - total_passes] : 0u) << trial << " block " << i;
      // Whatever the last layer left would not have fitted.
      if (total_passes < b.n) {
        const uint32_t e = b.n - 1 - total_passes;
        const uint32_t inc = b.R[e] - (e + 1 < b.n ? b.R[e + 1] : 0);
        const int64_t more = b.layer_passes[layers - 1] ? 0 : f.per_block;  // its header grows
        EXPECT_GT(f.layer_size(layers - 1) + inc + more, static_cast<int64_t>(run.budgets[layers - 1]))
            << trial << " block " << i;
      }
    }
    // Before the last layer passes go by slope: none left has a larger slope
    // than any given so far.
    for (uint32_t l = 0; l + 1 < layers; ++l) {
      double least_taken = INFINITY;
      double most_left = 0.0;
      for (const RateBlock& b : f.blocks) {
        uint32_t through = 0;
        for (uint32_t k = 0; k <= l; ++k) through += b.layer_passes[k];
        for (uint32_t k = 0; k < through; ++k)
          if (b.D[b.n - 1 - k] > 0.0) least_taken = std::min(least_taken, b.D[b.n - 1 - k]);
        if (through < b.n) most_left = std::max(most_left, b.D[b.n - 1 - through]);
      }
      EXPECT_LE(most_left, least_taken) << trial << " layer " << l;
    }
  }
}

TEST(RateAllocation, FailuresAreReturnedAndTheListReleased) {
  {
    FakeTile f = two_blocks();
    test::CountingAllocator ca;
    ca.fail_at = 1;
    EXPECT_EQ(allocate(f, {100}, &ca).status, JP2_ERR_MEMORY);
  }
  {
    FakeTile f = two_blocks();
    f.fail = JP2_ERR_PACKET_HEADER;
    test::CountingAllocator ca;
    EXPECT_EQ(allocate(f, {100, 100}, &ca).status, JP2_ERR_PACKET_HEADER);
    EXPECT_EQ(ca.allocations, 1);
  }
  {
    FakeTile f(1);  // no blocks: nothing to list, nothing allocated
    test::CountingAllocator ca;
    const Outcome run = allocate(f, {100}, &ca);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ca.allocations, 0);
    EXPECT_EQ(run.unused, 99u);  // one empty header of 1 byte
  }
}

TEST(RateAllocation, SingleLayerGivesEveryPass) {
  FakeTile f(1);
  f.add(0, {10, 30, 35}, {4, 2, 1});
  f.add(0, {}, {});
  f.bind();
  f.blocks[0].total = 37;  // the flushed length may pass the last estimate
  f.blocks[0].layer_passes[3] = 7;
  single_layer(f.blocks.data(), static_cast<uint32_t>(f.blocks.size()));
  EXPECT_EQ(f.blocks[0].layer_passes[0], 3);
  EXPECT_EQ(f.blocks[0].layer_bytes[0], 37u);
  EXPECT_EQ(f.blocks[0].layer_passes[3], 0);
  EXPECT_EQ(f.blocks[1].layer_passes[0], 0);
  EXPECT_EQ(f.blocks[1].layer_bytes[0], 0u);
}

TEST(RateAllocation, LayerBudgets) {
  struct Row {
    uint32_t tile, allowance;
    uint64_t raw_bits;
    std::vector<uint32_t> want;
  };
  const Row rows[] = {
      // No target, 7000 bytes to share: 6997 / 7, the rest / 3, each + 1;
      // the last layer has no bound (everything left, for lossless).
      {0, 0, 7000 * 16, {1000, 2000, 0xFFFFFFFF}},
      // 50 bytes: the minimums take what there is.
      {0, 0, 50 * 16, {48, 1, 0xFFFFFFFF}},
      // A target: the allowance comes off before the split and back on layer 0.
      {10000, 200, 0, {3467, 6533}},
      // Minimums 100, 130, 160 while bytes remain.
      {1004, 0, 0, {101, 131, 257, 515}},
      // Allowance above the budget: nothing to split.
      {100, 300, 0, {301, 1}},
      {5000, 100, 0, {5000}},
  };
  for (const Row& r : rows) {
    std::vector<uint32_t> b(r.want.size(), 0xDEAD);
    layer_budgets(r.tile, r.allowance, r.raw_bits, static_cast<uint32_t>(b.size()), b.data());
    EXPECT_EQ(b, r.want) << r.tile << " " << r.raw_bits;
  }
}

// ---------------------------------------------------------------- tile budgets

// Budgets of three tiles, worked by hand: each step gives the tile's
// region need (-1: no region call) and what it leaves unused.
// ---------------------------------------------------------------- slope floor

// Hull figures of one block: n truncation points, reverse coding order,
// slopes falling, some infinite.
struct HullFigures {
  std::vector<uint32_t> R;
  std::vector<double> D;
};

HullFigures random_hull(std::mt19937& rng) {
  const uint32_t n = rng() % 12;
  HullFigures h{std::vector<uint32_t>(n), std::vector<double>(n)};
  uint32_t r = 0;
  double slope = std::ldexp(1.0, static_cast<int>(rng() % 40) - 10);
  for (uint32_t i = n; i-- > 0;) {
    r += 1 + rng() % 300;
    h.R[i] = r;
    h.D[i] = rng() % 40 == 0 ? std::numeric_limits<double>::infinity() : slope;
    slope /= 1.0 + (rng() % 1000) / 100.0;
    if (rng() % 4 == 0 && i > 0) {
      // A pass under the hull: no slope of its own, the bytes before it.
      h.R[--i] = r;
      h.D[i] = 0.0;
    }
  }
  return h;
}

// Bytes of the truncation points with slopes of at least s.
uint64_t bytes_from(const std::vector<HullFigures>& blocks, size_t count, double s) {
  uint64_t sum = 0;
  for (size_t b = 0; b < count; ++b) {
    uint32_t before = 0;
    for (size_t j = blocks[b].R.size(); j-- > 0;) {
      if (blocks[b].D[j] == 0.0) continue;
      if (blocks[b].D[j] >= s) sum += blocks[b].R[j] - before;
      before = blocks[b].R[j];
    }
  }
  return sum;
}

TEST(RateSlopeFloor, BoundsTheCutFromTheBlocksStoredAFixedDistanceBack) {
  std::mt19937 rng(5);
  std::vector<HullFigures> blocks;
  for (int i = 0; i < 4000; ++i) blocks.push_back(random_hull(rng));
  for (uint64_t budget : {uint64_t{1}, uint64_t{50000}, uint64_t{400000}, uint64_t{1} << 40}) {
    SCOPED_TRACE(budget);
    auto f = std::make_unique<SlopeFloor>();
    slope_floor_begin(*f, budget);
    // Blocks are stored up to 400 behind the asks, as the coders run ahead.
    size_t stored = 0;
    for (size_t k = 0; k < blocks.size(); ++k) {
      while (stored + 400 < k) {
        slope_floor_add(*f, blocks[stored].R.data(), blocks[stored].D.data(), uint32_t(blocks[stored].R.size()));
        ++stored;
      }
      const double floor = slope_floor_next(*f);
      if (k < 4 * kSlopeFloorStep) {
        ASSERT_EQ(floor, 0.0) << k;
        continue;
      }
      // Learnt from the blocks before 256 (k / 256 - 3).
      const size_t known = (k / kSlopeFloorStep - kSlopeFloorLag) * kSlopeFloorStep;
      if (bytes_from(blocks, known, 0.0) <= budget) {
        ASSERT_EQ(floor, 0.0) << k;
        continue;
      }
      // More than the budget lies at or above the floor, and no more than
      // it a quarter octave higher: the floor is below the cut, and close.
      // (Infinite slopes all share the top bin.)
      ASSERT_GT(bytes_from(blocks, known, floor), budget) << k;
      if (bytes_from(blocks, known, std::numeric_limits<double>::infinity()) > budget) continue;
      ASSERT_LE(bytes_from(blocks, known, floor * std::exp2(0.25) * (1 + 1e-12)), budget) << k;
    }
  }
}

TEST(RateSlopeFloor, WithoutABudgetNothingIsBounded) {
  auto f = std::make_unique<SlopeFloor>();
  slope_floor_begin(*f, 0);
  const uint32_t R[] = {100};
  const double D[] = {5.0};
  for (int i = 0; i < 3000; ++i) {
    slope_floor_add(*f, R, D, 1);
    ASSERT_EQ(slope_floor_next(*f), 0.0);
  }
}

TEST(RateTileBudgets, CarryAndBorrow) {
  struct Step {
    int64_t need;
    uint32_t unused;
    uint32_t budget;  // expected
  };
  struct Case {
    const char* what;
    uint32_t shares[3], floors[3], region[3];
    Step steps[3];
  };
  const Case cases[] = {
      // 30 left by tile 0: tile 1 takes 100 / 300 of it, tile 2 the rest.
      {"unused bytes go on", {100, 100, 200}, {10, 10, 10}, {0, 0, 0}, {{-1, 30, 100}, {-1, 0, 110}, {-1, 0, 220}}},
      // Tile 0's region needs 100 more than its part: borrowed, and paid
      // back by the later tiles in proportion to their shares above the floor.
      {"a region borrows", {100, 300, 300}, {20, 20, 20}, {50, 0, 0}, {{150, 0, 200}, {-1, 0, 250}, {-1, 0, 250}}},
      // At most half of what the later tiles hold above their floors.
      {"borrowing is bounded", {100, 300, 300}, {20, 20, 20}, {50, 0, 0}, {{5000, 0, 380}, {-1, 0, 160}, {-1, 0, 160}}},
      // A region that needs less than its part gives the rest on.
      {"a region gives back", {100, 300, 300}, {20, 20, 20}, {50, 0, 0}, {{10, 0, 60}, {-1, 0, 320}, {-1, 0, 320}}},
      // Never below the floor; the last tile takes all that is left.
      {"floors hold", {100, 100, 100}, {40, 20, 20}, {90, 0, 0}, {{0, 0, 40}, {-1, 5, 130}, {-1, 0, 135}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TileBudgets b{};
    tile_budgets_begin(b, 3, c.shares, c.floors, c.region);
    uint64_t total = 0, unused = 0;
    for (uint32_t t = 0; t < 3; ++t) {
      const Step& s = c.steps[t];
      uint32_t budget = tile_budget(b);
      if (s.need >= 0) budget = tile_budget_for_regions(b, budget, static_cast<uint64_t>(s.need));
      EXPECT_EQ(budget, s.budget) << "tile " << t;
      total += budget;
      unused += s.unused;
      tile_budget_done(b, s.unused);
    }
    // Every byte is given once, and no more than the shares hold.
    EXPECT_EQ(total - unused + static_cast<uint64_t>(b.left), uint64_t{c.shares[0]} + c.shares[1] + c.shares[2]);
    EXPECT_GE(b.left, 0);
  }
}

}  // namespace
}  // namespace kestrove
