// The encoder's per-tile-component working block: converted lines go into a
// strip buffer one by one, the forward wavelet passes run as soon as a strip
// is complete, and every finished strip is handed to code-block intake in
// the interleaved layout (each coefficient at its own reference-grid
// position). Memory grows with the tile-component's width only: two (5/3) or
// four (9/7) strips of at most 2^NL rows, plus the carry.
#pragma once

#include <cstdint>

#include "common/memory.h"
#include "transforms/level_geometry.h"
#include "transforms/strip_layout.h"

namespace kestrove {

// One hand-over: rows first_line .. first_line + count - 1 of the
// tile-component (line 0 = absolute row y0), all final coefficients; row i
// starts `width` samples after row i - 1. Exactly one of ints and floats is
// set. Over a tile-component's hand-overs every line comes exactly once, in
// order; every hand-over but the last ends on an absolute row that is a
// multiple of 2^NL.
struct StripRows {
  const int32_t* ints;  // reversible path (5/3, or no transform)
  const float* floats;  // irreversible path (9/7, or no transform), floating domain
  uint32_t width;       // samples per row, the tile-component's w
  uint32_t x0, y0;      // absolute position of the tile-component's first sample
  uint32_t first_line;
  uint32_t count;
  uint8_t last;  // 1 on the tile-component's final hand-over
};

// Code-block intake: takes the rows it is given (they are overwritten once
// it returns) and returns 0, or a status that ends encoding.
typedef int32_t (*StripSink)(void* user, const StripRows& rows);

// Band rows [*first, *end) of the band with phases b that lie in the
// hand-over (intersect with the band's own row range).
inline void strip_band_rows(const StripRows& r, const BandPhase& b, uint64_t* first, uint64_t* end) {
  const uint64_t top = uint64_t{r.y0} + r.first_line;
  band_rows_between(b, top, top + r.count, first, end);
}

// Offset, from the hand-over's first sample, of coefficient (u, v) of the
// band with phases b; v must lie in strip_band_rows.
inline uint64_t strip_band_offset(const StripRows& r, const BandPhase& b, uint64_t u, uint64_t v) {
  const uint64_t row = uint64_t{b.step} * v + b.row_phase - (uint64_t{r.y0} + r.first_line);
  return row * r.width + band_column(b, u, r.x0);
}

// What setup needs of the tile-component.
struct StripShape {
  uint32_t w, h;    // size in samples
  uint32_t x0, y0;  // first sample on the reference grid
  uint32_t levels;  // NL, 0..kMaxSupportedLevels
  uint8_t reversible;
};

struct StripEncoder {
  StripLayout layout;
  StripShape shape;
  uint32_t line_in_strip;  // rows of the current chunk so far, the first chunk's phantom rows included
  uint32_t strip_count;    // strips handed over so far
  uint32_t state;          // StripPhase
  uint32_t line_count;     // lines taken so far
  uint8_t shifted;         // the strips have moved up for the current steady strip
  int32_t* ints;           // strip buffer, reversible path
  float* floats;           // strip buffer, irreversible path
  int32_t* carry_ints;
  float* carry_floats;
  LevelGeometry geometry;
  StripSink sink;
  void* sink_user;
};

// Plans, allocates (one block from a), clears and sets up the working block.
// *raw receives the block to release with release_strip_encoder. Fails with
// JP2_ERR_MEMORY, or JP2_ERR_UNSUPPORTED for more levels than supported or a
// strip (w * 2^NL samples) beyond 32 bits.
int32_t setup_strip_encoder(const Allocator& a, const StripShape& shape, StripSink sink, void* sink_user,
                            StripEncoder** out, void** raw);

void release_strip_encoder(const Allocator& a, void** raw);

// Takes the tile-component's next line (w samples in the working domain)
// and hands finished rows to the sink; the sink's failure is returned. The
// _53 form serves reversible tile-components, the _97 form irreversible
// ones; the wrong form, or a line past the last, is JP2_ERR_INTERNAL.
int32_t strip_encode_line_53(StripEncoder& s, const int32_t* line);
int32_t strip_encode_line_97(StripEncoder& s, const float* line);

// Whether the next line completes a strip (or is the last), so that its call
// hands rows over.
bool strip_line_hands_over(const StripEncoder& s);

// The rows (geometry only, no samples) the next line hands over when it is
// one hand-over and not the last line; false otherwise.
bool strip_next_hand_over(const StripEncoder& s, StripRows* rows);

// Lines that can follow the next one before a line hands rows over again.
uint32_t strip_free_lines(const StripEncoder& s);

// Lines that can be taken now before one hands rows over (0 when the next
// does, and without a transform).
uint32_t strip_lines_to_hand_over(const StripEncoder& s);

// Lines written in place: the row where the next line goes, the lines after
// it up to the next hand-over w samples apart each (null when the next line
// hands over, or for the other path); once they are written,
// strip_rows_written takes n of them as strip_encode_line would have.
int32_t* strip_rows_ahead_53(StripEncoder& s);
float* strip_rows_ahead_97(StripEncoder& s);
int32_t strip_rows_written(StripEncoder& s, uint32_t n);

// Moves the strips up for the next strip now rather than with its first
// line, once the rows handed over last are no longer needed; the next line
// then only copies.
void strip_encoder_shift_ahead(StripEncoder& s);

}  // namespace kestrove
