#include "rate/band_weights.h"

namespace kestrove {
namespace {

// One symmetric synthesis filter: the centre tap and the taps at distances
// 1 to `half`.
struct SymmetricFilter {
  double taps[5];
  int half;
};

constexpr SymmetricFilter kRev53Low{{1.0, 0.5}, 1};
constexpr SymmetricFilter kRev53High{{0.75, -0.25, -0.125}, 2};
constexpr SymmetricFilter kIrr97Low{{1.1150870525, 0.5912717631, -0.0575435262, -0.0912717631}, 3};
constexpr SymmetricFilter kIrr97High{{1.2058980365, -0.5337282369, -0.1564465331, 0.0337282369, 0.0534975148}, 4};

// The level-n basis function is f_n = g0 * up2(f_(n-1)), starting from g0
// (lowpass) or g1 (highpass), up2 putting a zero between taps. Its taps run
// to about 2^n, far too many to form at level 32, but its squared norm is the
// centre of its autocorrelation, and autocorrelations follow the same
// recursion: A_n(m) = sum_i A_g0(m - 2i) A_(n-1)(i). Lags up to W depend only
// on lags up to W of the previous level once W covers both starting
// filters, so a window of 2W + 1 lags carries the recursion exactly.
constexpr int kWindow = 8;
constexpr int kLags = 2 * kWindow + 1;

struct Autocorrelation {
  double lag[kLags];  // lag m at index m + kWindow
};

constexpr double tap(const SymmetricFilter& f, int k) {
  const int a = k < 0 ? -k : k;
  return a <= f.half ? f.taps[a] : 0.0;
}

constexpr Autocorrelation autocorrelation(const SymmetricFilter& f) {
  Autocorrelation r{};
  for (int m = -kWindow; m <= kWindow; ++m) {
    double s = 0.0;
    for (int k = -f.half; k <= f.half; ++k) s += tap(f, k) * tap(f, k + m);
    r.lag[m + kWindow] = s;
  }
  return r;
}

constexpr double lag(const Autocorrelation& a, int m) { return m < -kWindow || m > kWindow ? 0.0 : a.lag[m + kWindow]; }

// Autocorrelation of g0 * up2(f) from those of g0 and f.
constexpr Autocorrelation cascade(const Autocorrelation& low, const Autocorrelation& prev) {
  Autocorrelation r{};
  for (int m = -kWindow; m <= kWindow; ++m) {
    double s = 0.0;
    for (int i = -kWindow; i <= kWindow; ++i) s += lag(low, m - 2 * i) * lag(prev, i);
    r.lag[m + kWindow] = s;
  }
  return r;
}

constexpr double square_root(double v) {
  if (v <= 0.0) return 0.0;
  double x = v < 1.0 ? 1.0 : v;
  for (int i = 0; i < 200; ++i) {
    const double next = 0.5 * (x + v / x);
    if (next == x) break;
    x = next;
  }
  return x;
}

struct EnergyTable {
  float weight[4][kEnergyLevels + 1];  // by orientation, then level
};

constexpr EnergyTable energy_table(const SymmetricFilter& g0, const SymmetricFilter& g1) {
  EnergyTable t{};
  const Autocorrelation a0 = autocorrelation(g0);
  Autocorrelation low = a0;
  Autocorrelation high = autocorrelation(g1);
  for (int o = 0; o < 4; ++o) t.weight[o][0] = 1.0f;
  for (uint32_t n = 1; n <= kEnergyLevels; ++n) {
    if (n > 1) {
      low = cascade(a0, low);
      high = cascade(a0, high);
    }
    const double a = lag(low, 0);
    const double b = lag(high, 0);
    t.weight[kBandLL][n] = static_cast<float>(a);
    t.weight[kBandHL][n] = static_cast<float>(square_root(a * b));
    t.weight[kBandLH][n] = t.weight[kBandHL][n];
    t.weight[kBandHH][n] = static_cast<float>(b);
  }
  return t;
}

constexpr EnergyTable kReversibleEnergy = energy_table(kRev53Low, kRev53High);
constexpr EnergyTable kIrreversibleEnergy = energy_table(kIrr97Low, kIrr97High);

constexpr float kReversibleComponentWeight[3] = {1.7321f, 0.8292f, 0.8292f};
constexpr float kIrreversibleComponentWeight[3] = {1.7321f, 1.8051f, 1.5734f};

}  // namespace

float energy_weight(bool reversible, uint32_t orientation, uint32_t level) {
  const EnergyTable& t = reversible ? kReversibleEnergy : kIrreversibleEnergy;
  return t.weight[orientation & 3][level < kEnergyLevels ? level : kEnergyLevels];
}

float component_weight(bool reversible, bool mct, uint32_t component) {
  if (!mct || component >= 3) return 1.0f;
  return reversible ? kReversibleComponentWeight[component] : kIrreversibleComponentWeight[component];
}

float band_gain(bool reversible, uint32_t orientation, uint32_t level) {
  if (reversible) {
    switch (orientation) {
      case kBandLL: return 1.0f;
      case kBandHH: return 4.0f;
      default: return 2.0f;
    }
  }
  return 1.0f + static_cast<float>(level) * 2.384186e-7f;
}

}  // namespace kestrove
