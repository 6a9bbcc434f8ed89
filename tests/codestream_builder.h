// Small codestreams for tests: a layout (what SIZ and COD say), the
// geometry that follows from it (tiles, tile-components, resolutions,
// precincts), a codestream whose packets are all empty (every sample
// decodes to the level-shift value), JP2 boxes around it, and the layout and
// tile-parts read back from any stream. Shared by the decoder's tests and
// the encoder's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "test_support.h"

namespace kestrove::test {

using Buffer = std::vector<uint8_t>;

inline uint32_t cdiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }
uint32_t be16(const Buffer& b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
uint32_t be32(const Buffer& b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// ---------------------------------------------------------------------------
// What SIZ and COD say, and the geometry that follows from it.

struct Comp {
  uint8_t depth = 8;
  bool is_signed = false;
  uint8_t dx = 1, dy = 1;
};

struct Layout {
  uint32_t xsiz = 0, ysiz = 0, xo = 0, yo = 0, xt = 0, yt = 0, xto = 0, yto = 0;
  std::vector<Comp> comps;
  uint8_t levels = 1;
  uint8_t xcb = 6, ycb = 6;  // code-block exponents: 2^xcb by 2^ycb
  uint8_t progression = 0, style = 0;
  uint16_t layers = 1;
  bool mct = false, reversible = true, sop = false, eph = false;
  std::vector<uint8_t> precincts;  // PPx | PPy << 4 per resolution, lowest first; empty: maximal
};

struct Rect {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t w() const { return x1 - x0; }
  uint32_t h() const { return y1 - y0; }
};

inline uint32_t tiles_across(const Layout& l) { return cdiv(l.xsiz - l.xto, l.xt); }
inline uint32_t tiles_down(const Layout& l) { return cdiv(l.ysiz - l.yto, l.yt); }
inline uint32_t tile_count(const Layout& l) { return tiles_across(l) * tiles_down(l); }

inline Rect tile_rect(const Layout& l, uint32_t t) {
  const uint32_t p = t % tiles_across(l), q = t / tiles_across(l);
  return {std::max(l.xto + p * l.xt, l.xo), std::max(l.yto + q * l.yt, l.yo), std::min(l.xto + (p + 1) * l.xt, l.xsiz),
          std::min(l.yto + (q + 1) * l.yt, l.ysiz)};
}

inline Rect tile_comp(const Layout& l, uint32_t t, uint32_t c) {
  const Rect r = tile_rect(l, t);
  const Comp& k = l.comps[c];
  return {cdiv(r.x0, k.dx), cdiv(r.y0, k.dy), cdiv(r.x1, k.dx), cdiv(r.y1, k.dy)};
}

inline Rect component_rect(const Layout& l, uint32_t c) {
  const Comp& k = l.comps[c];
  return {cdiv(l.xo, k.dx), cdiv(l.yo, k.dy), cdiv(l.xsiz, k.dx), cdiv(l.ysiz, k.dy)};
}

inline Rect resolution_rect(const Rect& tc, uint32_t levels, uint32_t r) {
  const uint64_t s = uint64_t{1} << (levels - r);
  return {cdiv(tc.x0, s), cdiv(tc.y0, s), cdiv(tc.x1, s), cdiv(tc.y1, s)};
}

inline uint32_t ppx(const Layout& l, uint32_t r) { return l.precincts.empty() ? 15 : l.precincts[r] & 15u; }
inline uint32_t ppy(const Layout& l, uint32_t r) { return l.precincts.empty() ? 15 : l.precincts[r] >> 4; }

// Precincts across and down a resolution. A resolution without area still
// counts one precinct in each direction, flagged empty: it has no packets.
inline uint32_t precincts_across(const Rect& res, uint32_t e) { return cdiv(res.x1, uint64_t{1} << e) - (res.x0 >> e); }
inline uint32_t precincts_down(const Rect& res, uint32_t e) { return cdiv(res.y1, uint64_t{1} << e) - (res.y0 >> e); }

inline uint32_t packet_count(const Layout& l, uint32_t t) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < l.comps.size(); ++c) {
    for (uint32_t r = 0; r <= l.levels; ++r) {
      const Rect res = resolution_rect(tile_comp(l, t, c), l.levels, r);
      if (res.w() && res.h()) n += precincts_across(res, ppx(l, r)) * precincts_down(res, ppy(l, r));
    }
  }
  return n * l.layers;
}

// ---------------------------------------------------------------------------
// Building streams: a codestream of empty packets, and JP2 boxes around it.

inline Buffer codestream(const Layout& l) {
  Bytes siz;
  siz.u16(0).u32(l.xsiz).u32(l.ysiz).u32(l.xo).u32(l.yo).u32(l.xt).u32(l.yt).u32(l.xto).u32(l.yto);
  siz.u16(static_cast<uint32_t>(l.comps.size()));
  uint32_t depth = 1;
  for (const Comp& c : l.comps) {
    siz.u8((c.depth - 1u) | (c.is_signed ? 0x80u : 0u)).u8(c.dx).u8(c.dy);
    depth = std::max<uint32_t>(depth, c.depth);
  }
  Bytes cod;
  cod.u8((l.precincts.empty() ? 0u : 1u) | (l.sop ? 2u : 0u) | (l.eph ? 4u : 0u)).u8(l.progression).u16(l.layers);
  cod.u8(l.mct ? 1 : 0).u8(l.levels).u8(l.xcb - 2u).u8(l.ycb - 2u).u8(l.style).u8(l.reversible ? 1 : 0);
  for (uint8_t p : l.precincts) cod.u8(p);
  Bytes qcd;
  if (l.reversible) {
    qcd.u8(2u << 5);  // two guard bits, no quantisation
    for (uint32_t b = 0; b < 3u * l.levels + 1; ++b) qcd.u8((depth + 2) << 3);
  } else {
    qcd.u8(2u << 5 | 1).u16((depth + 2) << 11);  // derived step sizes
  }
  Bytes cs;
  cs.u16(0xFF4F).segment(0xFF51, siz).segment(0xFF52, cod).segment(0xFF5C, qcd);
  for (uint32_t t = 0; t < tile_count(l); ++t) {
    Bytes body;
    const uint32_t packets = packet_count(l, t);
    for (uint32_t k = 0; k < packets; ++k) {
      if (l.sop) body.u16(0xFF91).u16(4).u16(k & 0xFFFF);
      body.u8(0);  // an empty packet
      if (l.eph) body.u16(0xFF92);
    }
    cs.u16(0xFF90).u16(10).u16(t).u32(static_cast<uint32_t>(14 + body.size())).u8(0).u8(1).u16(0xFF93).append(body);
  }
  cs.u16(0xFFD9);
  return cs.v;
}

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

inline Bytes box(const char (&type)[5], const Bytes& body) {
  Bytes b;
  b.u32(static_cast<uint32_t>(body.size() + 8)).u32(fourcc(type)).append(body);
  return b;
}

struct ResolutionSet {
  uint16_t vn, vd;
  int8_t ve;
  uint16_t hn, hd;
  int8_t he;
};

inline Bytes resolution_box(const char (&type)[5], const ResolutionSet& r) {
  Bytes b;
  b.u16(r.vn).u16(r.vd).u16(r.hn).u16(r.hd).u8(static_cast<uint8_t>(r.ve)).u8(static_cast<uint8_t>(r.he));
  return box(type, b);
}

inline constexpr uint32_t kSrgb = 16, kGrey = 17;  // JP2 colour spaces

// A JP2 file around `cs`; `res` is the body of a resolution box, if any.
Buffer jp2_file(const Buffer& cs, const Layout& l, uint32_t colour_space, const Bytes* res = nullptr) {
  auto depth_byte = [](const Comp& c) { return (c.depth - 1u) | (c.is_signed ? 0x80u : 0u); };
  bool uniform = true;
  for (const Comp& c : l.comps) uniform &= depth_byte(c) == depth_byte(l.comps[0]);
  Bytes ihdr;
  ihdr.u32(l.ysiz - l.yo).u32(l.xsiz - l.xo).u16(static_cast<uint32_t>(l.comps.size()));
  ihdr.u8(uniform ? depth_byte(l.comps[0]) : 255).u8(7).u8(0).u8(0);
  Bytes colr;
  colr.u8(1).u8(0).u8(0).u32(colour_space);
  Bytes header = box("ihdr", ihdr);
  if (!uniform) {
    Bytes bpcc;
    for (const Comp& c : l.comps) bpcc.u8(depth_byte(c));
    header.append(box("bpcc", bpcc));
  }
  header.append(box("colr", colr));
  if (res) header.append(box("res ", *res));
  Bytes f;
  f.u32(12).u32(fourcc("jP  ")).u32(0x0D0A870A);
  f.u32(20).u32(fourcc("ftyp")).u32(fourcc("jp2 ")).u32(0).u32(fourcc("jp2 "));
  f.append(box("jp2h", header));
  Bytes c;
  c.v = cs;
  f.append(box("jp2c", c));
  return f.v;
}

// ---------------------------------------------------------------------------
// Reading streams the way the test needs them: the layout from SIZ and COD,
// and the tile-parts from SOT and Psot.

inline uint32_t codestream_offset(const Buffer& f) {
  if (f.size() < 12 || be32(f, 4) != fourcc("jP  ")) return 0;
  for (size_t at = 0; at + 8 <= f.size();) {
    const uint32_t len = be32(f, at);
    if (be32(f, at + 4) == fourcc("jp2c")) return static_cast<uint32_t>(at + 8);
    if (len < 8) break;
    at += len;
  }
  return 0;
}

inline Layout read_layout(const Buffer& f) {
  Layout l;
  size_t at = codestream_offset(f) + 2;
  while (at + 4 <= f.size() && be16(f, at) != 0xFF90) {
    const uint32_t marker = be16(f, at), len = be16(f, at + 2);
    const size_t b = at + 4;
    if (marker == 0xFF51) {
      l.xsiz = be32(f, b + 2), l.ysiz = be32(f, b + 6), l.xo = be32(f, b + 10), l.yo = be32(f, b + 14);
      l.xt = be32(f, b + 18), l.yt = be32(f, b + 22), l.xto = be32(f, b + 26), l.yto = be32(f, b + 30);
      l.comps.resize(be16(f, b + 34));
      for (size_t c = 0; c < l.comps.size(); ++c) {
        const uint8_t s = f[b + 36 + 3 * c];
        l.comps[c] = Comp{static_cast<uint8_t>((s & 0x7F) + 1), (s & 0x80) != 0, f[b + 37 + 3 * c], f[b + 38 + 3 * c]};
      }
    } else if (marker == 0xFF52) {
      const uint8_t scod = f[b];
      l.sop = scod & 2, l.eph = scod & 4;
      l.progression = f[b + 1], l.layers = static_cast<uint16_t>(be16(f, b + 2)), l.mct = f[b + 4];
      l.levels = f[b + 5], l.xcb = static_cast<uint8_t>(f[b + 6] + 2), l.ycb = static_cast<uint8_t>(f[b + 7] + 2);
      l.style = f[b + 8], l.reversible = f[b + 9] == 1;
      l.precincts.clear();
      if (scod & 1)
        for (uint32_t r = 0; r <= l.levels; ++r) l.precincts.push_back(f[b + 10 + r]);
    }
    at += 2 + len;
  }
  return l;
}

struct TilePart {
  uint32_t tile, body, end;  // packet data is [body, end)
};

inline std::vector<TilePart> tile_parts(const Buffer& f) {
  std::vector<TilePart> parts;
  size_t at = codestream_offset(f) + 2;
  while (at + 4 <= f.size() && be16(f, at) != 0xFF90) at += 2 + be16(f, at + 2);
  while (at + 12 <= f.size() && be16(f, at) == 0xFF90) {
    const uint32_t tile = be16(f, at + 4), psot = be32(f, at + 6);
    size_t q = at + 12;
    while (q + 4 <= f.size() && be16(f, q) != 0xFF93) q += 2 + be16(f, q + 2);
    const size_t end = psot ? at + psot : f.size() - 2;
    parts.push_back({tile, static_cast<uint32_t>(q + 2), static_cast<uint32_t>(end)});
    at = end;
  }
  return parts;
}

}  // namespace kestrove::test
