/*
 * Opens PNM and PGX images without loading their samples, and compares two opened images. Opening
 * checks the header and the file's length, then records for each component its dimensions and a
 * PlaneSource telling where its samples lie. SourceImage::read follows that record to deliver a
 * piece of a row as packed big-endian samples, whatever the layout or byte order of the source; a
 * negative file index means the samples are in memory. Reading moves the file position and refills
 * a kept buffer, so one image cannot serve two reads at the same time.
 */
#include "image_readers.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace kestrove::tool {
namespace {

constexpr size_t kHeaderBytes = 1024;  // headers longer than this are refused

// Tests by opening for reading, so a file that exists but cannot be read counts as absent.
bool file_exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

bool seek(std::FILE* f, uint64_t offset, int whence) {
#ifdef _WIN32
  return offset <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
         _fseeki64(f, static_cast<int64_t>(offset), whence) == 0;
#else
  // off_t can be narrower than 64 bits; without this test a large offset could turn negative in
  // the cast and seek to the wrong place.
  return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
         fseeko(f, static_cast<off_t>(offset), whence) == 0;
#endif
}

int64_t tell(std::FILE* f) {
#ifdef _WIN32
  return _ftelli64(f);
#else
  return ftello(f);
#endif
}

// Reads an unsigned decimal number at `pos`; false unless there is one that
// fits 32 bits.
bool read_number(const std::string& s, size_t& pos, uint32_t& value) {
  size_t start = pos;
  uint64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
    // Tested after every digit, so v never gets near the limit of 64 bits however long the run of
    // digits is.
    if (v > 0xFFFFFFFFu) return false;
    ++pos;
  }
  value = static_cast<uint32_t>(v);
  // False if no digit was found at all.
  return pos > start;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the first bytes of a file, for its header.
std::string read_head(InputFile& file, std::string& head) {
  // A file shorter than the limit gives a shorter head, so tiny images still parse.
  head.assign(static_cast<size_t>(std::min<uint64_t>(file.size(), kHeaderBytes)), '\0');
  return file.read_at(0, head.data(), head.size());
}

// The sample data must be all there: header plus width x height x bytes
// (times `components` for interleaved files).
std::string check_length(const InputFile& file, uint64_t data_offset, uint64_t width, uint64_t height,
                         uint64_t sample_bytes) {
  const uint64_t need = width * height * sample_bytes;
  // The min() keeps the subtraction from going below zero when the data would start past the end
  // of the file. Extra bytes after the samples are accepted.
  const uint64_t have = file.size() - std::min(file.size(), data_offset);
  if (have >= need) return "";
  return file.path() + ": truncated: " + std::to_string(have) + " bytes of samples, " + std::to_string(width) + " x " +
         std::to_string(height) + " needs " + std::to_string(need);
}

std::string pgx_stem(const std::string& path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of("/\\");
  // A dot in a directory name is not an extension: "scans.v2/a" is returned whole.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace

// ---- InputFile

InputFile::InputFile(InputFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      path_(std::move(other.path_)),
      size_(other.size_),
      position_(other.position_) {}

// Moving hands the stream over and leaves null behind, so only the last holder closes it.
InputFile::~InputFile() {
  if (file_) std::fclose(file_);
}

std::string InputFile::open(const std::string& path) {
  path_ = path;
  errno = 0;
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) return path + ": cannot open: " + std::strerror(errno);
  // Stays -1 if the seek fails, so one test below covers a failure of either call.
  int64_t end = -1;
  if (seek(file_, 0, SEEK_END)) end = tell(file_);
  // A directory opens on some systems but has no end to seek to.
  if (end < 0 || !seek(file_, 0, SEEK_SET)) return path + ": cannot read: not a regular file";
  size_ = static_cast<uint64_t>(end);
  position_ = 0;
  return "";
}

std::string InputFile::read_at(uint64_t offset, void* data, size_t bytes) {
  // Compares with what is left after offset instead of adding the two, which could overflow.
  if (offset > size_ || bytes > size_ - offset) return path_ + ": truncated: ends at byte " + std::to_string(size_);
  // position_ mirrors the stream's own position, so consecutive reads need no seek.
  if (offset != position_) {
    if (!seek(file_, offset, SEEK_SET)) return path_ + ": seek failed: " + std::strerror(errno);
    position_ = offset;
  }
  // A short read at the end of a file need not set errno; clearing it keeps an older error out of
  // the message.
  errno = 0;
  size_t got = std::fread(data, 1, bytes, file_);
  // Advanced by what actually arrived, so it stays in step with the stream after a short read.
  position_ += got;
  if (got == bytes) return "";
  return path_ + ": read failed" + (errno ? std::string(": ") + std::strerror(errno) : std::string());
}

// ---- SourceImage

std::string SourceImage::fetch(int32_t file, uint64_t offset, size_t bytes, uint8_t* out) {
  // Files and memory take the same offsets, so the callers need not know where the samples are.
  if (file >= 0) return files[static_cast<size_t>(file)].read_at(offset, out, bytes);
  if (offset > memory.size() || bytes > memory.size() - offset) return name + ": sample outside the image";
  std::memcpy(out, memory.data() + offset, bytes);
  return "";
}

// Writes count samples of p.bytes bytes each, most significant byte first; `out` must have room
// for them all.
std::string SourceImage::read(uint32_t component, uint32_t row, uint32_t first_column, uint32_t count, uint8_t* out) {
  if (component >= planes.size()) return name + ": no component " + std::to_string(component);
  const ComponentDesc& d = desc[component];
  // first_column is compared with the width before being subtracted from it, so the subtraction
  // cannot wrap.
  if (row >= d.height || first_column > d.width || count > d.width - first_column)
    return name + ": component " + std::to_string(component) + ": line " + std::to_string(row) + ", columns " +
           std::to_string(first_column) + " to " + std::to_string(uint64_t{first_column} + count - 1) +
           " are outside the image";
  const PlaneSource& p = planes[component];
  // The start of the pixel, not yet of this component. In a 16-bit RGB file 100 wide, with step 6
  // and 600 bytes per row, row 2, column 10 starts 1200 + 60 = 1260 bytes into the data.
  const uint64_t start = p.offset + row * p.row_bytes + uint64_t{first_column} * p.step;
  const size_t bytes = size_t{count} * p.bytes;
  // Samples already packed and big-endian go straight to the caller without passing through the
  // kept piece.
  if (p.step == p.bytes && !p.swap) return fetch(p.file, start + p.lead, bytes, out);

  // Interleaved or little-endian: the piece of the row for every component
  // sharing the file, kept for the next component's request.
  const uint64_t piece_start = start;
  const size_t piece_bytes = size_t{count} * p.step;
  // The key leaves out p.lead on purpose: after a request for red, those for green and blue of the
  // same columns find the piece here and read nothing from the file.
  if (piece_file_ != p.file || piece_offset_ != piece_start || piece_.size() != piece_bytes) {
    piece_.resize(piece_bytes);
    // Marks the buffer as holding nothing during the refill. Otherwise a failed fetch would leave
    // the old key matching bytes that may have been overwritten.
    piece_file_ = -2;
    std::string why = fetch(p.file, piece_start, piece_bytes, piece_.data());
    if (!why.empty()) return why;
    piece_file_ = p.file;
    piece_offset_ = piece_start;
  }
  const uint8_t* in = piece_.data() + p.lead;
  // Bytes and byte pairs, the usual samples, in loops of their own.
  if (p.bytes == 1) {
    for (uint32_t i = 0; i < count; ++i) out[i] = in[size_t{i} * p.step];
  } else if (p.bytes == 2) {
    // With swap, hi is 0 and the first output byte comes from the second input byte, so 34 12
    // becomes 12 34. Without it, the pair is copied in order.
    const uint32_t hi = p.swap ? 0 : 1;
    for (uint32_t i = 0; i < count; ++i) {
      out[2 * size_t{i}] = in[size_t{i} * p.step + (1 - hi)];
      out[2 * size_t{i} + 1] = in[size_t{i} * p.step + hi];
    }
  } else {
    // Other widths go byte by byte, counting back from the last byte of the sample when swapping.
    for (uint32_t i = 0; i < count; ++i, in += p.step, out += p.bytes)
      for (uint32_t b = 0; b < p.bytes; ++b) out[b] = in[p.swap ? p.bytes - 1 - b : b];
  }
  return "";
}

// ---- Headers

uint32_t depth_for_maxval(uint32_t maxval) {
  // Finds the smallest depth whose range holds maxval: 255 gives 8, 256 gives 9 and 1000 gives 10.
  // The shift is done in 64 bits so that the test also works for depths near 32.
  uint32_t depth = 0;
  while (depth < 32 && (uint64_t{1} << depth) <= maxval) ++depth;
  return depth;
}

std::string parse_pnm_header(const std::string& head, PnmHeader& h) {
  if (head.size() < 2 || head[0] != 'P' || (head[1] != '5' && head[1] != '6'))
    return "not a binary PGM or PPM file (P5 or P6)";
  h.colour = head[1] == '6';
  size_t pos = 2;
  uint32_t fields[3] = {};
  for (uint32_t& field : fields) {
    // Whitespace and comments (from '#' to the end of the line) before each.
    for (;;) {
      while (pos < head.size() && is_space(head[pos])) ++pos;
      if (pos >= head.size() || head[pos] != '#') break;
      while (pos < head.size() && head[pos] != '\n') ++pos;
    }
    if (!read_number(head, pos, field)) return "malformed PNM header";
  }
  // Exactly one whitespace byte ends the header. Skipping more would lose samples, since a sample
  // may have the same value as a space or a newline.
  if (pos >= head.size() || !is_space(head[pos])) return "malformed PNM header";
  h.width = fields[0];
  h.height = fields[1];
  h.maxval = fields[2];
  h.data_offset = pos + 1;
  if (h.width == 0 || h.height == 0) return "PNM image of no samples";
  if (h.maxval == 0 || h.maxval > 65535) return "PNM maxval " + std::to_string(h.maxval) + " is not 1 to 65535";
  return "";
}

std::string parse_pgx_header(const std::string& head, PgxHeader& h) {
  // The header is the first line, so its newline must lie within the head that was read.
  size_t end = head.find('\n');
  if (head.compare(0, 2, "PG") != 0 || end == std::string::npos)
    return "not a PGX file (\"PG ML|LM +|- depth width height\")";
  size_t pos = 2;
  auto skip = [&] {
    while (pos < end && (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\r')) ++pos;
  };
  skip();
  // pos cannot exceed end, which is inside the string, so compare() has a valid start even on a
  // line cut short.
  if (head.compare(pos, 2, "ML") == 0) {
    h.little_endian = false;
  } else if (head.compare(pos, 2, "LM") == 0) {
    h.little_endian = true;
  } else {
    return "PGX byte order is neither ML nor LM";
  }
  pos += 2;
  skip();
  h.is_signed = false;
  // The sign may be left out, which means unsigned, as does '+'.
  if (pos < end && (head[pos] == '+' || head[pos] == '-')) h.is_signed = head[pos++] == '-';
  uint32_t fields[3] = {};
  for (uint32_t& field : fields) {
    skip();
    // The newline is not a digit, so a missing field fails here instead of running on into the
    // samples.
    if (!read_number(head, pos, field)) return "malformed PGX header";
  }
  skip();
  // All of the line must be used up; trailing text makes the header invalid.
  if (pos != end) return "malformed PGX header";
  h.depth = fields[0];
  h.width = fields[1];
  h.height = fields[2];
  h.data_offset = end + 1;
  if (h.depth < 1 || h.depth > 32) return "PGX depth " + std::to_string(h.depth) + " is not 1 to 32";
  if (h.width == 0 || h.height == 0) return "PGX image of no samples";
  return "";
}

// ---- Readers

std::string open_pnm(const std::string& path, SourceImage& image) {
  // Starts afresh, so nothing of an image opened earlier in the same object remains.
  image = SourceImage{};
  image.name = path;
  image.files.emplace_back();
  InputFile& file = image.files.back();
  std::string why = file.open(path);
  std::string head;
  if (why.empty()) why = read_head(file, head);
  PnmHeader h;
  if (why.empty()) {
    why = parse_pnm_header(head, h);
    if (!why.empty()) why = path + ": " + why;
  }
  if (!why.empty()) return why;
  const uint32_t components = h.colour ? 3 : 1;
  // PNM stores two bytes per sample once maxval exceeds 255, most significant first, which is why
  // the planes below never ask for a swap.
  const uint32_t bytes = h.maxval > 255 ? 2 : 1;
  why = check_length(file, h.data_offset, h.width, h.height, uint64_t{bytes} * components);
  if (!why.empty()) return why;
  const uint32_t step = bytes * components;
  for (uint32_t c = 0; c < components; ++c) {
    image.desc.push_back(ComponentDesc{h.width, h.height, depth_for_maxval(h.maxval), false});
    // The planes share file 0 and differ only in their lead: in an 8-bit colour file the step is 3
    // and the leads are 0, 1 and 2.
    image.planes.push_back(PlaneSource{0, h.data_offset, c * bytes, uint64_t{h.width} * step, step, bytes, false});
  }
  return "";
}

std::vector<std::string> pgx_input_paths(const std::string& path) {
  const std::string stem = pgx_stem(path);
  auto numbered = [](const std::string& base, uint32_t c) { return base + "_" + std::to_string(c) + ".pgx"; };
  std::vector<std::string> paths;
  std::string base;
  // a_0.pgx was named: paths stays empty, so the loop below counts from 0 and finds this file
  // again as the first.
  if (stem.size() > 2 && stem.compare(stem.size() - 2, 2, "_0") == 0 && file_exists(path)) {
    base = stem.substr(0, stem.size() - 2);
  } else if (!file_exists(path)) {
    // a.pgx is absent but a_0.pgx exists, and the count again starts at 0. If neither exists, the
    // empty list tells the caller so.
    if (!file_exists(numbered(stem, 0))) return paths;
    base = stem;
  } else {
    paths.push_back(path);
    // a.pgx exists and is component 0. It stands alone unless a_1.pgx follows, in which case the
    // count goes on from 1.
    if (!file_exists(numbered(stem, 1))) return paths;
    base = stem;
  }
  // Stops at the first gap: with a_0, a_1 and a_3 present, only two components are read.
  for (uint32_t c = static_cast<uint32_t>(paths.size()); file_exists(numbered(base, c)); ++c)
    paths.push_back(numbered(base, c));
  return paths;
}

std::string open_pgx(const std::string& path, SourceImage& image) {
  image = SourceImage{};
  const std::vector<std::string> paths = pgx_input_paths(path);
  if (paths.empty()) {
    InputFile missing;
    return missing.open(path);  // the system's reason, naming the file
  }
  image.name = paths.size() == 1 ? paths[0] : paths.front() + " .. " + paths.back();
  // Sized once before the loop, as the plane of component c refers to files[c] by index.
  image.files.resize(paths.size());
  for (size_t c = 0; c < paths.size(); ++c) {
    InputFile& file = image.files[c];
    std::string why = file.open(paths[c]);
    std::string head;
    if (why.empty()) why = read_head(file, head);
    PgxHeader h;
    if (why.empty()) {
      why = parse_pgx_header(head, h);
      if (!why.empty()) why = paths[c] + ": " + why;
    }
    const uint32_t bytes = container_bytes(h.depth);
    if (why.empty()) why = check_length(file, h.data_offset, h.width, h.height, bytes);
    if (!why.empty()) return why;
    image.desc.push_back(ComponentDesc{h.width, h.height, h.depth, h.is_signed});
    // Each component has a file to itself, so the step equals the sample size. Single bytes have
    // no order to swap, which lets them take the direct path in read().
    image.planes.push_back(PlaneSource{static_cast<int32_t>(c), h.data_offset, 0, uint64_t{h.width} * bytes, bytes,
                                       bytes, h.little_endian && bytes > 1});
  }
  return "";
}

// ---- Comparison

std::string compare_images(SourceImage& a, SourceImage& b, Comparison& result) {
  result = Comparison{};
  if (a.desc.size() != b.desc.size())
    return b.name + " has " + std::to_string(b.desc.size()) + " components, " + a.name + " has " +
           std::to_string(a.desc.size());
  // The deepest component sets the peak for the one PSNR taken over all components together.
  uint32_t deepest = 1;
  for (size_t c = 0; c < a.desc.size(); ++c) {
    const ComponentDesc &x = a.desc[c], &y = b.desc[c];
    if (x.width != y.width || x.height != y.height || x.depth != y.depth || x.is_signed != y.is_signed)
      return "component " + std::to_string(c) + " differs in size, depth or sign between " + a.name + " and " + b.name;
    deepest = std::max(deepest, x.depth);
  }
  double squares = 0;
  std::vector<uint8_t> ra, rb;
  for (uint32_t c = 0; c < a.desc.size(); ++c) {
    const ComponentDesc& d = a.desc[c];
    const uint32_t bytes = container_bytes(d.depth);
    ra.resize(size_t{d.width} * bytes);
    rb.resize(ra.size());
    for (uint32_t y = 0; y < d.height; ++y) {
      std::string why = a.read(c, y, 0, d.width, ra.data());
      if (why.empty()) why = b.read(c, y, 0, d.width, rb.data());
      if (!why.empty()) return why;
      for (uint32_t x = 0; x < d.width; ++x) {
        int64_t va = 0, vb = 0;
        // read() returns the most significant byte first, so shifting and adding rebuilds the
        // value.
        for (uint32_t k = 0; k < bytes; ++k) {
          va = va << 8 | ra[size_t{x} * bytes + k];
          vb = vb << 8 | rb[size_t{x} * bytes + k];
        }
        const int64_t mask = (int64_t{1} << d.depth) - 1, half = int64_t{1} << (d.depth - 1);
        va &= mask, vb &= mask;
        // Turns the low depth bits into a signed number. With 12 bits, half is 0x800: 0xFFF +
        // 0x800 masked is 0x7FF, and minus 0x800 gives -1.
        if (d.is_signed) va = ((va + half) & mask) - half, vb = ((vb + half) & mask) - half;
        const uint64_t diff = static_cast<uint64_t>(va > vb ? va - vb : vb - va);
        result.max_difference = std::max(result.max_difference, diff);
        // Summed as a double, since squares of 32-bit differences would soon overflow an integer.
        squares += static_cast<double>(diff) * static_cast<double>(diff);
      }
      result.samples += d.width;
    }
  }
  const double peak = std::ldexp(1.0, static_cast<int>(deepest)) - 1;
  const double mse = result.samples ? squares / static_cast<double>(result.samples) : 0;
  // Equal images have no finite PSNR; infinity marks them and avoids dividing by zero. At 8 bits
  // the peak is 255, so a mean squared error of 1 gives about 48.13 dB.
  result.psnr = mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(peak * peak / mse);
  return "";
}

}  // namespace kestrove::tool
