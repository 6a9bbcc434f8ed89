// Per-level sizes, parities and row countdowns of a tile-component's wavelet
// decomposition, shared by the strip passes of the 5/3 and 9/7 transforms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrove {

// Which strip pass is asked for (see the calling order in wavelet_53.h and
// wavelet_97.h).
enum StripPass : int32_t {
  kPassFirst = 0,   // the first chunk of the tile-component
  kPassSteady = 1,  // every further strip
  kPassFinal = 2,   // after the tile-component's last line
};

// Parity bits of level_flags[l], the signal split at level l: "even" means the
// absolute coordinate divided by 2^(l-1) is even (a low-pass sample).
constexpr uint32_t kFirstEvenX = 1;
constexpr uint32_t kLastEvenX = 2;
constexpr uint32_t kFirstEvenY = 4;
constexpr uint32_t kLastEvenY = 8;

// Four arrays of NL + 1 entries, filled once by level_geometry. The strip
// passes count level_rows down; nothing else changes after setup.
struct LevelGeometry {
  uint32_t* level_width;   // [i]: samples per row of the LL band of level i ([0] = w)
  uint32_t* level_height;  // [i]: rows of the LL band of level i ([0] = h)
  uint32_t* level_rows;    // [i]: level-(i+1) row slots not yet consumed, counted from the first strip's row 0
  uint32_t* level_flags;   // [l], l >= 1: parity bits of the signal of level l; [0] unused
};

// Fills the four arrays for a tile-component of w x h samples whose first
// sample lies at (x0, y0) on the reference grid.
void level_geometry(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t nl, uint32_t* level_width,
                    uint32_t* level_height, uint32_t* level_rows, uint32_t* level_flags);

// Column, within a strip row, of the first sample of the signal of level l
// (l >= 1): the first column whose absolute position x0 + c is a multiple of
// 2^(l-1).
constexpr uint32_t level_column_offset(uint32_t x0, uint32_t l) {
  const uint32_t step = 1u << (l - 1);
  return (step - (x0 & (step - 1))) & (step - 1);
}

// One level of the decomposition as the strip passes of both transforms see
// it; each transform adds its own carry.
struct LevelView {
  uint32_t width;   // W: samples per row of the level's signal
  ptrdiff_t n;      // the same, as an index bound
  uint32_t height;  // H: real rows of the signal
  uint32_t* rows;   // g: row slots not yet consumed
  bool first_even_x;
  bool first_even_y;
  ptrdiff_t v;    // samples from one row slot to the next
  ptrdiff_t h;    // samples from one column of the signal to the next
  ptrdiff_t off;  // first column of the signal
};

// Level l (1..NL) of a tile-component whose strips are vstep samples apart
// with hstep = 2^NL rows each.
inline LevelView level_view(const LevelGeometry& g, uint32_t vstep, uint32_t hstep, uint32_t l, uint32_t x0) {
  const ptrdiff_t w = static_cast<ptrdiff_t>(vstep / hstep);
  LevelView L;
  L.width = g.level_width[l - 1];
  L.n = static_cast<ptrdiff_t>(L.width);
  L.height = g.level_height[l - 1];
  L.rows = &g.level_rows[l - 1];
  L.first_even_x = (g.level_flags[l] & kFirstEvenX) != 0;
  L.first_even_y = (g.level_flags[l] & kFirstEvenY) != 0;
  L.v = w << (l - 1);
  L.h = ptrdiff_t{1} << (l - 1);
  L.off = level_column_offset(x0, l);
  return L;
}

}  // namespace kestrove
