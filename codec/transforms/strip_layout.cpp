/*
 * Works out strip, buffer and carry sizes by arithmetic alone, allocating nothing.
 */
#include "transforms/strip_layout.h"

namespace kestrove {

StripLayout strip_layout(uint32_t w, uint32_t h, uint32_t y0, uint32_t nl, bool reversible, bool inverse) {
  StripLayout s{};
  s.levels = nl;
  s.strips = nl == 0 ? 1 : reversible ? 2 : 4;
  s.strip_rows = 1u << nl;
  s.first_offset = y0 & (s.strip_rows - 1);
  const uint64_t rows = uint64_t{h} + s.first_offset;
  // A short tile-component holds fewer rows: h = 3, y0 = 9, nl = 3 gives offset 1 and 4 rows, not
  // 8.
  s.held_rows = static_cast<uint32_t>(rows < s.strip_rows ? rows : s.strip_rows);
  s.strip_stride = uint64_t{w} << nl;
  s.strip_samples = s.strip_stride ? s.strip_stride : 1;
  s.buffer_samples = uint64_t{s.strips} * w * s.held_rows;
  const uint32_t carried = nl == 0 && !reversible ? 1 : nl;
  uint64_t width = w;
  // Width halves rounding up: w = 5 sums entries for 5, 3, 2.
  for (uint32_t i = 0; i < carried; ++i, width = (width + 1) >> 1)
    s.carry_entries += carry_level_entries(width, reversible, inverse);
  return s;
}

}  // namespace kestrove
