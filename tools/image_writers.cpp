/*
 * Picks an output format from a path, decides whether it can hold an image, and lays samples out
 * for Netpbm, PGX and PNG. check_format has to pass before a writer is opened, because the header
 * builders take the component count and depth as they are given. Both writers send their bytes
 * through OutputFile, which remembers its position so that consecutive writes need no seek. Errors
 * travel as strings, an empty one meaning success. Buffered data that cannot be stored may only
 * show up in close, so its result matters as much as that of a write.
 */
#include "image_writers.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace kestrove::tool {

std::string lower_extension(const std::string& path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of("/\\");
  // A dot before the last slash belongs to a directory: in "run.1/out" the dot is at 3 and the
  // slash at 5, so there is no extension. Both kinds of slash count on every platform.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

namespace {

// The shift is done in 64 bits so that depth 32 works and gives 4294967295; shifting a 32-bit
// value by 32 would be undefined.
uint64_t max_value(uint32_t depth) { return (uint64_t{1} << depth) - 1; }

std::string component_count_reason(Format format, size_t count) {
  std::string has = "; the image has " + std::to_string(count);
  switch (format) {
    case Format::pgm: return count == 1 ? "" : "PGM holds one grey component" + has;
    case Format::ppm: return count == 3 ? "" : "PPM holds three (RGB) components" + has;
    case Format::pnm: return count == 1 || count == 3 ? "" : "PNM holds one (grey) or three (RGB) components" + has;
    case Format::png:
      return count >= 1 && count <= 4 ? "" : "PNG holds 1 to 4 components (grey, grey+alpha, RGB, RGBA)" + has;
    default: return "";
  }
}

// Why `format` cannot hold the image, or empty.
std::string reason(Format format, const ImageDesc& image) {
  if (image.empty()) return "the image has no components";
  const char* name = format_name(format);
  // Each PGX component gets its own file, so sizes, depths and signedness may differ and only the
  // depth range matters.
  if (format == Format::pgx) {
    for (size_t c = 0; c < image.size(); ++c)
      if (image[c].depth < 1 || image[c].depth > 32)
        return "PGX cannot hold " + std::to_string(image[c].depth) + "-bit samples";
    return "";
  }
  std::string count = component_count_reason(format, image.size());
  if (!count.empty()) return count;
  // Every component is compared with component 0, so the depth range needs checking only once,
  // after the loop.
  const ComponentDesc& first = image[0];
  for (size_t c = 0; c < image.size(); ++c) {
    const ComponentDesc& d = image[c];
    std::string which = "component " + std::to_string(c);
    if (d.is_signed) return std::string(name) + " cannot hold signed samples (" + which + " is signed)";
    if (d.width != first.width || d.height != first.height)
      return std::string(name) + " needs components of one size; " + which + " is " + std::to_string(d.width) + " x " +
             std::to_string(d.height) + ", component 0 is " + std::to_string(first.width) + " x " +
             std::to_string(first.height);
    if (d.depth != first.depth)
      return std::string(name) + " needs components of one bit depth; " + which + " has " + std::to_string(d.depth) +
             " bits, component 0 has " + std::to_string(first.depth);
  }
  if (first.depth < 1 || first.depth > 16)
    return std::string(name) + " holds 1 to 16 bits per sample; the image has " + std::to_string(first.depth);
  return "";
}

}  // namespace

Format format_for_path(const std::string& path) {
  std::string ext = lower_extension(path);
  if (ext == ".pgm") return Format::pgm;
  if (ext == ".ppm") return Format::ppm;
  if (ext == ".pnm") return Format::pnm;
  if (ext == ".pgx") return Format::pgx;
  if (ext == ".png") return Format::png;
  return Format::none;
}

const char* format_name(Format format) {
  switch (format) {
    case Format::pgm: return "PGM";
    case Format::ppm: return "PPM";
    case Format::pnm: return "PNM";
    case Format::pgx: return "PGX";
    case Format::png: return "PNG";
    default: return "no format";
  }
}

std::string check_format(Format format, const ImageDesc& image) {
  std::string why = reason(format, image);
  if (why.empty()) return why;
  // Offer the formats that can hold the image; .pnm stands for .pgm or .ppm.
  struct Alternative {
    Format format;
    const char* extension;
  };
  // The order here is the order of the suggestions in the message.
  constexpr Alternative kAlternatives[] = {
      {Format::pgm, ".pgm"}, {Format::ppm, ".ppm"}, {Format::png, ".png"}, {Format::pgx, ".pgx"}};
  std::vector<const char*> fits;
  for (const Alternative& a : kAlternatives) {
    // .pnm accepts what .pgm and .ppm accept together, so once it has refused an image neither can
    // help.
    bool same_family = format == Format::pnm && (a.format == Format::pgm || a.format == Format::ppm);
    if (a.format != format && !same_family && reason(a.format, image).empty()) fits.push_back(a.extension);
  }
  if (fits.empty()) return why;
  why += "; write ";
  for (size_t i = 0; i < fits.size(); ++i) {
    // Three fits read ".ppm, .png or .pgx": the last one gets " or ", those between get a comma.
    if (i > 0) why += i + 1 == fits.size() ? " or " : ", ";
    why += fits[i];
  }
  return why + " instead";
}

uint32_t container_bytes(uint32_t depth) { return depth <= 8 ? 1 : depth <= 16 ? 2 : 4; }

std::string pnm_header(const ImageDesc& image) {
  // at() throws on an image without components. Any count other than one is labelled P6, so the
  // count must have been checked before.
  const ComponentDesc& d = image.at(0);
  return std::string(image.size() == 1 ? "P5" : "P6") + "\n" + std::to_string(d.width) + " " +
         std::to_string(d.height) + "\n" + std::to_string(max_value(d.depth)) + "\n";
}

std::string pgx_header(const ComponentDesc& component) {
  // ML announces big-endian samples, which is how put receives them and stores them unchanged.
  return std::string("PG ML ") + (component.is_signed ? "-" : "+") + " " + std::to_string(component.depth) + " " +
         std::to_string(component.width) + " " + std::to_string(component.height) + "\n";
}

std::string pgx_component_path(const std::string& out_path, uint32_t component) {
  std::string stem = out_path;
  // Drops any extension, not just .pgx: "out.png" gives "out_0.pgx". Cutting at the last dot is
  // right only because lower_extension has found that dot in the last name; "run.1/out" stays
  // whole and becomes "run.1/out_0.pgx".
  if (!lower_extension(out_path).empty()) stem.resize(out_path.find_last_of('.'));
  return stem + "_" + std::to_string(component) + ".pgx";
}

uint32_t png_depth(uint32_t depth) { return depth <= 8 ? 8 : 16; }

uint32_t rescale_sample(uint32_t value, uint32_t from_depth, uint32_t to_depth) {
  // Adding half the divisor before dividing rounds to nearest, with everything doubled to stay in
  // integers. For 17 from 5 to 8 bits: (17 * 255 * 2 + 31) / 62 = 8701 / 62 = 140. from_depth must
  // be at least 1, or the divisor is zero.
  uint64_t from = max_value(from_depth), to = max_value(to_depth);
  return static_cast<uint32_t>((uint64_t{value} * to * 2 + from) / (from * 2));
}

void png_row(const uint8_t* in, uint8_t* out, size_t samples, uint32_t depth) {
  uint32_t target = png_depth(depth);
  size_t bytes = samples * (target / 8);
  // True for depths 8 and 16 only, where the container already has PNG's layout.
  if (depth == target) {
    std::memcpy(out, in, bytes);
    return;
  }
  for (size_t i = 0; i < samples; ++i) {
    if (target == 8) {
      out[i] = static_cast<uint8_t>(rescale_sample(in[i], depth, 8));
    } else {
      uint32_t v = rescale_sample(static_cast<uint32_t>(in[2 * i] << 8 | in[2 * i + 1]), depth, 16);
      out[2 * i] = static_cast<uint8_t>(v >> 8);
      out[2 * i + 1] = static_cast<uint8_t>(v);
    }
  }
}

// ---- OutputFile

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)), position_(other.position_) {}

// A moved-from object holds a null file_, so each handle is closed by its last owner alone.
OutputFile::~OutputFile() {
  if (file_) std::fclose(file_);
}

std::string OutputFile::failure(const char* what) const {
  // Saved first, since building the message could change errno. Callers set it to 0 before the
  // operation, so a stale error is not reported as the cause.
  int err = errno;
  return path_ + ": " + what + (err ? std::string(": ") + std::strerror(err) : std::string());
}

std::string OutputFile::create(const std::string& path) {
  path_ = path;
  position_ = 0;
  errno = 0;
  file_ = std::fopen(path.c_str(), "wb");
  return file_ ? "" : failure("cannot create");
}

std::string OutputFile::write(const void* data, size_t bytes) {
  errno = 0;
  if (std::fwrite(data, 1, bytes, file_) != bytes) return failure("write failed");
  // Advances only after a complete write; a failed one leaves the real file position unknown.
  position_ += bytes;
  return "";
}

std::string OutputFile::write_at(uint64_t offset, const void* data, size_t bytes) {
  // Lines that follow each other in the file skip the seek, which would otherwise cost a flush of
  // the stream's buffer.
  if (offset != position_) {
    errno = 0;
#ifdef _WIN32
    bool moved = offset <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                 _fseeki64(file_, static_cast<int64_t>(offset), SEEK_SET) == 0;
#else
    // The range is checked before the cast, since an offset too large for off_t could turn
    // negative.
    bool moved = offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
                 fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
    if (!moved) return failure("seek failed");
    position_ = offset;
  }
  return write(data, bytes);
}

std::string OutputFile::close() {
  if (!file_) return "";
  errno = 0;
  // ferror also catches an earlier write that failed, even when this flush has nothing left to do.
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  std::string why = ok ? "" : failure("write failed");
  errno = 0;
  // fclose runs even after a failed flush, to release the handle, but the first message is kept.
  // With file_ null afterwards, a second close returns "" and the destructor does nothing.
  if (std::fclose(file_) != 0 && ok) why = failure("close failed");
  file_ = nullptr;
  return why;
}

// ---- PnmWriter

std::string PnmWriter::open(const std::string& path, const ImageDesc& image) {
  const ComponentDesc& d = image.at(0);
  // A row holds all components interleaved: 100 RGB pixels of 12 bits take 100 * 3 * 2 = 600
  // bytes. write_row reads exactly this many.
  row_bytes_ = size_t{d.width} * image.size() * container_bytes(d.depth);
  std::string why = file_.create(path);
  if (why.empty()) {
    std::string header = pnm_header(image);
    why = file_.write(header.data(), header.size());
  }
  return why;
}

std::string PnmWriter::write_row(const uint8_t* row) { return file_.write(row, row_bytes_); }

// ---- PgxWriter

std::string PgxWriter::open(const std::string& out_path, const ImageDesc& image) {
  planes_.clear();
  paths_.clear();
  planes_.reserve(image.size());
  for (uint32_t c = 0; c < image.size(); ++c) {
    Plane plane;
    plane.desc = image[c];
    std::string why = plane.file.create(pgx_component_path(out_path, c));
    if (!why.empty()) return why;
    // Recorded before the header is written, so that paths() includes this file if that write
    // fails and the caller can remove it.
    paths_.push_back(plane.file.path());
    std::string header = pgx_header(plane.desc);
    plane.header_bytes = header.size();
    why = plane.file.write(header.data(), header.size());
    if (!why.empty()) return why;
    planes_.push_back(std::move(plane));
  }
  return "";
}

std::string PgxWriter::put(int32_t component, uint32_t row, uint32_t first_column, uint32_t count,
                           const uint8_t* samples) {
  if (component < 0 || static_cast<uint32_t>(component) >= planes_.size())
    return "line for component " + std::to_string(component) + ", but the image has " + std::to_string(planes_.size());
  Plane& p = planes_[static_cast<uint32_t>(component)];
  std::string where = "component " + std::to_string(component) + ": ";
  if (row >= p.desc.height)
    return where + "line " + std::to_string(row) + " is outside the image (height " + std::to_string(p.desc.height) +
           ")";
  // Subtracting avoids the overflow of first_column + count: 4294967295 + 2 would wrap to 1 and
  // pass. The first test keeps the subtraction from going below zero.
  if (first_column > p.desc.width || count > p.desc.width - first_column)
    return where + "columns " + std::to_string(first_column) + " to " +
           std::to_string(uint64_t{first_column} + count - 1) + " of line " + std::to_string(row) +
           " are outside the image (width " + std::to_string(p.desc.width) + ")";
  uint64_t total = uint64_t{p.desc.width} * p.desc.height;
  if (p.delivered + count > total) return where + "more samples delivered than the image holds";
  uint32_t bytes = container_bytes(p.desc.depth);
  // Lines may come in any order, since the place follows from row and column. With the 18-byte
  // header "PG ML + 12 100 50\n", row 2, column 10 lies at 18 + (2 * 100 + 10) * 2 = 438.
  uint64_t offset = p.header_bytes + (uint64_t{row} * p.desc.width + first_column) * bytes;
  p.delivered += count;
  return p.file.write_at(offset, samples, size_t{count} * bytes);
}

std::string PgxWriter::close() {
  std::string why;
  // Goes on after a failure so that every file gets closed; the first problem found is the one
  // returned.
  for (size_t c = 0; c < planes_.size(); ++c) {
    Plane& p = planes_[c];
    uint64_t total = uint64_t{p.desc.width} * p.desc.height;
    std::string closed = p.file.close();
    if (why.empty() && !closed.empty()) why = closed;
    if (why.empty() && p.delivered != total)
      why = "component " + std::to_string(c) + ": only " + std::to_string(p.delivered) + " of " +
            std::to_string(total) + " samples delivered";
  }
  return why;
}

}  // namespace kestrove::tool
