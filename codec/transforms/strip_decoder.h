// The decoder's per-tile-component working block: the strip buffer that the
// inverse wavelet transform runs on, filled with coefficients from the
// code-blocks as strips are needed, and the state machine that tells which
// lines are finished.
#pragma once

#include <cstdint>

#include "blocks/block_serve.h"
#include "common/memory.h"
#include "packets/geometry.h"

namespace kestrove {

struct ComponentDecode;

// One code-block row of a sub-band and the batch that decodes it.
struct RowStore {
  int32_t* data;     // width x rows words (int32 or float)
  uint64_t held;     // code-block row held or being decoded + 1; 0 for none
  BlockJob* jobs;    // room for one code-block row of the band
  BlockBatch batch;  // pending while the row is being decoded
};

// A sub-band's rows of code-blocks, decoded when the strips first need them;
// the next row of code-blocks replaces the one held. With more than one
// thread a second store holds the row after it, decoded ahead by the
// workers while the caller's thread goes on.
struct BandRow {
  RowStore stores[2];
  uint32_t current;  // store of the row in use
  uint32_t store_count;
  uint32_t x0, x1;  // band columns
  uint32_t y0, y1;  // band rows
  uint32_t rows;    // code-block height at this level
  uint32_t step;    // interleaved position: absolute = step * band + phase
  uint32_t col_phase, row_phase;
  uint8_t resolution, band;
};

struct StripState {
  uint32_t levels;
  uint8_t reversible;
  uint32_t w, h, x0, y0;
  uint32_t strips;         // 2 for 5/3, 4 for 9/7
  uint32_t strip_rows;     // 2^NL
  uint64_t strip_samples;  // w * 2^NL
  uint32_t line_in_strip;
  uint32_t strip_count;
  uint32_t state;  // StripPhase
  uint32_t line_count;
  uint32_t ready;  // StripReady
  uint32_t first_offset;
  uint32_t out_start;
  uint64_t served;  // absolute row one past the last row served
  int32_t* buffer;  // strips (int32 for 5/3, float for 9/7)
  int32_t* carry;
  uint32_t* level_width;
  uint32_t* level_height;
  uint32_t* level_rows;
  uint32_t* level_flags;
  BandRow* bands;
  uint32_t band_count;
};

// Plans, allocates and sets up the working block of one tile-component;
// with read_ahead each band has the second row store.
int32_t setup_strip_state(const Allocator& a, const TileComponent& tc, StripState** out, void** raw,
                          bool read_ahead = false);

// Whether the next strip_decode_line will serve and transform rows. Only
// such a call hands out rows; any other only counts the line, so it can be
// made early, and returns 0.
bool strip_line_works(const StripState& s);

// Advances by one line. On return *first points at the first finished row
// and *count is how many rows follow it (0 when none is ready yet); they
// stay in place until the next call that works.
int32_t strip_decode_line(StripState& s, const TileComponent& tc, const ComponentDecode& cd, TileBlockWork& work,
                          const int32_t** first, uint32_t* count);

}  // namespace kestrove
