// Encoder properties: the image description, the reference grid and tiles
// that follow from it, coding parameters per tile and tile-component,
// resolutions, precinct sizes and regions of interest.
#include <algorithm>

#include "api/decoder.h"
#include "api/encoder.h"
#include "common/integer.h"
#include "common/thread_pool.h"

using namespace kestrove;

namespace {

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr bool fits32(uint64_t v) { return v <= kMax32; }

// Largest sub-sampling factor a component may get.
constexpr uint32_t kMaxFactor = 255;

// Properties that take a tile other than -1.
constexpr bool per_tile(int32_t property) {
  return property >= JP2_PROP_GUARD_BITS && property <= JP2_PROP_CODEBLOCK_HEIGHT;
}

// Properties that apply to every component at once: a component other than
// -1 is refused.
constexpr bool all_components_only(int32_t property) {
  switch (property) {
    case JP2_PROP_TILE_WIDTH:
    case JP2_PROP_TILE_HEIGHT:
    case JP2_PROP_FILE_FORMAT:
    case JP2_PROP_IMAGE_OFFSET_X:
    case JP2_PROP_IMAGE_OFFSET_Y:
    case JP2_PROP_TILE_OFFSET_X:
    case JP2_PROP_TILE_OFFSET_Y:
    case JP2_PROP_COLOUR_TYPE:
    case JP2_PROP_BYTE_ORDER:
    case JP2_PROP_OUTPUT_BUFFER:
    case JP2_PROP_INPUT_CALLBACK:
    case JP2_PROP_INPUT_PARAM:
    case JP2_PROP_OUTPUT_CALLBACK:
    case JP2_PROP_OUTPUT_PARAM:
    case JP2_PROP_MARKERS:
    case JP2_PROP_PROGRESSION:
    case JP2_PROP_TARGET_SIZE:
    case JP2_PROP_THREADS: return true;
    default: return false;
  }
}

constexpr bool decompress_only(int32_t property) {
  return (property >= JP2_PROP_REDUCE && property <= JP2_PROP_CACHE) ||
         (property >= JP2_PROP_LINE_CALLBACK && property <= JP2_PROP_PROGRESS_PARAM);
}

// The indexes a selector names: one, or all of them for -1.
struct Span {
  uint32_t first, end;
};

Span span_of(int32_t index, uint32_t count) {
  return index < 0 ? Span{0, count} : Span{static_cast<uint32_t>(index), static_cast<uint32_t>(index) + 1};
}

// Calls fn(tile-component parameters) for every selected tile and component.
template <class Fn>
void for_selected(MainHeader& m, Span tiles, Span comps, Fn&& fn) {
  for (uint32_t t = tiles.first; t < tiles.end; ++t)
    for (uint32_t c = comps.first; c < comps.end; ++c) fn(m.tiles[t].components[c]);
}

// ---------------------------------------------------------------------------
// The reference grid and the tiles.

// The grid values of both directions, [0] horizontal and [1] vertical: a
// change is worked out on a copy and stored only once it has succeeded.
struct GridValues {
  uint32_t size[2];         // Xsiz, Ysiz
  uint32_t offset[2];       // XOsiz, YOsiz
  uint32_t tile_offset[2];  // XTOsiz, YTOsiz
  uint32_t tile_size[2];    // XTsiz, YTsiz
};

GridValues grid_of(const MainHeader& m) {
  return GridValues{{m.xsiz, m.ysiz}, {m.xosiz, m.yosiz}, {m.xtosiz, m.ytosiz}, {m.xtsiz, m.ytsiz}};
}

void store_grid(MainHeader& m, const GridValues& g) {
  m.xsiz = g.size[0], m.ysiz = g.size[1];
  m.xosiz = g.offset[0], m.yosiz = g.offset[1];
  m.xtosiz = g.tile_offset[0], m.ytosiz = g.tile_offset[1];
  m.xtsiz = g.tile_size[0], m.ytsiz = g.tile_size[1];
}

// A factor k up to 255 with ⌈E/k⌉ − ⌈O/k⌉ = w, or 0. That span is within
// one of (E − O)/k, so only k in [(E − O)/(w + 1), (E − O)/(w − 1)] can give w.
uint32_t factor_for(uint64_t end, uint64_t offset, uint64_t w) {
  const uint64_t span = end - offset;
  const uint64_t first = std::max<uint64_t>(1, span / (w + 1));
  const uint64_t last = w > 1 ? std::min<uint64_t>(kMaxFactor, span / (w - 1) + 1) : kMaxFactor;
  for (uint64_t k = first; k <= last; ++k)
    if (ceil_div(end, k) - ceil_div(offset, k) == w) return static_cast<uint32_t>(k);
  return 0;
}

// The smallest grid end at which every component of nonzero extent spans
// exactly its extent for some sub-sampling factor up to 255: for a grid end
// E, offset O and factor k the component spans ⌈E/k⌉ − ⌈O/k⌉ samples. Grid
// factors i = 1, 2, … of the widest component are tried in turn, and within
// the ends each allows it, every end from the lowest. `factors`, when given,
// receives the components' factors (components of extent 0 keep theirs).
template <class Extent>
int32_t fit_axis(uint32_t components, Extent&& extent, uint32_t offset, uint32_t* end, uint8_t* factors) {
  uint32_t widest = 0;
  for (uint32_t j = 0; j < components; ++j) widest = std::max(widest, extent(j));
  if (widest == 0) {
    *end = 0;
    return 0;
  }
  for (uint64_t i = 1; i <= kMaxFactor; ++i) {
    const uint64_t top = i * (widest + ceil_div(offset, i));
    const uint64_t lo = top - i + 1;
    if (!fits32(lo)) break;  // larger factors only move further out
    const uint64_t hi = std::min<uint64_t>(top, kMax32);
    for (uint64_t e = std::max<uint64_t>(lo, uint64_t{offset} + 1); e <= hi; ++e) {
      bool fits = true;
      for (uint32_t j = 0; j < components && fits; ++j) {
        const uint32_t w = extent(j);
        if (w) fits = factor_for(e, offset, w) != 0;
      }
      if (!fits) continue;
      for (uint32_t j = 0; factors && j < components; ++j)
        if (const uint32_t w = extent(j)) factors[j] = static_cast<uint8_t>(factor_for(e, offset, w));
      *end = static_cast<uint32_t>(e);
      return 0;
    }
  }
  return JP2_ERR_GEOMETRY;
}

// ⌈v × to / from⌉, kept to 32 bits.
uint32_t scale(uint32_t v, uint32_t to, uint32_t from) {
  return static_cast<uint32_t>(std::min<uint64_t>(ceil_div(uint64_t{v} * to, from), kMax32));
}

// Fits direction a of g to the components' extents. When a grid end that
// was known moves, the offsets and the tile size move in proportion.
template <class Extent>
int32_t fit_grid(uint32_t components, Extent&& extent, GridValues& g, int a) {
  const uint32_t old_end = g.size[a];
  uint32_t end = 0;
  if (int32_t st = fit_axis(components, extent, g.offset[a], &end, nullptr)) return st;
  if (old_end != 0 && end != old_end) {
    const uint32_t offset = g.offset[a];
    g.offset[a] = scale(offset, end, old_end);
    g.tile_offset[a] = scale(g.tile_offset[a], end, old_end);
    g.tile_size[a] = scale(g.tile_size[a], end, old_end);
    // The scaled image offset changes the end the components need: fit
    // again so that each keeps the extent it was given.
    if (g.offset[a] != offset)
      if (int32_t st = fit_axis(components, extent, g.offset[a], &end, nullptr)) return st;
  }
  g.size[a] = end;
  return 0;
}

// Tiles across (a = 0) or down (a = 1); at least 1.
uint32_t tiles_along(const GridValues& g, int a) {
  const uint32_t size = g.size[a], origin = g.tile_offset[a];
  if (size == 0 || size <= origin) return 1;
  const uint32_t tile = g.tile_size[a] ? g.tile_size[a] : size;
  return static_cast<uint32_t>(std::max<uint64_t>(ceil_div(size - origin, tile), 1));
}

// One tile's parameters into new storage.
void copy_tile(const TileCoding& from, TileCoding& to, ComponentCoding* components, uint32_t n) {
  const ComponentCoding* src = from.components;
  to = from;
  to.components = components;
  std::copy(src, src + n, components);
}

// Lays the per-tile parameters out for a new tile count: tiles keep their
// values by index, new tiles take those of the old last tile. One tile lives
// in the handle's own storage, more in a block of their own.
int32_t lay_out_tiles(EncoderHandle& h, uint32_t across, uint32_t down) {
  MainHeader& m = h.main;
  const uint64_t count = uint64_t{across} * down;
  // Isot numbers at most 65535 tiles.
  if (count > kMaxTiles) return JP2_ERR_VALUE;
  const uint32_t n = m.csiz, old = m.tile_count;
  if (count != old) {
    const TileCoding* from = m.tiles;
    if (count == 1) {
      copy_tile(from[0], h.coding.single_tile, h.coding.single_components, n);
      if (int32_t st = mem_release(h.alloc, m.coding_raw)) return st;
      m.tiles = &h.coding.single_tile;
    } else {
      TileCoding* tiles = nullptr;
      ComponentCoding* components = nullptr;
      void* raw = nullptr;
      int32_t st = carve_block(
          h.alloc,
          [&](Carve& k) {
            tiles = k.take<TileCoding>(count);
            components = k.take<ComponentCoding>(count * n);
          },
          &raw);
      if (st) return st;
      for (uint32_t t = 0; t < count; ++t)
        copy_tile(from[std::min(t, old - 1)], tiles[t], components + uint64_t{t} * n, n);
      if (int32_t rs = mem_release(h.alloc, m.coding_raw)) {
        mem_release(h.alloc, raw);
        return rs;
      }
      m.coding_raw = raw;
      m.tiles = tiles;
    }
  }
  m.tiles_across = across;
  m.tiles_down = down;
  m.tile_count = static_cast<uint32_t>(count);
  return 0;
}

// Stores g once its tiles are laid out; on failure nothing changes.
int32_t settle_grid(EncoderHandle& h, const GridValues& g) {
  if (int32_t st = lay_out_tiles(h, tiles_along(g, 0), tiles_along(g, 1))) return st;
  store_grid(h.main, g);
  return 0;
}

// Properties 1 and 2: a component extent, then the grid and the tiles.
int32_t set_extent(EncoderHandle& h, int a, uintptr_t value, Span comps) {
  if (value == 0 || !fits32(value)) return JP2_ERR_VALUE;
  MainHeader& m = h.main;
  uint32_t* extents = a == 0 ? h.coding.width : h.coding.height;
  uint8_t* factors = a == 0 ? m.xrsiz : m.yrsiz;
  const uint32_t v = static_cast<uint32_t>(value);
  auto proposed = [&](uint32_t j) { return j >= comps.first && j < comps.end ? v : extents[j]; };
  GridValues g = grid_of(m);
  const int32_t fit = fit_grid(m.csiz, proposed, g, a);
  if (!fit)
    if (int32_t st = settle_grid(h, g)) return st;
  std::fill(extents + comps.first, extents + comps.end, v);
  if (fit) {
    // No factors fit: the grid is left unknown so that encoding refuses it.
    (a == 0 ? m.xsiz : m.ysiz) = 0;
    return fit;
  }
  uint32_t end = 0;
  fit_axis(m.csiz, proposed, g.offset[a], &end, factors);
  return 0;
}

// Properties 12 and 13: the image offset; the grid end moves with it by the
// same amount (nothing is scaled). When the moved end leaves some component
// without a factor, the smallest end that fits at the new offset is found.
int32_t set_offset(EncoderHandle& h, int a, uintptr_t value) {
  MainHeader& m = h.main;
  GridValues g = grid_of(m);
  if (g.size[a] == 0) return JP2_ERR_GEOMETRY;
  if (!fits32(value)) return JP2_ERR_VALUE;
  const uint64_t moved = uint64_t{g.size[a]} - g.offset[a] + value;
  if (!fits32(moved)) return JP2_ERR_VALUE;
  g.offset[a] = static_cast<uint32_t>(value);
  g.size[a] = static_cast<uint32_t>(moved);
  const uint32_t* extents = a == 0 ? h.coding.width : h.coding.height;
  auto extent = [&](uint32_t j) { return extents[j]; };
  bool fits = true;
  for (uint32_t j = 0; j < m.csiz && fits; ++j)
    if (extents[j]) fits = factor_for(moved, value, extents[j]) != 0;
  if (!fits) {
    uint32_t end = 0;
    if (int32_t st = fit_axis(m.csiz, extent, g.offset[a], &end, nullptr)) {
      (a == 0 ? m.xosiz : m.yosiz) = static_cast<uint32_t>(value);
      (a == 0 ? m.xsiz : m.ysiz) = 0;
      return st;
    }
    g.size[a] = end;
  }
  if (int32_t st = settle_grid(h, g)) return st;
  uint8_t* factors = a == 0 ? m.xrsiz : m.yrsiz;
  for (uint32_t j = 0; j < m.csiz; ++j)
    if (extents[j]) factors[j] = static_cast<uint8_t>(factor_for(g.size[a], g.offset[a], extents[j]));
  return 0;
}

// Properties 6, 7, 14 and 15: the tile size or the tile-grid offset.
int32_t set_tiling(EncoderHandle& h, int32_t property, uintptr_t value) {
  const int a = (property == JP2_PROP_TILE_WIDTH || property == JP2_PROP_TILE_OFFSET_X) ? 0 : 1;
  GridValues g = grid_of(h.main);
  if (g.size[a] == 0) return JP2_ERR_GEOMETRY;
  if (!fits32(value)) return JP2_ERR_VALUE;
  const bool size = property == JP2_PROP_TILE_WIDTH || property == JP2_PROP_TILE_HEIGHT;
  (size ? g.tile_size : g.tile_offset)[a] = static_cast<uint32_t>(value);
  return settle_grid(h, g);
}

// ---------------------------------------------------------------------------
// Coding parameters.

// Exponent of a nominal code-block side: a power of two from 4 to 1024.
int32_t block_exponent(uintptr_t value, uint32_t* exponent) {
  if (value < 4 || value > kMaxBlockSide || (value & (value - 1))) return JP2_ERR_VALUE;
  *exponent = floor_log2(static_cast<uint32_t>(value));
  return 0;
}

int32_t set_block_side(MainHeader& m, bool width, uintptr_t value, Span tiles, Span comps) {
  uint32_t e = 0;
  if (int32_t st = block_exponent(value, &e)) return st;
  // Checked as each tile-component is set: a failure keeps the earlier ones.
  for (uint32_t t = tiles.first; t < tiles.end; ++t) {
    for (uint32_t c = comps.first; c < comps.end; ++c) {
      CodingStyle& cs = m.tiles[t].components[c].style;
      if (e + (width ? cs.ycb : cs.xcb) > 12) return JP2_ERR_VALUE;
      (width ? cs.xcb : cs.ycb) = static_cast<uint8_t>(e);
    }
  }
  return 0;
}

int32_t set_quantisation(MainHeader& m, uintptr_t value, Span tiles, Span comps) {
  if (value > 2) return JP2_ERR_VALUE;
  // No quantisation goes with the reversible transform only, and the scalar
  // styles with the irreversible one; every tile-component is checked first.
  for (uint32_t t = tiles.first; t < tiles.end; ++t)
    for (uint32_t c = comps.first; c < comps.end; ++c)
      if ((value == 0) != (m.tiles[t].components[c].style.transform == 1)) return JP2_ERR_QUANTISATION;
  for_selected(m, tiles, comps, [&](ComponentCoding& cc) { cc.quant.style = static_cast<uint8_t>(value); });
  return 0;
}

int32_t set_block_style(MainHeader& m, uintptr_t value, Span tiles, Span comps) {
  // Selective bypass is not encoded.
  if (value > 63 || (value & kStyleBypass)) return JP2_ERR_VALUE;
  for_selected(m, tiles, comps, [&](ComponentCoding& cc) {
    CodingStyle& cs = cc.style;
    cs.bypass = 0;
    cs.reset = (value & kStyleReset) != 0;
    cs.terminate_each = (value & kStyleTerminateEach) != 0;
    cs.vertically_causal = (value & kStyleVerticallyCausal) != 0;
    cs.predictable = (value & kStylePredictable) != 0;
    cs.segmentation = (value & kStyleSegmentation) != 0;
  });
  return 0;
}

}  // namespace

extern "C" JP2_API int32_t JP2_Compress_SetProp(JP2_Compress_Handle handle, int32_t property, uintptr_t value,
                                                int32_t tile, int32_t component) {
  EncoderHandle* h = valid_encoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  MainHeader& m = h->main;
  EncoderCoding& k = h->coding;
  const int32_t comp = static_cast<int16_t>(component);
  if (comp < -1 || comp >= m.csiz) return JP2_ERR_COMPONENT_INDEX;
  if (tile < -1 || (tile >= 0 && static_cast<uint32_t>(tile) >= m.tile_count)) return JP2_ERR_TILE_INDEX;
  if (tile != -1 && !per_tile(property)) return JP2_ERR_NOT_PER_TILE;
  if (comp != -1 && all_components_only(property)) return JP2_ERR_NOT_PER_COMPONENT;
  if (decompress_only(property)) return JP2_ERR_DECOMPRESS_ONLY;
  const Span tiles = span_of(tile, m.tile_count), comps = span_of(comp, m.csiz);
  switch (property) {
    case JP2_PROP_WIDTH: return set_extent(*h, 0, value, comps);
    case JP2_PROP_HEIGHT: return set_extent(*h, 1, value, comps);
    case JP2_PROP_COMPONENTS: return value == m.csiz ? 0 : JP2_ERR_VALUE;
    case JP2_PROP_BIT_DEPTH:
      if (value > 28) return JP2_ERR_DEPTH_RANGE;
      std::fill(m.depth + comps.first, m.depth + comps.end, static_cast<int8_t>(value));
      return 0;
    case JP2_PROP_SIGNED:
      if (value > 1) return JP2_ERR_VALUE;
      std::fill(k.is_signed + comps.first, k.is_signed + comps.end, static_cast<uint32_t>(value));
      return 0;
    case JP2_PROP_TILE_WIDTH:
    case JP2_PROP_TILE_HEIGHT:
    case JP2_PROP_TILE_OFFSET_X:
    case JP2_PROP_TILE_OFFSET_Y: return set_tiling(*h, property, value);
    case JP2_PROP_IMAGE_OFFSET_X: return set_offset(*h, 0, value);
    case JP2_PROP_IMAGE_OFFSET_Y: return set_offset(*h, 1, value);
    case JP2_PROP_TILES:
    case JP2_PROP_GRID_WIDTH:
    case JP2_PROP_GRID_HEIGHT: return JP2_ERR_READ_ONLY;
    case JP2_PROP_FILE_FORMAT:
      if (value > 1) return JP2_ERR_VALUE;
      h->params.file_format = static_cast<int32_t>(value);
      return 0;
    case JP2_PROP_COLOUR_TYPE:
      if (value != kColourGrey && value != kColourRgb) return JP2_ERR_VALUE;
      k.colour_type = static_cast<int32_t>(value);
      return 0;
    case JP2_PROP_BYTE_ORDER:
      if (value > 1) return JP2_ERR_VALUE;
      k.byte_order = static_cast<int32_t>(value);
      return 0;
    case JP2_PROP_OUTPUT_BUFFER:
      if (value == 0 || !fits32(value)) return JP2_ERR_VALUE;
      h->output.capacity = static_cast<uint32_t>(value);
      return 0;
    case JP2_PROP_INPUT_CALLBACK: h->input.callback = reinterpret_cast<JP2_Callback_Line>(value); return 0;
    case JP2_PROP_INPUT_PARAM: h->input.user = value; return 0;
    case JP2_PROP_OUTPUT_CALLBACK: h->output.write = reinterpret_cast<JP2_Callback_Write>(value); return 0;
    case JP2_PROP_OUTPUT_PARAM: h->output.write_user = value; return 0;
    case JP2_PROP_MARKERS:
      if (value > 3) return JP2_ERR_VALUE;
      for (uint32_t t = 0; t < m.tile_count; ++t) {
        m.tiles[t].sop = value & 1;
        m.tiles[t].eph = (value >> 1) & 1;
      }
      return 0;
    case JP2_PROP_PROGRESSION:
      if (value > kCPRL) return JP2_ERR_VALUE;
      for (uint32_t t = 0; t < m.tile_count; ++t) m.tiles[t].progression = static_cast<uint8_t>(value);
      return 0;
    case JP2_PROP_LAYERS:
      if (value == 0 || value > 65535) return JP2_ERR_VALUE;
      if (value > kMaxLayers) return JP2_ERR_UNSUPPORTED;
      for (uint32_t t = 0; t < m.tile_count; ++t) m.tiles[t].layers = static_cast<uint16_t>(value);
      return 0;
    case JP2_PROP_TARGET_SIZE:
      if (!fits32(value)) return JP2_ERR_VALUE;
      k.target_size = static_cast<uint32_t>(value);
      k.rate_mode = value ? kRateTarget : kRateNone;
      return 0;
    case JP2_PROP_GUARD_BITS:
      if (value > 7) return JP2_ERR_VALUE;
      for_selected(m, tiles, comps, [&](ComponentCoding& cc) { cc.quant.guard_bits = static_cast<uint8_t>(value); });
      return 0;
    case JP2_PROP_REVERSIBLE:
      if (value > 1) return JP2_ERR_VALUE;
      // The quantisation style follows the transform: none for the
      // reversible one, expounded steps for the irreversible one unless a
      // scalar style was chosen.
      for_selected(m, tiles, comps, [&](ComponentCoding& cc) {
        cc.style.transform = static_cast<uint8_t>(value);
        if (value == 1) {
          cc.quant.style = 0;
        } else if (cc.quant.style == 0) {
          cc.quant.style = 2;
        }
      });
      return 0;
    case JP2_PROP_LEVELS:
      if (value > kMaxSupportedLevels) return JP2_ERR_UNSUPPORTED;
      for_selected(m, tiles, comps, [&](ComponentCoding& cc) { cc.style.levels = static_cast<uint8_t>(value); });
      return 0;
    case JP2_PROP_CODEBLOCK_WIDTH: return set_block_side(m, true, value, tiles, comps);
    case JP2_PROP_CODEBLOCK_HEIGHT: return set_block_side(m, false, value, tiles, comps);
    case JP2_PROP_CODEBLOCK_STYLE: return set_block_style(m, value, tiles, comps);
    case JP2_PROP_QUANTISATION: return set_quantisation(m, value, tiles, comps);
    case JP2_PROP_THREADS:
      if (value > kMaxThreads) return JP2_ERR_VALUE;
      h->params.threads = value;
      return 0;
    default: return JP2_ERR_PROPERTY;
  }
}

extern "C" JP2_API int32_t JP2_Compress_SetResolution(JP2_Compress_Handle handle, uint32_t vertical,
                                                      uint32_t horizontal, const JP2_Resolution_Box* box, int32_t unit,
                                                      int32_t kind) {
  EncoderHandle* h = valid_encoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  JP2_Resolution_Box r{};
  if (box) {
    r = *box;
  } else {
    // The numerators are 16-bit.
    if (vertical == 0 || horizontal == 0 || vertical > 0xFFFF || horizontal > 0xFFFF) return JP2_ERR_RESOLUTION_VALUE;
    uint16_t denominator = 0;
    int8_t exponent = 0;
    switch (unit) {
      case 0: denominator = 254, exponent = 4; break;  // dots per inch
      case 1: denominator = 254, exponent = 2; break;  // hundredths of dots per inch
      case 2: denominator = 1, exponent = 0; break;    // dots per metre
      default: return JP2_ERR_RESOLUTION_UNIT;
    }
    r.vertical_numerator = static_cast<uint16_t>(vertical);
    r.horizontal_numerator = static_cast<uint16_t>(horizontal);
    r.vertical_denominator = r.horizontal_denominator = denominator;
    r.vertical_exponent = r.horizontal_exponent = exponent;
  }
  if (kind != 0 && kind != 1) return JP2_ERR_RESOLUTION_KIND;
  (kind == 0 ? h->coding.capture : h->coding.display) = r;
  return 0;
}

extern "C" JP2_API int32_t JP2_Compress_SetPrecinct(JP2_Compress_Handle handle, uint32_t width_exponent,
                                                    uint32_t height_exponent, int32_t tile, int32_t component,
                                                    int32_t resolution) {
  EncoderHandle* h = valid_encoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  // Only the lowest resolution may have precincts of one sample.
  if (width_exponent > kNoPrecincts || height_exponent > kNoPrecincts ||
      ((width_exponent == 0 || height_exponent == 0) && resolution != 0))
    return JP2_ERR_PRECINCT;
  if (resolution < -1 || resolution > static_cast<int32_t>(kMaxLevels)) return JP2_ERR_RESOLUTION_INDEX;
  MainHeader& m = h->main;
  const int32_t comp = static_cast<int16_t>(component);
  if (comp < -1 || comp >= m.csiz) return JP2_ERR_COMPONENT_INDEX;
  if (tile < -1 || (tile >= 0 && static_cast<uint32_t>(tile) >= m.tile_count)) return JP2_ERR_TILE_INDEX;
  const Span levels = span_of(resolution, kMaxLevels + 1);
  for_selected(m, span_of(tile, m.tile_count), span_of(comp, m.csiz), [&](ComponentCoding& cc) {
    CodingStyle& cs = cc.style;
    std::fill(cs.ppx + levels.first, cs.ppx + levels.end, static_cast<uint8_t>(width_exponent));
    std::fill(cs.ppy + levels.first, cs.ppy + levels.end, static_cast<uint8_t>(height_exponent));
    cs.precincts_given = 1;
  });
  return 0;
}

extern "C" JP2_API int32_t JP2_Compress_SetROI(JP2_Compress_Handle handle, uint32_t x, uint32_t y, uint32_t width,
                                               uint32_t height) {
  EncoderHandle* h = valid_encoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  EncoderParams& p = h->params;
  if (p.roi_count >= kMaxRegions) return JP2_ERR_ROI_COUNT;
  // Thousandths of the image, clipped to it.
  x = std::min(x, 1000u);
  y = std::min(y, 1000u);
  if (width == 0 || width > 1000 - x) width = 1000 - x;
  if (height == 0 || height > 1000 - y) height = 1000 - y;
  p.roi[p.roi_count++] = RegionOfInterest{x, y, width, height};
  return 0;
}

extern "C" JP2_API int32_t JP2_Compress_SetROI_Enhance(JP2_Compress_Handle handle, uint32_t value) {
  EncoderHandle* h = valid_encoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  h->params.roi_enhance = static_cast<uint8_t>(std::min(value, uint32_t{kDefaultRoiEnhance}));
  return 0;
}
