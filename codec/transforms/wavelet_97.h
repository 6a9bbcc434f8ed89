// Irreversible 9/7 wavelet transform on single-precision floats, run strip by
// strip on a buffer of four strips S0..S3 of 2^NL rows each.
//
// Same level geometry, pass kinds, interleaved layout and phantom rows as the
// 5/3 (wavelet_53.h); what differs is the lifting (four steps and a scaling),
// the carry (a four-value lifting wavefront per column) and the latency:
// three row slots per level, so a strip is finished three strips after it
// arrived. Arithmetic between two stores is done in double precision; every
// value stored to the buffer or the carry is rounded to single precision.
//
// Calling order (the strip scheduler's; Sk is k strips past S0):
//   inverse: first chunk in S0..S3 -> (S0, kPassFirst), (S3, kPassSteady);
//            each further strip decoded into S3 after S1..S3 moved to S0..S2
//            -> (S3, kPassSteady); after the last line -> (S4, kPassSteady),
//            (S5, kPassSteady), (S6, kPassSteady). S0 is final after each
//            call sequence, all remaining rows after the last.
//   forward: first chunk in S0..S3 -> (S0, kPassFirst); each further strip
//            -> (S0, kPassSteady); after the last line -> (S1, kPassSteady),
//            (S0, kPassFinal). S0 holds final coefficients after the first or
//            a steady pass, S0..S3 after the last line. The steady pass on S1
//            finishes every level below NL; the final pass only flushes the
//            last rows of level NL.
//
// Arguments as for the 5/3: p = row 0 of the strip named above, vstep =
// w * 2^NL, hstep = 2^NL, x0 = the tile-component's first column. The carry
// holds, for each level from NL down to 1, a scratch block (40 floats for the
// inverse, 20 for the forward) followed by four floats per column of the
// level's signal. Rows beyond level_rows are never touched.
#pragma once

#include <cstdint>

#include "common/thread_pool.h"
#include "transforms/level_geometry.h"

namespace kestrove {

// Lifting constants as stored (nine significant digits identify each single-
// precision value).
constexpr float kAlpha97 = -1.58613431f;
constexpr float kBeta97 = -0.0529801175f;
constexpr float kGamma97 = 0.882911086f;
constexpr float kDelta97 = 0.443506867f;
constexpr float kK97 = 1.23017406f;
constexpr float kInvK97 = 0.812893093f;

// Floats of per-level scratch at the start of each level's carry block.
constexpr uint32_t kInverseScratch97 = 40;
constexpr uint32_t kForwardScratch97 = 20;

void irr97_inverse_strip(float* p, float* carry, const LevelGeometry& geometry, uint32_t vstep, uint32_t hstep,
                         uint32_t nl, uint32_t x0, int32_t pass);

// The steady inverse pass with the steps of levels at least kPooledWidth97
// wide spread over the pool, kPooledColumns97 columns a task; the same
// result as irr97_inverse_strip. `worker` numbers the calling thread as
// pool_wait sees it.
constexpr uint32_t kPooledWidth97 = 2048;
constexpr uint32_t kPooledColumns97 = 512;
void irr97_inverse_steady_pooled(float* p, float* carry, const LevelGeometry& geometry, uint32_t vstep,
                                 uint32_t hstep, uint32_t nl, uint32_t x0, ThreadPool& pool, uint32_t worker);

void irr97_forward_strip(float* p, float* carry, const LevelGeometry& geometry, uint32_t vstep, uint32_t hstep,
                         uint32_t nl, uint32_t x0, int32_t pass);

}  // namespace kestrove
