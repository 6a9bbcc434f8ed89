// libFuzzer target: any input through Start, GetInformation, Image and End.
// Single allocations above 64 MiB fail, so that a run measures robustness
// rather than the machine's memory.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jp2_codec.h"

namespace {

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

int32_t take_line(unsigned char*, int32_t, uint32_t, uint32_t, uint32_t, uintptr_t) { return 0; }

void* bounded_alloc(uint32_t size, uintptr_t) { return size > (64u << 20) ? nullptr : std::malloc(size); }

int32_t release(void* block, uintptr_t) {
  std::free(block);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  JP2_Decompress_Handle h = nullptr;
  const int32_t st =
      JP2_Decompress_Start(&h, bounded_alloc, 0, release, 0, read_input, reinterpret_cast<uintptr_t>(&in));
  if (!h) return 0;
  if (!st) {
    JP2_Image_Info* info = nullptr;
    JP2_Decompress_GetInformation(h, &info);
    JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(take_line));
    JP2_Decompress_Image(h);
  }
  JP2_Decompress_End(h);
  return 0;
}
