#include "decoder.h"

namespace kestrove {

int32_t machine_byte_order() {
  const uint32_t one = 1;
  return *reinterpret_cast<const unsigned char*>(&one) == 1 ? 0 : 1;
}

int32_t decoder_create(JP2_Callback_Alloc alloc, uintptr_t alloc_user, JP2_Callback_Free release,
                       uintptr_t release_user, JP2_Callback_Read read, uintptr_t read_user, uint32_t components,
                       DecoderHandle** out) {
  *out = nullptr;
  if (components == 0 || components > kMaxComponents) return JP2_ERR_COMPONENTS;
  const Allocator a = make_allocator(alloc, alloc_user, release, release_user);
  DecoderHandle* h = nullptr;
  uint32_t* geometry[6] = {};
  int8_t* depth = nullptr;
  uint8_t *xr = nullptr, *yr = nullptr;
  uint8_t* info[4] = {};
  void* raw = nullptr;
  int32_t st = carve_block(
      a,
      [&](Carve& c) {
        h = c.take<DecoderHandle>(1);
        for (auto*& g : geometry) g = c.take<uint32_t>(components);
        depth = c.take<int8_t>(components);
        xr = c.take<uint8_t>(components);
        yr = c.take<uint8_t>(components);
        for (auto*& i : info) i = c.take<uint8_t>(components);
      },
      &raw);
  if (st) return st;
  h->alloc = a;
  h->raw = raw;
  h->input.read = read;
  h->input.read_user = read_user;
  h->input.cache_enabled = 1;
  h->main.components = static_cast<uint16_t>(components);
  h->main.depth = depth;
  h->main.xrsiz = xr;
  h->main.yrsiz = yr;
  h->image.components = ComponentGeometry{geometry[0], geometry[1], geometry[2],
                                          geometry[3], geometry[4], geometry[5]};
  h->image.machine_byte_order = h->image.byte_order = machine_byte_order();
  h->image.colour_type = 10;
  h->image.capture.vertical_denominator = h->image.capture.horizontal_denominator = 1;
  h->image.display.vertical_denominator = h->image.display.horizontal_denominator = 1;
  h->scaling = Scaling{1, 1, 1};
  h->info.components = static_cast<uint16_t>(components);
  h->info.bit_depths = info[0];
  h->info.signed_flags = info[1];
  h->info.x_subsampling = info[2];
  h->info.y_subsampling = info[3];
  h->magic = kDecompressMagic;
  *out = h;
  return 0;
}

DecoderHandle* valid_decoder(JP2_Decompress_Handle h) {
  return h && h->magic == kDecompressMagic ? h : nullptr;
}

}  // namespace kestrove

using namespace kestrove;

extern "C" JP2_API int32_t JP2_Decompress_End(JP2_Decompress_Handle handle) {
  DecoderHandle* h = valid_decoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  // Each release clears its pointer on success, so after a failing release
  // End can be called again without releasing anything twice.
  if (int32_t st = release_cache(h->input, h->alloc)) return st;
  if (int32_t st = mem_release(h->alloc, h->image.line_raw)) return st;
  if (int32_t st = release_headers(h->main, h->alloc)) return st;
  const Allocator a = h->alloc;
  void* raw = h->raw;
  h->magic = 0;
  int32_t st = mem_release(a, raw);
  if (st) h->magic = kDecompressMagic;
  return st;
}
