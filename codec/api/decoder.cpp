/*
 * Creates, opens and destroys decompression handles. Start reads a first block through the
 * caller's callback to learn the component count, since the handle and its per-component arrays
 * are carved from one allocation of that size. It then creates the handle, passes the block on to
 * its input and parses up to the main header, which fixes the tile grid and line buffers. End
 * undoes this, giving up the handle's own block last because the allocator and every other pointer
 * live in it.
 */
#include "api/decoder.h"

#include "syntax/jp2_boxes.h"

namespace kestrove {

int32_t machine_byte_order() {
  const uint32_t one = 1;
  // Looks at the byte of 1 at the lowest address: 1 on a little-endian machine, giving 0, and 0 on
  // a big-endian one, giving 1.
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
        // The six arrays are matched by position to the ComponentGeometry fields below: width,
        // height, x0, y0, out_width, out_height.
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
  h->geometry_budget = kGeometryBudget;
  h->main.depth = depth;
  h->main.xrsiz = xr;
  h->main.yrsiz = yr;
  h->image.components = ComponentGeometry{geometry[0], geometry[1], geometry[2], geometry[3], geometry[4], geometry[5]};
  h->image.machine_byte_order = h->image.byte_order = machine_byte_order();
  h->image.colour_type = kColourGrey;
  h->image.capture.vertical_denominator = h->image.capture.horizontal_denominator = 1;
  h->image.display.vertical_denominator = h->image.display.horizontal_denominator = 1;
  // With both factors at 1, delivery passes lines through unscaled.
  h->scaling = Scaling{1, 1};
  h->threads = 1;
  h->info.components = static_cast<uint16_t>(components);
  h->info.bit_depths = info[0];
  h->info.signed_flags = info[1];
  h->info.x_subsampling = info[2];
  h->info.y_subsampling = info[3];
  h->magic = kDecompressMagic;
  *out = h;
  return 0;
}

// The magic also tells handle kinds apart: one carrying kCompressMagic gives null here.
DecoderHandle* valid_decoder(JP2_Decompress_Handle h) { return h && h->magic == kDecompressMagic ? h : nullptr; }

}  // namespace kestrove

using namespace kestrove;

namespace {

// Start steps after the handle exists: format, boxes, main header, checks and
// the line block. Failures leave a live handle.
int32_t open_codestream(DecoderHandle& h) {
  const Jp2Detection d = detect_jp2(h.input);
  // Stays 0 for a bare codestream, whose main header starts the input.
  uint32_t offset = 0;
  bool srgb = false;  // the JP2 file names sRGB
  h.file_format = d.is_jp2 ? 1 : 0;
  if (d.is_jp2) {
    Jp2Boxes boxes{};
    boxes.capture = boxes.display = kNoResolution;
    if (int32_t st = walk_boxes(h.input, d.boxes_from, &boxes)) return st;
    offset = boxes.codestream;
    h.image.capture = boxes.capture;
    h.image.display = boxes.display;
    srgb = boxes.colour_method == 1 && boxes.enum_cs == kEnumSrgb;
  }
  HeaderContext c = header_context(h);
  uint32_t sot = 0;
  if (int32_t st = read_main_header(c, offset, &sot)) return st;
  // Must precede the line block below, which is sized by the grid's widest_component.
  if (int32_t st = build_decoder_tiles(h)) return st;
  if (int32_t st = build_all_subtrees(h)) return st;
  const MainHeader& m = h.main;
  h.image.byte_order = h.image.machine_byte_order;
  // Three or more components marked sRGB are colour even without the
  // component transform.
  h.image.colour_type = (m.component_transform || (srgb && m.csiz >= 3)) ? kColourRgb : kColourGrey;
  // One row of working samples as wide as the widest tile-component, and
  // three component planes for the component transform.
  const uint32_t planes = m.component_transform ? 3 : 0;
  // With the component transform, planes is 3 and rows 0 to 3 are taken. Without it only row 0 is,
  // and the null entries left here become null image.planes.
  int32_t* rows[4] = {};
  auto layout = [&](Carve& k) {
    for (uint32_t i = 0; i <= planes; ++i) rows[i] = k.take<int32_t>(h.grid.widest_component);
  };
  if (int32_t st = carve_block(h.alloc, layout, &h.image.line_raw)) return st;
  h.image.line = rows[0];
  for (uint32_t i = 0; i < 3; ++i) h.image.planes[i] = rows[i + 1];
  return 0;
}

}  // namespace

extern "C" JP2_API int32_t JP2_Decompress_Start(JP2_Decompress_Handle* out, JP2_Callback_Alloc alloc,
                                                uintptr_t alloc_user, JP2_Callback_Free release, uintptr_t release_user,
                                                JP2_Callback_Read read, uintptr_t read_user) {
  if (!out) return JP2_ERR_NULL_ARGUMENT;
  *out = nullptr;
  if (!read) return JP2_ERR_NO_READ;
  const Allocator a = make_allocator(alloc, alloc_user, release, release_user);

  // The first block, read before the handle exists, tells how to size it.
  void* first = mem_allocate(a, kCacheBlockBytes);
  if (!first) return JP2_ERR_MEMORY;
  // Alignment can move bytes past first, so the release below is given first, not bytes.
  auto* bytes = reinterpret_cast<uint8_t*>(align_up(reinterpret_cast<uintptr_t>(first)));
  InputStream probe_stream{};
  probe_stream.read = read;
  probe_stream.read_user = read_user;
  uint32_t got = 0;
  int32_t st = read_at(probe_stream, bytes, 0, kCacheBlockBytes, &got);
  // An input smaller than one block is no error; got tells the probe how many bytes are valid.
  if (st == JP2_ERR_SHORT_DATA) st = 0;
  Probe probe{};
  if (!st) st = probe_format(bytes, got, &probe);
  uint32_t components = probe.components;
  // Here the probe found a JP2 file but no component count, so the count is looked up through the
  // stream. The range check after it covers both sources.
  if (!st && probe.kind == kProbeJp2Unsized) st = jp2_codestream_components(probe_stream, &components);
  if (!st && (components == 0 || components > kMaxComponents)) st = JP2_ERR_COMPONENTS;
  DecoderHandle* h = nullptr;
  if (!st) st = decoder_create(a.alloc, a.alloc_user, a.release, a.release_user, read, read_user, components, &h);
  // Has to run before the release below, because bytes lies inside that block.
  if (!st) st = input_first_block(h->input, h->alloc, bytes, got);
  // The block is released on success and failure alike, and a release error is reported only when
  // no earlier step failed.
  if (int32_t rs = mem_release(a, first); !st) st = rs;
  if (st) {
    if (h) JP2_Decompress_End(h);
    return st;
  }
  *out = h;
  // *out is already set, so when this fails the caller still owns a handle and must pass it to
  // JP2_Decompress_End.
  return open_codestream(*h);
}

extern "C" JP2_API int32_t JP2_Decompress_End(JP2_Decompress_Handle handle) {
  DecoderHandle* h = valid_decoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  // Each release clears its pointer on success, so after a failing release
  // End can be called again without releasing anything twice.
  if (int32_t st = pool_destroy(h->alloc, h->pool)) return st;
  if (int32_t st = release_cache(h->input, h->alloc)) return st;
  if (int32_t st = mem_release(h->alloc, h->image.line_raw)) return st;
  if (int32_t st = release_packet_scratch(h->packets, h->alloc)) return st;
  // Needs main.csiz, so the headers are released after the grid.
  if (int32_t st = release_tile_grid(h->alloc, h->main.csiz, h->grid)) return st;
  if (int32_t st = mem_release(h->alloc, h->tile_state_raw)) return st;
  h->tile_decode = nullptr;
  if (int32_t st = release_headers(h->main, h->reading, h->alloc)) return st;
  // The allocator and raw are copied out because both are stored in the block about to be
  // released.
  const Allocator a = h->alloc;
  void* raw = h->raw;
  h->magic = 0;
  int32_t st = mem_release(a, raw);
  // The block still exists after a failed release, so the magic is put back to let End accept the
  // handle again.
  if (st) h->magic = kDecompressMagic;
  return st;
}
