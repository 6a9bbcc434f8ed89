// Integer helpers of the geometry and the coders.
#pragma once

#include <cstdint>

namespace kestrove {

// (a + b - 1) / b without overflow, for b > 0.
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// floor(log2 v) for v > 0.
constexpr uint32_t floor_log2(uint32_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

// The smallest value not below a that leaves remainder c on division by b
// (c < b).
constexpr uint64_t next_congruent(uint64_t a, uint64_t b, uint64_t c) { return b * (a / b) + c + (c < a % b ? b : 0); }

}  // namespace kestrove
