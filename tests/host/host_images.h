// Test images for the host: planes encoded with the codec's own encoder, and
// the codec's own decode of a file as the reference the plug-in's output is
// compared with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "jp2_codec.h"

namespace host {

// Makes test planes, turns them into a file in memory with encode, and turns a file back into
// planes with decode_reference. Both directions give the codec a job object on the stack, passed
// as an integer that the static callbacks cast back, so the job has to outlive the codec's work on
// the handle. When encoding, line serves samples and write collects bytes; when decoding, read
// serves bytes and line stores samples. The decoded planes are sized from the component properties
// before the image is decoded, because line writes into them by index.
struct Plane {
  uint32_t width = 0, height = 0;
  uint32_t depth = 8;
  bool is_signed = false;
  std::vector<int32_t> samples;  // row by row, signed values for signed planes
};

// A plane of depth bits with a pattern that reaches 0 and the top value.
inline Plane pattern_plane(uint32_t width, uint32_t height, uint32_t depth, bool is_signed, uint32_t seed) {
  Plane p{width, height, depth, is_signed, std::vector<int32_t>(size_t{width} * height)};
  // Held in 64 bits so that a depth of 32 does not overflow the shift.
  const int64_t range = int64_t{1} << depth;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // With seed 0 and 8 bits, x = 3, y = 2 gives 21 + 26 + 0 + 6 % 5 = 48.
      int64_t v = (int64_t{x} * 7 + int64_t{y} * 13 + seed * 29 + (int64_t{x} * y) % 5) % range;
      if ((x + y + seed) % 11 == 0) v = range - 1;
      // Comes after the top value, so 0 wins where both conditions hold, as at x = 0, y = 0 with
      // seed 0.
      if ((x * 3 + y + seed) % 13 == 0) v = 0;
      // For 8 bits this moves 0..255 to -128..127.
      if (is_signed) v -= range / 2;
      p.samples[size_t{y} * width + x] = static_cast<int32_t>(v);
    }
  return p;
}

// A plane of noise: codes to about its raw size.
inline Plane noise_plane(uint32_t width, uint32_t height, uint32_t depth, uint32_t seed) {
  Plane p{width, height, depth, false, std::vector<int32_t>(size_t{width} * height)};
  // A state of 0 would stay 0 through the shifts and xors below; the added constant keeps seed 0
  // away from it.
  uint32_t x = seed * 2654435761u + 12345;
  for (int32_t& v : p.samples) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Keeps the top bits of the state. The depth must be 1 to 32, since 0 would shift by the full
    // width, which is undefined.
    v = static_cast<int32_t>(x >> (32 - depth));
  }
  return p;
}

struct EncodeSettings {
  bool jp2 = true;
  bool colour = false;  // component transform on components 0 to 2
  uint32_t tile_width = 0;
  uint32_t tile_height = 0;
  uint32_t levels = 2;
  bool has_capture = false;
  JP2_Resolution_Box capture{};
};

struct EncodeJob {
  const std::vector<Plane>* planes;
  std::vector<uint8_t> out;

  static int32_t line(unsigned char* buffer, int32_t component, uint32_t row, uint32_t x0, uint32_t n, uintptr_t user) {
    auto* j = reinterpret_cast<EncodeJob*>(user);
    const Plane& p = (*j->planes)[static_cast<size_t>(component)];
    const uint32_t bytes = p.depth <= 8 ? 1 : p.depth <= 16 ? 2 : 4;
    for (uint32_t i = 0; i < n; ++i) {
      // The unsigned copy keeps the two's complement bits: -2048 in a 12-bit plane goes out as the
      // bytes 00 F8, low byte first to go with byte order 0 in encode.
      const uint32_t v = static_cast<uint32_t>(p.samples[size_t{row} * p.width + x0 + i]);
      for (uint32_t k = 0; k < bytes; ++k) buffer[size_t{i} * bytes + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return 0;
  }
  static int32_t write(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
    auto* j = reinterpret_cast<EncodeJob*>(user);
    // Grows but does not shrink, so a block at an earlier offset overwrites its bytes and leaves
    // the tail alone.
    if (j->out.size() < size_t{offset} + count) j->out.resize(size_t{offset} + count);
    std::copy(src, src + count, j->out.begin() + offset);
    return 0;
  }
};

// Encodes losslessly; empty on failure.
inline std::vector<uint8_t> encode(const std::vector<Plane>& planes, const EncodeSettings& s = {}) {
  JP2_Compress_Handle h = nullptr;
  if (JP2_Compress_Start(&h, nullptr, 0, nullptr, 0, static_cast<int32_t>(planes.size()))) return {};
  EncodeJob job{&planes, {}};
  int32_t st = 0;
  auto set = [&](int32_t prop, uintptr_t v, int32_t c) {
    // The first failure sticks: later settings are skipped and its status decides the result.
    if (!st) st = JP2_Compress_SetProp(h, prop, v, -1, c);
  };
  for (size_t c = 0; c < planes.size(); ++c) {
    const auto ci = static_cast<int32_t>(c);
    set(JP2_PROP_WIDTH, planes[c].width, ci);
    set(JP2_PROP_HEIGHT, planes[c].height, ci);
    set(JP2_PROP_BIT_DEPTH, planes[c].depth, ci);
    set(JP2_PROP_SIGNED, planes[c].is_signed ? 1 : 0, ci);
  }
  set(JP2_PROP_BYTE_ORDER, 0, -1);
  set(JP2_PROP_FILE_FORMAT, s.jp2 ? 1 : 0, -1);
  // A tile size of 0 means the property is not set at all.
  if (s.tile_width) set(JP2_PROP_TILE_WIDTH, s.tile_width, -1);
  if (s.tile_height) set(JP2_PROP_TILE_HEIGHT, s.tile_height, -1);
  if (s.colour) set(JP2_PROP_COLOUR_TYPE, 20, -1);
  set(JP2_PROP_LEVELS, s.levels, -1);
  set(JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&EncodeJob::line), -1);
  set(JP2_PROP_INPUT_PARAM, reinterpret_cast<uintptr_t>(&job), -1);
  set(JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&EncodeJob::write), -1);
  set(JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&job), -1);
  if (!st && s.has_capture) st = JP2_Compress_SetResolution(h, 0, 0, &s.capture, 0, 0);
  if (!st) st = JP2_Compress_Image(h);
  // JP2_Compress_End stands first in the condition so that the handle is ended even when an
  // earlier step failed.
  if (JP2_Compress_End(h) || st) return {};
  return job.out;
}

struct Reference {
  int32_t status = 0;
  int32_t colour_type = 0;
  std::vector<Plane> planes;
};

struct DecodeJob {
  const std::vector<uint8_t>* in;
  Reference* ref;

  static int32_t read(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
    auto* j = reinterpret_cast<DecodeJob*>(user);
    // Past the end no bytes are delivered; the check also keeps the subtraction below from
    // wrapping.
    if (offset >= j->in->size()) return 0;
    // In a 100-byte file, a request for 16 bytes at offset 90 gets 10.
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(j->in->size() - offset));
    std::copy(j->in->begin() + offset, j->in->begin() + offset + n, dst);
    return static_cast<int32_t>(n);
  }
  static int32_t line(unsigned char* buffer, int32_t component, uint32_t row, uint32_t x0, uint32_t n, uintptr_t user) {
    auto* j = reinterpret_cast<DecodeJob*>(user);
    Plane& p = j->ref->planes[static_cast<size_t>(component)];
    for (uint32_t i = 0; i < n; ++i) {
      int32_t v = 0;
      if (p.depth > 16) {
        v = 0;  // not compared
      } else if (p.depth <= 8) {
        // The cast to int8_t restores the sign: byte 0x80 becomes -128.
        v = p.is_signed ? static_cast<int8_t>(buffer[i]) : buffer[i];
      } else {
        const uint32_t u = buffer[2 * i] | (uint32_t{buffer[2 * i + 1]} << 8);
        v = p.is_signed ? static_cast<int16_t>(u) : static_cast<int32_t>(u);
      }
      p.samples[size_t{row} * p.width + x0 + i] = v;
    }
    return 0;
  }
};

// The codec's decode of a file, sample values as numbers.
inline Reference decode_reference(const std::vector<uint8_t>& file) {
  Reference r;
  DecodeJob job{&file, &r};
  JP2_Decompress_Handle h = nullptr;
  r.status = JP2_Decompress_Start(&h, nullptr, 0, nullptr, 0, &DecodeJob::read, reinterpret_cast<uintptr_t>(&job));
  uintptr_t n = 0, ct = 0;
  if (!r.status) r.status = JP2_Decompress_GetProp(h, JP2_PROP_COMPONENTS, &n, -1, -1);
  if (!r.status) r.status = JP2_Decompress_GetProp(h, JP2_PROP_COLOUR_TYPE, &ct, -1, -1);
  r.colour_type = static_cast<int32_t>(ct);
  // A failed status skips the loop and leaves planes empty, so callers check status before
  // indexing them.
  for (uintptr_t c = 0; !r.status && c < n; ++c) {
    uintptr_t w = 0, ht = 0, d = 0, sg = 0;
    const auto ci = static_cast<int32_t>(c);
    JP2_Decompress_GetProp(h, JP2_PROP_WIDTH, &w, -1, ci);
    JP2_Decompress_GetProp(h, JP2_PROP_HEIGHT, &ht, -1, ci);
    JP2_Decompress_GetProp(h, JP2_PROP_BIT_DEPTH, &d, -1, ci);
    JP2_Decompress_GetProp(h, JP2_PROP_SIGNED, &sg, -1, ci);
    r.planes.push_back(Plane{static_cast<uint32_t>(w), static_cast<uint32_t>(ht), static_cast<uint32_t>(d), sg != 0,
                             std::vector<int32_t>(size_t{w} * ht)});
  }
  if (!r.status) r.status = JP2_Decompress_SetProp(h, JP2_PROP_BYTE_ORDER, 0);
  if (!r.status)
    r.status = JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&DecodeJob::line));
  if (!r.status) r.status = JP2_Decompress_SetProp(h, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&job));
  if (!r.status) r.status = JP2_Decompress_Image(h);
  // Runs after a failure too, as long as a handle was made; its own result does not change the
  // status.
  if (h) JP2_Decompress_End(h);
  return r;
}

}  // namespace host
