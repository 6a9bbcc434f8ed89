// libFuzzer target: the encoder on a property sequence and a small image
// that the input chooses, then our decoder on what it wrote.
//   byte 0  bits 0-1  components - 1; bits 2-7 seed of the samples
//   byte 1  width - 1 (1 to 32)     byte 2  height - 1 (1 to 32)
//   byte 3  bits 0-3  depth - 1 (1 to 16); bit 4 signed; bits 5-7 the
//           sample pattern (noise, ramps, flat, extremes, ...)
//   then calls, each an opcode byte and its arguments (missing bytes read
//   as 0): properties from a table with small, 14-bit or raw 32-bit values
//   and any tile and component selectors (invalid ones included), precinct
//   sizes, regions of interest and their enhancement, resolutions.
// The image the handle ends up with is mirrored from the calls that
// succeeded. Every requested line must lie inside its component, every
// write must follow the one before, and End must succeed. A lossless result
// (reversible everywhere, no target size) decodes to the image exactly; a
// lossy one fits its target size and decodes to the image's shape. Images
// above kSampleBudget samples are not encoded (time, not robustness).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jp2_codec.h"

namespace {

constexpr uint64_t kSampleBudget = uint64_t{1} << 16;

[[noreturn]] void fault(const char* what, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  std::fprintf(stderr, "encode_fuzzer: %s (%llu, %llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
  std::abort();
}

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
  uint32_t next32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | next();
    return v;
  }
};

struct Component {
  uint32_t width = 0, height = 0, depth = 0;
  bool is_signed = false;
};

// What the encoder was told, as far as the harness needs it.
struct Mirror {
  std::vector<Component> components;
  uint32_t byte_order = 0;
  uint64_t target = 0;
  bool irreversible = false;  // some tile-component may use the 9/7 wavelet
  uint8_t pattern = 0;
  uint32_t seed = 0;
};

uint32_t container(uint32_t depth) { return depth <= 8 ? 1 : depth <= 16 ? 2 : 4; }
uint32_t mask_of(uint32_t depth) { return depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1; }

// The sample at (x, y) of component c: depth bits, in the low bits of the
// word (signed samples as two's complement).
uint32_t sample(const Mirror& m, uint32_t c, uint32_t x, uint32_t y) {
  const uint32_t depth = m.components[c].depth;
  uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (c * 0xC2B2AE3Du) ^ m.seed;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  uint32_t v = 0;
  switch (m.pattern) {
    case 0: v = h; break;
    case 1: v = (x + y) << (depth > 6 ? depth - 6 : 0); break;
    case 2: v = m.seed; break;
    case 3: v = (h & 1) ? 0xFFFFFFFFu : 0; break;
    case 4: v = x * 7 + y * 13 + (h & 3); break;
    case 5: v = ((x / 4 + y / 4) & 1) ? mask_of(depth) >> 1 : (mask_of(depth) >> 1) + 1; break;
    default: v = h >> (m.pattern & 31); break;
  }
  return v & mask_of(depth);
}

struct Job {
  const Mirror* mirror;
  std::vector<uint8_t> out;
};

int32_t give_line(unsigned char* buffer, int32_t component, uint32_t line_number, uint32_t first_column,
                  uint32_t samples, uintptr_t user) {
  const auto* j = reinterpret_cast<const Job*>(user);
  const Mirror& m = *j->mirror;
  const auto c = static_cast<uint32_t>(component);
  if (component < 0 || c >= m.components.size()) fault("line of no component", c);
  const Component& k = m.components[c];
  if (line_number >= k.height) fault("line below the component", c, line_number, k.height);
  if (first_column > k.width || samples > k.width - first_column)
    fault("line past the component's width", c, first_column, samples);
  const uint32_t bytes = container(k.depth);
  for (uint32_t i = 0; i < samples; ++i) {
    uint32_t v = sample(m, c, first_column + i, line_number);
    // Signed samples go in sign-extended, as a caller would store them.
    if (k.is_signed && k.depth && k.depth < 32 && (v >> (k.depth - 1)) & 1) v |= ~mask_of(k.depth);
    for (uint32_t b = 0; b < bytes; ++b) {
      const uint32_t at = m.byte_order ? bytes - 1 - b : b;
      buffer[size_t{i} * bytes + at] = static_cast<unsigned char>(v >> (8 * b));
    }
  }
  return 0;
}

int32_t write_out(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
  auto* j = reinterpret_cast<Job*>(user);
  if (offset != j->out.size()) fault("write out of order", offset, j->out.size());
  j->out.insert(j->out.end(), src, src + count);
  return 0;
}

void* alloc(uint32_t size, uintptr_t) { return size > (64u << 20) ? nullptr : std::malloc(size); }

int32_t release(void* block, uintptr_t) {
  std::free(block);
  return 0;
}

constexpr int32_t kProperties[] = {
    JP2_PROP_WIDTH,
    JP2_PROP_HEIGHT,
    JP2_PROP_COMPONENTS,
    JP2_PROP_BIT_DEPTH,
    JP2_PROP_SIGNED,
    JP2_PROP_TILE_WIDTH,
    JP2_PROP_TILE_HEIGHT,
    JP2_PROP_TILES,
    JP2_PROP_FILE_FORMAT,
    JP2_PROP_GRID_WIDTH,
    JP2_PROP_IMAGE_OFFSET_X,
    JP2_PROP_IMAGE_OFFSET_Y,
    JP2_PROP_TILE_OFFSET_X,
    JP2_PROP_TILE_OFFSET_Y,
    JP2_PROP_COLOUR_TYPE,
    JP2_PROP_BYTE_ORDER,
    JP2_PROP_OUTPUT_BUFFER,
    JP2_PROP_REDUCE,
    JP2_PROP_MARKERS,
    JP2_PROP_PROGRESSION,
    JP2_PROP_LAYERS,
    JP2_PROP_TARGET_SIZE,
    JP2_PROP_GUARD_BITS,
    JP2_PROP_REVERSIBLE,
    JP2_PROP_LEVELS,
    JP2_PROP_CODEBLOCK_WIDTH,
    JP2_PROP_CODEBLOCK_HEIGHT,
    JP2_PROP_CODEBLOCK_STYLE,
    JP2_PROP_QUANTISATION,
    JP2_PROP_LINE_CALLBACK,
    99,
};

// Selectors: mostly "all" (-1), else an index that may be out of range.
int32_t selector(uint8_t b) { return b < 0x80 ? -1 : b < 0xF0 ? (b & 7) : static_cast<int8_t>(b); }

uintptr_t value_of(Bytes& in) {
  const uint8_t b = in.next();
  if (b < 0x80) return b;
  if (b < 0xC0) return uintptr_t{b & 0x3Fu} << 8 | in.next();
  return in.next32();
}

// Sets one property and mirrors what it changed.
void set_property(JP2_Compress_Handle h, Mirror& m, Bytes& in) {
  const int32_t property = kProperties[in.next() % (sizeof kProperties / sizeof kProperties[0])];
  const uintptr_t value = value_of(in);
  const int32_t tile = selector(in.next()), component = selector(in.next());
  const int32_t st = JP2_Compress_SetProp(h, property, value, tile, component);
  const size_t n = m.components.size();
  const size_t first = component < 0 ? 0 : static_cast<size_t>(component);
  const size_t end = component < 0 ? n : first + 1;
  auto each = [&](auto&& fn) {
    for (size_t c = first; c < end && c < n; ++c) fn(m.components[c]);
  };
  // A component extent is kept even when no grid fits it.
  const bool kept = st == 0 || (st == JP2_ERR_GEOMETRY && (property == JP2_PROP_WIDTH || property == JP2_PROP_HEIGHT));
  if (!kept) return;
  const auto v = static_cast<uint32_t>(value);
  switch (property) {
    case JP2_PROP_WIDTH: each([&](Component& k) { k.width = v; }); break;
    case JP2_PROP_HEIGHT: each([&](Component& k) { k.height = v; }); break;
    case JP2_PROP_BIT_DEPTH: each([&](Component& k) { k.depth = v; }); break;
    case JP2_PROP_SIGNED: each([&](Component& k) { k.is_signed = v != 0; }); break;
    case JP2_PROP_BYTE_ORDER: m.byte_order = v; break;
    case JP2_PROP_TARGET_SIZE: m.target = v; break;
    case JP2_PROP_REVERSIBLE:
      if (v == 0) m.irreversible = true;
      if (v == 1 && tile == -1 && component == -1) m.irreversible = false;
      break;
    default: break;
  }
}

void call(JP2_Compress_Handle h, Mirror& m, Bytes& in) {
  const uint8_t op = in.next();
  switch (op % 8) {
    case 5: {
      const uint32_t w = in.next() & 31, hh = in.next() & 31;
      const int32_t tile = selector(in.next()), component = selector(in.next());
      const int32_t resolution = static_cast<int32_t>(in.next() % 36) - 2;
      JP2_Compress_SetPrecinct(h, w, hh, tile, component, resolution);
      break;
    }
    case 6:
      if (op & 0x80) {
        JP2_Compress_SetROI_Enhance(h, in.next());
      } else {
        const uint32_t x = in.next() * 4u, y = in.next() * 4u, w = in.next() * 4u, hh = in.next() * 4u;
        JP2_Compress_SetROI(h, x, y, w, hh);
      }
      break;
    case 7: {
      const uint32_t v = uint32_t{in.next()} << 8 | in.next(), hz = uint32_t{in.next()} << 8 | in.next();
      JP2_Resolution_Box box{};
      const bool with_box = op & 0x80;
      if (with_box) {
        box.vertical_numerator = static_cast<uint16_t>(v);
        box.horizontal_numerator = static_cast<uint16_t>(hz);
        box.vertical_denominator = in.next();
        box.horizontal_denominator = in.next();
        box.vertical_exponent = static_cast<int8_t>(in.next());
        box.horizontal_exponent = static_cast<int8_t>(in.next());
      }
      JP2_Compress_SetResolution(h, v, hz, with_box ? &box : nullptr, in.next() % 4, in.next() % 3);
      break;
    }
    default: set_property(h, m, in); break;
  }
}

// Our decoder on the encoder's output.
struct Decoded {
  const Mirror* mirror;
  bool exact;
  std::vector<uint8_t> seen;  // per component, lines delivered
};

int32_t read_back(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
  const auto* bytes = reinterpret_cast<const std::vector<uint8_t>*>(user);
  if (offset >= bytes->size()) return 0;
  const size_t n = std::min<size_t>(count, bytes->size() - offset);
  std::memcpy(dst, bytes->data() + offset, n);
  return static_cast<int32_t>(n);
}

int32_t check_line(unsigned char* line, int32_t component, uint32_t line_number, uint32_t first_column,
                   uint32_t samples, uintptr_t user) {
  const auto* d = reinterpret_cast<const Decoded*>(user);
  const Mirror& m = *d->mirror;
  const auto c = static_cast<uint32_t>(component);
  if (component < 0 || c >= m.components.size()) fault("decoded line of no component", c);
  const Component& k = m.components[c];
  if (line_number >= k.height || first_column > k.width || samples > k.width - first_column)
    fault("decoded line outside the component", c, line_number, first_column);
  if (!d->exact) return 0;
  const uint32_t bytes = container(k.depth);
  for (uint32_t i = 0; i < samples; ++i) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < bytes; ++b) v |= uint32_t{line[size_t{i} * bytes + b]} << (8 * b);
    const uint32_t want = sample(m, c, first_column + i, line_number);
    if ((v & mask_of(k.depth)) != want) fault("lossless sample differs", c, first_column + i, line_number);
  }
  return 0;
}

void decode_back(const Mirror& m, const std::vector<uint8_t>& bytes, bool exact) {
  JP2_Decompress_Handle d = nullptr;
  int32_t st = JP2_Decompress_Start(&d, alloc, 0, release, 0, read_back, reinterpret_cast<uintptr_t>(&bytes));
  if (st) fault("our stream does not open", static_cast<uint64_t>(-st));
  uintptr_t v = 0;
  JP2_Decompress_GetProp(d, JP2_PROP_COMPONENTS, &v, 0, 0);
  if (v != m.components.size()) fault("components differ", v, m.components.size());
  for (uint32_t c = 0; c < m.components.size(); ++c) {
    const Component& k = m.components[c];
    const auto ci = static_cast<int32_t>(c);
    uintptr_t w = 0, hh = 0, depth = 0, is_signed = 0;
    JP2_Decompress_GetProp(d, JP2_PROP_WIDTH, &w, 0, ci);
    JP2_Decompress_GetProp(d, JP2_PROP_HEIGHT, &hh, 0, ci);
    JP2_Decompress_GetProp(d, JP2_PROP_BIT_DEPTH, &depth, 0, ci);
    JP2_Decompress_GetProp(d, JP2_PROP_SIGNED, &is_signed, 0, ci);
    if (w != k.width || hh != k.height) fault("component size differs", c, w, hh);
    if (depth != k.depth || (is_signed != 0) != k.is_signed) fault("component depth differs", c, depth, is_signed);
  }
  Decoded out{&m, exact, {}};
  JP2_Decompress_SetProp(d, JP2_PROP_BYTE_ORDER, 0);
  JP2_Decompress_SetProp(d, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(check_line));
  JP2_Decompress_SetProp(d, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&out));
  st = JP2_Decompress_Image(d);
  if (st) fault("our stream does not decode", static_cast<uint64_t>(-st));
  JP2_Decompress_End(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  Mirror m;
  const uint8_t first = in.next();
  const uint32_t n = (first & 3u) + 1;
  m.seed = first >> 2;
  const uint32_t width = (in.next() & 31u) + 1, height = (in.next() & 31u) + 1;
  const uint8_t form = in.next();
  m.pattern = form >> 5;
  m.seed = m.seed * 0x01000193u + size;
  m.components.assign(n, Component{width, height, (form & 15u) + 1, (form & 16) != 0});

  JP2_Compress_Handle h = nullptr;
  if (JP2_Compress_Start(&h, alloc, 0, release, 0, static_cast<int32_t>(n))) fault("Start failed");
  Job job{&m, {}};
  for (int32_t p : {JP2_PROP_WIDTH, JP2_PROP_HEIGHT, JP2_PROP_BIT_DEPTH, JP2_PROP_SIGNED}) {
    const Component& k = m.components[0];
    const uint32_t v = p == JP2_PROP_WIDTH       ? k.width
                       : p == JP2_PROP_HEIGHT    ? k.height
                       : p == JP2_PROP_BIT_DEPTH ? k.depth
                                                 : k.is_signed;
    if (JP2_Compress_SetProp(h, p, v, -1, -1)) fault("image property refused", static_cast<uint64_t>(p));
  }
  JP2_Compress_SetProp(h, JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(give_line), -1, -1);
  JP2_Compress_SetProp(h, JP2_PROP_INPUT_PARAM, reinterpret_cast<uintptr_t>(&job), -1, -1);
  JP2_Compress_SetProp(h, JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(write_out), -1, -1);
  JP2_Compress_SetProp(h, JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&job), -1, -1);
  for (int calls = 0; in.more() && calls < 64; ++calls) call(h, m, in);

  uint64_t samples = 0;
  for (const Component& k : m.components) samples += uint64_t{k.width} * k.height;
  int32_t st = samples <= kSampleBudget ? JP2_Compress_Image(h) : 1;
  if (JP2_Compress_End(h)) fault("End failed");
  if (st) return 0;
  if (m.target && job.out.size() > m.target) fault("larger than the target", job.out.size(), m.target);
  decode_back(m, job.out, m.target == 0 && !m.irreversible);
  return 0;
}
