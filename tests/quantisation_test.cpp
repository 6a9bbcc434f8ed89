// Band parameters from the quantisation segments: bit-plane counts and
// dequantisation steps per band and resolution, worked out by hand from the
// rules of the standard; and streams with derived quantisation whose pixels
// depend on the derived exponents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <vector>

#include "table_support.h"

namespace kestrove {
namespace {

using test::BandBlock;
using test::ByteWriter;
using test::Stream;

// ---------------------------------------------------------------------------
// Band parameters.
//
// Mb = G + eps_b - 1. The step is Delta_b = 2^(R_b - eps_b) (1 + mu_b / 2^11)
// with R_b = P + gain_b (gain 0 for LL, 1 for HL and LH, 2 for HH); the
// decoder's floating domain carries a further 2^(32 - G - P), so the value
// kept is (1 + mu_b / 2048) * 2^(gain_b - eps_b + 32 - G), and 1 without
// quantisation. Derived quantisation signals eps_0 and mu_0 only: a band of
// decomposition level n_b has eps_b = eps_0 - NL + n_b and mu_b = mu_0 (the
// LL band has n_b = NL; resolution r > 0 holds the bands of level NL - r + 1).

struct BandRow {
  uint32_t r;
  uint8_t orientation;
  int32_t mb;
  uint32_t mu;
  int32_t step_exponent;  // of 2 in the step
};

struct ParameterCase {
  const char* what;
  uint8_t levels, reversible;
  std::vector<uint8_t> precincts;
  ByteWriter qcd;
  std::vector<BandRow> rows;
};

ByteWriter qcd(uint32_t sqcd, std::initializer_list<uint32_t> values, bool bytes = false) {
  ByteWriter w;
  w.u8(sqcd);
  for (uint32_t v : values) bytes ? w.u8(v) : w.u16(v);
  return w;
}

TEST(BandParameters, HandWorkedTables) {
  const ParameterCase cases[] = {
      // G = 2, eps_0 = 10, mu_0 = 291, NL = 3: eps_b = 10, 10, 9, 8 for
      // resolutions 0 to 3; the step exponent is gain - eps_b + 30.
      {"derived, three levels, several precincts",
       3,
       0,
       {0x22, 0x33, 0x33, 0x44},
       qcd(2 << 5 | 1, {10 << 11 | 291}),
       {{0, kLL, 11, 291, 20},
        {1, kHL, 11, 291, 21},
        {1, kLH, 11, 291, 21},
        {1, kHH, 11, 291, 22},
        {2, kHL, 10, 291, 22},
        {2, kLH, 10, 291, 22},
        {2, kHH, 10, 291, 23},
        {3, kHL, 9, 291, 23},
        {3, kLH, 9, 291, 23},
        {3, kHH, 9, 291, 24}}},
      // G = 0, eps_0 = 5, mu_0 = 2047, NL = 1: eps_b = 5 everywhere,
      // Mb = 4, step exponent gain + 27.
      {"derived, one level, no guard bits",
       1,
       0,
       {},
       qcd(0 << 5 | 1, {5 << 11 | 2047}),
       {{0, kLL, 4, 2047, 27}, {1, kHL, 4, 2047, 28}, {1, kLH, 4, 2047, 28}, {1, kHH, 4, 2047, 29}}},
      // G = 1, every band its own (eps, mu): LL (9, 0); resolution 1 HL
      // (10, 100), LH (10, 200), HH (11, 300); resolution 2 HL (8, 400), LH
      // (8, 500), HH (9, 2047). Mb = eps; step exponent gain - eps + 31.
      {"expounded, two levels",
       2,
       0,
       {},
       qcd(1 << 5 | 2,
           {9 << 11 | 0, 10 << 11 | 100, 10 << 11 | 200, 11 << 11 | 300, 8 << 11 | 400, 8 << 11 | 500, 9 << 11 | 2047}),
       {{0, kLL, 9, 0, 22},
        {1, kHL, 10, 100, 22},
        {1, kLH, 10, 200, 22},
        {1, kHH, 11, 300, 22},
        {2, kHL, 8, 400, 24},
        {2, kLH, 8, 500, 24},
        {2, kHH, 9, 2047, 24}}},
      // No quantisation, G = 2, eps = 9, 10, 10, 11: Mb = 10, 11, 11, 12 and
      // a step of 1.
      {"reversible, one level",
       1,
       1,
       {0x11, 0x22},
       qcd(2 << 5 | 0, {9 << 3, 10 << 3, 10 << 3, 11 << 3}, true),
       {{0, kLL, 10, 0, 0}, {1, kHL, 11, 0, 0}, {1, kLH, 11, 0, 0}, {1, kHH, 12, 0, 0}}},
  };
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s;
    s.width = s.height = 64;
    s.levels = c.levels;
    s.reversible = c.reversible;
    s.precincts = c.precincts;
    s.qcd = c.qcd;
    test::PacketView view(test::build_stream(s));
    ASSERT_EQ(view.status, 0);
    const TileComponent& tc = view.component();
    ASSERT_EQ(tc.style->levels, c.levels);
    uint32_t checked = 0, precincts = 0;
    for (uint32_t r = 0; r <= tc.style->levels; ++r) {
      const Resolution& res = tc.resolutions[r];
      precincts += res.npw * res.nph;
      for (uint32_t k = 0; k < res.npw * res.nph; ++k) {
        for (uint32_t b = 0; b < res.band_count; ++b) {
          const PrecinctBand& pb = res.precincts[k].bands[b];
          const BandRow* row = nullptr;
          for (const BandRow& br : c.rows)
            if (br.r == r && br.orientation == pb.orientation) row = &br;
          ASSERT_NE(row, nullptr) << "r " << r << " orientation " << int{pb.orientation};
          EXPECT_EQ(pb.mb, row->mb) << "r " << r << " orientation " << int{pb.orientation} << " precinct " << k;
          EXPECT_EQ(pb.step, std::ldexp(1.0f + static_cast<float>(row->mu) / 2048.0f, row->step_exponent))
              << "r " << r << " orientation " << int{pb.orientation} << " precinct " << k;
          ++checked;
        }
      }
    }
    EXPECT_GE(checked, c.rows.size());
    if (!c.precincts.empty()) {
      EXPECT_GT(precincts, tc.style->levels + 1u);
    }
  }
}

// ---------------------------------------------------------------------------
// Derived quantisation in decoded pixels.
//
// A wrong exponent moves Mb and the step of a band in step (q doubles where
// the step halves), so the pixels show it only where Mb reaches a limit: a
// code-block coding only the band's lowest plane loses it when Mb drops by
// one, and one coding all 31 planes a code-block can hold is dropped when Mb
// grows by one. Each stream is decoded three ways: with derived
// quantisation; with the same exponents and mantissas written out
// (expounded), which must give the same pixels; and without the probing
// code-blocks, which must give other pixels (the probes count).

struct ProbeBlock {
  uint8_t band;      // index: 0 LL, then HL, LH, HH per resolution
  double amplitude;  // largest magnitude in sample units; 0: magnitudes of 1
  int32_t planes;    // K: -1 as few as the values need, 1 the lowest only, 31 the most
};

struct DerivedCase {
  const char* what;
  uint8_t guard;
  uint8_t eps0;
  uint16_t mu0;
  std::vector<ProbeBlock> probes;
};

constexpr uint32_t kLevels = 2;

// eps_b = eps_0 - NL + n_b for the band of resolution r.
int32_t band_exponent(int32_t eps0, uint32_t r) {
  const uint32_t level = r == 0 ? kLevels : kLevels - r + 1;
  return eps0 - static_cast<int32_t>(kLevels) + static_cast<int32_t>(level);
}

uint32_t resolution_of(uint32_t band) { return band == 0 ? 0 : (band - 1) / 3 + 1; }
uint8_t orientation_of(uint32_t band) { return static_cast<uint8_t>(band == 0 ? 0 : (band - 1) % 3 + 1); }

std::vector<uint8_t> derived_stream(const DerivedCase& c, bool expounded, bool with_probes) {
  Stream s;
  s.width = s.height = 16;
  s.levels = kLevels;
  s.reversible = 0;
  if (expounded) {
    s.qcd.u8(uint32_t{c.guard} << 5 | 2);
    for (uint32_t b = 0; b < 3 * kLevels + 1; ++b)
      s.qcd.u16(static_cast<uint32_t>(band_exponent(c.eps0, resolution_of(b))) << 11 | c.mu0);
  } else {
    s.qcd.u8(uint32_t{c.guard} << 5 | 1).u16(uint32_t{c.eps0} << 11 | c.mu0);
  }
  // LL values around +-40 in sample units; probes as the case says.
  std::vector<ProbeBlock> blocks = {{0, 40.0, -1}};
  if (with_probes) blocks.insert(blocks.end(), c.probes.begin(), c.probes.end());
  s.bands.resize(3 * kLevels + 1);
  std::mt19937 rng(c.eps0 * 31 + c.guard);
  for (const ProbeBlock& p : blocks) {
    const uint32_t r = resolution_of(p.band);
    const uint8_t o = orientation_of(p.band);
    const int32_t eps = band_exponent(c.eps0, r);
    const int32_t gain = o == kLL ? 0 : o == kHH ? 2 : 1;
    const double delta = std::ldexp(1.0 + c.mu0 / 2048.0, 8 + gain - eps);  // sample units, P = 8
    const int32_t top = p.amplitude > 0 ? static_cast<int32_t>(std::lround(p.amplitude / delta)) : 1;
    const uint32_t side = 16u >> (kLevels - (r == 0 ? 0 : r - 1));  // 4, 4, 8
    std::vector<int32_t> v(side * side);
    for (int32_t& x : v) x = rng() % 3 == 0 ? 0 : static_cast<int32_t>(rng() % (2u * top + 1)) - top;
    v[0] = top;
    BandBlock& bb = s.bands[p.band];
    bb.block = test::encode_block(v, side, side, o, p.planes);
    bb.zero_planes = c.guard + eps - 1 - bb.block.planes;
    EXPECT_GE(bb.zero_planes, 0) << c.what << ": band " << int{p.band};
  }
  return test::build_stream(s);
}

TEST(DerivedQuantisation, PixelsDependOnTheDerivedExponents) {
  const DerivedCase cases[] = {
      // Mb 9, 9, 8 for resolutions 0, 1, 2; the probes code only plane 0.
      {"lowest planes", 2, 8, 768, {{1, 0.0, 1}, {5, 0.0, 1}}},
      // Mb 31, 31, 30: the resolution-1 probe codes 31 planes.
      {"31 planes at resolution 1", 7, 25, 0, {{1, 12.0, 31}}},
      // Mb 32, 32, 31: the resolution-2 probe codes 31 planes.
      {"31 planes at resolution 2", 7, 26, 0, {{4, 12.0, 31}}},
  };
  for (const DerivedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int32_t> derived = test::decode_samples(derived_stream(c, false, true), 16, 16);
    const std::vector<int32_t> expounded = test::decode_samples(derived_stream(c, true, true), 16, 16);
    const std::vector<int32_t> without = test::decode_samples(derived_stream(c, false, false), 16, 16);
    ASSERT_EQ(derived.size(), 256u);
    ASSERT_EQ(expounded.size(), 256u);
    ASSERT_EQ(without.size(), 256u);
    EXPECT_EQ(derived, expounded);
    int32_t largest = 0;
    for (size_t i = 0; i < derived.size(); ++i) largest = std::max(largest, std::abs(derived[i] - without[i]));
    EXPECT_GE(largest, 2) << "the probing code-blocks do not show in the pixels";
  }
}

}  // namespace
}  // namespace kestrove
