// Input images of the command-line tool's encode and compare commands: PNM
// (P5/P6) and PGX files read in place, row pieces fetched at their offsets
// as the encoder asks for them, and images held in memory (PNG, decoded by
// png_reader). Samples come out in the line containers of image_writers.h
// (1, 2 or 4 bytes by depth), big-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image_writers.h"

namespace kestrove::tool {

// A file opened for reading; failures come back as messages naming it.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile(InputFile&& other) noexcept;
  ~InputFile();

  std::string open(const std::string& path);
  // Exactly `bytes` bytes from `offset`; a short file is a failure.
  std::string read_at(uint64_t offset, void* data, size_t bytes);
  uint64_t size() const { return size_; }
  std::FILE* stream() const { return file_; }
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Where one component's samples are: in a file (index into the image's
// files) or in the image's memory when `file` is -1; rows from `offset`,
// `row_bytes` apart, pixels `step` bytes apart with this component's sample
// `lead` bytes into each, `bytes` wide and little-endian when `swap` is set.
struct PlaneSource {
  int32_t file = -1;
  uint64_t offset = 0;
  uint32_t lead = 0;
  uint64_t row_bytes = 0;
  uint32_t step = 0;
  uint32_t bytes = 0;
  bool swap = false;
};

class SourceImage {
 public:
  ImageDesc desc;
  std::vector<InputFile> files;
  std::vector<uint8_t> memory;
  std::vector<PlaneSource> planes;  // one per component
  std::string name;                 // for messages: the path, or "a_0.pgx .. a_2.pgx"

  // `count` samples of `component`'s row from `first_column` on, as
  // big-endian line containers of its depth. Pieces of interleaved rows are
  // read once for all components.
  std::string read(uint32_t component, uint32_t row, uint32_t first_column, uint32_t count, uint8_t* out);

 private:
  std::string fetch(int32_t file, uint64_t offset, size_t bytes, uint8_t* out);

  // The last piece read from an interleaved file.
  std::vector<uint8_t> piece_;
  int32_t piece_file_ = -1;
  uint64_t piece_offset_ = 0;
};

// Parsed headers, for the readers and their tests.
struct PnmHeader {
  bool colour = false;  // P6
  uint32_t width = 0, height = 0, maxval = 0;
  uint64_t data_offset = 0;
};
struct PgxHeader {
  bool little_endian = false;  // "PG LM"
  bool is_signed = false;
  uint32_t depth = 0, width = 0, height = 0;
  uint64_t data_offset = 0;
};
// Empty on success; else what is wrong with the header.
std::string parse_pnm_header(const std::string& head, PnmHeader& h);
std::string parse_pgx_header(const std::string& head, PgxHeader& h);
// Bits that hold maxval: 255 -> 8, 1000 -> 10.
uint32_t depth_for_maxval(uint32_t maxval);

// A binary PGM or PPM file.
std::string open_pnm(const std::string& path, SourceImage& image);
// A PGX file, or a set of them: IN "a_0.pgx" reads a_0.pgx, a_1.pgx, ... as
// long as they exist; IN "a.pgx" does the same from a_0.pgx when a.pgx does
// not exist, and reads a.pgx, a_1.pgx, ... when both a.pgx and a_1.pgx do.
std::string open_pgx(const std::string& path, SourceImage& image);
// The component files open_pgx would read (empty when there are none).
std::vector<std::string> pgx_input_paths(const std::string& path);

// Peak signal-to-noise ratio of b against a, over every sample of every
// component, the peak being 2^depth - 1 of the deepest component. Fails
// unless both images have the same components.
struct Comparison {
  double psnr = 0;  // infinite when identical
  uint64_t max_difference = 0;
  uint64_t samples = 0;
};
std::string compare_images(SourceImage& a, SourceImage& b, Comparison& result);

}  // namespace kestrove::tool
