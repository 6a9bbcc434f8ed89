#include "rate/band_parameters.h"

#include <cmath>

#include "rate/band_weights.h"

namespace kestrove {
namespace {

constexpr double kWeightScale = 500000.0;

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Largest step factor a compression ratio gives. Coarser steps would cost
// quality that truncating passes buys more cheaply: beyond about twice the
// finest useful step, the rate is left to rate allocation.
constexpr double kMaxStepFactor = 2.0;

int32_t clamp_exponent(int32_t e) { return e < 0 ? 0 : e > kMaxQuantExponent ? kMaxQuantExponent : e; }

// 2^e for any integer e the steps reach, exactly.
double power_of_two(int32_t e) { return std::ldexp(1.0, e); }

// Step size scale of the band orientation over the LL band's: 2^(C - 32).
int32_t orientation_shift(uint32_t orientation) {
  switch (orientation) {
    case kBandLL: return 0;
    case kBandHH: return 2;
    default: return 1;
  }
}

// Relative step of the derived style: the finer the depth the finer the
// step, coarser with the compression ratio (only without regions, whose
// background is scaled down instead).
double derived_factor(const BandInput& in) {
  if (in.roi) return 1.0;
  const double q = in.ratio;
  const double h = q <= 5.0 ? q * 0.15 : q <= 20.0 ? q * 0.2 : q * 0.3;
  return clamp(h, 1.0, kMaxStepFactor);
}

// Relative step of the expounded style by the band's resolution counted from
// the top: the finest resolutions take the ratio, the lower ones none of it.
double expounded_factor(const BandInput& in) {
  const double q = in.ratio;
  if (q == 0.0 || in.roi) return 1.0;
  double f = 1.0;
  if (in.resolution + 3 >= in.levels) {
    switch (in.levels - in.resolution) {
      case 0: f = q <= 5.0 ? 0.4 * q : 0.5 * q; break;
      case 1: f = q <= 10.0 ? 0.4 * q : 0.5 * q; break;
      case 2: f = q <= 10.0 ? 0.3 * q : 0.4 * q; break;
      default: f = q <= 10.0 ? 0.2 * q : 0.3 * q; break;
    }
  }
  return clamp(f, 1.0, kMaxStepFactor);
}

// Steps are relative to the dynamic range at every depth (a base of 1 below
// 8 bits would quantise low-depth images to nothing).
double depth_base(uint32_t depth) { return power_of_two(-static_cast<int32_t>(depth)); }

}  // namespace

uint32_t band_level(uint32_t levels, uint32_t resolution, uint32_t orientation) {
  return orientation == kBandLL || resolution == 0 ? levels : levels - resolution + 1;
}

void split_step(double v, int32_t* o, uint32_t* mu) {
  int32_t e = 0;
  double m = v;
  while (m >= 2.0) {
    m *= 0.5;
    --e;
  }
  while (m < 1.0) {
    m *= 2.0;
    ++e;
  }
  uint32_t u = static_cast<uint32_t>(std::floor((m - 1.0) * 2048.0 + 0.5));
  if (u >= 2048) {
    u = 0;
    --e;
  }
  *o = e;
  *mu = u;
}

double compression_ratio(uint64_t raw_bits, uint64_t target) {
  if (!target) return 0.0;
  return static_cast<double>(raw_bits) / 8.0 / static_cast<double>(target);
}

BandParameters band_parameters(const BandInput& in) {
  BandParameters p{};
  const uint32_t nb = band_level(in.levels, in.resolution, in.orientation);
  const float table = energy_weight(in.reversible, in.orientation, nb);
  const float cw = component_weight(in.reversible, in.mct, in.component);
  // On the reversible path the component weight is part of the energy
  // itself; on the irreversible path only of the weighted energy, so that
  // the expounded steps do not depend on it.
  p.energy = in.reversible ? table * cw : table;
  p.weighted_energy = in.reversible ? p.energy : table * cw;
  p.gain = band_gain(in.reversible, in.orientation, nb);
  const int32_t guard = static_cast<int32_t>(in.guard_bits);

  if (in.style == kQuantNone) {
    // The exponent is the band's dynamic range: depth plus log2 of the gain.
    double v = power_of_two(static_cast<int32_t>(in.depth)) * p.gain;
    int32_t e = 0;
    while (v > 1.1) {
      v *= 0.5;
      ++e;
    }
    p.exponent = clamp_exponent(e);
    p.mantissa = 0;
    p.mb = guard + p.exponent - 1;
    p.step = 1.0f;
    const double w = p.energy / power_of_two(static_cast<int32_t>(in.depth));
    p.weight = static_cast<float>(w * w * kWeightScale);
    return p;
  }

  const double base = depth_base(in.depth);
  int32_t o = 0;
  uint32_t mu = 0;
  double relative = 0.0;
  if (in.style == kQuantDerived) {
    split_step(derived_factor(in) * base, &o, &mu);
    // Only the LL band's pair is written; the decoder takes one off the
    // exponent per resolution above 1, so every band follows from that pair.
    const int32_t e0 = clamp_exponent(o + static_cast<int32_t>(in.levels));
    p.exponent = in.resolution == 0 ? e0 : e0 - static_cast<int32_t>(in.resolution) + 1;
  } else {
    relative = expounded_factor(in) * base / p.energy;
    split_step(relative, &o, &mu);
    p.exponent = clamp_exponent(o);
  }
  p.mantissa = mu;
  p.mb = guard + p.exponent - 1;
  const double mantissa = 1.0 + mu / 2048.0;
  p.step = static_cast<float>(mantissa * power_of_two(32 + orientation_shift(in.orientation) - guard - p.exponent));
  const double w = in.style == kQuantDerived ? mantissa * power_of_two(-p.exponent) * p.weighted_energy
                                             : p.weighted_energy * relative;
  p.weight = static_cast<float>(w * w * kWeightScale);
  return p;
}

}  // namespace kestrove
