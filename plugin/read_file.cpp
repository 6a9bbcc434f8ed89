// Reading a JPEG 2000 file into the host: read start opens it and describes
// the image, read continue decodes it and hands every line segment to the
// host as it arrives, read finish tidies up.
#include <windows.h>

#include <cmath>
#include <cstdint>

#include "plugin/conversion_prompt.h"
#include "plugin/plugin_globals.h"
#include "plugin/scripting.h"

namespace kestrove::plugin {
namespace {

// The host's image size fields are 16-bit.
constexpr uint32_t kMaxSide = 32767;

// The codec hands back as user the address that read_start registered. A short read shows as a
// smaller count, with the error left in the host's result.
int32_t read_input(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
  auto* g = reinterpret_cast<PluginGlobals*>(user);
  return static_cast<int32_t>(read_data_fork(*g, dst, offset, count));
}

// One-bit images with several components do not count: their samples are widened to 8 bits through
// the expand table.
bool is_bitmap(const PluginGlobals& g) { return g.bits_per_sample == 1 && g.components == 1; }

// One decoded segment of one component's row, straight to the host.
int32_t deliver_segment(unsigned char* line, int32_t component, uint32_t row, uint32_t first_column, uint32_t count,
                        uintptr_t user) {
  auto* g = reinterpret_cast<PluginGlobals*>(user);
  FormatRecord& r = *g->format_record;
  // This stores the address of line, not its contents, so the conversions below can work in place
  // and the host sees the converted bytes once advanceState is called.
  describe_segment(*g, line, component, row, first_column, count);
  const uint32_t bits = g->bits_per_sample;

  if (is_bitmap(*g)) {
    // Eight samples to a byte, first in the top bit; a 0 sample is a set
    // (black) bit.
    if (first_column % 8 != 0) return JP2_ERR_UNSUPPORTED;
    // Rounding up keeps a partial last byte: 10 samples take 2 bytes.
    const uint32_t packed = (count + 7) / 8;
    // Packing in place works because byte k is written only after samples 8k to 8k + 7 have been
    // read, and no later step reads at or below k. Samples 1,0,1,1,0,0,1,1 become 0x4C.
    for (uint32_t k = 0; k < packed; ++k) {
      uint8_t byte = 0;
      // The second test stops at the end of the segment; unused low bits of the last byte stay 0.
      for (uint32_t b = 0; b < 8 && 8 * k + b < count; ++b)
        if (line[8 * k + b] == 0) byte |= static_cast<uint8_t>(0x80 >> b);
      line[k] = byte;
    }
  } else if (bits <= 8) {
    // Adding half the range moves signed samples to start at zero: with 5 bits, -16 is 0xF0, and
    // adding 16 wraps to 0.
    const uint8_t offset = g->signed_samples ? static_cast<uint8_t>(1u << (bits - 1)) : 0;
    if (offset)
      for (uint32_t i = 0; i < count; ++i) line[i] = static_cast<uint8_t>(line[i] + offset);
    if (bits < 8) {
      // The mask drops sign-extension bits and keeps the index within the table's 128 entries, so
      // it must come after the offset.
      const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1);
      for (uint32_t i = 0; i < count; ++i) line[i] = g->expand_table[line[i] & mask];
    }
  } else if (g->signed_samples) {
    // The bytes are combined low byte first and the carry is dropped on storing: with 12 bits,
    // -2048 is 0xF800, and adding 0x800 leaves 0. Unsigned samples of this width pass unchanged.
    const uint32_t offset = 1u << (bits - 1);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t v = (line[2 * i] | (uint32_t{line[2 * i + 1]} << 8)) + offset;
      line[2 * i] = static_cast<uint8_t>(v);
      line[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }

  // The host takes the segment during this call, so all conversion must be finished before it.
  const OSErr moved = r.advanceState();
  if (moved != kNoErr) *g->result = moved;
  // An error already in the result also gives a nonzero status, even when this segment was
  // accepted.
  return *g->result != kNoErr ? JP2_ERR_BUFFER_FULL : 0;
}

// A resolution of numerator / denominator x 10^exponent per metre as 16.16
// pixels per inch. Wide arithmetic, saturating: extreme exponents give 0 or
// the largest value rather than wrapped ones.
Fixed dots_per_inch(uint16_t numerator, uint16_t denominator, int8_t exponent) {
  // This also keeps the divisions below from dividing by zero.
  if (denominator == 0) return 0;
  constexpr uint64_t kCap = uint64_t{1} << 48;
  // An inch is 254 * 10^-4 metres, hence the factor here and the exponent - 4 below. For 100 / 1 x
  // 10^2, v is 25400 and d becomes 100, giving 254 pixels per inch, or 16646144.
  uint64_t v = uint64_t{numerator} * 254;
  uint64_t d = denominator;
  // At most one of the two loops runs, by the sign of e. Stopping at the cap keeps d within 64
  // bits however small the exponent is.
  for (int e = exponent - 4; e < 0 && d < kCap; ++e) d *= 10;
  for (int e = exponent - 4; e > 0 && v < kCap; --e) v *= 10;
  const uint64_t dpi = v < 65536 ? (v * 65536) / d : (v / d) * 65536;
  return dpi > INT32_MAX ? INT32_MAX : static_cast<Fixed>(dpi);
}

// Needs 1 to 7 bits, as the table has 128 entries. The ends map to 0 and 255 and the rest is
// rounded: with 5 bits, 16 gives 131.6 and so 132.
void fill_expand_table(PluginGlobals& g) {
  const uint32_t top = (1u << g.bits_per_sample) - 1;
  for (uint32_t j = 0; j <= top; ++j) g.expand_table[j] = static_cast<uint8_t>(std::trunc(j * (255.0 / top) + 0.5));
}

// The property is received in a pointer-sized local and then narrowed, so callers can pass the
// address of a 32-bit field.
int32_t get_prop(JP2_Decompress_Handle h, int32_t property, int32_t component, uint32_t* value) {
  uintptr_t v = 0;
  const int32_t status = JP2_Decompress_GetProp(h, property, &v, -1, component);
  *value = static_cast<uint32_t>(v);
  return status;
}

// Clearing the handle makes repeated calls harmless, which read_start and read_finish rely on. The
// closing status is dropped here; read_continue closes the decoder itself because it needs that
// status.
void end_decoding(PluginGlobals& g) {
  if (!g.decompress_handle) return;
  JP2_Decompress_End(g.decompress_handle);
  g.decompress_handle = nullptr;
}

// read_continue and read_finish both come here; after the first release the null handle turns the
// second call into a no-op.
void dispose_image_resources(FormatRecord& r) {
  if (!r.imageRsrcData) return;
  r.handleProcs->disposeProc(r.imageRsrcData);
  r.imageRsrcData = nullptr;
  r.imageRsrcSize = 0;
}

// Steps of read start after the decoder is open; a nonzero status ends it.
int32_t describe_image(PluginGlobals& g) {
  FormatRecord& r = *g.format_record;
  JP2_Decompress_Handle h = g.decompress_handle;
  // The first failure sticks in st and skips the remaining calls of the chain.
  int32_t st = JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&deliver_segment));
  if (!st) st = JP2_Decompress_SetProp(h, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&g));
  // deliver_segment takes 16-bit samples low byte first, so this setting and its arithmetic must
  // change together.
  if (!st) st = JP2_Decompress_SetProp(h, JP2_PROP_BYTE_ORDER, 0);
  uint32_t components = 0, is_signed = 0;
  if (!st) st = get_prop(h, JP2_PROP_WIDTH, 0, &g.width);
  if (!st) st = get_prop(h, JP2_PROP_HEIGHT, 0, &g.height);
  if (!st) st = get_prop(h, JP2_PROP_COMPONENTS, -1, &components);
  if (!st) st = get_prop(h, JP2_PROP_BIT_DEPTH, 0, &g.bits_per_sample);
  if (!st) st = get_prop(h, JP2_PROP_SIGNED, 0, &is_signed);
  if (st) return st;
  g.components = static_cast<int32_t>(components);
  g.signed_samples = static_cast<int32_t>(is_signed);
  // The host gets one size and depth for all planes, and one signed flag drives the conversion, so
  // every component must match component 0. An image with half-width colour components is refused.
  for (int32_t c = 1; c < g.components; ++c) {
    uint32_t depth = 0, width = 0, height = 0, sign = 0;
    if ((st = get_prop(h, JP2_PROP_BIT_DEPTH, c, &depth))) return st;
    if ((st = get_prop(h, JP2_PROP_WIDTH, c, &width))) return st;
    if ((st = get_prop(h, JP2_PROP_HEIGHT, c, &height))) return st;
    if ((st = get_prop(h, JP2_PROP_SIGNED, c, &sign))) return st;
    if (depth != g.bits_per_sample || width != g.width || height != g.height || sign != is_signed)
      return JP2_ERR_UNSUPPORTED;
  }
  uint32_t colour_type = 0, tile_width = 0;
  if ((st = get_prop(h, JP2_PROP_COLOUR_TYPE, -1, &colour_type))) return st;
  if ((st = get_prop(h, JP2_PROP_TILE_WIDTH, -1, &tile_width))) return st;
  g.colour_type = static_cast<int32_t>(colour_type);
  // This range must hold before the shifts by the bit depth in the table, the maximum value and
  // the sample conversion.
  if (g.bits_per_sample < 1 || g.bits_per_sample > 16) return JP2_ERR_UNSUPPORTED;
  // Sizes the host's 16-bit fields cannot hold are refused, not truncated.
  if (g.width < 1 || g.width > kMaxSide || g.height < 1 || g.height > kMaxSide || components > kMaxSide)
    return JP2_ERR_UNSUPPORTED;
  if (tile_width == 0) tile_width = g.width;

  g.progress_done = 0;
  // One step per segment: 1000 columns in tiles of 256 make 4 segments a row, so 3 components of
  // 600 rows give 7200. The product is formed in 64 bits because it can exceed 32.
  const int64_t total = int64_t{(g.width + tile_width - 1) / tile_width} * g.components * g.height;
  g.progress_total = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);

  const bool narrow = g.bits_per_sample <= 7;
  // The test reads the mode the host passed in, so it must come before r.imageMode is overwritten
  // below. Declining ends as result 249, which shows no message box.
  if (narrow && r.imageMode != kModeBitmap && !conversion_accepted(owner_window(r.platformData)))
    return JP2_ERR_CANCELLED;

  // Any colour type other than 10 is treated as colour.
  const bool grey = g.colour_type == 10;
  int16_t mode = 0, depth = 8;
  if (is_bitmap(g)) {
    mode = kModeBitmap;
    depth = 1;
  } else if (g.bits_per_sample <= 8) {
    mode = grey ? kModeGrayscale : kModeRGB;
  } else {
    mode = grey ? kModeGray16 : kModeRGB48;
    depth = 16;
  }
  // The range checks above ensure that these narrowing casts lose nothing.
  r.planes = static_cast<int16_t>(g.components);
  r.depth = depth;
  r.imageSize.v = static_cast<int16_t>(g.height);
  r.imageSize.h = static_cast<int16_t>(g.width);
  if (narrow) fill_expand_table(g);

  uint32_t vertical = 0, horizontal = 0;
  if ((st = JP2_Decompress_GetResolution(h, &vertical, &horizontal, &g.resolution, 0, 0))) return st;
  const JP2_Resolution_Box& res = g.resolution;
  r.imageVRes = dots_per_inch(res.vertical_numerator, res.vertical_denominator, res.vertical_exponent);
  r.imageHRes = dots_per_inch(res.horizontal_numerator, res.horizontal_denominator, res.horizontal_exponent);

  r.imageMode = mode;
  // With 12 bits this is 0xFFFF >> 4 = 4095.
  if (depth == 16) r.maxValue = 0xFFFF >> (16 - g.bits_per_sample);
  return 0;
}

}  // namespace

void read_start(PluginGlobals& g) {
  FormatRecord& r = *g.format_record;
  // Scripting parameters are taken up first, and a failure there ends the step before any decoder
  // exists.
  if (host_kind(g) == HostKind::kPhotoshop) {
    consume_descriptor(g);
    if (*g.result != kNoErr) return;
  }
  if (!host_suites_usable(g)) return;
  // The fields are cleared without a release, so a later dispose cannot free a value left over
  // from before this read.
  r.imageRsrcData = nullptr;
  r.imageRsrcSize = 0;
  // A read the host abandoned after its start leaves its decoder here.
  end_decoding(g);

  int32_t st = JP2_Decompress_Start(&g.decompress_handle, codec_alloc, 0, codec_release, 0, read_input,
                                    reinterpret_cast<uintptr_t>(&g));
  if (!st) st = describe_image(g);
  if (st) {
    // No decoder is kept after a failure, so read_continue finds a null handle and does not decode
    // a half-described image.
    end_decoding(g);
    *g.result = result_from_status(st);
  }
}

// One call decodes the whole image: the codec calls deliver_segment for each segment, and that
// advances the host from inside JP2_Decompress_Image.
void read_continue(PluginGlobals& g) {
  if (*g.result != kNoErr) return;
  if (!g.decompress_handle) {
    *g.result = kFormatBadParameters;
    return;
  }
  FormatRecord& r = *g.format_record;
  // The record lives in a host handle and may have another address than at read start, so the line
  // callback is given the current one.
  int32_t st = JP2_Decompress_SetProp(g.decompress_handle, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&g));
  if (!st) st = JP2_Decompress_Image(g.decompress_handle);
  // Only a complete decode clears data here; after a failure the resources wait for read_finish.
  if (!st) {
    dispose_image_resources(r);
    r.data = nullptr;
  }
  // The decoder is closed whether or not decoding worked, and an earlier error takes precedence
  // over the closing status.
  const int32_t ended = JP2_Decompress_End(g.decompress_handle);
  g.decompress_handle = nullptr;
  if (!st) st = ended;
  if (st) *g.result = result_from_status(st);
}

// Also cleans up when read continue never ran; after a normal read the decoder is already closed
// and the first call does nothing.
void read_finish(PluginGlobals& g) {
  end_decoding(g);
  dispose_image_resources(*g.format_record);
  if (host_kind(g) == HostKind::kPhotoshop) write_empty_descriptor(g);
}

}  // namespace kestrove::plugin
