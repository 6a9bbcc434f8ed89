#include "rate/slope_floor.h"

#include <cmath>
#include <cstring>

namespace kestrove {
namespace {

constexpr int32_t kLowestExponent = -256;
// Fractions m in [0.5, 1) at which the quarter octaves of frexp begin.
constexpr double kQuarters[4] = {0.5, 0.59460355750136053, 0.70710678118654752, 0.84089641525371454};

// The bin of slope s, or -1 below the lowest bin (such passes are not
// counted, which only lowers the bound). Every slope in bin b is at least
// bin_floor(b).
int32_t bin_of(double s) {
  if (!(s > 0.0)) return -1;
  if (std::isinf(s)) return kSlopeBins - 1;
  int32_t e = 0;
  const double m = std::frexp(s, &e);
  if (e < kLowestExponent) return -1;
  int32_t q = 0;
  while (q < 3 && m >= kQuarters[q + 1]) ++q;
  const int64_t b = int64_t{e - kLowestExponent} * 4 + q;
  return b >= kSlopeBins ? kSlopeBins - 1 : static_cast<int32_t>(b);
}

double bin_floor(int32_t b) { return std::ldexp(kQuarters[b % 4], b / 4 + kLowestExponent); }

// The lowest bin floor whose passes and those above take more than the
// budget; 0 when all the passes so far fit.
double current_floor(const SlopeFloor& f) {
  uint64_t sum = 0;
  for (int32_t b = kSlopeBins; b-- > 0;) {
    sum += f.bytes[b];
    if (sum > f.budget) return bin_floor(b);
  }
  return 0.0;
}

}  // namespace

void slope_floor_begin(SlopeFloor& f, uint64_t budget) {
  std::memset(&f, 0, sizeof f);
  f.budget = budget;
}

void slope_floor_add(SlopeFloor& f, const uint32_t* R, const double* D, uint32_t n) {
  if (!f.budget) return;
  uint32_t before = 0;
  for (uint32_t j = n; j-- > 0;) {
    if (D[j] == 0.0) continue;
    const int32_t b = bin_of(D[j]);
    if (b >= 0) f.bytes[b] += R[j] - before;
    before = R[j];
  }
  f.stored++;
  if (f.stored % kSlopeFloorStep == 0) f.floors[(f.stored / kSlopeFloorStep) % kSlopeFloorRing] = current_floor(f);
}

double slope_floor_next(SlopeFloor& f) {
  if (!f.budget) return 0.0;
  const uint64_t k = f.asked++;
  const uint64_t step = k / kSlopeFloorStep;
  if (step <= kSlopeFloorLag) return 0.0;
  const uint64_t m = step - kSlopeFloorLag;
  // Not stored yet cannot happen with the lag above; no bound rather than a
  // bound that depends on timing.
  if (f.stored < m * kSlopeFloorStep) return 0.0;
  return f.floors[m % kSlopeFloorRing];
}

}  // namespace kestrove
