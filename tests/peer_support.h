// The peer tools (opj_compress, opj_decompress, grk_compress) as black-box
// oracles, for every test that uses them: deterministic test images and
// their files, finding the tools, temporary directories, encoding,
// reference decoding, PGX and PNM reading, sample-by-sample comparison with
// the bounds for lossy results, and the directory of streams made
// beforehand for the Windows build. Needs neither the codec nor GoogleTest
// (the host program peer_tool.cpp uses it too); the skip macro at the end
// is for GoogleTest files.
//
// Missing peers: a test skips, except where the environment variable CI is
// set, where it fails (the test command installs the peers).
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
// extremes, in 8x8 patches that differ per component. Integer arithmetic
// only: every platform makes the same image.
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
    *raw_format = std::to_string(s.width) + "," + std::to_string(s.height) + "," + std::to_string(s.components) + "," +
                  std::to_string(s.depth) + "," + (s.is_signed ? "s" : "u");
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

// A binary PGM or PPM file (comments allowed) as one plane per component;
// the depth is that of the largest value.
inline bool read_pnm(const fs::path& p, std::vector<Plane>* out) {
  const std::vector<uint8_t> b = read_file(p);
  std::vector<std::string> fields;
  size_t at = 0;
  while (fields.size() < 4 && at < b.size()) {
    if (std::isspace(b[at])) {
      ++at;
    } else if (b[at] == '#') {
      while (at < b.size() && b[at] != '\n') ++at;
    } else {
      const size_t start = at;
      while (at < b.size() && !std::isspace(b[at])) ++at;
      fields.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  if (fields.size() < 4 || (fields[0] != "P5" && fields[0] != "P6")) return false;
  const uint32_t components = fields[0] == "P6" ? 3 : 1;
  const uint32_t w = static_cast<uint32_t>(std::stoul(fields[1])), h = static_cast<uint32_t>(std::stoul(fields[2]));
  const uint32_t maxval = static_cast<uint32_t>(std::stoul(fields[3]));
  if (maxval < 1 || maxval > 65535) return false;
  uint32_t depth = 1;
  while ((1u << depth) - 1 < maxval) ++depth;
  const uint32_t bytes = maxval > 255 ? 2 : 1;
  ++at;  // the single white-space character after maxval
  const size_t n = size_t{w} * h;
  if (b.size() < at + n * components * bytes) return false;
  out->assign(components, Plane{w, h, depth, false, std::vector<int32_t>(n)});
  for (size_t i = 0; i < n; ++i)
    for (uint32_t c = 0; c < components; ++c) {
      const size_t o = at + (i * components + c) * bytes;
      (*out)[c].samples[i] = bytes == 2 ? b[o] << 8 | b[o + 1] : b[o];
    }
  return true;
}

// ---------------------------------------------------------------------------
// Finding the peers, and what a test does when they are missing.

// Whether a program of that name is on PATH. The Windows build never runs
// the peers (it reads what they made beforehand).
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

// A test that runs the peers on this machine. The Windows build has none; it
// decodes the same kinds of streams from the corpus the native build makes
// for it (the interop tests), so there such a test is not registered.
#ifdef _WIN32
#define PEER_TEST(suite, name) [[maybe_unused]] static void suite##_##name##_body()
#else
#define PEER_TEST(suite, name) TEST(suite, name)
#endif

// Empty when every tool is on PATH, else which are not.
inline std::string missing_tools(std::initializer_list<const char*> tools) {
  std::string missing;
  for (const char* t : tools)
    if (!on_path(t)) missing += (missing.empty() ? "" : ", ") + std::string(t);
  return missing.empty() ? missing : missing + " not on PATH";
}

// Where CI is set a missing peer is a failure, not a reason to skip.
inline bool missing_peers_fail() { return std::getenv("CI") != nullptr; }

// In a GoogleTest body or SetUp: skips with the reason (fails under CI)
// unless `missing` is empty.
#define KESTROVE_NEED_PEERS(missing)                                                      \
  switch (0)                                                                              \
  case 0:                                                                                 \
  default:                                                                                \
    if (const std::string kestrove_missing_ = (missing); kestrove_missing_.empty()) {     \
    } else if (::kestrove::interop::missing_peers_fail())                                 \
      GTEST_FAIL() << kestrove_missing_ << " (CI is set: a missing peer fails the test)"; \
    else                                                                                  \
      GTEST_SKIP() << kestrove_missing_

// ---------------------------------------------------------------------------
// Temporary files and running the peers.

// A directory of this process's own, made on first use; each case works in
// a subdirectory that it removes when it passes. It goes away at exit when
// every case has passed (it is then empty).
struct WorkRoot {
  fs::path path;
  WorkRoot() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return;
    const auto seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (uint32_t i = 0; i < 64 && path.empty(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "kestrove_interop_%08x", mix(seed + i));
      if (fs::create_directory(tmp / name, ec)) path = tmp / name;
    }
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

// An empty directory for one case under the work root.
inline fs::path case_dir(const std::string& name) {
  const fs::path dir = work_root() / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command with its output in log; true on exit status 0.
inline bool run(const std::string& command, const fs::path& log) {
  const std::string full = command + " > " + quoted(log) + " 2>&1";
  return std::system(full.c_str()) == 0;
}

enum class Encoder { opj, grk };

inline const char* program(Encoder e) { return e == Encoder::opj ? "opj_compress" : "grk_compress"; }

// Writes the image into dir and encodes it there into "stream<extension>";
// returns the stream file, or an empty path with the reason in *message
// (else the command line).
inline fs::path encode(Encoder encoder, const char* options, const ImageSpec& image, const char* extension,
                       const fs::path& dir, std::string* message) {
  const std::vector<Plane> src = make_image(image);
  fs::path input;
  std::string raw_format;
  if (!write_image(image, src, dir / "source", &input, &raw_format)) {
    *message = "cannot write " + input.string();
    return {};
  }
  const fs::path out = dir / (std::string("stream") + extension);
  std::string cmd = std::string(program(encoder)) + " -i " + quoted(input) + " -o " + quoted(out);
  if (!raw_format.empty()) cmd += " -F " + raw_format;
  if (image.x0 || image.y0) cmd += " -d " + std::to_string(image.x0) + "," + std::to_string(image.y0);
  cmd += std::string(" ") + options;
  const fs::path log = dir / "encoder.log";
  const bool ok = run(cmd, log);
  std::error_code ec;
  // opj_compress may exit with 0 after refusing the options.
  const std::string said = read_text(log);
  if (!ok || !fs::is_regular_file(out, ec) || fs::file_size(out, ec) == 0 ||
      said.find("[ERROR]") != std::string::npos || said.find("[error]") != std::string::npos) {
    *message = "encoder failed: " + cmd + "\n" + said;
    return {};
  }
  *message = cmd;
  return out;
}

// opj_decompress's decode of `stream` as dir/peer_<c>.pgx, one file per
// component; false with the reason in *message.
inline bool reference_decode(const fs::path& stream, const fs::path& dir, std::string* message) {
  const std::string cmd = "opj_decompress -i " + quoted(stream) + " -o " + quoted(dir / "peer.pgx");
  if (!run(cmd, dir / "decoder.log")) {
    *message = "opj_decompress failed: " + cmd + "\n" + read_text(dir / "decoder.log");
    return false;
  }
  return true;
}

// The planes reference_decode wrote.
inline bool read_reference(const fs::path& dir, size_t components, std::vector<Plane>* planes, std::string* message) {
  planes->resize(components);
  for (size_t c = 0; c < components; ++c) {
    const fs::path p = dir / ("peer_" + std::to_string(c) + ".pgx");
    if (!read_pgx(p, &(*planes)[c])) {
      *message = "cannot read the reference decode " + p.string();
      return false;
    }
  }
  return true;
}

// Where the Windows build finds the streams and reference decodes made
// beforehand (peer_tool corpus DIR); empty when not given.
inline fs::path corpus_root() {
  const char* dir = std::getenv("KESTROVE_PEER_CORPUS");
  return dir && *dir ? fs::path(dir) : fs::path();
}

// ---------------------------------------------------------------------------
// Comparison, and the bounds a lossy decode must keep to the peer's.

struct Difference {
  std::string shape;  // non-empty when the images cannot be compared
  uint64_t samples = 0, mismatches = 0;
  // Signed samples one nearer to zero than a negative expected value.
  uint64_t toward_zero = 0;
  uint32_t depth = 0;  // the largest of the expected components
  int64_t peak = 0;
  double mse = 0;
  uint32_t component = 0, x = 0, y = 0;  // the first difference
  int32_t expected = 0, actual = 0;
  double share() const { return samples ? static_cast<double>(mismatches) / static_cast<double>(samples) : 0; }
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
    d.depth = std::max(d.depth, e.depth);
    for (uint32_t y = 0; y < e.height; ++y) {
      for (uint32_t x = 0; x < e.width; ++x) {
        const size_t i = size_t{y} * e.width + x;
        const int64_t err = std::llabs(int64_t{e.samples[i]} - a.samples[i]);
        d.samples++;
        sum += static_cast<double>(err) * static_cast<double>(err);
        if (!err) continue;
        d.toward_zero += e.is_signed && e.samples[i] < 0 && a.samples[i] == e.samples[i] + 1;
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

// The share of samples that may differ from a lossy reference decode:
// 0.5% up to 8 bits, doubling with every further bit (single-precision
// arithmetic leaves an error that grows with the sample range, and the
// samples within it of a rounding boundary may go either way).
inline double lossy_share_limit(uint32_t depth) { return 0.005 * std::ldexp(1.0, depth > 8 ? int(depth) - 8 : 0); }

// The share of samples counted against that limit. Signed samples one
// nearer to zero than a negative reference are left out: below -0.5 the
// decoder's rounding leans toward zero where the peer rounds to nearest.
inline double lossy_share(const Difference& d) {
  return d.samples ? static_cast<double>(d.mismatches - d.toward_zero) / static_cast<double>(d.samples) : 0;
}

inline std::string describe(const Difference& d) {
  if (!d.shape.empty()) return d.shape;
  char share[128];
  std::snprintf(share, sizeof share, "%.3f%%; %.3f%% counted, limit %.1f%%", 100 * d.share(), 100 * lossy_share(d),
                100 * lossy_share_limit(d.depth));
  std::ostringstream o;
  o << d.mismatches << " of " << d.samples << " samples differ (" << share << "), peak error " << d.peak << ", MSE "
    << d.mse;
  if (d.toward_zero) o << "; " << d.toward_zero << " signed ones nearer to zero";
  if (d.mismatches)
    o << "; first at component " << d.component << " (x " << d.x << ", y " << d.y << "): " << d.actual << ", expected "
      << d.expected;
  return o.str();
}

// Two decoders of one irreversible stream round a few samples differently,
// by one: no sample may differ by more, and only a small share may differ at
// all (a wrong transform moves many samples by one).
constexpr int64_t kLossyPeak = 1;

// Empty when a lossy decode keeps to the bounds against the peer's, else why not.
inline std::string outside_lossy_bounds(const Difference& d) {
  if (!d.shape.empty()) return d.shape;
  std::string why;
  if (d.peak > kLossyPeak) why = "peak error above " + std::to_string(kLossyPeak);
  if (lossy_share(d) > lossy_share_limit(d.depth)) {
    char limit[64];
    std::snprintf(limit, sizeof limit, "more than %.1f%% of the samples differ", 100 * lossy_share_limit(d.depth));
    why += (why.empty() ? "" : "; ") + std::string(limit);
  }
  return why;
}

}  // namespace kestrove::interop
