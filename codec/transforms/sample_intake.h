// The encoder's side of the sample pipeline: the caller's packed source
// lines unpacked into the working domains with the DC level shift removed,
// and the forward component transforms on components 0, 1 and 2.
#pragma once

#include <cstdint>

namespace kestrove {

// Unpacks n samples of a component with precision byte `depth` (+P unsigned,
// -P signed) from the caller's line: 1 byte per sample for P <= 8, 2 for
// P <= 16, 4 for P <= 32, multi-byte containers in `byte_order` (0 little-
// endian, 1 big-endian). Only the low P bits of a sample count: unsigned
// samples lose their DC offset 2^(P-1), signed ones are read as P-bit two's
// complement. Depths above 32 (or 0) fail with JP2_ERR_DEPTH_RANGE.
int32_t unpack_int(const uint8_t* in, int32_t* out, uint32_t n, int8_t depth, int32_t byte_order);

// The same, and the floating domain besides: v * 2^S with S = 32 - G - P for
// guard bits G (S < 0 included).
int32_t unpack_float(const uint8_t* in, int32_t* ints, float* floats, uint32_t n, int8_t depth, uint32_t guard_bits,
                     int32_t byte_order);

// Forward reversible component transform, in place on level-shifted
// integers: Y0 = (C0 + 2 C1 + C2) >> 2, Y1 = C2 - C1, Y2 = C0 - C1.
void forward_rct(int32_t* c0, int32_t* c1, int32_t* c2, uint32_t n);

// Forward irreversible component transform (RGB to YCbCr), in place, in the
// floating domain, computed in double precision.
void forward_ict(float* c0, float* c1, float* c2, uint32_t n);

}  // namespace kestrove
