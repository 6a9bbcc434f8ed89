#include "transforms/sample_intake.h"

#include <cmath>

#include "jp2_codec.h"

namespace kestrove {
namespace {

// The container's bytes as an unsigned word; higher bits than the
// component's are masked off afterwards.
uint32_t load(const uint8_t* p, uint32_t bytes, int32_t byte_order) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < bytes; ++b) {
    const uint32_t k = byte_order ? b : bytes - 1 - b;  // most significant first
    v = (v << 8) | p[k];
  }
  return v;
}

}  // namespace

int32_t unpack_int(const uint8_t* in, int32_t* out, uint32_t n, int8_t depth, int32_t byte_order) {
  const uint32_t p = static_cast<uint32_t>(depth < 0 ? -depth : depth);
  if (p == 0 || p > 32) return JP2_ERR_DEPTH_RANGE;
  const uint32_t bytes = p <= 8 ? 1 : p <= 16 ? 2 : 4;
  const uint32_t mask = p == 32 ? 0xFFFFFFFFu : (1u << p) - 1;
  const uint32_t half = 1u << (p - 1);
  // Unsigned: (x AND m) - 2^(P-1). Signed: ((x + 2^(P-1)) AND m) - 2^(P-1),
  // the low P bits read as two's complement. Both in modular arithmetic.
  const uint32_t bias = depth < 0 ? half : 0;
  // The one- and two-byte containers in loops of their own, which the
  // compiler vectorises.
  if (bytes == 1) {
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(((in[i] + bias) & mask) - half);
    return 0;
  }
  if (bytes == 2) {
    const uint32_t hi = byte_order ? 0 : 1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t x = uint32_t{in[2 * i + hi]} << 8 | in[2 * i + 1 - hi];
      out[i] = static_cast<int32_t>(((x + bias) & mask) - half);
    }
    return 0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = load(in + uint64_t{i} * bytes, bytes, byte_order);
    out[i] = static_cast<int32_t>(((x + bias) & mask) - half);
  }
  return 0;
}

int32_t unpack_float(const uint8_t* in, int32_t* ints, float* floats, uint32_t n, int8_t depth, uint32_t guard_bits,
                     int32_t byte_order) {
  if (int32_t st = unpack_int(in, ints, n, depth, byte_order)) return st;
  const int32_t s = 32 - static_cast<int32_t>(guard_bits) - (depth < 0 ? -depth : depth);
  // A power-of-two scale, exact either way: S < 0 (more guard bits than the
  // depth leaves room for) scales down, as the decoder scales back up.
  const float scale = std::ldexp(1.0f, s);
  for (uint32_t i = 0; i < n; ++i) floats[i] = static_cast<float>(ints[i]) * scale;
  return 0;
}

void forward_rct(int32_t* c0, int32_t* c1, int32_t* c2, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t r = c0[i], g = c1[i], b = c2[i];
    c0[i] = static_cast<int32_t>((r + 2 * g + b) >> 2);
    c1[i] = static_cast<int32_t>(b - g);
    c2[i] = static_cast<int32_t>(r - g);
  }
}

void forward_ict(float* c0, float* c1, float* c2, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const double r = c0[i], g = c1[i], b = c2[i];
    c0[i] = static_cast<float>(0.299 * r + 0.587 * g + 0.114 * b);
    c1[i] = static_cast<float>(0.5 * b - (0.33126 * g + 0.16875 * r));
    c2[i] = static_cast<float>(0.5 * r - 0.41869 * g - 0.08131 * b);
  }
}

}  // namespace kestrove
