/*
 * Draws the part of the image that the dialog's preview area shows, either as the host's own
 * pixels or after a trip through the codec. preview_draw sizes the view, fixes its rectangle from
 * the panning offset and then fetches the pixels directly or encodes them to memory and decodes
 * them again; show hands the result to the host. The codec callbacks get the PreviewSession as
 * their user value and share its rectangle, row and stream. preview_prepare must come before
 * drawing or mouse handling, and preview_finish ends the session.
 */
#include "ui/preview.h"

#include <cstring>

#include "resource_ids.h"

namespace kestrove::ui {
namespace {

using plugin::FormatRecord;
using plugin::PluginGlobals;

// The view's top-left in image coordinates; one dialog at a time uses it.
plugin::Point g_offset = {0, 0};

// The stream's first block in bytes; memory_sink at least doubles it from there.
constexpr uint32_t kFirstStreamCapacity = 16384;

uint8_t* alloc_bytes(uint32_t size) { return static_cast<uint8_t*>(plugin::codec_alloc(size, 0)); }
void release_bytes(uint8_t*& p) {
  if (p) plugin::codec_release(p, 0);
  p = nullptr;
}

bool is_bitmap(const PluginGlobals& g) { return g.bits_per_sample == 1 && g.components == 1; }

// The view is the smaller of the control and the image in each direction: a 200 pixel wide area
// over a 120 pixel wide image gives a width of 120. Other image modes get display_mode 0, on which
// preview_draw stops.
void fill_view(PreviewSession& s) {
  const FormatRecord& r = *s.g->format_record;
  RECT client;
  GetClientRect(s.area, &client);
  PreviewView& v = s.view;
  const int16_t mode = r.imageMode;
  if (mode == plugin::kModeBitmap || mode == plugin::kModeGrayscale) {
    v.display_mode = 1, v.bytes_per_sample = 1, v.planes = 1;
  } else if (mode == plugin::kModeRGB) {
    v.display_mode = 3, v.bytes_per_sample = 1, v.planes = 3;
  } else {
    v.display_mode = 0, v.bytes_per_sample = 0, v.planes = 0;
  }
  v.width = static_cast<uint16_t>(client.right < r.imageSize.h ? client.right : r.imageSize.h);
  v.height = static_cast<uint16_t>(client.bottom < r.imageSize.v ? client.bottom : r.imageSize.v);
  s.row_mode = plugin::host_kind(*s.g) == plugin::HostKind::kPspi || is_bitmap(*s.g);
}

// previewBuffer: the host's pixels, then from previewHalf the decoded ones.
bool ensure_buffer(PreviewSession& s) {
  PluginGlobals& g = *s.g;
  // The buffer is made once and kept in the globals, and later drawings reuse it at the size found
  // then. preview_finish does not release it.
  if (g.preview_buffer) return true;
  const FormatRecord& r = *g.format_record;
  const uint32_t across =
      plugin::host_kind(g) == plugin::HostKind::kPspi ? static_cast<uint16_t>(r.imageSize.h) : s.view.width;
  const uint32_t n = uint32_t{s.view.planes} * s.view.bytes_per_sample * across * s.view.height;
  // An RGB view of 200 by 150 has n = 90000 bytes, so 270000 are allocated and the decoded pixels
  // begin at 90000.
  g.preview_buffer = alloc_bytes(3 * n);
  g.preview_half = n;
  return g.preview_buffer != nullptr;
}

bool ensure_row(PreviewSession& s, uint32_t size) {
  if (s.row_capacity >= size) return true;
  // The old row is released before the new one is requested. Its contents are not carried over,
  // since the callers refill the row from the host. After a failure the capacity is 0, so the next
  // call tries again.
  release_bytes(s.row);
  s.row_capacity = 0;
  s.row = alloc_bytes(size);
  if (!s.row) return false;
  s.row_capacity = size;
  return true;
}

// The first failure stays; later ones, which may only follow from it, do not replace it.
void fail(PreviewSession& s, int16_t result) {
  if (s.result == plugin::kNoErr) s.result = result;
}

// Bits of a bitmap row to one byte a pixel, in place from the end: a set
// bit becomes `set`, a clear one `clear`.
void expand_bits(uint8_t* row, uint32_t count, uint8_t set, uint8_t clear) {
  // Working backwards is what makes this possible in place: pixel i is written at byte i, while
  // its bit lies in byte i / 8, never after it. Going forwards, pixel 0 would overwrite the bits
  // of pixels 1 to 7. With set 0 and clear 255, the byte 0xA0 becomes 0, 255, 0, 255 and then four
  // times 255.
  for (uint32_t i = count; i-- > 0;) row[i] = (row[i >> 3] >> (7 - (i & 7)) & 1) ? set : clear;
}

// The view's rectangle straight from the host.
void fetch_view(PreviewSession& s) {
  FormatRecord& r = *s.g->format_record;
  const PreviewView& v = s.view;
  // Bytes from one pixel to the next, 3 for RGB. With planeBytes of 1 the host delivers the planes
  // interleaved, as the view needs them.
  const int16_t col = static_cast<int16_t>(v.planes * v.bytes_per_sample);
  r.loPlane = 0;
  r.hiPlane = static_cast<int16_t>(v.planes - 1);
  r.colBytes = col;
  r.planeBytes = 1;
  if (!s.row_mode) {
    r.theRect = s.rect;
    r.rowBytes = (s.rect.right - s.rect.left) * col;
    r.data = v.data;
    const plugin::OSErr moved = r.advanceState();
    if (moved != plugin::kNoErr) fail(s, moved);
    return;
  }
  // Row mode: a whole row at a time into the session's row, its columns
  // then moved into the view.
  const uint32_t across = static_cast<uint16_t>(r.imageSize.h);
  if (!ensure_row(s, across * static_cast<uint32_t>(col))) return fail(s, plugin::kMemFullErr);
  for (int32_t y = 0; y < v.height; ++y) {
    r.theRect = {static_cast<int16_t>(s.rect.top + y), 0, static_cast<int16_t>(s.rect.top + y + 1),
                 static_cast<int16_t>(across)};
    r.rowBytes = static_cast<int32_t>(across) * col;
    r.data = s.row;
    const plugin::OSErr moved = r.advanceState();
    if (moved != plugin::kNoErr) return fail(s, moved);
    if (is_bitmap(*s.g)) expand_bits(s.row, across, 0, 255);
    // With an RGB image 1000 pixels wide, a view 200 wide and rect.left at 300, 600 bytes are
    // taken from offset 900 of the 3000 byte row.
    std::memcpy(v.data + static_cast<size_t>(y) * v.width * col,
                s.row + size_t{static_cast<uint16_t>(s.rect.left)} * col, static_cast<size_t>(v.width) * col);
  }
}

// Gives the encoder one line segment of one component. Row and column count from the view's
// corner, so the rectangle's corner is added to get image coordinates.
int32_t preview_source(unsigned char* line, int32_t component, uint32_t row, uint32_t column, uint32_t count,
                       uintptr_t user) {
  auto& s = *reinterpret_cast<PreviewSession*>(user);
  FormatRecord& r = *s.g->format_record;
  // Whole bytes a sample: 1 for depths of 1 to 8 bits, 2 for 16.
  const uint32_t size = (s.g->bits_per_sample + 7) >> 3;
  const auto top = static_cast<int16_t>(row + static_cast<uint32_t>(s.rect.top));
  const auto left = static_cast<int16_t>(column + static_cast<uint32_t>(s.rect.left));
  r.theRect.top = top;
  r.theRect.bottom = static_cast<int16_t>(top + 1);
  r.loPlane = r.hiPlane = static_cast<int16_t>(component);
  r.colBytes = static_cast<int16_t>(size);
  r.planeBytes = static_cast<int32_t>(size);
  if (s.row_mode) {
    const uint32_t across = static_cast<uint16_t>(r.imageSize.h);
    if (!ensure_row(s, across * size)) {
      fail(s, plugin::kMemFullErr);
      return JP2_ERR_SHORT_DATA;
    }
    r.theRect.left = 0;
    r.theRect.right = static_cast<int16_t>(across);
    r.data = s.row;
  } else {
    r.theRect.left = left;
    r.theRect.right = static_cast<int16_t>(left + count);
    r.data = line;
  }
  r.rowBytes = static_cast<int32_t>(size) * (r.theRect.right - r.theRect.left);
  const plugin::OSErr moved = r.advanceState();
  if (moved != plugin::kNoErr) fail(s, moved);
  // The host's error is kept in s.result and the encoder only gets a codec status that stops it.
  // preview_draw has to reset the result, or an old failure would end the next encoding here.
  if (s.result != plugin::kNoErr) return JP2_ERR_SHORT_DATA;
  if (s.row_mode) {
    // A set bit becomes sample 0 and a clear one 1. preview_line_sink turns these into 0 and 255,
    // the same values fetch_view produces, so a bitmap looks alike on both paths.
    if (is_bitmap(*s.g)) expand_bits(s.row, static_cast<uint16_t>(r.imageSize.h), 0, 1);
    std::memcpy(line, s.row + size_t{static_cast<uint16_t>(left)} * size, size_t{count} * size);
  }
  return 0;
}

// The stream grows into a new block of at least twice the size; when that
// fails the sink stops the encoder, and afterwards takes the rest without
// keeping it so that the handle can be ended.
int32_t memory_sink(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
  auto& s = *reinterpret_cast<PreviewSession*>(user);
  if (s.discarding) return 0;
  // Added in 64 bits, so that an offset near the top of the range cannot wrap and pass the
  // capacity test.
  const uint64_t end = uint64_t{offset} + count;
  if (end > s.stream_capacity) {
    // With 16384 bytes in place, a write of 1000 at offset 16000 ends at 17000 and doubles the
    // block to 32768. A first write of 50000 exceeds the starting size and gets exactly 50000.
    uint64_t capacity = s.stream_capacity ? uint64_t{s.stream_capacity} * 2 : kFirstStreamCapacity;
    if (capacity < end) capacity = end;
    uint8_t* grown = capacity <= 0xFFFFFFF0u ? alloc_bytes(static_cast<uint32_t>(capacity)) : nullptr;
    if (!grown) {
      s.discarding = true;
      return JP2_ERR_BUFFER_FULL;
    }
    if (s.stream) std::memcpy(grown, s.stream, s.g->preview_stream_length);
    release_bytes(s.stream);
    s.stream = grown;
    s.stream_capacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(s.stream + offset, src, count);
  // The length is the furthest end written so far, so a write at an earlier offset does not
  // shorten the stream.
  if (end > s.g->preview_stream_length) s.g->preview_stream_length = static_cast<uint32_t>(end);
  return 0;
}

int32_t memory_source(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
  auto& s = *reinterpret_cast<PreviewSession*>(user);
  const uint32_t length = s.g->preview_stream_length;
  if (offset >= length) return 0;
  // Compared by subtraction, which cannot wrap because offset is below length here. With 5000
  // bytes stored, a request for 4096 at offset 4096 returns 904; at or past the end the answer is
  // 0.
  const uint32_t n = count > length - offset ? length - offset : count;
  std::memcpy(dst, s.stream + offset, n);
  return static_cast<int32_t>(n);
}

// Decoded segments into the decoded half, one byte a sample.
int32_t preview_line_sink(unsigned char* line, int32_t component, uint32_t row, uint32_t column, uint32_t count,
                          uintptr_t user) {
  auto& s = *reinterpret_cast<PreviewSession*>(user);
  const PluginGlobals& g = *s.g;
  // The step between two samples of one component. It has to agree with the view's planes, by
  // which show describes the same buffer.
  const uint32_t k = g.colour_type == 10 ? 1 : 3;
  const uint32_t width = static_cast<uint32_t>(s.rect.right - s.rect.left);
  const uint32_t height = static_cast<uint32_t>(s.rect.bottom - s.rect.top);
  if (component < 0 || static_cast<uint32_t>(component) >= k || row >= height || column >= width) return 0;
  // Segments outside the view are dropped above and longer ones cut here, so nothing lands beyond
  // a row's end. For RGB at width 200, row 2, column 5, component 1 starts (2 * 200 + 5) * 3 + 1 =
  // 1216 bytes into the decoded half.
  if (count > width - column) count = width - column;
  uint8_t* dst = static_cast<uint8_t*>(g.preview_buffer) + g.preview_half + (size_t{row} * width + column) * k +
                 static_cast<uint32_t>(component);
  if (is_bitmap(g)) {
    for (uint32_t i = 0; i < count; ++i) dst[i] = line[i] ? 255 : 0;
  } else {
    for (uint32_t i = 0; i < count; ++i) dst[size_t{i} * k] = line[i];
  }
  return 0;
}

int32_t set_prop(JP2_Compress_Handle h, int32_t property, uintptr_t value) {
  return JP2_Compress_SetProp(h, property, value, -1, -1);
}

int32_t compress_to_memory(PreviewSession& s, const PreviewSettings& settings) {
  PluginGlobals& g = *s.g;
  const FormatRecord& r = *g.format_record;
  g.preview_rect = &s.rect;
  // Only the length restarts. The block from an earlier drawing is kept and written over, so
  // repeated drawings rarely allocate.
  g.preview_stream_length = 0;
  s.discarding = false;
  const uint32_t w = static_cast<uint32_t>(s.rect.right - s.rect.left);
  const uint32_t h = static_cast<uint32_t>(s.rect.bottom - s.rect.top);
  const auto user = reinterpret_cast<uintptr_t>(&s);
  JP2_Compress_Handle c = nullptr;
  // From here the first non-zero status skips the remaining steps and is the one returned.
  int32_t st = JP2_Compress_Start(&c, plugin::codec_alloc, 0, plugin::codec_release, 0, r.planes);
  if (!st) st = set_prop(c, JP2_PROP_FILE_FORMAT, 0);
  if (!st) st = set_prop(c, JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&preview_source));
  if (!st) st = set_prop(c, JP2_PROP_INPUT_PARAM, user);
  if (!st) st = set_prop(c, JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&memory_sink));
  if (!st) st = set_prop(c, JP2_PROP_OUTPUT_PARAM, user);
  if (!st) st = set_prop(c, JP2_PROP_WIDTH, w);
  if (!st) st = set_prop(c, JP2_PROP_HEIGHT, h);
  if (!st) st = set_prop(c, JP2_PROP_BIT_DEPTH, g.bits_per_sample);
  if (!st) st = set_prop(c, JP2_PROP_COLOUR_TYPE, static_cast<uint32_t>(g.colour_type));
  if (!st) st = set_prop(c, JP2_PROP_LEVELS, static_cast<uint32_t>(g.levels));
  if (!st) st = set_prop(c, JP2_PROP_REVERSIBLE, settings.lossy ? 0 : 1);
  if (!st) {
    // The dialog's value applies to the whole image while only the view is encoded, so the target
    // is worked out from the raw sizes of both.
    const uint32_t components = static_cast<uint32_t>(g.components);
    const uint32_t area = plugin::raw_size(w, g.bits_per_sample, components, h);
    const uint32_t image = plugin::raw_size(g.width, g.bits_per_sample, components, g.height);
    st = set_prop(c, JP2_PROP_TARGET_SIZE, plugin::preview_target(area, image, settings.mode, settings.value));
  }
  if (!st) st = JP2_Compress_Image(c);
  if (c) {
    const int32_t ended = JP2_Compress_End(c);
    // An end that failed while the sink was refusing data is called once more, now that the sink
    // accepts and drops what it gets. The status returned is still the earlier one.
    if (ended && s.discarding) JP2_Compress_End(c);
    if (!st) st = ended;
  }
  return st;
}

int32_t decode_from_memory(PreviewSession& s) {
  // Needs the stream of a successful compress_to_memory: memory_source reads that block up to the
  // recorded length.
  JP2_Decompress_Handle d = nullptr;
  int32_t st = JP2_Decompress_Start(&d, plugin::codec_alloc, 0, plugin::codec_release, 0, memory_source,
                                    reinterpret_cast<uintptr_t>(&s));
  if (!st) st = JP2_Decompress_SetProp(d, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&preview_line_sink));
  if (!st) st = JP2_Decompress_SetProp(d, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&s));
  if (!st) st = JP2_Decompress_Image(d);
  if (d) {
    const int32_t ended = JP2_Decompress_End(d);
    if (!st) st = ended;
  }
  return st;
}

void show(PreviewSession& s, HDC dc) {
  const FormatRecord& r = *s.g->format_record;
  if (!r.displayPixels) return;
  RECT client;
  GetClientRect(s.area, &client);
  const PreviewView& v = s.view;
  plugin::PSPixelMap map = {};
  map.version = 1;
  map.bounds.top = client.top;
  map.bounds.left = client.left;
  map.bounds.bottom = client.bottom < v.height ? client.bottom : v.height;
  map.bounds.right = client.right < v.width ? client.right : v.width;
  map.imageMode = v.display_mode;
  map.colBytes = v.bytes_per_sample * v.planes;
  // The row step comes from the clipped bounds. It matches the buffer because fill_view has
  // already limited the width to the control: 200 RGB pixels give 600 bytes.
  map.rowBytes = (map.bounds.right - map.bounds.left) * map.colBytes;
  map.planeBytes = 1;
  map.baseAddr = v.data;
  const plugin::VRect source = map.bounds;
  r.displayPixels(&map, &source, client.top, client.left, dc);
}

}  // namespace

plugin::Point preview_offset() { return g_offset; }

void preview_prepare(PreviewSession& s, PluginGlobals& g, HWND dialog, HWND area, HINSTANCE module) {
  // Clears the session without releasing anything, so it must be new or already finished, or its
  // stream and row would be lost.
  s = PreviewSession{};
  s.g = &g;
  s.dialog = dialog;
  s.area = area;
  g_offset = {0, 0};
  const FormatRecord& r = *g.format_record;
  RECT client;
  GetClientRect(area, &client);
  DragState& d = s.drag;
  d.left = client.left;
  d.top = client.top;
  // The panning area ends where the image does when the image is smaller than the control.
  d.right = client.left + (client.right - client.left < r.imageSize.h ? client.right - client.left : r.imageSize.h);
  d.bottom = client.top + (client.bottom - client.top < r.imageSize.v ? client.bottom - client.top : r.imageSize.v);
  d.hand = LoadCursorW(module, MAKEINTRESOURCEW(IDC_HAND_CURSOR));
  d.arrow = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
}

void preview_draw(PreviewSession& s, const PreviewSettings& settings, HDC dc) {
  fill_view(s);
  // Images the host cannot show as grey or RGB (CMYK, Lab, ...) show nothing.
  if (s.view.display_mode == 0 || s.view.width == 0 || s.view.height == 0) return;
  if (!ensure_buffer(s)) return;
  s.rect.top = g_offset.v;
  s.rect.left = g_offset.h;
  s.rect.bottom = static_cast<int16_t>(s.rect.top + s.view.height);
  s.rect.right = static_cast<int16_t>(s.rect.left + s.view.width);
  // Both outcomes start anew with each drawing; preview_source refuses to go on while an earlier
  // result is set.
  s.result = plugin::kNoErr;
  s.status = 0;
  auto* buffer = static_cast<uint8_t*>(s.g->preview_buffer);
  // A drag shows the host's pixels without running the codec on each move, and lossless settings
  // do so because a decoded copy would look the same.
  if (!s.drag.dragging && settings.lossy) {
    s.view.data = buffer + s.g->preview_half;
    s.status = compress_to_memory(s, settings);
    if (!s.status) s.status = decode_from_memory(s);
  } else {
    s.view.data = buffer;
    fetch_view(s);
  }
  show(s, dc);
}

bool preview_in_area(const PreviewSession& s, LPARAM lparam) {
  // The halves are read as signed 16-bit numbers, since a captured mouse left of or above the
  // dialog has negative coordinates.
  POINT p = {static_cast<int16_t>(LOWORD(lparam)), static_cast<int16_t>(HIWORD(lparam))};
  MapWindowPoints(s.dialog, s.area, &p, 1);
  return p.x >= s.drag.left && p.x <= s.drag.right && p.y >= s.drag.top && p.y <= s.drag.bottom;
}

bool preview_mouse(PreviewSession& s, UINT message, LPARAM lparam) {
  POINT p = {static_cast<int16_t>(LOWORD(lparam)), static_cast<int16_t>(HIWORD(lparam))};
  MapWindowPoints(s.dialog, s.area, &p, 1);
  DragState& d = s.drag;
  const FormatRecord& r = *s.g->format_record;
  const bool inside = preview_in_area(s, lparam);
  switch (message) {
    case WM_MOUSEMOVE:
      if (!d.dragging) {
        SetCursor(inside ? d.hand : d.arrow);
        return true;
      }
      if (p.x != d.last_x || p.y != d.last_y) {
        const int32_t dx = p.x - d.last_x, dy = p.y - d.last_y;
        d.last_x = p.x;
        d.last_y = p.y;
        // The offset moves against the mouse, so the picture follows the hand. With an image 1000
        // wide and an area of 200 it stays within 0 to 800: from 300, a move of 20 to the right
        // gives 280. A step that would leave the range is not taken, and an image that fits stays
        // at 0.
        if (r.imageSize.h <= d.right) {
          g_offset.h = 0;
        } else if (const int32_t h = g_offset.h - dx; h >= 0 && h <= r.imageSize.h - d.right) {
          g_offset.h = static_cast<int16_t>(h);
        }
        if (r.imageSize.v <= d.bottom) {
          g_offset.v = 0;
        } else if (const int32_t v = g_offset.v - dy; v >= 0 && v <= r.imageSize.v - d.bottom) {
          g_offset.v = static_cast<int16_t>(v);
        }
        InvalidateRect(s.area, nullptr, FALSE);
      }
      return true;
    case WM_LBUTTONDOWN:
      if (!inside) return false;
      // With the capture, moves and the button's release still arrive when the mouse has left the
      // dialog.
      SetCapture(s.dialog);
      d.last_x = p.x;
      d.last_y = p.y;
      d.dragging = 1;
      SetCursor(d.hand);
      InvalidateRect(s.area, nullptr, FALSE);
      return true;
    case WM_LBUTTONUP:
      if (!d.dragging) return false;
      ReleaseCapture();
      d.dragging = 0;
      SetCursor(d.arrow);
      // Redraws with dragging off, so lossy settings show the compressed picture again at the new
      // position.
      InvalidateRect(s.area, nullptr, FALSE);
      return true;
    default: return false;
  }
}

void preview_finish(PreviewSession& s) {
  release_bytes(s.stream);
  s.stream_capacity = 0;
  release_bytes(s.row);
  s.row_capacity = 0;
  if (s.g) {
    // This pointer leads into the session, which may go away after this call, so the globals must
    // not keep it.
    s.g->preview_rect = nullptr;
    s.g->preview_stream_length = 0;
  }
}

}  // namespace kestrove::ui
