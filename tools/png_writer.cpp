/*
 * Streams an image to a PNG file row by row. The calls go open, then write_row for each row from
 * the top, then close, sharing the libpng structs, the file and one conversion buffer. A libpng
 * error reaches fail, which jumps to the setjmp of whichever method is running; that method
 * returns the message, and an empty string means success.
 */
#include "png_writer.h"

#include <png.h>

#include <cstring>

namespace kestrove::tool {
namespace {

void on_error(png_structp png, png_const_charp message) {
  static_cast<PngWriter*>(png_get_error_ptr(png))->fail(message);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

// Frees the libpng structs but does not finish the PNG; only close() writes its end.
PngWriter::~PngWriter() { release(); }

void PngWriter::fail(const char* message) {
  std::strncpy(message_, message ? message : "unknown error", sizeof message_ - 1);
  std::longjmp(jump_, 1);
}

std::string PngWriter::failure() const { return file_.path() + ": PNG write failed: " + message_; }

void PngWriter::release() {
  if (png_) {
    png_structp png = static_cast<png_structp>(png_);
    png_infop info = static_cast<png_infop>(info_);
    png_destroy_write_struct(&png, info ? &info : nullptr);
  }
  // Cleared so that the destructor can call this again after close().
  png_ = info_ = nullptr;
}

std::string PngWriter::open(const std::string& path, const ImageDesc& image) {
  const ComponentDesc& d = image.at(0);
  depth_ = d.depth;
  samples_ = size_t{d.width} * image.size();
  // One output row: 100 pixels of 3 components stored at 16 bits take 300 * 2 = 600 bytes.
  converted_.resize(samples_ * (png_depth(depth_) / 8));
  std::string why = file_.create(path);
  if (!why.empty()) return why;

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
  if (!png) return path + ": PNG write failed: out of memory";
  png_ = png;
  png_infop info = png_create_info_struct(png);
  if (!info) return path + ": PNG write failed: out of memory";
  info_ = info;

  constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                  PNG_COLOR_TYPE_RGB_ALPHA};
  // Needs 1 to 4 components; 3 picks index 2, RGB.
  const int colour_type = kColourTypes[image.size() - 1];
  png_color_8 significant;
  const png_byte bits = static_cast<png_byte>(depth_);
  significant.red = significant.green = significant.blue = significant.gray = significant.alpha = bits;

  if (setjmp(jump_)) return failure();
  png_init_io(png, file_.stream());
  png_set_IHDR(png, info, d.width, d.height, static_cast<int>(png_depth(depth_)), colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (depth_ != png_depth(depth_)) png_set_sBIT(png, info, &significant);
  png_write_info(png, info);
  return "";
}

std::string PngWriter::write_row(const uint8_t* row) {
  png_row(row, converted_.data(), samples_, depth_);
  // Set anew in each method, since a jump into a function that has returned is undefined.
  if (setjmp(jump_)) return failure();
  png_write_row(static_cast<png_structp>(png_), converted_.data());
  return "";
}

std::string PngWriter::close() {
  if (png_) {
    if (setjmp(jump_)) {
      // The structs and the file are released on this path too, and the PNG error is the one
      // reported.
      release();
      file_.close();
      return failure();
    }
    png_write_end(static_cast<png_structp>(png_), static_cast<png_infop>(info_));
    release();
  }
  return file_.close();
}

}  // namespace kestrove::tool
