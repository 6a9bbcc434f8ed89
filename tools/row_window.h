// Turns decoded lines, which arrive tile by tile, into whole image rows
// written top to bottom. It holds only the rows not yet complete, starting at
// the next row to write, so memory stays within one row of tiles.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "image_writers.h"

namespace kestrove::tool {

class RowWindow {
 public:
  // All components are width x height with `sample_bytes` per sample; at
  // most `max_rows` rows may be pending at once.
  RowWindow(uint32_t width, uint32_t height, uint32_t components, uint32_t sample_bytes, uint32_t max_rows,
            RowSink& sink);

  // Places one line piece: `count` samples of `component` for `row`, from
  // `first_column` on. Every row it completes, and the complete rows after
  // it, go to the sink in order. A piece outside the image, for a row
  // already written, or beyond the window fails with a message.
  std::string put(int32_t component, uint32_t row, uint32_t first_column, uint32_t count, const uint8_t* samples);
  // Fails unless every row has been written.
  std::string finish() const;

  uint32_t rows_written() const { return next_row_; }
  uint32_t peak_rows() const { return peak_rows_; }

 private:
  struct Row {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> delivered;  // samples per component
    uint32_t complete = 0;            // components with all their samples
  };

  uint32_t width_, height_, components_, sample_bytes_, max_rows_;
  RowSink& sink_;
  uint32_t next_row_ = 0;
  uint32_t peak_rows_ = 0;
  std::deque<Row> rows_;   // rows_[i] is image row next_row_ + i
  std::deque<Row> spare_;  // written rows, reused
};

}  // namespace kestrove::tool
