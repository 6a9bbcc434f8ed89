// Helpers for the interoperability tests: deterministic test images, their
// files for the peer encoders, running the peers, PGX reading, decoding
// through the public interface and sample-by-sample comparison.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <stdlib.h>  // mkdtemp
#endif

#include "jp2_codec.h"
#include "test_support.h"

namespace kestrove::interop {

namespace fs = std::filesystem;

// One component, row by row.
struct Plane {
  uint32_t width = 0, height = 0;
  uint32_t depth = 8;
  bool is_signed = false;
  std::vector<int32_t> samples;
};

// A generated image: size on the reference grid, components, precision,
// optional sub-sampling ("1x1:2x2:2x2") and image offset. With `pnm` it is
// written as PGM/PPM, otherwise as a planar big-endian raw file.
struct ImageSpec {
  uint32_t width = 1, height = 1;
  uint32_t components = 1;
  uint32_t depth = 8;
  bool is_signed = false;
  const char* subsampling = "";
  uint32_t x0 = 0, y0 = 0;
  bool pnm = false;
};

inline std::string describe(const ImageSpec& s) {
  std::ostringstream o;
  o << s.width << "x" << s.height << ", " << s.components << " component(s), " << s.depth << " bit "
    << (s.is_signed ? "signed" : "unsigned");
  if (*s.subsampling) o << ", sub-sampling " << s.subsampling;
  if (s.x0 || s.y0) o << ", image offset " << s.x0 << "," << s.y0;
  o << (s.pnm ? ", PNM input" : ", raw input");
  return o.str();
}

// Per component (dx, dy); 1x1 where the image description names none.
inline std::vector<std::pair<uint32_t, uint32_t>> factors(const ImageSpec& s) {
  std::vector<std::pair<uint32_t, uint32_t>> f(s.components, {1, 1});
  const char* p = s.subsampling;
  for (uint32_t c = 0; c < s.components && *p; ++c) {
    char* end = nullptr;
    f[c].first = static_cast<uint32_t>(std::strtoul(p, &end, 10));
    f[c].second = static_cast<uint32_t>(std::strtoul(end + 1, &end, 10));
    p = *end ? end + 1 : end;
  }
  return f;
}

inline uint32_t up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

inline uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Gradients, full-range noise, noisy gradients and flat areas with isolated
// extremes, in 8x8 patches that differ per component.
inline std::vector<Plane> make_image(const ImageSpec& s) {
  std::vector<Plane> planes;
  const auto f = factors(s);
  const int64_t lo = s.is_signed ? -(int64_t{1} << (s.depth - 1)) : 0;
  const int64_t span = (int64_t{1} << s.depth) - 1;
  for (uint32_t c = 0; c < s.components; ++c) {
    Plane p;
    p.width = up(s.x0 + s.width, f[c].first) - up(s.x0, f[c].first);
    p.height = up(s.y0 + s.height, f[c].second) - up(s.y0, f[c].second);
    p.depth = s.depth;
    p.is_signed = s.is_signed;
    p.samples.resize(size_t{p.width} * p.height);
    const int64_t ramp = 3 * int64_t{p.width} + 2 * int64_t{p.height} + 1;
    for (uint32_t y = 0; y < p.height; ++y) {
      for (uint32_t x = 0; x < p.width; ++x) {
        const uint32_t n = mix(x * 73856093u ^ y * 19349663u ^ (c + 1) * 83492791u ^ s.depth);
        const int64_t g = (3 * int64_t{x} + 2 * int64_t{y} + 7 * c) % ramp * span / (ramp - 1);
        int64_t v = 0;
        switch ((x / 8 + y / 8 + c) % 4) {
          case 0: v = n % (span + 1); break;
          case 1: v = g; break;
          case 2: v = g + static_cast<int64_t>(n % (span / 8 + 1)) - span / 16; break;
          default: v = n % 23 == 0 ? (n & 64 ? span : 0) : span / 2 + (c & 1); break;
        }
        p.samples[size_t{y} * p.width + x] = static_cast<int32_t>(lo + std::clamp<int64_t>(v, 0, span));
      }
    }
    planes.push_back(std::move(p));
  }
  return planes;
}

inline void put_sample(std::string& out, int32_t v, uint32_t depth) {
  if (depth > 8) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> 8) & 0xFF));
  out.push_back(static_cast<char>(static_cast<uint32_t>(v) & 0xFF));
}

// Writes the image as the peers read it; returns the file name used
// (extension chosen by format) and, for raw files, the -F argument.
inline bool write_image(const ImageSpec& s, const std::vector<Plane>& planes, const fs::path& stem, fs::path* file,
                        std::string* raw_format) {
  std::string out;
  if (s.pnm) {
    *file = stem;
    file->replace_extension(s.components == 3 ? ".ppm" : ".pgm");
    out = (s.components == 3 ? "P6\n" : "P5\n") + std::to_string(s.width) + " " + std::to_string(s.height) + "\n" +
          std::to_string((1u << s.depth) - 1) + "\n";
    for (size_t i = 0; i < planes[0].samples.size(); ++i)
      for (const Plane& p : planes) put_sample(out, p.samples[i], s.depth);
    raw_format->clear();
  } else {
    *file = stem;
    file->replace_extension(".raw");
    for (const Plane& p : planes)
      for (int32_t v : p.samples) put_sample(out, v, s.depth);
    *raw_format = std::to_string(s.width) + "," + std::to_string(s.height) + "," + std::to_string(s.components) +
                  "," + std::to_string(s.depth) + "," + (s.is_signed ? "s" : "u");
    if (*s.subsampling) *raw_format += std::string("@") + s.subsampling;
  }
  std::ofstream f(*file, std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_text(const fs::path& p) {
  const std::vector<uint8_t> b = read_file(p);
  return std::string(b.begin(), b.end());
}

inline bool write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// Whether a program of that name is on PATH. The Windows build never runs
// the peers.
inline bool on_path([[maybe_unused]] const char* tool) {
#ifdef _WIN32
  return false;
#else
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all(path);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    const fs::path dir = all.substr(start, end - start);
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(dir / tool, ec)) return true;
    start = end + 1;
  }
  return false;
#endif
}

// A directory of this process's own, made on first use; each case works in
// a subdirectory that it removes when it passes.
// It goes away at exit when every case has passed (is empty).
struct WorkRoot {
  fs::path path;
  WorkRoot() {
#ifndef _WIN32
    std::string t = (fs::temp_directory_path() / "kestrove_interop_XXXXXX").string();
    if (mkdtemp(t.data())) path = t;
#endif
  }
  ~WorkRoot() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

inline const fs::path& work_root() {
  static const WorkRoot root;
  return root.path;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command with its output in log; true on exit status 0.
inline bool run(const std::string& command, const fs::path& log) {
  const std::string full = command + " > " + quoted(log) + " 2>&1";
  return std::system(full.c_str()) == 0;
}

// A PGX file as opj_decompress writes it: "PG ML +|- depth w h\n", then
// big-endian samples in 1, 2 or 4 bytes.
inline bool read_pgx(const fs::path& p, Plane* out) {
  const std::vector<uint8_t> b = read_file(p);
  const auto nl = std::find(b.begin(), b.end(), uint8_t{'\n'});
  if (nl == b.end()) return false;
  std::istringstream head(std::string(b.begin(), nl));
  std::string pg, ml, sign;
  head >> pg >> ml >> sign >> out->depth >> out->width >> out->height;
  if (!head || pg != "PG" || out->depth < 1 || out->depth > 32) return false;
  out->is_signed = sign == "-";
  const uint32_t bytes = out->depth <= 8 ? 1 : out->depth <= 16 ? 2 : 4;
  const size_t n = size_t{out->width} * out->height;
  const size_t start = static_cast<size_t>(nl - b.begin()) + 1;
  if (b.size() < start + n * bytes) return false;
  out->samples.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < bytes; ++k) v = v << 8 | b[start + i * bytes + k];
    if (out->is_signed && bytes < 4 && (v >> (8 * bytes - 1))) v |= ~0u << (8 * bytes);
    out->samples[i] = static_cast<int32_t>(v);
  }
  return true;
}

// The result of decoding a file through the public interface, with every
// irregularity of the line deliveries counted.
struct Decoded {
  int32_t status = 0;
  std::string failed_call;
  std::vector<Plane> planes;
  uint64_t stray_lines = 0;  // component, line or columns outside the image
  uint64_t repeated = 0;     // samples delivered more than once
  uint64_t missing = 0;      // samples never delivered
  int leaked_blocks = 0;
};

struct LineSink {
  Decoded* out;
  std::vector<std::vector<uint8_t>> seen;
  int32_t byte_order;

  static int32_t take(unsigned char* line, int32_t component, uint32_t line_number, uint32_t first_column,
                      uint32_t samples, uintptr_t user) {
    auto* s = reinterpret_cast<LineSink*>(user);
    if (component < 0 || static_cast<size_t>(component) >= s->out->planes.size()) {
      s->out->stray_lines++;
      return 0;
    }
    Plane& p = s->out->planes[static_cast<size_t>(component)];
    if (line_number >= p.height || first_column > p.width || samples > p.width - first_column) {
      s->out->stray_lines++;
      return 0;
    }
    const uint32_t bytes = p.depth <= 8 ? 1 : p.depth <= 16 ? 2 : 4;
    for (uint32_t i = 0; i < samples; ++i) {
      uint32_t v = 0;
      for (uint32_t k = 0; k < bytes; ++k) {
        const uint32_t b = line[size_t{i} * bytes + (s->byte_order ? k : bytes - 1 - k)];
        v = v << 8 | b;
      }
      if (p.is_signed && bytes < 4 && (v >> (8 * bytes - 1))) v |= ~0u << (8 * bytes);
      const size_t at = size_t{line_number} * p.width + first_column + i;
      p.samples[at] = static_cast<int32_t>(v);
      uint8_t& seen = s->seen[static_cast<size_t>(component)][at];
      if (seen) s->out->repeated++;
      seen = 1;
    }
    return 0;
  }
};

// byte_order: 0 little-endian, 1 big-endian multi-byte samples.
inline Decoded decode(const std::vector<uint8_t>& file, int32_t byte_order) {
  Decoded d;
  test::MemoryInput in;
  in.bytes = file;
  test::CountingAllocator a;
  JP2_Decompress_Handle h = nullptr;
  auto fail = [&](const char* call, int32_t st) {
    if (!d.status) {
      d.status = st;
      d.failed_call = call;
    }
  };
  LineSink sink{&d, {}, byte_order};
  if (int32_t st = JP2_Decompress_Start(&h, test::CountingAllocator::alloc, a.user(), test::CountingAllocator::release,
                                        a.user(), test::MemoryInput::read, in.user())) {
    fail("JP2_Decompress_Start", st);
  } else {
    uintptr_t n = 0;
    if (int32_t st = JP2_Decompress_GetProp(h, JP2_PROP_COMPONENTS, &n, 0, 0)) fail("GetProp(components)", st);
    for (uintptr_t c = 0; c < n && !d.status; ++c) {
      uintptr_t w = 0, ht = 0, depth = 0, sgn = 0;
      const int32_t ci = static_cast<int32_t>(c);
      for (auto [prop, v] : {std::pair{JP2_PROP_WIDTH, &w}, std::pair{JP2_PROP_HEIGHT, &ht},
                             std::pair{JP2_PROP_BIT_DEPTH, &depth}, std::pair{JP2_PROP_SIGNED, &sgn}})
        if (int32_t st = JP2_Decompress_GetProp(h, prop, v, 0, ci)) fail("GetProp(per component)", st);
      Plane p;
      p.width = static_cast<uint32_t>(w);
      p.height = static_cast<uint32_t>(ht);
      p.depth = static_cast<uint32_t>(depth);
      p.is_signed = sgn != 0;
      p.samples.assign(size_t{p.width} * p.height, 0);
      sink.seen.emplace_back(p.samples.size(), uint8_t{0});
      d.planes.push_back(std::move(p));
    }
    if (!d.status) {
      for (auto [prop, v] : {std::pair{JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&LineSink::take)},
                             std::pair{JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&sink)},
                             std::pair{JP2_PROP_BYTE_ORDER, static_cast<uintptr_t>(byte_order)}})
        if (int32_t st = JP2_Decompress_SetProp(h, prop, v)) fail("SetProp", st);
    }
    if (!d.status)
      if (int32_t st = JP2_Decompress_Image(h)) fail("JP2_Decompress_Image", st);
  }
  if (h)
    if (int32_t st = JP2_Decompress_End(h)) fail("JP2_Decompress_End", st);
  for (const auto& s : sink.seen) d.missing += static_cast<uint64_t>(std::count(s.begin(), s.end(), uint8_t{0}));
  d.leaked_blocks = a.live();
  return d;
}

inline std::string describe(const Decoded& d) {
  std::ostringstream o;
  if (d.status) o << d.failed_call << " returned " << d.status << "; ";
  if (d.stray_lines) o << d.stray_lines << " line deliveries outside the image; ";
  if (d.repeated) o << d.repeated << " samples delivered twice; ";
  if (d.missing) o << d.missing << " samples never delivered; ";
  if (d.leaked_blocks) o << d.leaked_blocks << " blocks not released; ";
  return o.str();
}

inline bool clean(const Decoded& d) {
  return !d.status && !d.stray_lines && !d.repeated && !d.missing && !d.leaked_blocks;
}

// Sample-by-sample comparison with the first difference kept.
struct Difference {
  std::string shape;  // non-empty when the images cannot be compared
  uint64_t samples = 0, mismatches = 0;
  int64_t peak = 0;
  double mse = 0;
  uint32_t component = 0, x = 0, y = 0;
  int32_t expected = 0, actual = 0;
};

inline Difference compare(const std::vector<Plane>& expected, const std::vector<Plane>& actual) {
  Difference d;
  if (expected.size() != actual.size()) {
    d.shape = std::to_string(actual.size()) + " components, expected " + std::to_string(expected.size());
    return d;
  }
  double sum = 0;
  for (size_t c = 0; c < expected.size(); ++c) {
    const Plane& e = expected[c];
    const Plane& a = actual[c];
    if (e.width != a.width || e.height != a.height || e.depth != a.depth || e.is_signed != a.is_signed) {
      std::ostringstream o;
      o << "component " << c << " is " << a.width << "x" << a.height << " " << a.depth << (a.is_signed ? "s" : "u")
        << ", expected " << e.width << "x" << e.height << " " << e.depth << (e.is_signed ? "s" : "u");
      d.shape = o.str();
      return d;
    }
    for (uint32_t y = 0; y < e.height; ++y) {
      for (uint32_t x = 0; x < e.width; ++x) {
        const size_t i = size_t{y} * e.width + x;
        const int64_t err = std::llabs(int64_t{e.samples[i]} - a.samples[i]);
        d.samples++;
        sum += static_cast<double>(err) * static_cast<double>(err);
        if (!err) continue;
        if (!d.mismatches++) {
          d.component = static_cast<uint32_t>(c);
          d.x = x;
          d.y = y;
          d.expected = e.samples[i];
          d.actual = a.samples[i];
        }
        d.peak = std::max(d.peak, err);
      }
    }
  }
  d.mse = d.samples ? sum / static_cast<double>(d.samples) : 0;
  return d;
}

inline std::string describe(const Difference& d) {
  if (!d.shape.empty()) return d.shape;
  std::ostringstream o;
  o << d.mismatches << " of " << d.samples << " samples differ, peak error " << d.peak << ", MSE " << d.mse;
  if (d.mismatches)
    o << "; first at component " << d.component << " (x " << d.x << ", y " << d.y << "): " << d.actual
      << ", expected " << d.expected;
  return o.str();
}

}  // namespace kestrove::interop
