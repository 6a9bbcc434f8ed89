#include "transforms/level_geometry.h"

namespace kestrove {

void level_geometry(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t nl, uint32_t* level_width,
                    uint32_t* level_height, uint32_t* level_rows, uint32_t* level_flags) {
  level_width[0] = w;
  level_height[0] = h;
  // Strips start at multiples of 2^NL: the first one carries y0 mod 2^NL
  // phantom rows above the tile-component.
  const uint32_t phantom = nl < 32 ? y0 & ((1u << nl) - 1) : y0;
  level_rows[0] = h + phantom;
  // Running bounds of the LL band on its own grid; 64-bit so that x0 + w
  // cannot wrap.
  uint64_t bx0 = x0, by0 = y0, bx1 = uint64_t{x0} + w, by1 = uint64_t{y0} + h;
  for (uint32_t i = 0; i < nl; i++) {
    const bool x_even = (bx0 & 1) == 0, y_even = (by0 & 1) == 0;
    level_flags[i + 1] = (x_even ? kFirstEvenX : 0) | ((bx1 & 1) ? kLastEvenX : 0) | (y_even ? kFirstEvenY : 0) |
                         ((by1 & 1) ? kLastEvenY : 0);
    level_width[i + 1] = (level_width[i] + (x_even ? 1 : 0)) >> 1;
    level_height[i + 1] = (level_height[i] + (y_even ? 1 : 0)) >> 1;
    level_rows[i + 1] = level_height[i + 1] == 0 ? 0 : (level_rows[i] + 1) >> 1;
    bx0 = (bx0 + 1) >> 1;
    by0 = (by0 + 1) >> 1;
    bx1 = (bx1 + 1) >> 1;
    by1 = (by1 + 1) >> 1;
  }
}

}  // namespace kestrove
