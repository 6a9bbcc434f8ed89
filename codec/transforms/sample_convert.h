// Decoded coefficients to samples: level shift, rounding and clamping, the
// inverse component transforms, packing into the caller's container, and
// reduction and enlargement of lines.
#pragma once

#include <cstdint>

namespace kestrove {

// Precision byte: +P unsigned, -P signed (P = 1..32).
constexpr uint32_t depth_bits(int8_t depth) { return static_cast<uint32_t>(depth < 0 ? -depth : depth); }

// Reversible path: v (sample minus its DC offset) becomes the clamped sample,
// in place.
void int_to_samples(int32_t* v, uint32_t n, int8_t depth);

// Irreversible path: coefficients in the floating domain (scaled by
// 2^(32 - G - P)) to rounded, clamped samples.
void float_to_samples(const float* in, int32_t* out, uint32_t n, int8_t depth, uint32_t guard_bits);

// Inverse reversible component transform with level shift and clamping
// folded in; the three lines become components 0, 1, 2 as samples.
void inverse_rct(int32_t* c0, int32_t* c1, int32_t* c2, uint32_t n, int8_t depth);

// Inverse irreversible component transform, in place, in the floating domain.
void inverse_ict(float* c0, float* c1, float* c2, uint32_t n);

// Clamps samples to the component's range (used before packing scaled
// lines).
void clamp_samples(int32_t* v, uint32_t n, int8_t depth);

// Packs samples into 1, 2 or 4 bytes each by the bit depth, multi-byte
// containers in the given order (0 little-endian, 1 big-endian).
void pack_line(const int32_t* in, uint8_t* out, uint32_t n, int8_t depth, int32_t byte_order);

// Averages k lines of w samples (stored one after another) into out_w output
// samples: sample j goes to floor(j * out_w / w); per output sample the mean
// of its inputs, then a running mean over the lines.
void reduce_lines(const int32_t* lines, int32_t* out, uint32_t w, uint32_t k, uint32_t out_w);

// The e output lines (each e*w samples, one after another in out) between
// the previous and the current line: vertical, then horizontal
// interpolation; the last input sample is repeated.
void enlarge_lines(const int32_t* prev, const int32_t* cur, int32_t* out, uint32_t w, uint32_t e);

}  // namespace kestrove
