/*
 * Creates, validates and destroys compression handles. A handle and its per-component arrays are
 * carved from one block, so the release of that block at the end frees them together. Creation
 * links the coding records to those arrays, fills in defaults and writes the magic value last;
 * ending a handle checks that value, flushes pending output, then releases the dependent blocks
 * before the handle's own.
 */
#include "api/encoder.h"

#include <algorithm>

#include "api/decoder.h"

namespace kestrove {

// Assigning a fresh record first drops whatever the caller's held, so the result depends only on
// the values set here.
void default_component_coding(ComponentCoding& cc) {
  cc = ComponentCoding{};
  CodingStyle& cs = cc.style;
  cs.level = kLevelMainDefault;
  cs.levels = 5;
  // These are exponents: 2^6 = 64 samples a side, and 64 * 64 = 4096 is the largest area the block
  // decoder accepts.
  cs.xcb = cs.ycb = 6;
  cs.transform = 1;
  // Every possible resolution gets an entry, not just the levels + 1 = 6 in use, so raising the
  // level count later meets no unset precinct size.
  std::fill(cs.ppx, cs.ppx + kMaxLevels + 1, kNoPrecincts);
  std::fill(cs.ppy, cs.ppy + kMaxLevels + 1, kNoPrecincts);
  cc.quant.level = kLevelMainDefault;
  cc.quant.style = 0;
  cc.quant.guard_bits = 2;
}

int32_t encoder_create(JP2_Callback_Alloc alloc, uintptr_t alloc_user, JP2_Callback_Free release,
                       uintptr_t release_user, int32_t components, EncoderHandle** out) {
  *out = nullptr;
  // The sign is tested before the cast, which would turn -1 into 4294967295. The 16-bit component
  // count stored below relies on the upper bound.
  if (components < 1 || static_cast<uint32_t>(components) > kMaxComponents) return JP2_ERR_COMPONENTS;
  const uint32_t n = static_cast<uint32_t>(components);
  const Allocator a = make_allocator(alloc, alloc_user, release, release_user);
  EncoderHandle* h = nullptr;
  ComponentCoding* single = nullptr;
  uint32_t *width = nullptr, *height = nullptr, *is_signed = nullptr;
  int8_t* depth = nullptr;
  uint8_t *xr = nullptr, *yr = nullptr;
  void* raw = nullptr;
  int32_t st = carve_block(
      a,
      [&](Carve& c) {
        h = c.take<EncoderHandle>(1);
        single = c.take<ComponentCoding>(n);
        width = c.take<uint32_t>(n);
        height = c.take<uint32_t>(n);
        is_signed = c.take<uint32_t>(n);
        depth = c.take<int8_t>(n);
        xr = c.take<uint8_t>(n);
        yr = c.take<uint8_t>(n);
      },
      &raw);
  if (st) return st;
  h->alloc = a;
  h->raw = raw;

  EncoderCoding& k = h->coding;
  k.single_components = single;
  k.width = width;
  k.height = height;
  k.is_signed = is_signed;
  k.rate_mode = kRateNone;
  // Both orders start equal, so line samples are taken as native until the caller chooses
  // otherwise.
  k.machine_byte_order = k.byte_order = machine_byte_order();
  k.colour_type = kColourGrey;
  TileCoding& t = k.single_tile;
  t.level = kLevelMainDefault;
  t.layers = 1;
  t.components = single;
  for (uint32_t i = 0; i < n; ++i) default_component_coding(single[i]);

  MainHeader& m = h->main;
  m.csiz = m.components = static_cast<uint16_t>(n);
  m.depth = depth;
  m.xrsiz = xr;
  m.yrsiz = yr;
  std::fill(xr, xr + n, uint8_t{1});
  std::fill(yr, yr + n, uint8_t{1});
  m.tiles_across = m.tiles_down = m.tile_count = 1;
  // This points into the handle itself, so a handle must not be copied or moved bytewise.
  m.tiles = &k.single_tile;

  h->params.file_format = 1;
  h->params.roi_enhance = kDefaultRoiEnhance;
  h->params.threads = 1;
  h->output.capacity = kDefaultOutputCapacity;
  h->magic = kCompressMagic;
  *out = h;
  return 0;
}

EncoderHandle* valid_encoder(JP2_Compress_Handle h) { return h && h->magic == kCompressMagic ? h : nullptr; }

}  // namespace kestrove

using namespace kestrove;

extern "C" JP2_API int32_t JP2_Compress_Start(JP2_Compress_Handle* out, JP2_Callback_Alloc alloc, uintptr_t alloc_user,
                                              JP2_Callback_Free release, uintptr_t release_user, int32_t components) {
  if (!out) return JP2_ERR_NULL_ARGUMENT;
  *out = nullptr;
  EncoderHandle* h = nullptr;
  if (int32_t st = encoder_create(alloc, alloc_user, release, release_user, components, &h)) return st;
  *out = h;
  return 0;
}

extern "C" JP2_API int32_t JP2_Compress_End(JP2_Compress_Handle handle) {
  EncoderHandle* h = valid_encoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  // The last buffered bytes go out first. A failing write keeps them held
  // and releases nothing, so End can be called again to retry it.
  const uint32_t held = h->output.fill;
  if (int32_t st = output_flush(h->output)) {
    h->output.fill = held;
    return st;
  }
  // Each release clears its pointer on success, so after a failing release
  // End can be called again without releasing anything twice.
  if (int32_t st = release_coded_store(h->store, h->alloc)) return st;
  if (int32_t st = release_tile_grid(h->alloc, h->main.csiz, h->params.grid)) return st;
  if (int32_t st = mem_release(h->alloc, h->image_raw)) return st;
  // Both pointers led into the image block just released; clearing them keeps a retried End from
  // reaching it.
  h->coding.line = nullptr;
  h->output.buffer = nullptr;
  if (h->main.coding_raw) {
    if (int32_t st = mem_release(h->alloc, h->main.coding_raw)) return st;
    MainHeader& m = h->main;
    // The tile records went with their block, so the header returns to the built-in single tile
    // and its counts must match.
    m.tiles = &h->coding.single_tile;
    m.tiles_across = m.tiles_down = m.tile_count = 1;
  }
  // The allocator and block pointer are copied out because the handle lies inside the block being
  // released.
  const Allocator a = h->alloc;
  void* raw = h->raw;
  h->magic = 0;
  int32_t st = mem_release(a, raw);
  // A failed release leaves the block in place, so the handle is made valid again for another End.
  if (st) h->magic = kCompressMagic;
  return st;
}
