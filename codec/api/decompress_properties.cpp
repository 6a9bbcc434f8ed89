// Decoder properties, resolutions and precinct sizes.
#include <algorithm>
#include <cstdlib>

#include "api/decoder.h"

using namespace kestrove;

namespace {

// Clearing the lowest set bit leaves nothing only when there was just one: 8 & 7 is 0, but 6 & 5
// is 4. Zero would pass that test, so it is ruled out first.
bool power_of_two(uintptr_t v) { return v && (v & (v - 1)) == 0; }

// ⌈a / f⌉ for the scaled extents.
uint32_t up(uint32_t a, uint32_t f) { return static_cast<uint32_t>(ceil_div(a, f)); }

// Sizes are differences of rounded-up edges, not rounded-up widths. With x0 = 3, width 5 and f = 4
// the result is ceil(8 / 4) - ceil(3 / 4) = 1, whereas ceil(5 / 4) would give 2. The work starts
// from the full sizes, so repeated calls do not compound, and a factor of 1 restores them.
int32_t set_reduce(DecoderHandle& h, uintptr_t value) {
  // The limit is the largest power of two that fits 32 bits, so the cast below loses nothing.
  if (!power_of_two(value) || value > 0x80000000u) return JP2_ERR_VALUE;
  const uint32_t f = static_cast<uint32_t>(value);
  MainHeader& m = h.main;
  ComponentGeometry& g = h.image.components;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    const uint64_t x1 = uint64_t{g.x0[c]} + g.width[c], y1 = uint64_t{g.y0[c]} + g.height[c];
    // Refuses a factor that leaves a component with no samples: x0 = 1, width 3 and f = 4 give 1 -
    // 1 = 0. This happens before anything is written, so the earlier scaling stays in force.
    if (ceil_div(x1, f) - up(g.x0[c], f) == 0 || ceil_div(y1, f) - up(g.y0[c], f) == 0) return JP2_ERR_SCALE;
  }
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    for (uint32_t c = 0; c < m.csiz; ++c) {
      TileComponent& tc = h.grid.tiles[t].components[c];
      // Neighbouring tiles round their shared edge the same way, so their sizes add up without
      // gaps or overlap. At f = 4, tiles spanning 0 to 5 and 5 to 10 give 2 and 1, which is
      // ceil(10 / 4) = 3.
      tc.out_width = up(tc.tcx1, f) - up(tc.tcx0, f);
      tc.out_height = up(tc.tcy1, f) - up(tc.tcy0, f);
    }
  }
  // A component's output is the sum of its tile-components' outputs along the
  // first tile row and column; that must agree with the reduced image.
  for (uint32_t c = 0; c < m.csiz; ++c) {
    uint64_t w = 0, hh = 0;
    for (uint32_t p = 0; p < m.tiles_across; ++p) w += h.grid.tiles[p].components[c].out_width;
    for (uint32_t q = 0; q < m.tiles_down; ++q) hh += h.grid.tiles[q * m.tiles_across].components[c].out_height;
    const uint64_t x1 = uint64_t{g.x0[c]} + g.width[c], y1 = uint64_t{g.y0[c]} + g.height[c];
    if (w != ceil_div(x1, f) - up(g.x0[c], f) || hh != ceil_div(y1, f) - up(g.y0[c], f)) return JP2_ERR_INTERNAL;
  }
  for (uint32_t c = 0; c < m.csiz; ++c) {
    const uint64_t x1 = uint64_t{g.x0[c]} + g.width[c], y1 = uint64_t{g.y0[c]} + g.height[c];
    g.out_width[c] = static_cast<uint32_t>(ceil_div(x1, f) - up(g.x0[c], f));
    g.out_height[c] = static_cast<uint32_t>(ceil_div(y1, f) - up(g.y0[c], f));
  }
  // The other half of the pair goes back to 1: reduction and enlargement replace each other and
  // never combine.
  h.scaling = Scaling{f, 1};
  return 0;
}

// Multiplies the full sizes, whatever scaling was set before. The limit is tested first, so 33 and
// 64 both give JP2_ERR_SCALE, while 0 and 3 give JP2_ERR_VALUE.
int32_t set_enlarge(DecoderHandle& h, uintptr_t value) {
  if (value > 32) return JP2_ERR_SCALE;
  if (!power_of_two(value)) return JP2_ERR_VALUE;
  const uint32_t f = static_cast<uint32_t>(value);
  MainHeader& m = h.main;
  ComponentGeometry& g = h.image.components;
  // Enlarged sizes must stay 32-bit.
  for (uint32_t c = 0; c < m.csiz; ++c)
    if (uint64_t{g.width[c]} * f > 0xFFFFFFFFu || uint64_t{g.height[c]} * f > 0xFFFFFFFFu) return JP2_ERR_SCALE;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    g.out_width[c] = g.width[c] * f;
    g.out_height[c] = g.height[c] * f;
  }
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    for (uint32_t c = 0; c < m.csiz; ++c) {
      TileComponent& tc = h.grid.tiles[t].components[c];
      tc.out_width = tc.width * f;
      tc.out_height = tc.height * f;
    }
  }
  h.scaling = Scaling{1, f};
  return 0;
}

// Multiplies by 10 k times, or divides by 10 -k times, in 32-bit arithmetic.
uint32_t apply_exponent(uint32_t v, int32_t k) {
  // Division drops the remainder at each step, so 299 with k = -2 becomes 29 and then 2.
  for (; k > 0; --k) v *= 10;
  for (; k < 0; ++k) v /= 10;
  return v;
}

// The selectors a property uses when it is read.
enum class Selectors { kNone, kComponent, kTileAndComponent };

// Decides which indices JP2_Decompress_GetProp checks. A property not named here falls to the
// default, which asks for both a tile and a component unless it lies in the tile and grid range.
constexpr Selectors selectors_of(int32_t property) {
  switch (property) {
    case JP2_PROP_WIDTH:
    case JP2_PROP_HEIGHT:
    case JP2_PROP_BIT_DEPTH:
    case JP2_PROP_SIGNED: return Selectors::kComponent;
    case JP2_PROP_COMPONENTS:
    case JP2_PROP_COLOUR_TYPE:
    case JP2_PROP_BYTE_ORDER:
    case JP2_PROP_OUTPUT_BUFFER:
    case JP2_PROP_LINE_CALLBACK:
    case JP2_PROP_LINE_PARAM:
    case JP2_PROP_TARGET_SIZE:
    case JP2_PROP_THREADS: return Selectors::kNone;
    default:
      // This relies on the numeric order of the property constants; a new one placed between these
      // two would be read without selectors.
      return property >= JP2_PROP_TILE_WIDTH && property <= JP2_PROP_TILE_OFFSET_Y ? Selectors::kNone
                                                                                   : Selectors::kTileAndComponent;
  }
}

// Properties of the image and its coding that a caller reads but cannot set.
constexpr bool read_only(int32_t property) {
  // These ranges also depend on the order of the constants. The answer only picks the error code
  // in JP2_Decompress_SetProp, and properties with their own case there never get this far.
  return (property >= JP2_PROP_WIDTH && property <= JP2_PROP_TILE_HEIGHT) ||
         (property >= JP2_PROP_FILE_FORMAT && property <= JP2_PROP_TILE_OFFSET_Y) ||
         (property >= JP2_PROP_MARKERS && property <= JP2_PROP_LAYERS) ||
         (property >= JP2_PROP_GUARD_BITS && property <= JP2_PROP_QUANTISATION);
}

}  // namespace

// The value holds a number, a flag or a pointer, depending on the property. Callbacks are stored
// as given, and a zero value stores a null one.
extern "C" JP2_API int32_t JP2_Decompress_SetProp(JP2_Decompress_Handle handle, int32_t property, uintptr_t value) {
  DecoderHandle* h = valid_decoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  switch (property) {
    case JP2_PROP_COLOUR_TYPE:
      if (value != kColourGrey && value != kColourRgb) return JP2_ERR_VALUE;
      h->image.colour_type = static_cast<int32_t>(value);
      return 0;
    case JP2_PROP_BYTE_ORDER:
      if (value > 1) return JP2_ERR_VALUE;
      h->image.byte_order = static_cast<int32_t>(value);
      return 0;
    case JP2_PROP_REDUCE:
      // Scaling rewrites the output sizes held in the tile grid, so the grid must exist by now;
      // most other settings need only a valid handle.
      if (!h->grid.tiles) return JP2_ERR_HANDLE;
      return set_reduce(*h, value);
    case JP2_PROP_ENLARGE:
      if (!h->grid.tiles) return JP2_ERR_HANDLE;
      return set_enlarge(*h, value);
    case JP2_PROP_CACHE: h->input.cache_enabled = value != 0; return 0;
    case JP2_PROP_THREADS:
      if (value > kMaxThreads) return JP2_ERR_VALUE;
      // Kept as given, zero included. Reading the property back returns the result of
      // resolve_threads, which need not be the number set here.
      h->threads = value;
      return 0;
    case JP2_PROP_LINE_CALLBACK: h->line.callback = reinterpret_cast<JP2_Callback_Line>(value); return 0;
    case JP2_PROP_LINE_PARAM: h->line.user = value; return 0;
    case JP2_PROP_PROGRESS_CALLBACK: h->progress = reinterpret_cast<JP2_Callback_Progress>(value); return 0;
    case JP2_PROP_PROGRESS_PARAM: h->progress_user = value; return 0;
    case JP2_PROP_OUTPUT_BUFFER:
    case JP2_PROP_INPUT_CALLBACK:
    case JP2_PROP_INPUT_PARAM:
    case JP2_PROP_OUTPUT_CALLBACK:
    case JP2_PROP_OUTPUT_PARAM: return JP2_ERR_COMPRESS_ONLY;
    default: return read_only(property) ? JP2_ERR_READ_ONLY : JP2_ERR_PROPERTY;
  }
}

extern "C" JP2_API int32_t JP2_Decompress_GetProp(JP2_Decompress_Handle handle, int32_t property, uintptr_t* value,
                                                  int32_t tile, int32_t component) {
  // Cleared before any check, so a caller that ignores the status reads 0 after every failure.
  if (value) *value = 0;
  DecoderHandle* h = valid_decoder(handle);
  if (!h || !h->grid.tiles) return JP2_ERR_HANDLE;
  if (!value) return JP2_ERR_NULL_ARGUMENT;
  const MainHeader& m = h->main;
  const int32_t comp = static_cast<int16_t>(component);
  const Selectors uses = selectors_of(property);
  const bool uses_component = uses != Selectors::kNone;
  const bool uses_tile = uses == Selectors::kTileAndComponent;
  // Selectors that the property does not use are replaced by 0. A caller may thus pass tile -1
  // when asking for the width, and the tile and component references below still point at real
  // entries.
  const int32_t c = uses_component ? comp : 0;
  const int32_t t = uses_tile ? tile : 0;
  if (c < 0 || c >= m.csiz) return JP2_ERR_COMPONENT_INDEX;
  if (t < 0 || static_cast<uint32_t>(t) >= m.tile_count) return JP2_ERR_TILE_INDEX;
  const Tile& tl = h->grid.tiles[t];
  const TileComponent& tc = tl.components[c];
  uintptr_t v = 0;
  switch (property) {
    // Width and height are output sizes and follow the current scaling: a component 1000 samples
    // wide reads 2000 after an enlargement by 2.
    case JP2_PROP_WIDTH: v = h->image.components.out_width[c]; break;
    case JP2_PROP_HEIGHT: v = h->image.components.out_height[c]; break;
    case JP2_PROP_COMPONENTS: v = m.csiz; break;
    case JP2_PROP_BIT_DEPTH: v = static_cast<uint32_t>(std::abs(m.depth[c])); break;
    case JP2_PROP_SIGNED: v = m.depth[c] < 0; break;
    case JP2_PROP_TILE_WIDTH: v = m.xtsiz; break;
    case JP2_PROP_TILE_HEIGHT: v = m.ytsiz; break;
    case JP2_PROP_TILES: v = m.tile_count; break;
    case JP2_PROP_FILE_FORMAT: v = h->file_format; break;
    case JP2_PROP_GRID_WIDTH: v = m.xsiz; break;
    case JP2_PROP_GRID_HEIGHT: v = m.ysiz; break;
    case JP2_PROP_IMAGE_OFFSET_X: v = m.xosiz; break;
    case JP2_PROP_IMAGE_OFFSET_Y: v = m.yosiz; break;
    case JP2_PROP_TILE_OFFSET_X: v = m.xtosiz; break;
    case JP2_PROP_TILE_OFFSET_Y: v = m.ytosiz; break;
    case JP2_PROP_COLOUR_TYPE: v = static_cast<uint32_t>(h->image.colour_type); break;
    case JP2_PROP_BYTE_ORDER: v = static_cast<uint32_t>(h->image.byte_order); break;
    case JP2_PROP_LINE_CALLBACK: v = reinterpret_cast<uintptr_t>(h->line.callback); break;
    case JP2_PROP_LINE_PARAM: v = h->line.user; break;
    case JP2_PROP_PROGRESS_CALLBACK: v = reinterpret_cast<uintptr_t>(h->progress); break;
    case JP2_PROP_PROGRESS_PARAM: v = h->progress_user; break;
    case JP2_PROP_THREADS: v = resolve_threads(h->threads); break;
    // Bit 0 stands for sop and bit 1 for eph, so a tile using both reads 3.
    case JP2_PROP_MARKERS: v = (tl.coding->sop ? 1u : 0u) | (tl.coding->eph ? 2u : 0u); break;
    case JP2_PROP_PROGRESSION: v = tl.coding->progression; break;
    case JP2_PROP_LAYERS: v = tl.coding->layers; break;
    case JP2_PROP_GUARD_BITS: v = tc.quant->guard_bits; break;
    case JP2_PROP_REVERSIBLE: v = tc.style->transform; break;
    case JP2_PROP_LEVELS: v = tc.style->levels; break;
    // The style stores exponents, so an xcb of 6 is reported as 64.
    case JP2_PROP_CODEBLOCK_WIDTH: v = uint32_t{1} << tc.style->xcb; break;
    case JP2_PROP_CODEBLOCK_HEIGHT: v = uint32_t{1} << tc.style->ycb; break;
    case JP2_PROP_CODEBLOCK_STYLE:
      // One bit per flag, from bypass in bit 0 to segmentation in bit 5; these two together give 1
      // + 32 = 33.
      v = uint32_t{tc.style->bypass} | tc.style->reset << 1 | tc.style->terminate_each << 2 |
          tc.style->vertically_causal << 3 | tc.style->predictable << 4 | tc.style->segmentation << 5;
      break;
    case JP2_PROP_OUTPUT_BUFFER:
    case JP2_PROP_INPUT_CALLBACK:
    case JP2_PROP_INPUT_PARAM:
    case JP2_PROP_OUTPUT_CALLBACK:
    case JP2_PROP_OUTPUT_PARAM:
    case JP2_PROP_TARGET_SIZE:
    case 64: return JP2_ERR_COMPRESS_ONLY;
    default: return JP2_ERR_PROPERTY;
  }
  *value = v;
  return 0;
}

// Needs no tile grid, only a valid handle. Each stored value is a fraction with a decimal
// exponent, numerator / denominator * 10^exponent, and kind picks the capture box (0) or the
// display box (1).
extern "C" JP2_API int32_t JP2_Decompress_GetResolution(JP2_Decompress_Handle handle, uint32_t* vertical,
                                                        uint32_t* horizontal, JP2_Resolution_Box* box, int32_t unit,
                                                        int32_t kind) {
  DecoderHandle* h = valid_decoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  if (kind != 0 && kind != 1) return JP2_ERR_RESOLUTION_KIND;
  if (!vertical || !horizontal) return JP2_ERR_NULL_ARGUMENT;
  const JP2_Resolution_Box& r = kind == 0 ? h->image.capture : h->image.display;
  // The optional box receives the stored fields unconverted, whatever the unit, even when the
  // denominators are zero.
  if (box) *box = r;
  *vertical = r.vertical_numerator;
  *horizontal = r.horizontal_numerator;
  // A zero denominator in either direction yields 0 for both and still counts as success. It also
  // keeps the division in convert from meeting a zero, and the unit is not looked at on this path.
  if (r.vertical_denominator == 0 || r.horizontal_denominator == 0) {
    *vertical = *horizontal = 0;
    return 0;
  }
  // The exponent is applied before the division, so a negative one can already drop digits of the
  // numerator. The final quotient is truncated, not rounded.
  auto convert = [unit](uint32_t n, uint32_t d, int32_t e, uint32_t* out) {
    uint32_t v = 0;
    switch (unit) {
      // An inch is 254 / 10^4 metres, hence the factor 254 and the exponent lowered by 4. A
      // numerator of 11811 over 1 with exponent 0 gives 2999994, then 299.
      case 0: v = apply_exponent(n * 254u, e - 4); break;  // dots per inch
      case 1: v = apply_exponent(n * 100u, e); break;
      case 2: v = apply_exponent(n, e); break;  // dots per metre
      default: return JP2_ERR_RESOLUTION_UNIT;
    }
    *out = v / d;
    return 0;
  };
  uint32_t v = 0, hz = 0;
  if (int32_t st = convert(r.vertical_numerator, r.vertical_denominator, r.vertical_exponent, &v)) return st;
  if (int32_t st = convert(r.horizontal_numerator, r.horizontal_denominator, r.horizontal_exponent, &hz)) return st;
  *vertical = v;
  *horizontal = hz;
  return 0;
}

// Returns exponents, not sizes: 15 stands for a precinct 32768 samples wide. Both outputs are
// cleared before the index checks, so a bad index leaves them 0.
extern "C" JP2_API int32_t JP2_Decompress_GetPrecinct(JP2_Decompress_Handle handle, uint32_t* width_exponent,
                                                      uint32_t* height_exponent, int32_t tile, int32_t component,
                                                      int32_t resolution) {
  DecoderHandle* h = valid_decoder(handle);
  if (!h || !h->grid.tiles) return JP2_ERR_HANDLE;
  if (!width_exponent || !height_exponent) return JP2_ERR_NULL_ARGUMENT;
  *width_exponent = *height_exponent = 0;
  const MainHeader& m = h->main;
  if (component < 0 || component >= m.csiz) return JP2_ERR_COMPONENT_INDEX;
  if (tile < 0 || static_cast<uint32_t>(tile) >= m.tile_count) return JP2_ERR_TILE_INDEX;
  const TileComponent& tc = h->grid.tiles[tile].components[component];
  // There is one more resolution than there are levels, so the upper bound is included: 5 levels
  // allow 0 to 5.
  if (resolution < 0 || resolution > tc.style->levels) return JP2_ERR_RESOLUTION_INDEX;
  *width_exponent = tc.style->ppx[resolution];
  *height_exponent = tc.style->ppy[resolution];
  return 0;
}
