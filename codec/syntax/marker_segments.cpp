/*
 * Parses the bodies of JPEG 2000 header marker segments into the MainHeader and reading records
 * held by a HeaderContext. SIZ has to come first, since it allocates the per-tile and
 * per-component records that the later readers fill. Bytes are read through Fields, whose status
 * lets several reads share one check. A coding or quantisation segment in the main header is
 * spread over the tiles, one in a tile-part header touches the current tile, and a level stored
 * beside each setting decides which segment wins.
 */
#include "syntax/marker_segments.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/integer.h"
#include "common/memory.h"
#include "jp2_codec.h"

namespace kestrove {
namespace {

// Sequential big-endian field reader over the input; the first failure
// latches and every later read yields 0.
struct Fields {
  InputStream& s;
  uint64_t at;
  int32_t status = 0;

  uint32_t get(int bytes) {
    uint32_t v = 0;
    if (!status && at + bytes > kOffsetLimit) status = JP2_ERR_SHORT_DATA;
    if (!status) {
      uint32_t off = static_cast<uint32_t>(at);
      status = bytes == 1 ? read_u8(s, off, &v) : bytes == 2 ? read_u16(s, off, &v) : read_u32(s, off, &v);
    }
    at += bytes;
    return status ? 0 : v;
  }
  uint32_t u8() { return get(1); }
  uint32_t u16() { return get(2); }
  uint32_t u32() { return get(4); }
};

// Component index field: one byte with at most 256 components, else two.
int component_field_bytes(const MainHeader& m) { return m.csiz <= 256 ? 1 : 2; }

// The tiles a segment applies to: all of them in the main header, the
// current one in a tile-part header.
template <class Fn>
void for_tiles(MainHeader& m, bool in_tile, uint32_t tile, Fn&& fn) {
  if (in_tile) {
    fn(m.tiles[tile]);
  } else {
    for (uint32_t t = 0; t < m.tile_count; ++t) fn(m.tiles[t]);
  }
}

// Reads SPcod/SPcoc at f.at, validated; `fixed` is L without precinct bytes.
int32_t read_coding_style(Fields& f, uint32_t length, uint32_t fixed, bool precincts, CodingStyle& cs) {
  cs.levels = static_cast<uint8_t>(f.u8());
  const uint32_t xcb = f.u8(), ycb = f.u8(), style = f.u8();
  cs.transform = static_cast<uint8_t>(f.u8());
  if (f.status) return f.status;
  // Both limits must hold before the loops below, which index ppx and ppy up to and including
  // levels.
  if (cs.levels > kMaxLevels) return JP2_ERR_SYNTAX;
  if (cs.levels > kMaxSupportedLevels) return JP2_ERR_UNSUPPORTED;
  // The stored exponents are two less than the real ones: 4 and 4 become 6 and 6, a 64 x 64
  // code-block. The sum limit of 8 caps a block at 2^12 samples.
  if (xcb > 8 || ycb > 8 || xcb + ycb > 8) return JP2_ERR_SYNTAX;
  if (cs.transform > 1) return JP2_ERR_SYNTAX;
  if (style & kStyleHighThroughput) return JP2_ERR_UNSUPPORTED;
  cs.xcb = static_cast<uint8_t>(xcb + 2);
  cs.ycb = static_cast<uint8_t>(ycb + 2);
  cs.bypass = (style & kStyleBypass) != 0;
  cs.reset = (style & kStyleReset) != 0;
  cs.terminate_each = (style & kStyleTerminateEach) != 0;
  cs.vertically_causal = (style & kStyleVerticallyCausal) != 0;
  cs.predictable = (style & kStylePredictable) != 0;
  cs.segmentation = (style & kStyleSegmentation) != 0;
  cs.precincts_given = precincts;
  if (precincts) {
    // One precinct byte follows per resolution, levels + 1 in all: a COD segment with 5 levels
    // must have length 12 + 1 + 5 = 18.
    if (length != fixed + 1 + cs.levels) return JP2_ERR_SYNTAX;
    for (uint32_t r = 0; r <= cs.levels; ++r) {
      uint32_t b = f.u8();
      if (f.status) return f.status;
      // Width exponent in the low four bits, height in the high four: 0x87 gives ppx 7 and ppy 8.
      // Zero is accepted at resolution 0 alone, because higher resolutions divide the precinct
      // between subbands of half the size.
      cs.ppx[r] = b & 15;
      cs.ppy[r] = static_cast<uint8_t>(b >> 4);
      if (r > 0 && (cs.ppx[r] == 0 || cs.ppy[r] == 0)) return JP2_ERR_SYNTAX;
    }
  } else {
    if (length != fixed) return JP2_ERR_SYNTAX;
    for (uint32_t r = 0; r <= cs.levels; ++r) cs.ppx[r] = cs.ppy[r] = kNoPrecincts;
  }
  return 0;
}

// Keeps the setting of the highest level seen, so a default of lower level that arrives after a
// component's own segment cannot undo it. An equal level replaces the earlier setting.
void apply_coding_style(ComponentCoding& cc, const CodingStyle& cs, int32_t level) {
  if (level < cc.style.level) return;
  cc.style = cs;
  cc.style.level = level;
  cc.revision++;
}

// Reads Sqcd/Sqcc and its values at f.at; `length` is L less the component
// index field.
int32_t read_quantisation(Fields& f, uint32_t length, Quantisation& q) {
  if (length < 4) return JP2_ERR_SYNTAX;
  uint32_t sq = f.u8();
  if (f.status) return f.status;
  q.style = sq & 0x1F;
  q.guard_bits = static_cast<uint8_t>(sq >> 5);
  // Bands number 3 per level plus one. Style 0 uses a byte per band, so length 19 gives 15 / 3 * 3
  // + 1 = 16 bands; style 2 uses two bytes, so length 35 gives 30 / 6 * 3 + 1 = 16. Style 1
  // carries a single value.
  uint32_t values = 0;
  if (q.style == 0) {
    if ((length - 4) % 3 != 0) return JP2_ERR_SYNTAX;
    values = (length - 4) / 3 * 3 + 1;
  } else if (q.style == 1) {
    if (length != 5) return JP2_ERR_SYNTAX;
    values = 1;
  } else if (q.style == 2) {
    if (length < 5 || (length - 5) % 6 != 0) return JP2_ERR_SYNTAX;
    values = (length - 5) / 6 * 3 + 1;
  } else {
    return JP2_ERR_SYNTAX;
  }
  if (values > kMaxBands) return JP2_ERR_SYNTAX;
  q.count = static_cast<uint8_t>(values);
  for (uint32_t i = 0; i < values; ++i) {
    if (q.style == 0) {
      q.exponents[i] = static_cast<uint8_t>(f.u8() >> 3);
      q.mantissas[i] = 1;
    } else {
      uint32_t v = f.u16();
      q.exponents[i] = static_cast<uint8_t>(v >> 11);
      q.mantissas[i] = static_cast<uint16_t>(v & 0x7FF);
    }
    if (f.status) return f.status;
  }
  return 0;
}

// Same precedence rule as apply_coding_style, but on the quantisation's own level, so the two
// settings of a component can come from segments of different rank. The revision is left alone.
void apply_quantisation(ComponentCoding& cc, const Quantisation& q, int32_t level) {
  if (level < cc.quant.level) return;
  cc.quant = q;
  cc.quant.level = level;
}

// Records a packed-header piece at index z, growing the list as needed.
int32_t record_piece(const Allocator& a, PackedList& l, uint32_t z, uint32_t offset, uint32_t length) {
  if (z >= l.capacity) {
    void* data = l.pieces;
    if (int32_t st = grow_array(a, l.raw, data, l.capacity, z + 1, sizeof(PackedPiece))) return st;
    l.pieces = static_cast<PackedPiece*>(data);
    l.capacity = z + 1;
  }
  // Pieces may arrive out of order. With count 1 and z 3, entries 1 and 2 become empty
  // placeholders and count becomes 4; a later piece with z 2 then fills its slot without touching
  // the others.
  for (uint32_t i = l.count; i < z; ++i) l.pieces[i] = PackedPiece{0, 0};
  l.pieces[z] = PackedPiece{offset, length};
  l.count = std::max(l.count, z + 1);
  return 0;
}

}  // namespace

int32_t read_siz(HeaderContext& c, uint32_t length, bool, uint32_t body, uint32_t) {
  MainHeader& m = c.main;
  if (m.siz_seen) return JP2_ERR_SYNTAX;
  if (length <= 40) return JP2_ERR_SYNTAX;
  Fields f{c.input, body};
  const uint32_t rsiz = f.u16();
  uint32_t xsiz = f.u32(), ysiz = f.u32(), xosiz = f.u32(), yosiz = f.u32();
  uint32_t xtsiz = f.u32(), ytsiz = f.u32(), xtosiz = f.u32(), ytosiz = f.u32();
  uint32_t csiz = f.u16();
  if (f.status) return f.status;
  if (csiz == 0 || csiz > kMaxComponents) return JP2_ERR_COMPONENTS;
  if (length != 38 + 3 * csiz) return JP2_ERR_SYNTAX;
  if (csiz != m.components) return JP2_ERR_COMPONENTS;
  if (rsiz & 0x4000) return JP2_ERR_UNSUPPORTED;  // high-throughput codestream

  // Validate every component before anything is stored.
  const uint64_t first_component = f.at;
  for (uint32_t i = 0; i < csiz; ++i) {
    uint32_t ssiz = f.u8(), xr = f.u8(), yr = f.u8();
    if (f.status) return f.status;
    // The low seven bits hold the depth less one and the top bit marks signed samples: the second
    // pass stores 0x87 as -8 and 0x07 as 8.
    uint32_t depth = (ssiz & 0x7F) + 1;
    if (depth > 38) return JP2_ERR_SYNTAX;
    if (depth > 32) return JP2_ERR_UNSUPPORTED;
    if (xr == 0 || yr == 0) return JP2_ERR_SYNTAX;
  }
  if (xtsiz == 0 || ytsiz == 0) return JP2_ERR_SYNTAX;
  if (xsiz <= xosiz || ysiz <= yosiz) return JP2_ERR_SYNTAX;
  // Offsets come before any tile arithmetic, which relies on them.
  if (xosiz < xtosiz || yosiz < ytosiz || xosiz >= uint64_t{xtosiz} + xtsiz || yosiz >= uint64_t{ytosiz} + ytsiz)
    return JP2_ERR_OFFSETS;
  // The checks above ensure xsiz > xosiz >= xtosiz, so the subtraction cannot wrap. A width of
  // 1000 with 256-wide tiles from 0 gives 4 tiles across.
  uint64_t across = ceil_div(xsiz - xtosiz, xtsiz);
  uint64_t down = ceil_div(ysiz - ytosiz, ytsiz);
  if (across * down > kMaxTiles) return JP2_ERR_SYNTAX;
  const uint32_t tiles = static_cast<uint32_t>(across * down);

  // Second pass over the same bytes, now storing, so that a bad later component leaves depth,
  // xrsiz and yrsiz unchanged.
  f.at = first_component;
  for (uint32_t i = 0; i < csiz; ++i) {
    uint32_t ssiz = f.u8(), xr = f.u8(), yr = f.u8();
    int depth = static_cast<int>(ssiz & 0x7F) + 1;
    m.depth[i] = static_cast<int8_t>((ssiz & 0x80) ? -depth : depth);
    m.xrsiz[i] = static_cast<uint8_t>(xr);
    m.yrsiz[i] = static_cast<uint8_t>(yr);
  }
  if (f.status) return f.status;

  TileCoding* tile_records = nullptr;
  ComponentCoding* components = nullptr;
  TileReading* reading = nullptr;
  const uint64_t all_components = uint64_t{tiles} * csiz;
  // One allocation, recorded in coding_raw, backs all three arrays. The geometry and tile pointers
  // are assigned only once it has succeeded.
  int32_t st = carve_block(
      c.alloc,
      [&](Carve& k) {
        tile_records = k.take<TileCoding>(tiles);
        components = k.take<ComponentCoding>(all_components);
        reading = k.take<TileReading>(tiles);
      },
      &m.coding_raw, c.budget);
  if (st) return st;

  m.xsiz = xsiz, m.ysiz = ysiz, m.xosiz = xosiz, m.yosiz = yosiz;
  m.xtsiz = xtsiz, m.ytsiz = ytsiz, m.xtosiz = xtosiz, m.ytosiz = ytosiz;
  m.csiz = static_cast<uint16_t>(csiz);
  m.tiles_across = static_cast<uint32_t>(across);
  m.tiles_down = static_cast<uint32_t>(down);
  m.tile_count = tiles;
  m.tiles = tile_records;
  c.reading.tiles = reading;
  for (uint32_t i = 0; i < tiles; ++i) {
    TileCoding& t = m.tiles[i];
    t.layers = 1;
    // Tiles share one component array in slices of csiz: with 3 components, tile 2 starts at entry
    // 6.
    t.components = components + uint64_t{i} * csiz;
    for (uint32_t k = 0; k < csiz; ++k) {
      CodingStyle& cs = t.components[k].style;
      std::fill(cs.ppx, cs.ppx + kMaxLevels + 1, kNoPrecincts);
      std::fill(cs.ppy, cs.ppy + kMaxLevels + 1, kNoPrecincts);
    }
  }
  m.siz_seen = 1;
  return 0;
}

int32_t read_cod(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile) {
  MainHeader& m = c.main;
  if (length < 12) return JP2_ERR_SYNTAX;
  Fields f{c.input, body};
  uint32_t scod = f.u8();
  uint32_t sgcod = f.u32();
  if (f.status) return f.status;
  // SGcod packs three fields: 0x02000501 is progression 2, 5 layers and component transform 1.
  uint32_t progression = sgcod >> 24, layers = (sgcod >> 8) & 0xFFFF, mct = sgcod & 0xFF;
  if (progression > 4 || layers == 0 || mct > 1) return JP2_ERR_SYNTAX;
  if (layers > kMaxLayers) return JP2_ERR_UNSUPPORTED;
  CodingStyle cs{};
  if (int32_t st = read_coding_style(f, length, 12, scod & 1, cs)) return st;
  // The component transform joins components 0 to 2, which must agree.
  if (mct) {
    if (m.csiz < 3) return JP2_ERR_COMPONENTS;
    if (m.depth[0] != m.depth[1] || m.depth[0] != m.depth[2]) return JP2_ERR_BIT_DEPTH;
    if (m.xrsiz[0] != m.xrsiz[1] || m.xrsiz[0] != m.xrsiz[2] || m.yrsiz[0] != m.yrsiz[1] || m.yrsiz[0] != m.yrsiz[2])
      return JP2_ERR_MCT_COMPONENTS;
  }

  const int32_t level = in_tile ? kLevelTileDefault : kLevelMainDefault;
  for_tiles(m, in_tile, tile, [&](TileCoding& t) {
    // The tile-wide fields have a level of their own, apart from the components' styles. A changed
    // layer count raises the revision even of a component whose own COC outranks this segment; the
    // comparison must come before t.layers is overwritten.
    if (level >= t.level) {
      // Every tile-component has per-layer records.
      if (t.layers != layers)
        for (uint32_t i = 0; i < m.csiz; ++i) t.components[i].revision++;
      t.level = level;
      t.progression = static_cast<uint8_t>(progression);
      t.layers = static_cast<uint16_t>(layers);
      t.sop = (scod >> 1) & 1;
      t.eph = (scod >> 2) & 1;
      t.component_transform = static_cast<uint8_t>(mct);
    }
    for (uint32_t i = 0; i < m.csiz; ++i) apply_coding_style(t.components[i], cs, level);
  });
  // Accumulates over the COD segments: once one asks for the transform, a later one without it
  // does not clear the flag.
  m.component_transform |= static_cast<uint8_t>(mct);
  m.cod_seen = 1;
  return 0;
}

int32_t read_coc(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile) {
  MainHeader& m = c.main;
  const int cbytes = component_field_bytes(m);
  const uint32_t fixed = 8 + cbytes;
  if (length < fixed) return JP2_ERR_SYNTAX;
  Fields f{c.input, body};
  uint32_t comp = f.get(cbytes);
  uint32_t scoc = f.u8();
  if (f.status) return f.status;
  if (comp >= m.csiz) return JP2_ERR_COMPONENTS;
  CodingStyle cs{};
  if (int32_t st = read_coding_style(f, length, fixed, scoc & 1, cs)) return st;
  const int32_t level = in_tile ? kLevelTileComponent : kLevelMainComponent;
  for_tiles(m, in_tile, tile, [&](TileCoding& t) { apply_coding_style(t.components[comp], cs, level); });
  return 0;
}

int32_t read_qcd(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile) {
  MainHeader& m = c.main;
  Fields f{c.input, body};
  Quantisation q{};
  if (int32_t st = read_quantisation(f, length, q)) return st;
  const int32_t level = in_tile ? kLevelTileDefault : kLevelMainDefault;
  for_tiles(m, in_tile, tile, [&](TileCoding& t) {
    for (uint32_t i = 0; i < m.csiz; ++i) apply_quantisation(t.components[i], q, level);
  });
  m.qcd_seen = 1;
  return 0;
}

int32_t read_qcc(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile) {
  MainHeader& m = c.main;
  const int cbytes = component_field_bytes(m);
  if (length < 5 || length >= 200) return JP2_ERR_SYNTAX;
  Fields f{c.input, body};
  uint32_t comp = f.get(cbytes);
  if (f.status) return f.status;
  if (comp >= m.csiz) return JP2_ERR_COMPONENTS;
  Quantisation q{};
  // Taking off the index bytes leaves the length a QCD with the same values would have, so one set
  // of formulas serves both. A length of 5 with a two-byte index leaves 3, which is refused there.
  if (int32_t st = read_quantisation(f, length - cbytes, q)) return st;
  const int32_t level = in_tile ? kLevelTileComponent : kLevelMainComponent;
  for_tiles(m, in_tile, tile, [&](TileCoding& t) { apply_quantisation(t.components[comp], q, level); });
  return 0;
}

int32_t read_rgn(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile) {
  MainHeader& m = c.main;
  if (length != 5 && length != 6) return JP2_ERR_SYNTAX;
  Fields f{c.input, body};
  uint32_t comp = f.get(length == 5 ? 1 : 2);
  uint32_t style = f.u8();
  uint32_t shift = f.u8();
  if (f.status) return f.status;
  if (comp >= m.csiz) return JP2_ERR_COMPONENTS;
  if (style != 0) return JP2_ERR_UNSUPPORTED;
  // No level is kept for the shift, so the segment read last wins for the tiles it covers.
  for_tiles(m, in_tile, tile, [&](TileCoding& t) { t.components[comp].roi_shift = static_cast<uint8_t>(shift); });
  return 0;
}

int32_t read_poc(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile) {
  MainHeader& m = c.main;
  if (length < 2) return JP2_ERR_SYNTAX;
  const int cbytes = component_field_bytes(m);
  const uint32_t n = (length - 2) / (5 + 2 * cbytes);
  PocList& list = in_tile ? m.tiles[tile].poc : m.poc;
  // Segments append to the list, the current tile's or the main one. Doubling the capacity keeps
  // repeated segments from reallocating each time.
  if (list.count + n > list.capacity) {
    uint32_t cap = std::max(list.count + n, list.capacity * 2);
    void* data = list.entries;
    if (int32_t st = grow_array(c.alloc, list.raw, data, list.capacity, cap, sizeof(PocEntry))) return st;
    list.entries = static_cast<PocEntry*>(data);
    list.capacity = cap;
  }
  // Entries are staged past the count and committed only when all are valid.
  Fields f{c.input, body};
  for (uint32_t i = 0; i < n; ++i) {
    PocEntry& e = list.entries[list.count + i];
    uint32_t rs = f.u8(), cs = f.get(cbytes), lye = f.u16(), re = f.u8(), ce = f.get(cbytes), order = f.u8();
    if (f.status) return f.status;
    // An end of 0 stands for the maximum, since a one-byte field cannot hold 256.
    if (ce == 0) ce = cbytes == 1 ? 256 : kMaxComponents;
    if (order > 4 || rs >= re || cs >= ce) return JP2_ERR_SYNTAX;
    e = PocEntry{static_cast<uint8_t>(order), static_cast<uint8_t>(rs),  static_cast<uint8_t>(re),
                 static_cast<uint16_t>(cs),   static_cast<uint16_t>(ce), static_cast<uint16_t>(lye)};
  }
  // Until here the count is unchanged, so entries staged before an error stay outside the list.
  list.count += n;
  return 0;
}

int32_t read_ppm(HeaderContext& c, uint32_t length, bool, uint32_t body, uint32_t) {
  if (length < 7) return JP2_ERR_SYNTAX;
  Fields f{c.input, body};
  uint32_t z = f.u8();
  if (f.status) return f.status;
  // Only the position is recorded, not the bytes. Past the index byte, length - 3 remain: length
  // 103 leaves 100.
  return record_piece(c.alloc, c.reading.ppm, z, body + 1, length - 3);
}

int32_t read_ppt(HeaderContext& c, uint32_t length, bool, uint32_t body, uint32_t tile) {
  if (length < 4) return JP2_ERR_SYNTAX;
  Fields f{c.input, body};
  uint32_t z = f.u8();
  if (f.status) return f.status;
  return record_piece(c.alloc, c.reading.tiles[tile].ppt, z, body + 1, length - 3);
}

int32_t read_com(HeaderContext& c, uint32_t length, bool, uint32_t body, uint32_t) {
  if (length < 4) return JP2_ERR_SYNTAX;
  Fields f{c.input, body};
  uint32_t rcom = f.u16();
  if (f.status) return f.status;
  if (rcom > 1) return JP2_ERR_SYNTAX;
  // The content is discarded, but it must be present: the input is
  // contiguous, so its last byte tells.
  if (length > 4) {
    // The body holds length - 2 bytes: with body 100 and length 10 it spans 100 to 107, and 100 +
    // 10 - 3 = 107 is the last. A failed read shows in the returned status.
    f.at = uint64_t{body} + length - 3;
    f.u8();
  }
  return f.status;
}

}  // namespace kestrove
