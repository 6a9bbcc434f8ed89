#include "syntax/header_writer.h"

#include <initializer_list>

#include "common/bytes.h"
#include "common/integer.h"
#include "common/limits.h"
#include "jp2_codec.h"

namespace kestrove {
namespace {

// The output's offsets are 32-bit and its size (one past its highest offset)
// is too: nothing written may end beyond this.
constexpr uint64_t kOutputEnd = 0xFFFFFFFFull;

constexpr uint32_t kMaxDepth = 38;  // the most bits Ssiz can announce

// The comment every main header carries: Rcom 1 (Latin text), then these
// bytes.
constexpr uint8_t kComment[] = {'Z', 'O', 'R', 'P', '_', '1', '9'};

// Consecutive big-endian fields at a position. Without an output it only
// counts, so that a length is worked out by the very code that writes it.
// After the first failure nothing more is written and that status stays.
struct Emit {
  OutputBuffer* o;  // null: count only
  uint64_t at;
  int32_t status;

  void bytes(const uint8_t* p, uint32_t n) {
    if (o && !status) status = at + n > kOutputEnd ? JP2_ERR_VALUE : write_at(*o, p, static_cast<uint32_t>(at), n);
    at += n;
  }
  void u8(uint32_t v) {
    const uint8_t b = static_cast<uint8_t>(v);
    bytes(&b, 1);
  }
  void u16(uint32_t v) {
    uint8_t b[2];
    put_be16(b, v);
    bytes(b, 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    bytes(b, 4);
  }
  // A component index: one byte with at most 256 components, else two.
  void component(uint32_t k, uint32_t width) { width == 1 ? u8(k) : u16(k); }
};

uint32_t component_width(const MainHeader& m) { return m.csiz <= 256 ? 1 : 2; }

// --- What the headers carry, and when two records carry the same ---

// Precincts are given when some resolution in use has other exponents than
// "no partition".
bool precincts_given(const CodingStyle& cs) {
  for (uint32_t r = 0; r <= cs.levels; ++r)
    if (cs.ppx[r] != kNoPrecincts || cs.ppy[r] != kNoPrecincts) return true;
  return false;
}

uint32_t style_byte(const CodingStyle& cs) {
  return uint32_t{cs.bypass} | uint32_t{cs.reset} << 1 | uint32_t{cs.terminate_each} << 2 |
         uint32_t{cs.vertically_causal} << 3 | uint32_t{cs.predictable} << 4 | uint32_t{cs.segmentation} << 5;
}

// Fields of COD's SPcod and COC's SPcoc, precinct exponents included.
bool same_style(const CodingStyle& a, const CodingStyle& b) {
  if (a.levels != b.levels || a.xcb != b.xcb || a.ycb != b.ycb || a.transform != b.transform ||
      style_byte(a) != style_byte(b))
    return false;
  for (uint32_t r = 0; r <= a.levels; ++r)
    if (a.ppx[r] != b.ppx[r] || a.ppy[r] != b.ppy[r]) return false;
  return true;
}

// Values a quantisation segment carries: one per sub-band, or one for the
// scalar derived style.
uint32_t quant_values(const Quantisation& q, uint32_t levels) { return q.style == 1 ? 1 : 3 * levels + 1; }

// Style, guard bits, the component's levels and the values written (no
// mantissas without quantisation).
bool same_quant(const ComponentCoding& a, const ComponentCoding& b) {
  const Quantisation& qa = a.quant;
  const Quantisation& qb = b.quant;
  if (qa.style != qb.style || qa.guard_bits != qb.guard_bits || a.style.levels != b.style.levels) return false;
  const uint32_t n = quant_values(qa, a.style.levels);
  for (uint32_t i = 0; i < n; ++i) {
    if (qa.exponents[i] != qb.exponents[i]) return false;
    if (qa.style != 0 && qa.mantissas[i] != qb.mantissas[i]) return false;
  }
  return true;
}

// The tile-level fields of COD. The layer count is one of them: a tile
// that keeps the main header's COD keeps its layer count too.
bool same_tile_fields(const TileCoding& a, const TileCoding& b) {
  return a.progression == b.progression && a.layers == b.layers && a.component_transform == b.component_transform &&
         a.sop == b.sop && a.eph == b.eph;
}

// --- Checks, before anything is written ---

int32_t check_style(const CodingStyle& cs) {
  if (cs.levels > kMaxSupportedLevels) return JP2_ERR_UNSUPPORTED;
  // Exponents 2 to 10, and at most 4096 coefficients in a code-block.
  if (cs.xcb < 2 || cs.ycb < 2 || cs.xcb + cs.ycb > 12) return JP2_ERR_VALUE;
  if (cs.transform > 1) return JP2_ERR_VALUE;
  if ((cs.bypass | cs.reset | cs.terminate_each | cs.vertically_causal | cs.predictable | cs.segmentation) > 1)
    return JP2_ERR_VALUE;
  for (uint32_t r = 0; r <= cs.levels; ++r) {
    if (cs.ppx[r] > 15 || cs.ppy[r] > 15) return JP2_ERR_PRECINCT;
    if (r > 0 && (cs.ppx[r] == 0 || cs.ppy[r] == 0)) return JP2_ERR_PRECINCT;
  }
  return 0;
}

int32_t check_quant(const Quantisation& q, uint32_t levels) {
  if (q.style > 2 || q.guard_bits > 7) return JP2_ERR_VALUE;
  const uint32_t n = quant_values(q, levels);
  for (uint32_t i = 0; i < n; ++i) {
    if (q.exponents[i] > 31) return JP2_ERR_VALUE;
    if (q.style != 0 && q.mantissas[i] > 0x7FF) return JP2_ERR_VALUE;
  }
  return 0;
}

int32_t check_tile(const MainHeader& m, const TileCoding& t) {
  if (!t.components) return JP2_ERR_INTERNAL;
  if (t.progression > kCPRL || t.layers == 0) return JP2_ERR_VALUE;
  if (t.layers > kMaxLayers) return JP2_ERR_UNSUPPORTED;
  if (t.component_transform > 1 || t.sop > 1 || t.eph > 1) return JP2_ERR_VALUE;
  if (t.component_transform) {
    // Components 0 to 2 go through the transform together.
    if (m.csiz < 3) return JP2_ERR_COMPONENTS;
    for (uint32_t k = 1; k < 3; ++k)
      if (m.depth[k] != m.depth[0] || m.xrsiz[k] != m.xrsiz[0] || m.yrsiz[k] != m.yrsiz[0])
        return JP2_ERR_MCT_COMPONENTS;
  }
  for (uint32_t k = 0; k < m.csiz; ++k) {
    const ComponentCoding& cc = t.components[k];
    if (int32_t st = check_style(cc.style)) return st;
    if (int32_t st = check_quant(cc.quant, cc.style.levels)) return st;
  }
  return 0;
}

// The grid and component fields of SIZ, the tile count they give, and tile 0,
// the reference every header compares with.
int32_t check_main(const MainHeader& m) {
  if (m.csiz == 0 || m.csiz > kMaxComponents) return JP2_ERR_COMPONENTS;
  if (!m.depth || !m.xrsiz || !m.yrsiz || !m.tiles) return JP2_ERR_INTERNAL;
  for (uint32_t k = 0; k < m.csiz; ++k) {
    const int32_t d = m.depth[k];
    if (d == 0) return JP2_ERR_BIT_DEPTH;
    if (static_cast<uint32_t>(d < 0 ? -d : d) > kMaxDepth) return JP2_ERR_DEPTH_RANGE;
    if (m.xrsiz[k] == 0 || m.yrsiz[k] == 0) return JP2_ERR_GEOMETRY;
  }
  if (m.xtsiz == 0 || m.ytsiz == 0 || m.xsiz <= m.xosiz || m.ysiz <= m.yosiz) return JP2_ERR_GEOMETRY;
  if (m.xosiz < m.xtosiz || m.yosiz < m.ytosiz || m.xosiz >= uint64_t{m.xtosiz} + m.xtsiz ||
      m.yosiz >= uint64_t{m.ytosiz} + m.ytsiz)
    return JP2_ERR_OFFSETS;
  const uint64_t tiles = ceil_div(m.xsiz - m.xtosiz, m.xtsiz) * ceil_div(m.ysiz - m.ytosiz, m.ytsiz);
  if (tiles > kMaxTiles || tiles != m.tile_count) return JP2_ERR_GEOMETRY;
  return check_tile(m, m.tiles[0]);
}

// --- Segments ---

void emit_siz(Emit& e, const MainHeader& m) {
  e.u16(kSIZ);
  e.u16(38 + 3 * uint32_t{m.csiz});
  e.u16(0);  // Rsiz: no restricted capabilities
  for (uint32_t v : {m.xsiz, m.ysiz, m.xosiz, m.yosiz, m.xtsiz, m.ytsiz, m.xtosiz, m.ytosiz}) e.u32(v);
  e.u16(m.csiz);
  for (uint32_t k = 0; k < m.csiz; ++k) {
    const int32_t d = m.depth[k];
    e.u8(d < 0 ? static_cast<uint32_t>(-d - 1) | 0x80 : static_cast<uint32_t>(d - 1));
    e.u8(m.xrsiz[k]);
    e.u8(m.yrsiz[k]);
  }
}

// QCD (width 0: no component field) or QCC for component k.
void emit_quant(Emit& e, uint32_t marker, uint32_t width, uint32_t k, const ComponentCoding& cc) {
  const Quantisation& q = cc.quant;
  const uint32_t n = quant_values(q, cc.style.levels);
  e.u16(marker);
  e.u16(3 + width + (q.style == 0 ? n : 2 * n));
  if (width) e.component(k, width);
  e.u8(uint32_t{q.guard_bits} << 5 | q.style);
  for (uint32_t i = 0; i < n; ++i) {
    if (q.style == 0) {
      e.u8(uint32_t{q.exponents[i]} << 3);
    } else {
      e.u16(uint32_t{q.exponents[i]} << 11 | q.mantissas[i]);
    }
  }
}

// SPcod / SPcoc, then the precinct bytes when they are given.
void emit_style(Emit& e, const CodingStyle& cs) {
  e.u8(cs.levels);
  e.u8(cs.xcb - 2u);
  e.u8(cs.ycb - 2u);
  e.u8(style_byte(cs));
  e.u8(cs.transform);
  if (precincts_given(cs))
    for (uint32_t r = 0; r <= cs.levels; ++r) e.u8(uint32_t{cs.ppy[r]} << 4 | cs.ppx[r]);
}

uint32_t precinct_bytes(const CodingStyle& cs) { return precincts_given(cs) ? cs.levels + 1u : 0; }

// COD from the tile's fields and its component 0.
void emit_cod(Emit& e, const TileCoding& t) {
  const CodingStyle& cs = t.components[0].style;
  e.u16(kCOD);
  e.u16(12 + precinct_bytes(cs));
  e.u8(uint32_t{precincts_given(cs)} | uint32_t{t.sop} << 1 | uint32_t{t.eph} << 2);
  e.u8(t.progression);
  e.u16(t.layers);
  e.u8(t.component_transform);
  emit_style(e, cs);
}

void emit_coc(Emit& e, uint32_t width, uint32_t k, const CodingStyle& cs) {
  e.u16(kCOC);
  e.u16(8 + width + precinct_bytes(cs));
  e.component(k, width);
  e.u8(precincts_given(cs));
  emit_style(e, cs);
}

// Implicit region of interest (Srgn 0) with the given shift.
void emit_rgn(Emit& e, uint32_t width, uint32_t k, uint32_t shift) {
  e.u16(kRGN);
  e.u16(4 + width);
  e.component(k, width);
  e.u8(0);
  e.u8(shift);
}

void emit_main(Emit& e, const MainHeader& m) {
  const TileCoding& t0 = m.tiles[0];
  const ComponentCoding* c = t0.components;
  const uint32_t width = component_width(m);
  e.u16(kSOC);
  emit_siz(e, m);
  emit_quant(e, kQCD, 0, 0, c[0]);
  for (uint32_t k = 1; k < m.csiz; ++k)
    if (!same_quant(c[k], c[0])) emit_quant(e, kQCC, width, k, c[k]);
  emit_cod(e, t0);
  for (uint32_t k = 1; k < m.csiz; ++k)
    if (!same_style(c[k].style, c[0].style)) emit_coc(e, width, k, c[k].style);
  for (uint32_t k = 0; k < m.csiz; ++k)
    if (c[k].roi_shift) emit_rgn(e, width, k, c[k].roi_shift);
  e.u16(kCOM);
  e.u16(4 + sizeof kComment);
  e.u16(1);
  e.bytes(kComment, sizeof kComment);
}

// The tile-part header of tile `index`. The main header gives every tile
// tile 0's values for each component; a tile-part COD or QCD replaces them
// for all of the tile's components, so what a component would otherwise get
// is the tile's component 0 once the tile has its own COD or QCD, and tile
// 0's same component before.
void emit_tile_part(Emit& e, const MainHeader& m, uint32_t index, uint64_t psot) {
  const TileCoding& t = m.tiles[index];
  const ComponentCoding* c = t.components;
  const ComponentCoding* ref = m.tiles[0].components;
  const uint32_t width = component_width(m);
  e.u16(kSOT);
  e.u16(10);
  e.u16(index);
  e.u32(static_cast<uint32_t>(psot));
  e.u8(0);  // TPsot: the tile's only tile-part
  e.u8(1);  // TNsot

  const bool qcd = !same_quant(c[0], ref[0]);
  if (qcd) emit_quant(e, kQCD, 0, 0, c[0]);
  for (uint32_t k = 1; k < m.csiz; ++k)
    if (!same_quant(c[k], qcd ? c[0] : ref[k])) emit_quant(e, kQCC, width, k, c[k]);

  const bool cod = !same_tile_fields(t, m.tiles[0]) || !same_style(c[0].style, ref[0].style);
  if (cod) emit_cod(e, t);
  for (uint32_t k = 1; k < m.csiz; ++k)
    if (!same_style(c[k].style, cod ? c[0].style : ref[k].style)) emit_coc(e, width, k, c[k].style);

  // The main header's RGN segments hold tile 0's shifts; a tile whose
  // shift differs gets its own, a 0 shift included.
  for (uint32_t k = 0; k < m.csiz; ++k)
    if (c[k].roi_shift != ref[k].roi_shift) emit_rgn(e, width, k, c[k].roi_shift);
  e.u16(kSOD);
}

int32_t check_tile_part(const MainHeader& m, uint32_t tile) {
  if (int32_t st = check_main(m)) return st;
  if (tile >= m.tile_count) return JP2_ERR_TILE_INDEX;
  return check_tile(m, m.tiles[tile]);
}

}  // namespace

int32_t main_header_size(const MainHeader& m, uint32_t* size) {
  *size = 0;
  if (int32_t st = check_main(m)) return st;
  Emit e{nullptr, 0, 0};
  emit_main(e, m);
  if (e.at > kOutputEnd) return JP2_ERR_VALUE;
  *size = static_cast<uint32_t>(e.at);
  return 0;
}

int32_t write_main_header(OutputBuffer& o, uint32_t offset, const MainHeader& m, uint32_t* written) {
  *written = 0;
  uint32_t size = 0;
  if (int32_t st = main_header_size(m, &size)) return st;
  if (uint64_t{offset} + size > kOutputEnd) return JP2_ERR_VALUE;
  Emit e{&o, offset, 0};
  emit_main(e, m);
  if (e.status) return e.status;
  *written = size;
  return 0;
}

int32_t tile_part_header_size(const MainHeader& m, uint32_t tile, uint32_t* size) {
  *size = 0;
  if (int32_t st = check_tile_part(m, tile)) return st;
  Emit e{nullptr, 0, 0};
  emit_tile_part(e, m, tile, 0);
  if (e.at > kOutputEnd) return JP2_ERR_VALUE;
  *size = static_cast<uint32_t>(e.at);
  return 0;
}

int32_t write_tile_part_header(OutputBuffer& o, uint32_t offset, const MainHeader& m, uint32_t tile,
                               uint64_t data_length, uint32_t* written) {
  *written = 0;
  uint32_t size = 0;
  if (int32_t st = tile_part_header_size(m, tile, &size)) return st;
  // Psot counts the whole tile-part, which must fit both its field and the
  // output.
  if (data_length > 0xFFFFFFFFull) return JP2_ERR_VALUE;
  const uint64_t psot = uint64_t{size} + data_length;
  if (psot > 0xFFFFFFFFull || offset + psot > kOutputEnd) return JP2_ERR_VALUE;
  Emit e{&o, offset, 0};
  emit_tile_part(e, m, tile, psot);
  if (e.status) return e.status;
  *written = size;
  return 0;
}

int32_t write_eoc(OutputBuffer& o, uint32_t* written) {
  *written = 0;
  Emit e{&o, o.highest, 0};
  e.u16(kEOC);
  if (e.status) return e.status;
  *written = 2;
  return 0;
}

}  // namespace kestrove
