// Encoding test images through the public compression interface: an image
// of planes, the properties to set, the line callback that serves the
// planes and the write callback that keeps the output. Shared by the
// encoder's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jp2_codec.h"
#include "peer_support.h"
#include "test_support.h"

namespace kestrove::test {

using interop::Plane;

// One property to set: (property, value, tile, component).
struct Prop {
  int32_t property;
  uintptr_t value;
  int32_t tile = -1;
  int32_t component = -1;
};

struct Encoded {
  int32_t status = 0;
  std::string failed_call;
  std::vector<uint8_t> bytes;
  uint64_t line_calls = 0;
  uint64_t stray_lines = 0;  // asked for a line outside the image
  uint64_t writes_out_of_order = 0;
  int leaked_blocks = 0;
};

struct EncodeJob {
  EncodeJob(const std::vector<Plane>* p, Encoded* o) : planes(p), out(o) {}
  const std::vector<Plane>* planes;
  Encoded* out;
  int32_t byte_order = 0;
  int32_t fail_at_line_call = -1;  // return 5 from this call (counted from 0)
  int32_t fail_at_write = -1;      // return 7 from this write call (counted from 0)
  int32_t write_calls = 0;
  std::vector<uint8_t> written;  // every byte handed to the write callback
  uint64_t next_offset = 0;

  static int32_t line(unsigned char* buffer, int32_t component, uint32_t line_number, uint32_t first_column,
                      uint32_t samples, uintptr_t user) {
    auto* j = reinterpret_cast<EncodeJob*>(user);
    const uint64_t call = j->out->line_calls++;
    if (j->fail_at_line_call >= 0 && call == static_cast<uint64_t>(j->fail_at_line_call)) return 5;
    if (component < 0 || static_cast<size_t>(component) >= j->planes->size()) {
      j->out->stray_lines++;
      return 0;
    }
    const Plane& p = (*j->planes)[static_cast<size_t>(component)];
    if (line_number >= p.height || first_column > p.width || samples > p.width - first_column) {
      j->out->stray_lines++;
      return 0;
    }
    const uint32_t bytes = p.depth <= 8 ? 1 : p.depth <= 16 ? 2 : 4;
    for (uint32_t i = 0; i < samples; ++i) {
      const uint32_t v = static_cast<uint32_t>(p.samples[size_t{line_number} * p.width + first_column + i]);
      for (uint32_t k = 0; k < bytes; ++k) {
        const uint32_t shift = 8 * (j->byte_order ? bytes - 1 - k : k);
        buffer[size_t{i} * bytes + k] = static_cast<unsigned char>(v >> shift);
      }
    }
    return 0;
  }

  static int32_t write(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
    auto* j = reinterpret_cast<EncodeJob*>(user);
    if (j->write_calls++ == j->fail_at_write) return 7;
    if (offset != j->next_offset) j->out->writes_out_of_order++;
    j->next_offset = uint64_t{offset} + count;
    if (j->written.size() < uint64_t{offset} + count) j->written.resize(uint64_t{offset} + count);
    std::copy(src, src + count, j->written.begin() + offset);
    return 0;
  }
};

// Calls made on the handle after the properties (precincts, regions).
using HandleSetup = std::function<int32_t(JP2_Compress_Handle)>;

// Encodes the planes with the properties set in order (size, depth and sign
// of every component come from the planes and are set first), then `setup`.
inline Encoded encode(const std::vector<Plane>& planes, const std::vector<Prop>& props, int32_t fail_at_line = -1,
                      const HandleSetup& setup = {}) {
  Encoded e;
  CountingAllocator a;
  EncodeJob job{&planes, &e};
  job.fail_at_line_call = fail_at_line;
  JP2_Compress_Handle h = nullptr;
  auto fail = [&](const std::string& call, int32_t st) {
    if (!e.status) {
      e.status = st;
      e.failed_call = call;
    }
  };
  if (int32_t st = JP2_Compress_Start(&h, CountingAllocator::alloc, a.user(), CountingAllocator::release, a.user(),
                                      static_cast<int32_t>(planes.size()))) {
    fail("JP2_Compress_Start", st);
    return e;
  }
  std::vector<Prop> all;
  for (size_t c = 0; c < planes.size(); ++c) {
    const auto ci = static_cast<int32_t>(c);
    all.push_back({JP2_PROP_WIDTH, planes[c].width, -1, ci});
    all.push_back({JP2_PROP_HEIGHT, planes[c].height, -1, ci});
    all.push_back({JP2_PROP_BIT_DEPTH, planes[c].depth, -1, ci});
    all.push_back({JP2_PROP_SIGNED, planes[c].is_signed ? 1u : 0u, -1, ci});
  }
  all.push_back({JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&EncodeJob::line)});
  all.push_back({JP2_PROP_INPUT_PARAM, reinterpret_cast<uintptr_t>(&job)});
  all.push_back({JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&EncodeJob::write)});
  all.push_back({JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&job)});
  all.insert(all.end(), props.begin(), props.end());
  for (const Prop& p : all)
    if (int32_t st = JP2_Compress_SetProp(h, p.property, p.value, p.tile, p.component))
      fail("SetProp(" + std::to_string(p.property) + ")", st);
  if (!e.status && setup)
    if (int32_t st = setup(h)) fail("setup", st);
  if (!e.status)
    if (int32_t st = JP2_Compress_Image(h)) fail("JP2_Compress_Image", st);
  if (int32_t st = JP2_Compress_End(h)) fail("JP2_Compress_End", st);
  e.bytes = job.written;
  e.leaked_blocks = a.live();
  return e;
}

}  // namespace kestrove::test
