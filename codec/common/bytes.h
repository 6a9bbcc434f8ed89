// Big-endian loads and stores on byte arrays, and the offset limit of the
// codec's 32-bit positions.
#pragma once

#include <cstdint>

namespace kestrove {

// Every input and output offset is a 32-bit value: nothing may reach 2^32.
constexpr uint64_t kOffsetLimit = uint64_t{1} << 32;

constexpr uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
constexpr uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
constexpr uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

inline void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace kestrove
