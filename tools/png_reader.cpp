/*
 * Decodes a whole PNG into one interleaved buffer and describes each channel as a plane within it.
 * open_png checks the signature, reads the header, chooses libpng transforms from what it finds
 * there, then reads the rows. on_error stores libpng's message in ReadState and jumps back into
 * open_png, which returns it as text; an empty return means success.
 */
#include "png_reader.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace kestrove::tool {
namespace {

// Everything the error jump may cross lives here, outside the reading
// frame's locals.
struct ReadState {
  std::jmp_buf jump;
  char message[256] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  ~ReadState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void on_error(png_structp png, png_const_charp message) {
  ReadState* s = static_cast<ReadState*>(png_get_error_ptr(png));
  // At most 255 characters are copied, so the last byte stays zero and the text is terminated.
  std::strncpy(s->message, message ? message : "unknown error", sizeof s->message - 1);
  std::longjmp(s->jump, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The one significant depth every channel shares below the stored depth,
// or 0.
uint32_t shared_significant_bits(png_structp png, png_infop info, int colour_type, uint32_t depth, png_color_8p* bits) {
  if (!png_get_sBIT(png, info, bits)) return 0;
  const png_color_8& b = **bits;
  uint32_t v = colour_type & PNG_COLOR_MASK_COLOR ? b.red : b.gray;
  // 8-bit RGB marked 5, 5, 5 yields 5, while 5, 6, 5 yields 0, because one depth has to serve all
  // channels.
  if (colour_type & PNG_COLOR_MASK_COLOR && (b.green != v || b.blue != v)) return 0;
  if (colour_type & PNG_COLOR_MASK_ALPHA && b.alpha != v) return 0;
  return v >= 1 && v < depth ? v : 0;
}

}  // namespace

std::string open_png(const std::string& path, SourceImage& image) {
  image = SourceImage{};
  image.name = path;
  InputFile file;
  std::string why = file.open(path);
  if (!why.empty()) return why;
  png_byte signature[8] = {};
  if (file.size() < 8 || !file.read_at(0, signature, 8).empty() || png_sig_cmp(signature, 0, 8))
    return path + ": not a PNG file";
  // libpng checks the signature again itself, as it is not told that 8 bytes were consumed.
  std::rewind(file.stream());

  ReadState state;
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (state.png) state.info = png_create_info_struct(state.png);
  if (!state.info) return path + ": PNG read failed: out of memory";
  png_structp png = state.png;
  png_infop info = state.info;
  // Has to be set before the calls below that can fail. depth changes after this point, so a jump
  // leaves its value indeterminate and the error return does not use it.
  if (setjmp(state.jump)) return path + ": PNG read failed: " + state.message;

  png_init_io(png, file.stream());
  png_read_info(png, info);
  const int colour_type = png_get_color_type(png, info);
  uint32_t depth = png_get_bit_depth(png, info);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    depth = 8;
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_tRNS_to_alpha(png);  // grey below 8 bits is scaled to 8 with it
    depth = std::max(depth, 8u);
  }
  // Grey below 8 bits otherwise: one byte per sample, values unchanged.
  if (depth < 8) png_set_packing(png);
  png_color_8p bits = nullptr;
  if (colour_type != PNG_COLOR_TYPE_PALETTE) {
    const uint32_t significant = shared_significant_bits(png, info, colour_type, depth, &bits);
    if (significant) {
      // Shifts samples down: at depth 8 with 5 significant bits, 255 becomes 255 >> 3 = 31.
      png_set_shift(png, bits);
      depth = significant;
    }
  }
  png_set_interlace_handling(png);
  // Puts the transforms requested above into effect; the sizes queried next describe the converted
  // rows, not the stored ones.
  png_read_update_info(png, info);
  const uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const uint32_t channels = png_get_channels(png, info);
  const uint32_t bytes = png_get_bit_depth(png, info) > 8 ? 2 : 1;
  const size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != size_t{width} * channels * bytes) return path + ": PNG read failed: unexpected row layout";
  image.memory.resize(row_bytes * height);
  state.rows.resize(height);
  for (uint32_t y = 0; y < height; ++y) state.rows[y] = image.memory.data() + row_bytes * y;
  png_read_image(png, state.rows.data());
  png_read_end(png, nullptr);

  for (uint32_t c = 0; c < channels; ++c) {
    image.desc.push_back(ComponentDesc{width, height, depth, false});
    // In 16-bit RGBA, channel 2 starts at byte 4 of a row and repeats every 8 bytes.
    image.planes.push_back(PlaneSource{-1, 0, c * bytes, row_bytes, channels * bytes, bytes, false});
  }
  return "";
}

}  // namespace kestrove::tool
