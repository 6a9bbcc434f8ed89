#include "rate/band_parameters.h"

#include <cmath>

#include "rate/band_weights.h"

namespace kestrove {
namespace {

constexpr double kWeightScale = 500000.0;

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

// Step factor of every band, relative to the depth's base. The quality
// comes from truncating passes, not from coarse steps (steps growing with
// the ratio lose it where an image codes small: 2.6 dB at 1:10 on a smooth
// photograph, which then runs out of passes). Up to 1:16 a target may leave
// room even at the base step: half of it, one more plane to truncate.
// Beyond, that plane would hardly ever be sent and only cost coding time.
// Regions of interest keep 1, which keeps their shift in its range.
constexpr double kFineStepsUpTo = 16.0;
double step_factor(const BandInput& in) { return in.ratio > 0.0 && in.ratio <= kFineStepsUpTo && !in.roi ? 0.5 : 1.0; }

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
    split_step(step_factor(in) * base, &o, &mu);
    // Only the LL band's pair is written; the decoder takes one off the
    // exponent per resolution above 1, so every band follows from that pair.
    const int32_t e0 = clamp_exponent(o + static_cast<int32_t>(in.levels));
    p.exponent = in.resolution == 0 ? e0 : e0 - static_cast<int32_t>(in.resolution) + 1;
  } else {
    relative = step_factor(in) * base / p.energy;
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
