#include "rate/hull.h"

#include <limits>

namespace kestrove {
namespace {

// Distortion gained per byte from (r0, d0) to (r1, d1). A pass that costs no
// more bytes than the point before it and gains anything is always worth
// taking with it: infinite slope, so that it merges with that point.
double slope(uint32_t r0, double d0, uint32_t r1, double d1) {
  if (r1 <= r0) return std::numeric_limits<double>::infinity();
  return (d1 - d0) / static_cast<double>(r1 - r0);
}

}  // namespace

void convex_hull(uint32_t* R, double* D, uint32_t n) {
  if (n == 0) return;
  // Of two passes with the same cumulative bytes only the earlier is a
  // truncation point.
  for (uint32_t i = 1; i < n; ++i) {
    if (R[i] == R[i - 1]) D[i - 1] = 0.0;
  }

  // A truncation point whose slope is not above the next one's lies under
  // the hull: the next one's figures move into its slot, and the walk starts
  // again, since the merged point may now lie under the one before it.
  bool changed = true;
  while (changed) {
    changed = false;
    uint32_t prev_r = 0;
    double prev_d = 0.0;
    double prev_slope = 0.0;
    uint32_t prev = n;  // none kept yet
    for (uint32_t j = n; j-- > 0;) {
      if (D[j] == 0.0) continue;
      const double s = slope(prev_r, prev_d, R[j], D[j]);
      if (prev != n && s >= prev_slope) {
        R[prev] = R[j];
        D[prev] = D[j];
        D[j] = 0.0;
        changed = true;
        break;
      }
      prev = j;
      prev_r = R[j];
      prev_d = D[j];
      prev_slope = s;
    }
  }

  uint32_t last_r = 0;
  double last_d = 0.0;
  for (uint32_t j = n; j-- > 0;) {
    if (D[j] == 0.0) {
      R[j] = last_r;
      continue;
    }
    const double d = D[j];
    D[j] = slope(last_r, last_d, R[j], d);
    last_r = R[j];
    last_d = d;
  }
}

}  // namespace kestrove
