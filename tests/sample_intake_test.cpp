// Source lines into the working domains, and the forward component
// transforms, checked by hand-worked values, against the decoder's packing
// and inverse transforms, and against the standard's colour matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "jp2_codec.h"
#include "transforms/sample_convert.h"
#include "transforms/sample_intake.h"

namespace kestrove {
namespace {

TEST(SampleIntake, HandWorkedSamples) {
  struct Row {
    int8_t depth;
    int32_t order;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> want;
  };
  const Row table[] = {
      // 8-bit unsigned 0xFF is 255 - 128; signed 0x80 is -128, 0x7F 127.
      {8, 0, {0xFF, 0x00, 0x80}, {127, -128, 0}},
      {-8, 0, {0x80, 0x7F, 0xFF}, {-128, 127, -1}},
      // 12-bit unsigned: only the low 12 bits of 0xF123 count: 0x123 - 2048.
      {12, 0, {0x23, 0xF1}, {0x123 - 2048}},
      {12, 1, {0xF1, 0x23}, {0x123 - 2048}},
      // 12-bit signed: 0x0800 is -2048; 0xF7FF, its top bits ignored, is 2047.
      {-12, 1, {0x08, 0x00, 0xF7, 0xFF}, {-2048, 2047}},
      // 1 bit: 0 and 1 become -1 and 0; higher bits are ignored.
      {1, 0, {0x00, 0x01, 0xFE}, {-1, 0, -1}},
      {-1, 0, {0x00, 0x01}, {0, -1}},
      // 17 bits take four bytes: 0x0001FFFF is 2^17 - 1 - 2^16.
      {17, 0, {0xFF, 0xFF, 0x01, 0x00}, {65535}},
      {17, 1, {0xFF, 0xFF, 0xFF, 0xFF}, {65535}},
      {-17, 1, {0x00, 0x01, 0x00, 0x00}, {-65536}},
      // 32 bits: all of the word.
      {32, 1, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, {INT32_MIN, INT32_MAX}},
      {-32, 0, {0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00}, {INT32_MIN, 1}},
  };
  for (const Row& t : table) {
    std::vector<int32_t> got(t.want.size(), 12345);
    EXPECT_EQ(unpack_int(t.bytes.data(), got.data(), static_cast<uint32_t>(got.size()), t.depth, t.order), 0);
    EXPECT_EQ(got, t.want) << "depth " << int{t.depth} << " order " << t.order;
  }
  int32_t out = 0;
  const uint8_t bytes[8] = {};
  EXPECT_EQ(unpack_int(bytes, &out, 1, 33, 0), JP2_ERR_DEPTH_RANGE);
  EXPECT_EQ(unpack_int(bytes, &out, 1, -40, 0), JP2_ERR_DEPTH_RANGE);
  EXPECT_EQ(unpack_int(bytes, &out, 1, 0, 0), JP2_ERR_DEPTH_RANGE);
}

// Unpacked, put back by the decoder's conversion and packed again, every
// sample comes back as its low P bits (sign-extended for signed components),
// for every depth, both signs and both byte orders.
TEST(SampleIntake, RoundTripThroughTheDecodersPacking) {
  std::mt19937 rng(6);
  for (int p = 1; p <= 32; p++) {
    for (int sign : {1, -1}) {
      const int8_t depth = static_cast<int8_t>(sign * p);
      const uint32_t bytes = p <= 8 ? 1 : p <= 16 ? 2 : 4;
      for (int32_t order : {0, 1}) {
        const uint32_t n = 64;
        std::vector<uint8_t> in(n * bytes), back(n * bytes);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        std::vector<int32_t> v(n);
        ASSERT_EQ(unpack_int(in.data(), v.data(), n, depth, order), 0);
        int_to_samples(v.data(), n, depth);
        pack_line(v.data(), back.data(), n, depth, order);
        for (uint32_t i = 0; i < n; i++) {
          uint64_t x = 0, y = 0;
          for (uint32_t b = 0; b < bytes; b++) {
            const uint32_t k = order ? b : bytes - 1 - b;
            x = (x << 8) | in[i * bytes + k];
            y = (y << 8) | back[i * bytes + k];
          }
          const uint64_t low = p == 32 ? x : x & ((uint64_t{1} << p) - 1);
          const bool negative = sign < 0 && (low >> (p - 1)) != 0;
          const uint64_t container = bytes == 4 ? 0xFFFFFFFFull : (uint64_t{1} << (8 * bytes)) - 1;
          const uint64_t want = negative ? (low | ~((uint64_t{1} << p) - 1)) & container : low;
          ASSERT_EQ(y, want) << "depth " << int{depth} << " order " << order << " sample " << i;
        }
      }
    }
  }
}

TEST(SampleIntake, FloatingDomain) {
  struct Row {
    int8_t depth;
    uint32_t guard;
    uint8_t byte0, byte1;
    float want;
  };
  const Row table[] = {
      // 8 bits, 2 guard bits: scaled by 2^22.
      {8, 2, 0xFF, 0, 127.0f * 4194304.0f},
      {8, 2, 0x00, 0, -128.0f * 4194304.0f},
      {-8, 1, 0xFF, 0, -1.0f * 8388608.0f},
      // 16 bits, 16 guard bits: S = 0, unscaled; more guard bits: S < 0,
      // scaled down (the decoder scales up by 2^-S).
      {16, 16, 0x01, 0x80, 1.0f},
      {16, 20, 0x00, 0x00, -32768.0f / 16.0f},
      {16, 19, 0x03, 0x80, 3.0f / 8.0f},
  };
  for (const Row& t : table) {
    const uint8_t in[2] = {t.byte0, t.byte1};
    int32_t v = 0;
    float f = 0;
    EXPECT_EQ(unpack_float(in, &v, &f, 1, t.depth, t.guard, 0), 0);
    EXPECT_EQ(f, t.want) << int{t.depth} << " " << t.guard;
  }
  // The integer line keeps the unscaled value.
  const uint8_t in[4] = {0x00, 0x10, 0x00, 0x00};
  int32_t v[1];
  float f[1];
  EXPECT_EQ(unpack_float(in, v, f, 1, 24, 2, 1), 0);
  EXPECT_EQ(v[0], 0x100000 - 0x800000);
  EXPECT_EQ(f[0], static_cast<float>(0x100000 - 0x800000) * 64.0f);
  EXPECT_EQ(unpack_float(in, v, f, 1, 33, 2, 1), JP2_ERR_DEPTH_RANGE);
}

// Forward RCT worked by hand, then random lines through the decoder's
// inverse RCT (which adds the level shift back and clamps): exact.
TEST(ComponentTransform, RctHandWorkedAndRoundTrip) {
  // R, G, B = 10, 20, 40 (shifted): Y0 = (10 + 40 + 40) >> 2 = 22, Y1 = 20,
  // Y2 = -10. Negative sum: (-7 + 2 * -3 + 0) >> 2 = -13 >> 2 = -4.
  int32_t r[2] = {10, -7}, g[2] = {20, -3}, b[2] = {40, 0};
  forward_rct(r, g, b, 2);
  EXPECT_EQ(r[0], 22);
  EXPECT_EQ(g[0], 20);
  EXPECT_EQ(b[0], -10);
  EXPECT_EQ(r[1], -4);
  EXPECT_EQ(g[1], 3);
  EXPECT_EQ(b[1], -4);

  std::mt19937 rng(20);
  for (int8_t depth : {int8_t{1}, int8_t{8}, int8_t{-8}, int8_t{12}, int8_t{16}, int8_t{-16}, int8_t{24}}) {
    const uint32_t p = static_cast<uint32_t>(depth < 0 ? -depth : depth);
    const int64_t lo = depth < 0 ? -(int64_t{1} << (p - 1)) : 0, span = int64_t{1} << p;
    const uint32_t n = 500;
    std::vector<int32_t> samples[3], c[3];
    for (int k = 0; k < 3; k++) {
      for (uint32_t i = 0; i < n; i++) samples[k].push_back(static_cast<int32_t>(lo + int64_t(rng() % span)));
      // The level shift unpacking applies.
      for (int32_t s : samples[k]) c[k].push_back(depth < 0 ? s : s - static_cast<int32_t>(span / 2));
    }
    forward_rct(c[0].data(), c[1].data(), c[2].data(), n);
    inverse_rct(c[0].data(), c[1].data(), c[2].data(), n, depth);
    for (int k = 0; k < 3; k++) EXPECT_EQ(c[k], samples[k]) << "depth " << int{depth} << " component " << k;
  }
}

// The forward ICT against the standard's matrix, and then through the
// decoder's inverse ICT, which inverts it to within its rounded constants.
TEST(ComponentTransform, IctAgainstTheStandardsMatrix) {
  const double m[3][3] = {{0.299, 0.587, 0.114}, {-0.16875, -0.33126, 0.5}, {0.5, -0.41869, -0.08131}};
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> value(-3.0e8f, 3.0e8f);
  const uint32_t n = 1000;
  std::vector<float> c[3], in[3];
  for (int k = 0; k < 3; k++)
    for (uint32_t i = 0; i < n; i++) c[k].push_back(value(rng));
  for (int k = 0; k < 3; k++) in[k] = c[k];
  forward_ict(c[0].data(), c[1].data(), c[2].data(), n);
  for (uint32_t i = 0; i < n; i++) {
    for (int k = 0; k < 3; k++) {
      const double want = m[k][0] * in[0][i] + m[k][1] * in[1][i] + m[k][2] * in[2][i];
      // One single-precision rounding of a result no larger than 3e8.
      ASSERT_NEAR(c[k][i], want, 3.0e8 * 1.2e-7) << "component " << k << " sample " << i;
    }
  }
  inverse_ict(c[0].data(), c[1].data(), c[2].data(), n);
  for (uint32_t i = 0; i < n; i++)
    for (int k = 0; k < 3; k++) ASSERT_NEAR(c[k][i], in[k][i], 3.0e8 * 1e-4) << "component " << k << " sample " << i;
  // Grey: Y keeps the value, Cr vanishes, and Cb is the Cb row's sum,
  // -0.00001, times the value.
  float r = 1000, g = 1000, b = 1000;
  forward_ict(&r, &g, &b, 1);
  EXPECT_NEAR(r, 1000, 1e-4);
  EXPECT_NEAR(g, -0.01, 1e-6);
  EXPECT_NEAR(b, 0, 1e-6);
}

}  // namespace
}  // namespace kestrove
