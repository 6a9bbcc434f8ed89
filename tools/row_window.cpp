/*
 * Gathers pieces of single-component lines into interleaved rows and passes finished rows to the
 * sink. put checks the position, extends the window to reach the row, scatters the samples, counts
 * them, then flushes from the front. Completion goes by sample count, not by column, so pieces of
 * one component must not overlap. Row buffers circulate between rows_ and spare_, and finish is
 * for after the last put.
 */
#include "row_window.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrove::tool {

RowWindow::RowWindow(uint32_t width, uint32_t height, uint32_t components, uint32_t sample_bytes, uint32_t max_rows,
                     RowSink& sink)
    : width_(width),
      height_(height),
      components_(components),
      sample_bytes_(sample_bytes),
      max_rows_(max_rows),
      sink_(sink) {}

std::string RowWindow::put(int32_t component, uint32_t row, uint32_t first_column, uint32_t count,
                           const uint8_t* samples) {
  if (component < 0 || static_cast<uint32_t>(component) >= components_)
    return "line for component " + std::to_string(component) + ", but the image has " + std::to_string(components_);
  if (row >= height_)
    return "line " + std::to_string(row) + " is outside the image (height " + std::to_string(height_) + ")";
  // Subtracting avoids wraparound: 4294967290 + 10 would wrap to 4 and appear to fit.
  if (first_column > width_ || count > width_ - first_column)
    return "columns " + std::to_string(first_column) + " to " + std::to_string(uint64_t{first_column} + count - 1) +
           " of line " + std::to_string(row) + " are outside the image (width " + std::to_string(width_) + ")";
  if (row < next_row_)
    return "line " + std::to_string(row) + " of component " + std::to_string(component) +
           " arrived after that row was written";
  // Cannot wrap, as earlier rows were refused above. With next_row_ 64 and max_rows_ 64, row 127
  // has index 63 and fits; row 128 does not.
  uint32_t index = row - next_row_;
  if (index >= max_rows_)
    return "line " + std::to_string(row) + " arrived while row " + std::to_string(next_row_) +
           " is incomplete, more than " + std::to_string(max_rows_) + " rows (one row of tiles) apart";

  // Also creates the rows in between: index 5 in an empty window adds six.
  while (rows_.size() <= index) {
    if (spare_.empty()) {
      Row r;
      r.bytes.resize(size_t{width_} * components_ * sample_bytes_);
      r.delivered.resize(components_);
      rows_.push_back(std::move(r));
    } else {
      rows_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  if (rows_.size() > peak_rows_) peak_rows_ = static_cast<uint32_t>(rows_.size());

  Row& r = rows_[index];
  const uint32_t c = static_cast<uint32_t>(component);
  // Keeps delivered at or below width_, so this subtraction cannot wrap either.
  if (count > width_ - r.delivered[c])
    return "row " + std::to_string(row) + " of component " + std::to_string(c) + " received more samples than it holds";
  const size_t step = size_t{components_} * sample_bytes_;
  // With 3 components of 2 bytes, column 10 of component 1 starts at (30 + 1) * 2 = 62, and step
  // is 6.
  uint8_t* dst = r.bytes.data() + (size_t{first_column} * components_ + c) * sample_bytes_;
  if (components_ == 1) {
    std::memcpy(dst, samples, size_t{count} * sample_bytes_);
  } else if (sample_bytes_ == 1) {
    // Fixed sizes let the copies inline: one call per sample was a tenth of
    // a lossy decode.
    for (uint32_t i = 0; i < count; ++i, dst += step) dst[0] = samples[i];
  } else if (sample_bytes_ == 2) {
    for (uint32_t i = 0; i < count; ++i, dst += step, samples += 2) std::memcpy(dst, samples, 2);
  } else {
    for (uint32_t i = 0; i < count; ++i, dst += step, samples += sample_bytes_)
      std::memcpy(dst, samples, sample_bytes_);
  }
  r.delivered[c] += count;
  // Without the count test, an empty piece for a full component would count that component twice.
  if (count > 0 && r.delivered[c] == width_) ++r.complete;

  // A finished row waits here until those above it are done; completing row 0 may release row 1 as
  // well.
  while (!rows_.empty() && rows_.front().complete == components_) {
    std::string why = sink_.write_row(rows_.front().bytes.data());
    if (!why.empty()) return why;
    Row done = std::move(rows_.front());
    rows_.pop_front();
    // Only the counters need resetting, since the samples are overwritten before the row can
    // complete again.
    std::fill(done.delivered.begin(), done.delivered.end(), 0);
    done.complete = 0;
    spare_.push_back(std::move(done));
    ++next_row_;
  }
  return "";
}

std::string RowWindow::finish() const {
  if (next_row_ == height_) return "";
  return "only " + std::to_string(next_row_) + " of " + std::to_string(height_) + " rows were complete";
}

}  // namespace kestrove::tool
