// PNG output through libpng: 1 to 4 components (grey, grey+alpha, RGB, RGBA)
// stored at 8 or 16 bits, other depths rescaled (see png_row), with an sBIT
// chunk recording the original depth.
#pragma once

#include <csetjmp>
#include <string>
#include <vector>

#include "image_writers.h"

namespace kestrove::tool {

class PngWriter final : public RowSink {
 public:
  PngWriter() = default;
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  ~PngWriter() override;

  std::string open(const std::string& path, const ImageDesc& image);
  std::string write_row(const uint8_t* row) override;
  std::string close();
  bool created() const { return file_.is_open(); }  // until closed

  // libpng's error handler: records the message and jumps back.
  [[noreturn]] void fail(const char* message);

 private:
  std::string failure() const;
  void release();

  OutputFile file_;
  void* png_ = nullptr;   // png_structp
  void* info_ = nullptr;  // png_infop
  std::jmp_buf jump_;
  char message_[256] = {};
  uint32_t depth_ = 0;
  size_t samples_ = 0;  // per row, all components
  std::vector<uint8_t> converted_;
};

}  // namespace kestrove::tool
