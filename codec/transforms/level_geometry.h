// Per-level sizes, parities and row countdowns of a tile-component's wavelet
// decomposition, shared by the strip passes of the 5/3 and 9/7 transforms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrove {

// Which strip pass is asked for (see the calling order in wavelet_53.h and
// wavelet_97.h).
enum StripPass : int32_t {
  PASS_FIRST = 0,   // the first chunk of the tile-component
  PASS_STEADY = 1,  // every further strip
  PASS_FINAL = 2,   // after the tile-component's last line
};

// Parity bits of levelFlags[l], the signal split at level l: "even" means the
// absolute coordinate divided by 2^(l-1) is even (a low-pass sample).
constexpr uint32_t FIRST_EVEN_X = 1;
constexpr uint32_t LAST_EVEN_X = 2;
constexpr uint32_t FIRST_EVEN_Y = 4;
constexpr uint32_t LAST_EVEN_Y = 8;

// Four arrays of NL + 1 entries, filled once by level_geometry. The strip
// passes count levelRows down; nothing else changes after setup.
struct LevelGeometry {
  uint32_t* levelWidth;   // [i]: samples per row of the LL band of level i ([0] = w)
  uint32_t* levelHeight;  // [i]: rows of the LL band of level i ([0] = h)
  uint32_t* levelRows;    // [i]: level-(i+1) row slots not yet consumed, counted from the first strip's row 0
  uint32_t* levelFlags;   // [l], l >= 1: parity bits of the signal of level l; [0] unused
};

// Fills the four arrays for a tile-component of w x h samples whose first
// sample lies at (x0, y0) on the reference grid.
void level_geometry(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t nl, uint32_t* levelWidth,
                    uint32_t* levelHeight, uint32_t* levelRows, uint32_t* levelFlags);

// Column, within a strip row, of the first sample of the signal of level l
// (l >= 1): the first column whose absolute position x0 + c is a multiple of
// 2^(l-1).
constexpr uint32_t level_column_offset(uint32_t x0, uint32_t l) {
  const uint32_t step = 1u << (l - 1);
  return (step - (x0 & (step - 1))) & (step - 1);
}

}  // namespace kestrove
