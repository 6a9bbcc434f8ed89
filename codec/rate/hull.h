// Convex hull of one code-block's rate-distortion figures.
#pragma once

#include <cstdint>

namespace kestrove {

// R[i] and D[i] are the cumulative bytes and cumulative distortion reduction
// after each of n coding passes, in reverse coding order (entry n - 1 is the
// first pass coded, entry 0 the last). Afterwards only the passes on the
// upper convex hull of (R, D) are truncation points: each keeps in D its
// slope from the previous truncation point (largest first), every other pass
// has D = 0 and the R of the last truncation point before it (0 before the
// first). Taking the passes up to a truncation point then costs exactly its
// R, and the passes after it up to the next one cost nothing more.
void convex_hull(uint32_t* R, double* D, uint32_t n);

}  // namespace kestrove
