// Encoding one code-block: quantisation (irreversible path), the
// significance propagation, magnitude refinement and cleanup passes over the
// MQ encoder, and the figures rate control works on: the cumulative bytes
// and the cumulative distortion reduction after every pass.
//
// The passes work on the decoder's stripe-column work area (BlockWork): the
// coefficients in its layout, and in place of its flag words one word per
// stripe column, from which the contexts of the decoder's tables are looked
// up. Selective arithmetic-coding bypass is not supported.
#pragma once

#include <cstdint>

#include "blocks/block_decoder.h"
#include "common/limits.h"

namespace kestrove {

// One code-block's coefficients and coding parameters.
struct BlockEncodeInput {
  const int32_t* ints;     // reversible path: integer coefficients, or null
  const float* floats;     // irreversible path (when ints is null): quantised by `step`
  uint32_t stride;         // elements from one row to the next, at least width
  uint32_t width, height;  // 1..1024 each, width * height <= 4096
  uint8_t orientation;     // 0 LL, 1 HL, 2 LH, 3 HH
  uint8_t reset;           // contexts reset after every pass
  uint8_t terminate_each;  // a codeword per pass
  uint8_t vertically_causal;
  uint8_t predictable;   // predictable termination of every codeword
  uint8_t segmentation;  // 1, 0, 1, 0 in the uniform context after each cleanup pass
  uint8_t roi_shift;     // s: the coefficients of the region arrive shifted up by s
  uint8_t roi_enhance;   // e, 0..10: how far the background planes' weight is lowered
  uint8_t reversible;    // the coefficients are exact integers (5/3), not quantisation indices
  float weight;          // w_b: the band's distortion weight
  float step;            // irreversible path: the band's quantisation step, > 0
  // Coding stops after the first plane whose passes together gain less
  // distortion per byte than this (0: every plane is coded): rate control
  // would never keep them.
  double min_slope;
};

// Per-pass figures run in reverse coding order: entry passes - 1 is the first
// pass coded, entry 0 the last, entry passes is 0. Entry 3p is the cleanup
// pass of plane p, 3p + 1 its refinement and 3p + 2 its significance pass.
struct BlockEncodeResult {
  int32_t planes;      // K: bit-planes of the largest (shifted) magnitude; 0 for zeros
  int32_t passes;      // 3K - 2 (0 when K = 0), fewer when `truncated` or stopped at min_slope
  uint32_t bytes;      // coded bytes at the output buffer
  uint32_t truncated;  // 1: the buffer was too small; only `passes` passes are kept
  // Bytes needed to decode the passes up to each one: with termination on
  // each pass the codeword ends; otherwise estimates, trimmed of what the
  // decoder's 0xFF fill restores, never above `bytes`.
  uint32_t rates[kMaxCodeBlockPasses + 1];
  // Cumulative distortion reduction x w_b: the decrease of the squared error,
  // in index units, of a decoder reconstructing the middle of every interval
  // the decoded planes leave open, a quantisation index standing for the
  // middle of its step (background planes below a region shift weighted by
  // 4^v, v = (10 - e) s / 10).
  double distortions[kMaxCodeBlockPasses + 1];
  // Codeword lengths in coding order: one per pass with termination on each
  // pass, else segments[0] = bytes.
  uint32_t segments[kMaxCodeBlockPasses];
};

// Output buffer that holds every code-block up to width x height in all but
// contrived cases (a block that does not fit is truncated, never overrun).
constexpr uint64_t block_encode_buffer_bytes(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * 4 + 5;
}

// Encodes one code-block into out[0, capacity) with the work area w (bound
// by block_work_bind for blocks at least this large). When the coded data
// would not fit, only the passes whose data fits are kept (truncated = 1).
// JP2_ERR_VALUE, with nothing written, when the size, orientation,
// enhancement, step, stride or pointers are invalid or the block does not
// fit the work area.
//
// The decoder reads it back with BlockInput.coded_planes = planes -
// roi_shift, the same roi_shift, style and orientation, and segments.
int32_t encode_block(const BlockEncodeInput& in, BlockWork& w, uint8_t* out, uint32_t capacity, BlockEncodeResult& r);

// Quantisation index of an irreversible coefficient: value / step truncated
// toward zero, computed as the nearest integer (halves away from zero) to
// value / step - 0.5 + 2^-23 (value / step + 0.5 - 2^-23 for negative
// values) in single precision, so that a quotient a rounding error below an
// integer still gives that integer. Magnitudes are limited to 2^31 - 1; NaN
// gives 0.
int32_t quantise_coefficient(float value, float step);

// Region-of-interest up-shift at intake, for the caller that copies
// coefficients into code-blocks: integers (reversible coefficients, or
// quantisation indices on the irreversible path) shifted up by s (s < 31).
inline int32_t roi_upshift_int(int32_t value, uint32_t s) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) << s);
}

}  // namespace kestrove
