// Decoding a file through the public interface for the interoperability
// tests, with every irregularity of the line deliveries counted. The peers,
// test images and comparisons are in peer_support.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "jp2_codec.h"
#include "peer_support.h"
#include "test_support.h"

namespace kestrove::interop {

// The result of decoding a file through the public interface, with every
// irregularity of the line deliveries counted.
struct Decoded {
  // The first nonzero status from a codec call, with that call's name in failed_call; 0 when every
  // call made succeeded.
  int32_t status = 0;
  std::string failed_call;
  std::vector<Plane> planes;
  uint64_t stray_lines = 0;  // component, line or columns outside the image
  uint64_t repeated = 0;     // samples delivered more than once
  uint64_t missing = 0;      // samples never delivered
  // Counted after JP2_Decompress_End, so it holds only what the decoder failed to give back.
  int leaked_blocks = 0;
};

// Receives the decoder's lines. The vectors in seen run parallel to out->planes, one flag per
// sample, so decode() must add to both together before decoding starts.
struct LineSink {
  Decoded* out;
  std::vector<std::vector<uint8_t>> seen;
  int32_t byte_order;

  // Stray deliveries are counted and dropped whole, before the line is read or a plane is indexed.
  static int32_t take(unsigned char* line, int32_t component, uint32_t line_number, uint32_t first_column,
                      uint32_t samples, uintptr_t user) {
    auto* s = reinterpret_cast<LineSink*>(user);
    if (component < 0 || static_cast<size_t>(component) >= s->out->planes.size()) {
      s->out->stray_lines++;
      return 0;
    }
    Plane& p = s->out->planes[static_cast<size_t>(component)];
    // Comparing with the columns left avoids a 32-bit sum that could wrap; the first_column test
    // must come first to keep the subtraction from going below zero. With width 67 and
    // first_column 60, at most 7 samples pass.
    if (line_number >= p.height || first_column > p.width || samples > p.width - first_column) {
      s->out->stray_lines++;
      return 0;
    }
    const uint32_t bytes = p.depth <= 8 ? 1 : p.depth <= 16 ? 2 : 4;
    for (uint32_t i = 0; i < samples; ++i) {
      uint32_t v = 0;
      for (uint32_t k = 0; k < bytes; ++k) {
        // Bytes are taken most significant first: a little-endian two-byte sample is read at
        // offset 1, then 0.
        const uint32_t b = line[size_t{i} * bytes + (s->byte_order ? k : bytes - 1 - k)];
        v = v << 8 | b;
      }
      // Sign-extends from the top bit of the stored bytes, not of the depth: a 12-bit -2048
      // arrives as 0xF800 and becomes 0xFFFFF800. Four-byte samples need no extension, and a shift
      // by 32 would be undefined.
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
inline Decoded decode(const std::vector<uint8_t>& file, int32_t byte_order, uintptr_t threads = 1) {
  Decoded d;
  test::MemoryInput in;
  in.bytes = file;
  test::CountingAllocator a;
  JP2_Decompress_Handle h = nullptr;
  // Keeps the first failure, so a later error from JP2_Decompress_End cannot hide the cause.
  auto fail = [&](const char* call, int32_t st) {
    if (!d.status) {
      d.status = st;
      d.failed_call = call;
    }
  };
  // The decoder gets this object's address as its callback parameter, so it must outlive
  // JP2_Decompress_Image.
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
                             std::pair{JP2_PROP_BYTE_ORDER, static_cast<uintptr_t>(byte_order)},
                             std::pair{JP2_PROP_THREADS, threads}})
        if (int32_t st = JP2_Decompress_SetProp(h, prop, v)) fail("SetProp", st);
    }
    if (!d.status)
      if (int32_t st = JP2_Decompress_Image(h)) fail("JP2_Decompress_Image", st);
  }
  // The handle is tested rather than the status, so one left by a failed start is ended too. This
  // must precede a.live(), or blocks still in use would count as leaked.
  if (h)
    if (int32_t st = JP2_Decompress_End(h)) fail("JP2_Decompress_End", st);
  // If decoding never ran, every sample of the planes set up so far counts as missing.
  for (const auto& s : sink.seen) d.missing += static_cast<uint64_t>(std::count(s.begin(), s.end(), uint8_t{0}));
  d.leaked_blocks = a.live();
  return d;
}

// Gives an empty string exactly when clean() is true; a new irregularity must be added to both.
inline std::string describe(const Decoded& d) {
  std::ostringstream o;
  if (d.status) o << d.failed_call << " returned " << d.status << "; ";
  if (d.stray_lines) o << d.stray_lines << " line deliveries outside the image; ";
  if (d.repeated) o << d.repeated << " samples delivered twice; ";
  if (d.missing) o << d.missing << " samples never delivered; ";
  if (d.leaked_blocks) o << d.leaked_blocks << " blocks not released; ";
  return o.str();
}

// Judges only the calls, deliveries and allocations; sample values need a separate compare().
inline bool clean(const Decoded& d) {
  return !d.status && !d.stray_lines && !d.repeated && !d.missing && !d.leaked_blocks;
}

}  // namespace kestrove::interop
