#include "packets/geometry.h"

#include <algorithm>

namespace kestrove {
namespace {

constexpr uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
constexpr uint32_t clamp32(uint32_t v, uint32_t lo, uint32_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

void resolution_bounds(const TileComponent& tc, uint32_t r, Resolution& out) {
  const uint32_t nl = tc.levels;
  const uint64_t d = uint64_t{1} << (nl - r);
  out.trx0 = static_cast<uint32_t>(ceil_div(tc.tcx0, d));
  out.try0 = static_cast<uint32_t>(ceil_div(tc.tcy0, d));
  out.trx1 = static_cast<uint32_t>(ceil_div(tc.tcx1, d));
  out.try1 = static_cast<uint32_t>(ceil_div(tc.tcy1, d));
  out.ppx = tc.ppx[r];
  out.ppy = tc.ppy[r];
  out.npw = static_cast<uint32_t>(((uint64_t{out.trx1} + (uint64_t{1} << out.ppx) - 1) >> out.ppx) -
                                  (out.trx0 >> out.ppx));
  out.nph = static_cast<uint32_t>(((uint64_t{out.try1} + (uint64_t{1} << out.ppy) - 1) >> out.ppy) -
                                  (out.try0 >> out.ppy));
  if (r > 0) {
    out.xcb = static_cast<uint8_t>(std::min<uint32_t>(tc.xcb, out.ppx - 1u));
    out.ycb = static_cast<uint8_t>(std::min<uint32_t>(tc.ycb, out.ppy - 1u));
  } else {
    out.xcb = std::min(tc.xcb, out.ppx);
    out.ycb = std::min(tc.ycb, out.ppy);
  }
  out.band_count = r == 0 ? 1 : 3;
  // Sub-band bounds at band level nb: ceil((tc - offset) / 2^nb), where
  // the offset is half a step for the high-pass direction.
  const uint32_t nb = r == 0 ? nl : nl - r + 1;
  const uint64_t t = (uint64_t{1} << nb) - 1;
  const uint64_t h = nb ? uint64_t{1} << (nb - 1) : 0;
  for (uint32_t o = r == 0 ? 0 : 1; o <= (r == 0 ? 0u : 3u); ++o) {
    const uint64_t xo = (o == kHL || o == kHH) ? h : 0, yo = (o == kLH || o == kHH) ? h : 0;
    out.bx0[o] = static_cast<uint32_t>((tc.tcx0 + t - xo) >> nb);
    out.bx1[o] = static_cast<uint32_t>((tc.tcx1 + t - xo) >> nb);
    out.by0[o] = static_cast<uint32_t>((tc.tcy0 + t - yo) >> nb);
    out.by1[o] = static_cast<uint32_t>((tc.tcy1 + t - yo) >> nb);
  }
}

void precinct_bounds(const Resolution& res, uint32_t k, Precinct& out) {
  const uint64_t col = k % res.npw, row = k / res.npw;
  const uint64_t x0 = ((res.trx0 >> res.ppx) + col) << res.ppx;
  const uint64_t y0 = ((res.try0 >> res.ppy) + row) << res.ppy;
  const uint64_t x1 = x0 + (uint64_t{1} << res.ppx), y1 = y0 + (uint64_t{1} << res.ppy);
  out.x0 = sat32(x0), out.y0 = sat32(y0), out.x1 = sat32(x1), out.y1 = sat32(y1);
  out.empty = !(std::max<uint64_t>(x0, res.trx0) < std::min<uint64_t>(x1, res.trx1) &&
                std::max<uint64_t>(y0, res.try0) < std::min<uint64_t>(y1, res.try1));
}

void precinct_band_bounds(const Resolution& res, uint32_t r, const Precinct& p, uint32_t b, PrecinctBand& out) {
  const uint32_t o = r == 0 ? uint32_t{kLL} : b + 1;
  const uint32_t s = r == 0 ? 0 : 1;
  out.orientation = static_cast<uint8_t>(o);
  out.x0 = p.x0 >> s, out.y0 = p.y0 >> s, out.x1 = p.x1 >> s, out.y1 = p.y1 >> s;
  out.cx0 = clamp32(out.x0, res.bx0[o], res.bx1[o]);
  out.cx1 = clamp32(out.x1, res.bx0[o], res.bx1[o]);
  out.cy0 = clamp32(out.y0, res.by0[o], res.by1[o]);
  out.cy1 = clamp32(out.y1, res.by0[o], res.by1[o]);
  out.ncbw = out.ncbh = 0;
  out.gx0 = out.gy0 = out.gx1 = out.gy1 = 0;
  if (out.cx0 < out.cx1 && out.cy0 < out.cy1) {
    out.gx0 = (out.cx0 >> res.xcb) << res.xcb;
    out.gy0 = (out.cy0 >> res.ycb) << res.ycb;
    const uint64_t gx1 = (uint64_t{(out.cx1 - 1) >> res.xcb} + 1) << res.xcb;
    const uint64_t gy1 = (uint64_t{(out.cy1 - 1) >> res.ycb} + 1) << res.ycb;
    out.gx1 = sat32(gx1), out.gy1 = sat32(gy1);
    out.ncbw = static_cast<uint32_t>((gx1 - out.gx0) >> res.xcb);
    out.ncbh = static_cast<uint32_t>((gy1 - out.gy0) >> res.ycb);
  }
}

void code_block_bounds(const PrecinctBand& pb, const Resolution& res, uint32_t n, CodeBlock& out) {
  const uint64_t col = n % pb.ncbw, row = n / pb.ncbw;
  const uint64_t x0 = pb.gx0 + (col << res.xcb), y0 = pb.gy0 + (row << res.ycb);
  const uint64_t x1 = x0 + (uint64_t{1} << res.xcb), y1 = y0 + (uint64_t{1} << res.ycb);
  out.x0 = sat32(x0), out.y0 = sat32(y0), out.x1 = sat32(x1), out.y1 = sat32(y1);
  out.cx0 = std::max(pb.cx0, out.x0);
  out.cy0 = std::max(pb.cy0, out.y0);
  out.cx1 = std::min(pb.cx1, out.x1);
  out.cy1 = std::min(pb.cy1, out.y1);
  out.width = out.cx1 - out.cx0;
  out.height = out.cy1 - out.cy0;
  out.lblock = 3;
}

}  // namespace kestrove
