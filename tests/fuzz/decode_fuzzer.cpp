// libFuzzer target: the decoder on any input. The first two bytes choose the
// paths a run drives, the rest is the file:
//   byte 0  bits 0-1  scaling: none, reduce, enlarge (3: reduce by 2^31)
//           bits 2-4  the factor's exponent (reduce by 2^(e+1), enlarge by 2^e)
//           bit 5     input cache off
//           bit 6     the information record (GetInformation) walked whole
//           bit 7     resolution and precinct queries for every tile-component
//   byte 1  bits 0-5  stop line delivery after 8 * n lines (0: never)
//           bit 6     big-endian lines
//           bit 7     a progress callback that cancels after 64 calls
// Every line handed over must lie inside its component at the scaled size;
// a line outside it aborts. Single allocations above 64 MiB fail, and so do
// those beyond 64 MiB held at once (the codec's own bound on the geometry of
// a huge declared image is larger); images of more than kSampleBudget
// samples (on the grid or delivered) skip JP2_Decompress_Image. A run then
// measures robustness rather than the machine's memory and time; the codec
// itself decodes whatever it is given.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jp2_codec.h"

namespace {

constexpr uint64_t kSampleBudget = uint64_t{1} << 20;

struct Input {
  const uint8_t* data;
  size_t size;
};

int32_t read_input(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
  const auto* in = reinterpret_cast<const Input*>(user);
  if (offset >= in->size) return 0;
  const size_t n = std::min<size_t>(count, in->size - offset);
  std::memcpy(dst, in->data + offset, n);
  return static_cast<int32_t>(n);
}

struct Lines {
  uint32_t components = 0;
  std::vector<uint32_t> width, height;
  std::vector<uint8_t> bytes;
  uint64_t calls = 0;
  uint64_t stop_after = 0;  // 0: never
  uint32_t checksum = 0;
};

[[noreturn]] void fault(const char* what, uint32_t a, uint32_t b, uint32_t c) {
  std::fprintf(stderr, "decode_fuzzer: %s (%u, %u, %u)\n", what, a, b, c);
  std::abort();
}

int32_t take_line(unsigned char* line, int32_t component, uint32_t line_number, uint32_t first_column, uint32_t samples,
                  uintptr_t user) {
  auto* l = reinterpret_cast<Lines*>(user);
  const auto c = static_cast<uint32_t>(component);
  if (component < 0 || c >= l->components) fault("line of no component", c, line_number, 0);
  if (line_number >= l->height[c]) fault("line below the component", c, line_number, l->height[c]);
  if (first_column > l->width[c] || samples > l->width[c] - first_column)
    fault("line past the component's width", c, first_column, samples);
  // Every byte handed over is read, so that a short buffer shows.
  const size_t n = size_t{samples} * l->bytes[c];
  for (size_t i = 0; i < n; ++i) l->checksum = l->checksum * 31 + line[i];
  ++l->calls;
  return l->stop_after && l->calls >= l->stop_after ? 1 : 0;
}

int32_t cancel_later(uintptr_t user) {
  auto* calls = reinterpret_cast<uint32_t*>(user);
  return ++*calls > 64 ? 1 : 0;
}

// The bytes the handle holds, against kLiveBudget; each block carries its
// size in front.
struct Memory {
  uint64_t live = 0;
};

constexpr uint64_t kLiveBudget = uint64_t{64} << 20;
constexpr size_t kFront = 16;

void* bounded_alloc(uint32_t size, uintptr_t user) {
  auto* m = reinterpret_cast<Memory*>(user);
  if (size > (64u << 20) || m->live + size > kLiveBudget) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(size + kFront));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  m->live += size;
  return p + kFront;
}

int32_t release(void* block, uintptr_t user) {
  if (!block) return 0;
  auto* p = static_cast<unsigned char*>(block) - kFront;
  uint32_t size = 0;
  std::memcpy(&size, p, sizeof size);
  reinterpret_cast<Memory*>(user)->live -= size;
  std::free(p);
  return 0;
}

uint32_t walk_information(const JP2_Image_Info& info) {
  uint32_t sum = info.components;
  for (uint32_t c = 0; c < info.components; ++c)
    sum += info.bit_depths[c] + info.signed_flags[c] + info.x_subsampling[c] + info.y_subsampling[c];
  const int64_t tiles = int64_t{info.tiles_across} * info.tiles_down;
  for (int64_t t = 0; t < tiles; ++t) {
    const JP2_Tile_Info& tile = info.tiles[t];
    for (uint32_t c = 0; c < info.components; ++c) {
      const JP2_Tile_Component_Info& tc = tile.components[c];
      for (uint32_t r = 0; r <= tc.levels; ++r) {
        const JP2_Resolution_Info& res = tc.resolutions[r];
        const int64_t precincts = int64_t{res.precincts_across} * res.precincts_down;
        for (int64_t p = 0; p < precincts; ++p) {
          const JP2_Precinct_Info& pi = res.precincts[p];
          sum += static_cast<uint32_t>(pi.width + pi.height);
          for (uint32_t k = 0; k < tile.layers; ++k) sum += pi.layer_starts[k] + pi.layer_lengths[k];
        }
      }
    }
  }
  return sum;
}

void query_levels(JP2_Decompress_Handle h, uint32_t tiles, uint32_t components) {
  uint32_t v = 0, hz = 0;
  JP2_Resolution_Box box{};
  for (int32_t kind = 0; kind < 3; ++kind)
    for (int32_t unit = 0; unit < 4; ++unit) JP2_Decompress_GetResolution(h, &v, &hz, &box, unit, kind);
  tiles = std::min<uint32_t>(tiles, 64);
  components = std::min<uint32_t>(components, 8);
  for (uint32_t t = 0; t < tiles; ++t) {
    for (uint32_t c = 0; c < components; ++c) {
      uintptr_t levels = 0;
      JP2_Decompress_GetProp(h, JP2_PROP_LEVELS, &levels, static_cast<int32_t>(t), static_cast<int32_t>(c));
      for (int32_t p :
           {JP2_PROP_MARKERS, JP2_PROP_PROGRESSION, JP2_PROP_LAYERS, JP2_PROP_GUARD_BITS, JP2_PROP_REVERSIBLE,
            JP2_PROP_CODEBLOCK_WIDTH, JP2_PROP_CODEBLOCK_HEIGHT, JP2_PROP_CODEBLOCK_STYLE}) {
        uintptr_t value = 0;
        JP2_Decompress_GetProp(h, p, &value, static_cast<int32_t>(t), static_cast<int32_t>(c));
      }
      for (int32_t r = -1; r <= static_cast<int32_t>(levels) + 1; ++r)
        JP2_Decompress_GetPrecinct(h, &v, &hz, static_cast<int32_t>(t), static_cast<int32_t>(c), r);
    }
  }
}

uint32_t prop(JP2_Decompress_Handle h, int32_t property, int32_t component) {
  uintptr_t v = 0;
  return JP2_Decompress_GetProp(h, property, &v, 0, component) ? 0 : static_cast<uint32_t>(v);
}

// What one decode delivered.
struct Outcome {
  bool decoded = false;
  int32_t status = 0;
  uint64_t lines = 0;
  uint32_t checksum = 0;
};

Outcome drive(JP2_Decompress_Handle h, uint8_t paths, uint8_t delivery) {
  const uint32_t exponent = (paths >> 2) & 7;
  switch (paths & 3) {
    case 1: JP2_Decompress_SetProp(h, JP2_PROP_REDUCE, uintptr_t{1} << (exponent + 1)); break;
    case 2: JP2_Decompress_SetProp(h, JP2_PROP_ENLARGE, uintptr_t{1} << exponent); break;
    case 3: JP2_Decompress_SetProp(h, JP2_PROP_REDUCE, uintptr_t{1} << 31); break;
    default: break;
  }
  if (paths & 0x20) JP2_Decompress_SetProp(h, JP2_PROP_CACHE, 0);
  const uint32_t components = prop(h, JP2_PROP_COMPONENTS, 0);
  const uint32_t tiles = prop(h, JP2_PROP_TILES, 0);
  if (paths & 0x80) query_levels(h, tiles, components);
  if (paths & 0x40) {
    JP2_Image_Info* info = nullptr;
    if (JP2_Decompress_GetInformation(h, &info) == 0 && info) {
      volatile uint32_t sum = walk_information(*info);
      static_cast<void>(sum);
    }
  }

  if (components == 0) return {};
  Lines lines;
  lines.components = components;
  lines.stop_after = uint64_t{delivery & 0x3Fu} * 8;
  lines.width.resize(components);
  lines.height.resize(components);
  lines.bytes.resize(components);
  uint64_t grid = uint64_t{prop(h, JP2_PROP_GRID_WIDTH, 0) - prop(h, JP2_PROP_IMAGE_OFFSET_X, 0)} *
                  (prop(h, JP2_PROP_GRID_HEIGHT, 0) - prop(h, JP2_PROP_IMAGE_OFFSET_Y, 0));
  uint64_t delivered = 0;
  for (uint32_t c = 0; c < components; ++c) {
    const auto ci = static_cast<int32_t>(c);
    lines.width[c] = prop(h, JP2_PROP_WIDTH, ci);
    lines.height[c] = prop(h, JP2_PROP_HEIGHT, ci);
    const uint32_t depth = prop(h, JP2_PROP_BIT_DEPTH, ci);
    lines.bytes[c] = depth <= 8 ? 1 : depth <= 16 ? 2 : 4;
    delivered += uint64_t{lines.width[c]} * lines.height[c];
  }
  if (grid * components > kSampleBudget || delivered > kSampleBudget) return {};
  JP2_Decompress_SetProp(h, JP2_PROP_BYTE_ORDER, (delivery >> 6) & 1);
  JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(take_line));
  JP2_Decompress_SetProp(h, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&lines));
  uint32_t progress_calls = 0;
  if (delivery & 0x80) {
    JP2_Decompress_SetProp(h, JP2_PROP_PROGRESS_CALLBACK, reinterpret_cast<uintptr_t>(cancel_later));
    JP2_Decompress_SetProp(h, JP2_PROP_PROGRESS_PARAM, reinterpret_cast<uintptr_t>(&progress_calls));
  }
  const int32_t status = JP2_Decompress_Image(h);
  return Outcome{true, status, lines.calls, lines.checksum};
}

Outcome run(const uint8_t* data, size_t size, uint8_t paths, uint8_t delivery) {
  Input in{data, size};
  JP2_Decompress_Handle h = nullptr;
  Memory memory;
  const auto m = reinterpret_cast<uintptr_t>(&memory);
  const int32_t st =
      JP2_Decompress_Start(&h, bounded_alloc, m, release, m, read_input, reinterpret_cast<uintptr_t>(&in));
  if (!h) return {};
  const Outcome out = st ? Outcome{} : drive(h, paths, delivery);
  if (JP2_Decompress_End(h)) fault("End failed", 0, 0, 0);
  if (memory.live) fault("blocks left after End", static_cast<uint32_t>(memory.live), 0, 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t paths = data[0], delivery = data[1];
  const Outcome first = run(data + 2, size - 2, paths, delivery);
  // A whole decode again with the cache switched over and no queries before
  // it: the same lines and status, or reading the input some other way (or
  // the information pass) changed what was decoded. Allocation failures can
  // differ between the two, so those runs are not compared.
  if (!first.decoded || (delivery & 0xBF) || first.status == JP2_ERR_MEMORY) return 0;
  const Outcome second = run(data + 2, size - 2, static_cast<uint8_t>((paths ^ 0x20) & 0x3F), delivery);
  if (second.status == JP2_ERR_MEMORY) return 0;
  if (second.status != first.status || second.lines != first.lines || second.checksum != first.checksum)
    fault("another way of reading decodes differently", static_cast<uint32_t>(-first.status),
          static_cast<uint32_t>(-second.status), static_cast<uint32_t>(first.lines - second.lines));
  return 0;
}
