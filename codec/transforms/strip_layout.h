// Shape of a tile-component's transform working block, shared by the
// decoder's and the encoder's strip machines: how many strips of how many
// rows, how far apart, how large the carry is, and where the coefficients of
// each sub-band sit in the interleaved strip rows.
#pragma once

#include <cstdint>

namespace kestrove {

// Where a strip machine stands in its tile-component.
enum StripPhase : uint32_t {
  kStripFirst = 0,     // gathering the first chunk
  kStripSteady = 1,    // one strip at a time
  kStripFinished = 2,  // every line has passed
};

// What the decoder's machine may deliver after a line.
enum StripReady : uint32_t {
  kReadyNone = 0,
  kReadyStrip = 1,  // one strip's lines
  kReadyRest = 2,   // all remaining lines
};

// Sizes of one working block. Strips start at absolute rows that are
// multiples of 2^NL; strip k begins k * strip_samples samples after the first,
// and every row is w samples long.
struct StripLayout {
  uint32_t levels;          // NL
  uint32_t strips;          // strips the passes see: 2 (5/3), 4 (9/7), 1 without a transform
  uint32_t strip_rows;      // 2^NL
  uint32_t first_offset;    // y0 mod 2^NL: phantom rows above the first real row
  uint32_t held_rows;       // rows each strip needs in memory: min(2^NL, h + first_offset)
  uint64_t strip_stride;    // w * 2^NL, the passes' vertical step
  uint64_t strip_samples;   // the same, or 1 for width 0 (strips stay distinct)
  uint64_t buffer_samples;  // strips * w * held_rows
  uint64_t carry_entries;   // 32-bit entries of the StripCarry
};

// Carry entries of one level whose signal is `width` samples wide.
constexpr uint64_t carry_level_entries(uint64_t width, bool reversible, bool inverse) {
  return reversible ? 2 * width : 4 * width + (inverse ? 40 : 20);
}

// The layout of a w x h tile-component whose first row is y0 on the
// reference grid, with nl decomposition levels (at most 31), for the 5/3
// (reversible) or the 9/7, on the inverse (decoder) or forward (encoder)
// side. The carry is planned from w_0 = w, w_(i+1) = (w_i + 1) >> 1, an upper
// bound of each level's width; the 9/7 plans one level even for NL = 0.
StripLayout strip_layout(uint32_t w, uint32_t h, uint32_t y0, uint32_t nl, bool reversible, bool inverse);

// Where one sub-band's coefficients lie in the interleaved layout: the
// coefficient (u, v) of the band sits at absolute column step * u + col_phase
// and absolute row step * v + row_phase.
struct BandPhase {
  uint32_t step;  // 2^level, level = the band's decomposition level (NL for resolution 0)
  uint32_t col_phase;
  uint32_t row_phase;
};

// Phases of the band of `resolution` (0 = the lowest, 0..NL) with
// `orientation` 0 LL, 1 HL, 2 LH, 3 HH (HL and HH are high-pass across, LH
// and HH down). Resolution 0 holds only LL; every other resolution r holds
// HL, LH and HH of level NL - r + 1. Without a transform the one band is the
// samples themselves (step 1).
constexpr BandPhase band_phase(uint32_t nl, uint32_t resolution, uint32_t orientation) {
  const uint32_t level = resolution == 0 ? nl : nl - resolution + 1;
  const uint32_t half = level ? 1u << (level - 1) : 0;
  return BandPhase{1u << level, (orientation & 1) ? half : 0, (orientation & 2) ? half : 0};
}

// Band rows [*first, *end) whose absolute rows fall in [lo, hi).
constexpr void band_rows_between(const BandPhase& b, uint64_t lo, uint64_t hi, uint64_t* first, uint64_t* end) {
  auto rows_below = [&](uint64_t y) { return y > b.row_phase ? (y - b.row_phase + b.step - 1) / b.step : 0; };
  *first = rows_below(lo);
  *end = hi > lo ? rows_below(hi) : *first;
}

// Column, within a strip row of a tile-component starting at absolute
// column x0, of the band's coefficient u.
constexpr uint64_t band_column(const BandPhase& b, uint64_t u, uint32_t x0) {
  return uint64_t{b.step} * u + b.col_phase - x0;
}

}  // namespace kestrove
