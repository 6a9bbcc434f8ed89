// Reversible integer 5/3 wavelet transform, run strip by strip on a buffer
// of two strips S0 and S1 of 2^NL rows each.
//
// Every coefficient stays at its own position (interleaved layout): the
// coefficient (u, v) of the band of level l with orientation (xo, yo) lies at
// absolute column 2^l*u + xo*2^(l-1) and row 2^l*v + yo*2^(l-1). Strips start
// at absolute rows that are multiples of 2^NL, so the first strip has
// y0 mod 2^NL phantom rows above the tile-component; their content, whatever
// it is, never reaches a delivered sample or coefficient.
//
// Calling order (the strip scheduler's):
//   inverse: first chunk in S0+S1 -> (S0, kPassFirst), (S1, kPassSteady);
//            each further strip decoded into S1 after S1 moved to S0 ->
//            (S1, kPassSteady); after the last line -> (S1 + one strip,
//            kPassFinal). S0 is final after the first or a steady pass, the
//            tile-component's rows of S1 after the final pass.
//   forward: first chunk in S0+S1 -> (S0, kPassFirst); each further strip
//            written into S1 after S1 moved to S0 -> (S0, kPassSteady); after
//            the last line -> (S1, kPassFinal). S0 holds final coefficients
//            after the first or a steady pass, S1 after the final pass.
//
// Arguments: p = row 0 of the strip named above; carry = the StripCarry
// (2 * level_width[l-1] entries per level, levels NL down to 1, zeroed at
// setup); vstep = w * 2^NL; hstep = 2^NL; x0 = the tile-component's first
// column on the reference grid. Rows beyond level_rows are never touched, so
// p may lie past the end of the buffer.
#pragma once

#include <cstdint>

#include "transforms/level_geometry.h"

namespace kestrove {

void rev53_inverse_strip(int32_t* p, int32_t* carry, const LevelGeometry& geometry, uint32_t vstep, uint32_t hstep,
                         uint32_t nl, uint32_t x0, int32_t pass);

void rev53_forward_strip(int32_t* p, int32_t* carry, const LevelGeometry& geometry, uint32_t vstep, uint32_t hstep,
                         uint32_t nl, uint32_t x0, int32_t pass);

}  // namespace kestrove
