/*
 * Turns decoded wavelet output into image samples and brings them to the caller's layout.
 * inverse_rct adds the DC offset and clamps by itself, as int_to_samples does for a single
 * component, while inverse_ict leaves floats that still need float_to_samples. pack_line stores
 * finished samples as bytes, and the last two functions shrink or enlarge lines. A negative depth
 * means signed samples.
 */
#include "transforms/sample_convert.h"

#include <cmath>

namespace kestrove {
namespace {

struct Range {
  int64_t lo, hi, offset;  // sample range, and the signed offset 2^(P-1) or 0
};

// Depth 8 gives 0 to 255 with offset 0; depth -8 gives -128 to 127 with offset 128.
constexpr Range range_of(int8_t depth) {
  const uint32_t p = depth_bits(depth);
  const int64_t half = int64_t{1} << (p - 1);
  return depth < 0 ? Range{-half, half - 1, half} : Range{0, 2 * half - 1, 0};
}

constexpr int32_t clamp_to(int64_t v, const Range& r) {
  return static_cast<int32_t>(v < r.lo ? r.lo : v > r.hi ? r.hi : v);
}

// Nearest integer with ties to even (the default rounding mode), clamped
// into 64 bits. lrint compiles to one instruction without errno handling.
int64_t round_even(float f) {
  if (f > -2.0e9f && f < 2.0e9f) return std::lrint(f);
  if (!(f == f)) return 0;  // NaN from damaged data
  if (f >= 9.0e18f) return INT64_MAX / 2;
  if (f <= -9.0e18f) return INT64_MIN / 2;
  return static_cast<int64_t>(std::nearbyint(f));
}

}  // namespace

void int_to_samples(int32_t* v, uint32_t n, int8_t depth) {
  const Range r = range_of(depth);
  // For depth 8, -128 becomes 0 and 200 becomes 328, clamped to 255. For depth -8 the two offsets
  // cancel and only the clamp acts.
  const int64_t dc = int64_t{1} << (depth_bits(depth) - 1);
  // v + 2^(P-1) clamped to 0..2^P-1, less the signed offset.
  for (uint32_t i = 0; i < n; ++i) v[i] = clamp_to(int64_t{v[i]} + dc - r.offset, r);
}

void float_to_samples(const float* in, int32_t* out, uint32_t n, int8_t depth, uint32_t guard_bits) {
  const uint32_t p = depth_bits(depth);
  const Range r = range_of(depth);
  const int32_t s = 32 - static_cast<int32_t>(guard_bits) - static_cast<int32_t>(p);
  const double d = depth < 0 ? 0.0 : -std::ldexp(1.0, static_cast<int>(p) - 1);
  const double eps = std::ldexp(1.0, -23);
  if (s > 0) {
    // r = 2x + 1 with x the sample value; rounded, then halved.
    const float l = static_cast<float>(d * std::ldexp(1.0, s) - std::ldexp(1.0, s - 1));
    const float k = static_cast<float>(std::ldexp(1.0, 1 - s));
    for (uint32_t i = 0; i < n; ++i) {
      // With depth 8 and 2 guard bits s is 22, so an input of 0 gives t = 257; the nudge and the
      // rounding make 256, and the shift gives 128, the middle of the range.
      double t = (static_cast<double>(in[i]) - l) * k;
      t += t >= 0 ? -0.5 + eps : 0.5 - eps;
      out[i] = clamp_to(round_even(static_cast<float>(t)) >> 1, r);
    }
  } else {
    const double scale = std::ldexp(1.0, -s);
    for (uint32_t i = 0; i < n; ++i) {
      double t = static_cast<double>(in[i]) * scale - d;
      t += t >= 0 ? -0.5 + eps : 0.5 - eps;
      out[i] = clamp_to(round_even(static_cast<float>(t)), r);
    }
  }
  // Unsigned results carry their DC offset already; signed ones are centred.
}

void inverse_rct(int32_t* c0, int32_t* c1, int32_t* c2, uint32_t n, int8_t depth) {
  const Range r = range_of(depth);
  const int64_t dc = int64_t{1} << (depth_bits(depth) - 1);
  const Range u{0, 2 * dc - 1, 0};
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t y0 = c0[i], y1 = c1[i], y2 = c2[i];
    // The shift must round down for negative sums too, to undo the forward transform exactly. For
    // depth 8, inputs 20, 10 and -9 give g = 20 - 0 + 128 = 148, then samples 139, 148 and 158.
    const int64_t g = y0 - ((y1 + y2) >> 2) + dc;
    c0[i] = static_cast<int32_t>(clamp_to(y2 + g, u) - r.offset);
    c1[i] = static_cast<int32_t>(clamp_to(g, u) - r.offset);
    c2[i] = static_cast<int32_t>(clamp_to(y1 + g, u) - r.offset);
  }
}

void inverse_ict(float* c0, float* c1, float* c2, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const double y = c0[i], cb = c1[i], cr = c2[i];
    c0[i] = static_cast<float>(y + 1.402 * cr);
    c1[i] = static_cast<float>(y - 0.34413 * cb - 0.71414 * cr);
    c2[i] = static_cast<float>(y + 1.772 * cb);
  }
}

void clamp_samples(int32_t* v, uint32_t n, int8_t depth) {
  const Range r = range_of(depth);
  for (uint32_t i = 0; i < n; ++i) v[i] = clamp_to(v[i], r);
}

void pack_line(const int32_t* in, uint8_t* out, uint32_t n, int8_t depth, int32_t byte_order) {
  const uint32_t p = depth_bits(depth);
  if (p <= 8) {
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i]);
  } else if (p <= 16) {
    // A nonzero byte_order puts the high byte first: 0x1234 is stored as 12 34, otherwise as 34
    // 12.
    const int hi = byte_order ? 0 : 1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = static_cast<uint32_t>(in[i]);
      out[2 * i + hi] = static_cast<uint8_t>(v >> 8);
      out[2 * i + 1 - hi] = static_cast<uint8_t>(v);
    }
  } else if (p <= 32) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = static_cast<uint32_t>(in[i]);
      for (int b = 0; b < 4; ++b) out[4 * i + (byte_order ? 3 - b : b)] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
}

void reduce_lines(const int32_t* lines, int32_t* out, uint32_t w, uint32_t k, uint32_t out_w) {
  for (uint32_t i = 0; i < k; ++i) {
    const int32_t* line = lines + uint64_t{i} * w;
    uint32_t j = 0;
    for (uint32_t o = 0; o < out_w; ++o) {
      int64_t sum = 0, count = 0;
      // j carries on from one output sample to the next. With w 5 and out_w 2, columns 0 to 2 go
      // to the first and 3 and 4 to the second.
      for (; j < w && uint64_t{j} * out_w / w == o; ++j, ++count) sum += line[j];
      const int64_t mean = count ? sum / count : 0;
      // Running mean over the lines: 10 then 20 gives (10 * 1 + 20) / 2 = 15.
      out[o] = i == 0 ? static_cast<int32_t>(mean) : static_cast<int32_t>((int64_t{out[o]} * i + mean) / (i + 1));
    }
  }
}

void enlarge_lines(const int32_t* prev, const int32_t* cur, int32_t* out, uint32_t w, uint32_t e) {
  for (uint32_t i = 0; i < e; ++i) {
    int32_t* line = out + uint64_t{i} * w * e;
    // Row 0 equals prev and cur itself is not reached: from 10 to 20 with e 4 the rows are 10, 12,
    // 15 and 17.
    auto vertical = [&](uint32_t j) { return static_cast<int32_t>(prev[j] + (int64_t{cur[j]} - prev[j]) * i / e); };
    for (uint32_t j = 0; j < w; ++j) {
      const int64_t a = vertical(j);
      const int64_t b = j + 1 < w ? vertical(j + 1) : a;
      for (uint32_t k = 0; k < e; ++k) line[uint64_t{j} * e + k] = static_cast<int32_t>(a + (k * (b - a)) / e);
    }
  }
}

}  // namespace kestrove
