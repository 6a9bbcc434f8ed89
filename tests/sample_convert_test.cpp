#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "transforms/sample_convert.h"

namespace kestrove {
namespace {

// A coefficient in the floating domain for a real sample value x (including
// its DC offset for unsigned components), as dequantisation produces it.
float domain(double x, int8_t depth, uint32_t guard) {
  const int p = depth < 0 ? -depth : depth;
  const double dc = depth < 0 ? 0 : std::ldexp(1.0, p - 1);
  return static_cast<float>((x - dc) * std::ldexp(1.0, 32 - static_cast<int>(guard) - p));
}

TEST(SampleConvert, FloatRoundingAndClamping) {
  struct Case {
    int8_t depth;
    double x;
    int32_t want;
  } cases[] = {
      {8, 3.5, 4},        {8, 2.5, 3},      {8, 3.49, 3},   {8, -0.4, 0},    {8, 300.0, 255},
      {-8, -1.0, -1},     {-8, -2.0, -1},   {-8, -2.2, -2}, {-8, -2.7, -2},  {-8, -0.7, 0},
      {-8, -128.0, -127}, {-8, 127.5, 127}, {8, 0.0, 0},    {8, 255.0, 255}, {-8, -500.0, -128},
  };
  for (const Case& c : cases) {
    const float in = domain(c.x, c.depth, 2);
    int32_t out = 99;
    float_to_samples(&in, &out, 1, c.depth, 2);
    EXPECT_EQ(out, c.want) << "depth " << int{c.depth} << " x " << c.x;
  }
}

TEST(SampleConvert, IntegerLevelShiftAndClamp) {
  struct Case {
    int8_t depth;
    int32_t v;
    int32_t want;
  } cases[] = {
      {8, 127, 255},
      {8, -128, 0},
      {8, 200, 255},
      {8, -300, 0},
      {-8, -128, -128},
      {-8, 127, 127},
      {-8, 400, 127},
      {-8, -400, -128},
      {1, -1, 0},
      {1, 0, 1},
      {12, 0, 2048},
      {16, 40000, 65535},
      {32, 0, static_cast<int32_t>(0x80000000u)},
      {-32, -5, -5},
  };
  for (const Case& c : cases) {
    int32_t v = c.v;
    int_to_samples(&v, 1, c.depth);
    EXPECT_EQ(v, c.want) << int{c.depth} << " " << c.v;
  }
}

TEST(SampleConvert, InverseRctMatchesItsDefinitionAndClamps) {
  // Forward RCT of known colours, then the inverse must give them back.
  const int32_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {12, 200, 99}, {255, 0, 128}};
  for (auto& rgb : colours) {
    int32_t c[3] = {rgb[0] - 128, rgb[1] - 128, rgb[2] - 128};
    int32_t y0 = (c[0] + 2 * c[1] + c[2]) >> 2, y1 = c[2] - c[1], y2 = c[0] - c[1];
    inverse_rct(&y0, &y1, &y2, 1, 8);
    EXPECT_EQ(y0, rgb[0]);
    EXPECT_EQ(y1, rgb[1]);
    EXPECT_EQ(y2, rgb[2]);
  }
  int32_t y0 = 500, y1 = 0, y2 = 0;
  inverse_rct(&y0, &y1, &y2, 1, -8);  // signed: clamped to 127
  EXPECT_EQ(y0, 127);
}

// The inverse irreversible colour transform, worked out by hand from its
// matrix: R = Y + 1.402 Cr, G = Y - 0.34413 Cb - 0.71414 Cr, B = Y + 1.772 Cb.
TEST(SampleConvert, InverseIctHandWorkedTable) {
  struct Case {
    double y, cb, cr;
    double r, g, b;
    int32_t scale;  // of 2: the floating domain's factor
  } cases[] = {
      {100, 0, 0, 100, 100, 100, 0},
      {0, 0, 100, 140.2, -71.414, 0, 0},
      {0, 100, 0, 0, -34.413, 177.2, 0},
      {50, -20, 30, 92.06, 35.4584, 14.56, 0},
      {-128, 64, -64, -217.728, -104.31936, -14.592, 0},
      // 8-bit samples with two guard bits: 2^22 per sample step.
      {10, -3, 5, 17.01, 7.46169, 4.684, 22},
  };
  for (const Case& c : cases) {
    float c0 = static_cast<float>(std::ldexp(c.y, c.scale)), c1 = static_cast<float>(std::ldexp(c.cb, c.scale)),
          c2 = static_cast<float>(std::ldexp(c.cr, c.scale));
    inverse_ict(&c0, &c1, &c2, 1);
    const double tol = 2e-6 * (std::fabs(c.y) + std::fabs(c.cb) + std::fabs(c.cr));
    EXPECT_NEAR(std::ldexp(c0, -c.scale), c.r, tol) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_NEAR(std::ldexp(c1, -c.scale), c.g, tol) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_NEAR(std::ldexp(c2, -c.scale), c.b, tol) << c.y << " " << c.cb << " " << c.cr;
  }
}

TEST(SampleConvert, PackingFollowsTheRequestedByteOrder) {
  const int32_t v[2] = {0x1234, -2};
  uint8_t out[8] = {};
  pack_line(v, out, 2, 16, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x12, 0x34, 0xFF, 0xFE}));
  pack_line(v, out, 2, 16, 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x34, 0x12, 0xFE, 0xFF}));
  pack_line(v, out, 1, 24, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 0x12, 0x34}));
  pack_line(v, out, 2, 5, 0);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0xFE);
}

TEST(SampleConvert, ReductionAveragesGroupsAndSignedValues) {
  // Four lines of 5 samples into 2 output samples: inputs 0..2 -> 0, 3..4 -> 1.
  const int32_t lines[20] = {1, 2, 3, 10, 20, /**/ 3, 4, 5, 30, 40, /**/ -3, -3, -3, -5, -5, /**/ 0, 0, 0, 0, 0};
  int32_t out[2] = {};
  reduce_lines(lines, out, 5, 2, 2);
  EXPECT_EQ(out[0], 3);   // means 2 and 4 -> 3
  EXPECT_EQ(out[1], 25);  // 15 and 35 -> 25
  reduce_lines(lines + 10, out, 5, 1, 2);
  EXPECT_EQ(out[0], -3);
  EXPECT_EQ(out[1], -5);
  const int32_t neg[2] = {-3, -5};
  reduce_lines(neg, out, 1, 2, 1);
  EXPECT_EQ(out[0], -4);
}

TEST(SampleConvert, EnlargementInterpolates) {
  const int32_t prev[2] = {0, 8}, cur[2] = {4, 16};
  int32_t out[2 * 4] = {};
  enlarge_lines(prev, cur, out, 2, 2);
  // Line 0: the previous line expanded; line 1: halfway down.
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{0, 4, 8, 8}));
  EXPECT_EQ(std::vector<int32_t>(out + 4, out + 8), (std::vector<int32_t>{2, 7, 12, 12}));
}

}  // namespace
}  // namespace kestrove
