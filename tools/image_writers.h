// Output formats of the command-line tool: choosing one by file name,
// checking that it can hold an image, and writing Netpbm and PGX files.
// Samples arrive in the decoder's line containers (1, 2 or 4 bytes by bit
// depth), big-endian, which is also how these formats store them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrove::tool {

struct ComponentDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;  // bits per sample, 1 to 32
  bool is_signed = false;
};
using ImageDesc = std::vector<ComponentDesc>;

enum class Format { none, pgm, ppm, pnm, pgx, png };

// The path's extension from its last dot, in lower case ("" when the last
// name has none).
std::string lower_extension(const std::string& path);

// By the path's extension, case-insensitive; none for anything else.
Format format_for_path(const std::string& path);
const char* format_name(Format format);  // "PGM", "PNG", ...

// Empty when the format can hold the image; otherwise why not, followed by
// the formats that can, e.g. "PNG cannot hold signed samples (component 0
// is signed); write .pgx instead".
std::string check_format(Format format, const ImageDesc& image);

// Bytes per sample in a decoder line: 1 up to 8 bits, 2 up to 16, else 4.
uint32_t container_bytes(uint32_t depth);

// "P5\n<w> <h>\n<maxval>\n" (one component) or "P6 ..." (three).
std::string pnm_header(const ImageDesc& image);
// "PG ML <+|-> <depth> <w> <h>\n".
std::string pgx_header(const ComponentDesc& component);
// OUT "dir/name.pgx" -> "dir/name_<component>.pgx".
std::string pgx_component_path(const std::string& out_path, uint32_t component);

// PNG stores 8 or 16 bits: depths up to 8 become 8, the rest 16.
uint32_t png_depth(uint32_t depth);
// v * (2^to - 1) / (2^from - 1), rounded to nearest.
uint32_t rescale_sample(uint32_t value, uint32_t from_depth, uint32_t to_depth);
// Converts `samples` unsigned big-endian samples of `depth` bits from their
// line container into PNG's (png_depth(depth) bits, big-endian), rescaling
// values unless the depth is already 8 or 16.
void png_row(const uint8_t* in, uint8_t* out, size_t samples, uint32_t depth);

// A file opened for writing; every failure comes back as a message naming
// the file. Closes (without reporting) when destroyed.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  ~OutputFile();

  std::string create(const std::string& path);
  std::string write(const void* data, size_t bytes);
  std::string write_at(uint64_t offset, const void* data, size_t bytes);
  std::string close();
  bool is_open() const { return file_ != nullptr; }
  std::FILE* stream() const { return file_; }
  const std::string& path() const { return path_; }

 private:
  std::string failure(const char* what) const;

  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t position_ = 0;
};

// Receives complete rows of interleaved samples (component 0 first), in
// order from the top, in the containers described above.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual std::string write_row(const uint8_t* row) = 0;
};

// PGM/PPM: the header, then rows stored as they come (maxval 2^depth - 1,
// one byte per sample up to 8 bits, two big-endian bytes above).
class PnmWriter final : public RowSink {
 public:
  std::string open(const std::string& path, const ImageDesc& image);
  std::string write_row(const uint8_t* row) override;
  std::string close() { return file_.close(); }
  bool created() const { return file_.is_open(); }  // until closed

 private:
  OutputFile file_;
  size_t row_bytes_ = 0;
};

// PGX: one file per component, each line written at its own offset as it
// arrives, so nothing is buffered.
class PgxWriter {
 public:
  std::string open(const std::string& out_path, const ImageDesc& image);
  // One delivered line piece of `count` samples in the line container.
  std::string put(int32_t component, uint32_t row, uint32_t first_column, uint32_t count, const uint8_t* samples);
  // Fails unless every sample of every component arrived.
  std::string close();
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  struct Plane {
    OutputFile file;
    ComponentDesc desc;
    uint64_t header_bytes = 0;
    uint64_t delivered = 0;
  };
  std::vector<Plane> planes_;
  std::vector<std::string> paths_;
};

}  // namespace kestrove::tool
