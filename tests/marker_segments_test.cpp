// Main-header and tile-part-header readers: framing, every segment's checks,
// SIZ geometry, precedence of coding style and quantisation, POC lists,
// packed headers (PPM/PPT) and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "api/decoder.h"
#include "syntax/codestream.h"
#include "syntax/marker_segments.h"
#include "test_support.h"

namespace kestrove {
namespace {

using test::Bytes;
using test::CountingAllocator;
using test::Decoder;
using test::fail_each_allocation;
using test::MemoryInput;

// ---------------------------------------------------------------------------
// Codestream builders

// SIZ grid fields; the defaults give one 64x64 tile at the origin.
struct Grid {
  uint32_t xsiz = 64, ysiz = 64, xosiz = 0, yosiz = 0;
  uint32_t xtsiz = 64, ytsiz = 64, xtosiz = 0, ytosiz = 0;
};

// SIZ body up to and including Csiz (Rsiz 0); component bytes follow.
Bytes siz_fields(const Grid& g, uint32_t csiz) {
  Bytes b;
  b.u16(0).u32(g.xsiz).u32(g.ysiz).u32(g.xosiz).u32(g.yosiz);
  b.u32(g.xtsiz).u32(g.ytsiz).u32(g.xtosiz).u32(g.ytosiz).u16(csiz);
  return b;
}

// SIZ for `csiz` unsigned 8-bit components without sub-sampling.
Bytes siz(uint32_t csiz = 1, const Grid& g = {}) {
  Bytes body = siz_fields(g, csiz);
  for (uint32_t i = 0; i < csiz; ++i) body.raw({7, 1, 1});
  return Bytes().segment(kSIZ, body);
}

// Scod, SGcod, then SPcod (levels, xcb, ycb, style, transform, precincts...).
Bytes cod(uint8_t scod, uint32_t sgcod, std::initializer_list<uint8_t> spcod) {
  return Bytes().segment(kCOD, Bytes().u8(scod).u32(sgcod).raw(spcod));
}

// Default COD: LRCP, 1 layer, no MCT, 5 levels, 64x64 blocks, 5/3.
Bytes cod() { return cod(0, 0x00000100, {5, 4, 4, 0, 1}); }

// Default QCD: no quantisation, guard 2, one exponent.
Bytes qcd() { return Bytes().segment(kQCD, Bytes().raw({0x40, 0x48})); }

// SOC, SIZ, COD, QCD: the smallest main header up to its first SOT.
Bytes prefix(uint32_t csiz = 1, const Grid& g = {}) {
  return Bytes().u16(kSOC).append(siz(csiz, g)).append(cod()).append(qcd());
}

// SOT (Lsot 10): Isot, Psot, TPsot, TNsot.
Bytes sot(uint32_t tile, uint32_t psot, uint32_t tpsot = 0, uint32_t tnsot = 0) {
  return Bytes().u16(kSOT).u16(10).u16(tile).u32(psot).u8(tpsot).u8(tnsot);
}

// A tile-part with its exact Psot: SOT, header segments, SOD, `body` bytes.
Bytes part(uint32_t tile, const Bytes& segments = {}, uint32_t body = 0) {
  const auto psot = static_cast<uint32_t>(12 + segments.size() + 2 + body);
  Bytes b = sot(tile, psot).append(segments).u16(kSOD);
  for (uint32_t i = 0; i < body; ++i) b.u8(0xA0 + i);
  return b;
}

// One POC entry with one-byte component fields.
Bytes poc_entry(uint8_t rs, uint8_t cs, uint16_t lye, uint8_t re, uint8_t ce, uint8_t order) {
  return Bytes().u8(rs).u8(cs).u16(lye).u8(re).u8(ce).u8(order);
}

Bytes repeated_u8(uint32_t n, uint8_t v) {
  Bytes b;
  for (uint32_t i = 0; i < n; ++i) b.u8(v);
  return b;
}

Bytes repeated_u16(uint32_t n, uint16_t v) {
  Bytes b;
  for (uint32_t i = 0; i < n; ++i) b.u16(v);
  return b;
}

// What follows the main header in most cases: one tile-part, EOC.
const Bytes& tail() {
  static const Bytes t = part(0).u16(kEOC);
  return t;
}

// The default main header with extra main-header segments, then tail().
Bytes with(const Bytes& segments, uint32_t csiz = 1) { return prefix(csiz).append(segments).append(tail()); }

// A SIZ body with its Rsiz replaced.
Bytes with_rsiz(uint32_t rsiz, Bytes body) {
  body.v[0] = static_cast<uint8_t>(rsiz >> 8);
  body.v[1] = static_cast<uint8_t>(rsiz);
  return body;
}

// A stream whose SIZ body is given, followed by COD, QCD and tail().
Bytes siz_case(const Bytes& body) {
  return Bytes().u16(kSOC).segment(kSIZ, body).append(cod()).append(qcd()).append(tail());
}

// A handle over a stream, with readers for its headers.
struct Session {
  MemoryInput in;
  CountingAllocator alloc;
  Decoder d;
  uint32_t sot = 0;

  // With `a`, allocations come from there instead of `alloc`.
  int32_t open(const Bytes& b, uint32_t components = 1, CountingAllocator* a = nullptr) {
    in.bytes = b.v;
    if (int32_t st = d.open(in, components, a ? a : &alloc)) return st;
    HeaderContext c = d.context();
    if (int32_t st = read_main_header(c, 0, &sot)) return st;
    return build_decoder_tiles(*d.h);
  }
  int32_t tile_part(uint32_t offset, uint32_t* tile, uint32_t* next) {
    HeaderContext c = d.context();
    TilePartData data{};
    int32_t st = read_tile_part_header(c, offset, tile, next, &data);
    if (!st) d.h->tile_decode[*tile].part = data;
    return st;
  }
  // Reads `count` tile-parts from the first SOT on; the first failure wins.
  int32_t walk(uint32_t count) {
    uint32_t offset = sot, tile = 0, next = 0;
    for (uint32_t i = 0; i < count; ++i, offset = next)
      if (int32_t st = tile_part(offset, &tile, &next)) return st;
    return 0;
  }
  MainHeader& main() { return d.h->main; }
  Tile& tile(uint32_t i) { return d.h->grid.tiles[i]; }
  TileCoding& coding(uint32_t i) { return d.h->main.tiles[i]; }
  TileReading& reading(uint32_t i) { return d.h->reading.tiles[i]; }
  const TilePartData& part(uint32_t i) { return d.h->tile_decode[i].part; }
};

// Coding-style flags packed in the order of the style byte's bits.
uint32_t style_bits(const ComponentCoding& cc) {
  const CodingStyle& tc = cc.style;
  return tc.bypass | tc.reset << 1 | tc.terminate_each << 2 | tc.vertically_causal << 3 | tc.predictable << 4 |
         tc.segmentation << 5;
}

// ---------------------------------------------------------------------------
// Tables

struct HeaderCase {
  const char* name;
  Bytes bytes;
  int32_t expected;
  uint32_t components = 1;  // the handle's component count
};

std::vector<HeaderCase> main_header_cases() {
  return {
      // Framing.
      {"empty input", Bytes(), JP2_ERR_SHORT_DATA},
      {"SOC only", Bytes().u16(kSOC), JP2_ERR_SHORT_DATA},
      {"no SOC", Bytes().append(siz()).append(cod()).append(qcd()).append(tail()), JP2_ERR_SYNTAX},
      {"SIZ not second", Bytes().u16(kSOC).append(cod()).append(siz()).append(qcd()).append(tail()), JP2_ERR_SYNTAX},
      {"input ends before SOT", prefix(), JP2_ERR_SHORT_DATA},
      {"length 0", with(Bytes().u16(kCOM).u16(0)), JP2_ERR_SYNTAX},
      {"length 1", with(Bytes().u16(0xFF70).u16(1)), JP2_ERR_SYNTAX},
      {"segment past end of input", prefix().u16(0xFF70).u16(40).raw({1, 2, 3}), JP2_ERR_SHORT_DATA},
      {"no COD before SOT", Bytes().u16(kSOC).append(siz()).append(qcd()).append(tail()), JP2_ERR_SYNTAX},
      {"no QCD before SOT", Bytes().u16(kSOC).append(siz()).append(cod()).append(tail()), JP2_ERR_SYNTAX},
      // Rejected markers; SOC, SOD and EOC take the next marker as their "length".
      {"second SOC", with(Bytes().u16(kSOC)), JP2_ERR_SYNTAX},
      {"second SIZ", with(siz()), JP2_ERR_SYNTAX},
      {"SOP", with(Bytes().segment(kSOP, Bytes().u16(0))), JP2_ERR_SYNTAX},
      {"SOD", with(Bytes().u16(kSOD)), JP2_ERR_SYNTAX},
      {"EOC", with(Bytes().u16(kEOC)), JP2_ERR_SYNTAX},
      {"PLT", with(Bytes().segment(kPLT, Bytes().raw({0, 5}))), JP2_ERR_SYNTAX},
      {"PPT", with(Bytes().segment(kPPT, Bytes().raw({0, 1, 2}))), JP2_ERR_SYNTAX},
      // Skipped markers; marker-like bytes inside a body must not end the header.
      {"TLM skipped", with(Bytes().segment(kTLM, Bytes().raw({0, 0, 0xFF, 0x90}))), 0},
      {"PLM skipped", with(Bytes().segment(kPLM, Bytes().raw({0, 0xFF, 0x90}))), 0},
      {"CRG skipped", with(Bytes().segment(kCRG, Bytes().u16(0).u16(0))), 0},
      {"EPH skipped", with(Bytes().segment(kEPH, Bytes())), 0},
      {"unknown marker skipped", with(Bytes().segment(0xFF70, Bytes().raw({0xFF, 0x93, 0xFF, 0x90}))), 0},
      {"bare markers FF30 and FF3F", with(Bytes().u16(0xFF30).u16(0xFF3F)), 0},
      // High-throughput code-blocks are announced by CAP (Pcap bit 17 set,
      // one Ccap), by Rsiz bit 14 and by code-block style bit 6.
      {"CAP", with(Bytes().segment(kCAP, Bytes().u32(0x00020000).u16(0))), JP2_ERR_UNSUPPORTED},

      // SIZ.
      // Csiz 0 here too: the length is refused first.
      {"SIZ length 40", siz_case(siz_fields({}, 0).raw({7, 1})), JP2_ERR_SYNTAX},
      {"SIZ cut by end of input", Bytes().u16(kSOC).u16(kSIZ).u16(41).append(siz_fields({}, 1)), JP2_ERR_SHORT_DATA},
      {"Csiz 0", siz_case(siz_fields({}, 0).raw({7, 1, 1})), JP2_ERR_COMPONENTS},
      {"Csiz 16385", siz_case(siz_fields({}, 16385).raw({7, 1, 1})), JP2_ERR_COMPONENTS},
      {"Csiz 65535", siz_case(siz_fields({}, 65535).raw({7, 1, 1})), JP2_ERR_COMPONENTS},
      {"L short of Csiz", siz_case(siz_fields({}, 2).raw({7, 1, 1})), JP2_ERR_SYNTAX, 2},
      {"L with a spare byte", siz_case(siz_fields({}, 1).raw({7, 1, 1, 0})), JP2_ERR_SYNTAX},
      {"Csiz differs from the handle", prefix(2).append(tail()), JP2_ERR_COMPONENTS},
      {"depth 32", siz_case(siz_fields({}, 1).raw({31, 1, 1})), 0},
      {"Rsiz bit 14", siz_case(with_rsiz(0x4000, siz_fields({}, 1).raw({7, 1, 1}))), JP2_ERR_UNSUPPORTED},
      {"Rsiz bits 15 and 13 to 0", siz_case(with_rsiz(0xBFFF, siz_fields({}, 1).raw({7, 1, 1}))), 0},
      {"depth 33", siz_case(siz_fields({}, 1).raw({32, 1, 1})), JP2_ERR_UNSUPPORTED},
      {"depth 38", siz_case(siz_fields({}, 1).raw({37, 1, 1})), JP2_ERR_UNSUPPORTED},
      {"depth 39", siz_case(siz_fields({}, 1).raw({38, 1, 1})), JP2_ERR_SYNTAX},
      {"signed depth 39", siz_case(siz_fields({}, 1).raw({0x80 | 38, 1, 1})), JP2_ERR_SYNTAX},
      {"XRsiz 0", siz_case(siz_fields({}, 1).raw({7, 0, 1})), JP2_ERR_SYNTAX},
      {"YRsiz 0 in the last component", siz_case(siz_fields({}, 2).raw({7, 1, 1, 7, 1, 0})), JP2_ERR_SYNTAX, 2},
      {"XTsiz 0", siz_case(siz_fields({.xtsiz = 0}, 1).raw({7, 1, 1})), JP2_ERR_SYNTAX},
      {"YTsiz 0", siz_case(siz_fields({.ytsiz = 0}, 1).raw({7, 1, 1})), JP2_ERR_SYNTAX},
      {"Xsiz equals XOsiz", siz_case(siz_fields({.xsiz = 10, .xosiz = 10, .xtosiz = 8}, 1).raw({7, 1, 1})),
       JP2_ERR_SYNTAX},
      {"Ysiz below YOsiz", siz_case(siz_fields({.ysiz = 5, .yosiz = 10, .ytosiz = 8}, 1).raw({7, 1, 1})),
       JP2_ERR_SYNTAX},
      // XTOsiz beyond Xsiz: computing tiles first would wrap Xsiz - XTOsiz.
      {"XOsiz below XTOsiz", siz_case(siz_fields({.xosiz = 10, .xtosiz = 100}, 1).raw({7, 1, 1})), JP2_ERR_OFFSETS},
      {"YOsiz below YTOsiz", siz_case(siz_fields({.yosiz = 0, .ytosiz = 1}, 1).raw({7, 1, 1})), JP2_ERR_OFFSETS},
      {"first tile left of the image", siz_case(siz_fields({.xsiz = 100, .xosiz = 64}, 1).raw({7, 1, 1})),
       JP2_ERR_OFFSETS},
      {"first tile above the image", siz_case(siz_fields({.ysiz = 100, .yosiz = 64}, 1).raw({7, 1, 1})),
       JP2_ERR_OFFSETS},
      {"65535 tiles", siz_case(siz_fields({.xsiz = 65535, .ysiz = 1, .xtsiz = 1, .ytsiz = 1}, 1).raw({7, 1, 1})), 0},
      {"65536 tiles", siz_case(siz_fields({.xsiz = 65536, .ysiz = 1, .xtsiz = 1, .ytsiz = 1}, 1).raw({7, 1, 1})),
       JP2_ERR_SYNTAX},
      {"10^10 tiles", siz_case(siz_fields({.xsiz = 100000, .ysiz = 100000, .xtsiz = 1, .ytsiz = 1}, 1).raw({7, 1, 1})),
       JP2_ERR_SYNTAX},
      // 131073 * 32768 = 2^32 + 32768: a 32-bit product would pass.
      {"tile count wrapping 32 bits",
       siz_case(siz_fields({.xsiz = 131073, .ysiz = 32768, .xtsiz = 1, .ytsiz = 1}, 1).raw({7, 1, 1})), JP2_ERR_SYNTAX},

      // COD.
      {"COD length 11", with(Bytes().u16(kCOD).u16(11).u8(0).u32(0x100).raw({5, 4, 4, 0})), JP2_ERR_SYNTAX},
      {"COD progression 4", with(cod(0, 0x04000100, {5, 4, 4, 0, 1})), 0},
      {"COD progression 5", with(cod(0, 0x05000100, {5, 4, 4, 0, 1})), JP2_ERR_SYNTAX},
      {"COD 0 layers", with(cod(0, 0x00000000, {5, 4, 4, 0, 1})), JP2_ERR_SYNTAX},
      {"COD 3 layers, MCT 1", with(cod(0, 0x00000301, {5, 4, 4, 0, 1}), 3), 0, 3},
      {"COD MCT 2", with(cod(0, 0x00000102, {5, 4, 4, 0, 1})), JP2_ERR_SYNTAX},
      {"COD 16 levels", with(cod(0, 0x100, {16, 4, 4, 0, 1})), 0},
      {"COD 17 levels", with(cod(0, 0x100, {17, 4, 4, 0, 1})), JP2_ERR_UNSUPPORTED},
      {"COD 32 levels", with(cod(0, 0x100, {32, 4, 4, 0, 1})), JP2_ERR_UNSUPPORTED},
      {"COD 33 levels", with(cod(0, 0x100, {33, 4, 4, 0, 1})), JP2_ERR_SYNTAX},
      {"COD xcb 8 ycb 0", with(cod(0, 0x100, {5, 8, 0, 0, 1})), 0},
      {"COD ycb 9", with(cod(0, 0x100, {5, 0, 9, 0, 1})), JP2_ERR_SYNTAX},
      {"COD xcb + ycb 9", with(cod(0, 0x100, {5, 5, 4, 0, 1})), JP2_ERR_SYNTAX},
      {"COD transform 2", with(cod(0, 0x100, {5, 4, 4, 0, 2})), JP2_ERR_SYNTAX},
      {"COD style bits 0 to 5", with(cod(0, 0x100, {5, 4, 4, 0x3F, 1})), 0},
      {"COD style bit 6", with(cod(0, 0x100, {5, 4, 4, 0x40, 1})), JP2_ERR_UNSUPPORTED},
      {"COD precincts, 0 at resolution 0", with(cod(1, 0x100, {2, 4, 4, 0, 1, 0x00, 0x11, 0xFF})), 0},
      {"COD precincts, one byte short", with(cod(1, 0x100, {2, 4, 4, 0, 1, 0x00, 0x11})), JP2_ERR_SYNTAX},
      {"COD precincts, one byte extra", with(cod(1, 0x100, {2, 4, 4, 0, 1, 0x00, 0x11, 0x11, 0x11})), JP2_ERR_SYNTAX},
      {"COD PPx 0 at resolution 1", with(cod(1, 0x100, {2, 4, 4, 0, 1, 0x11, 0x10, 0x11})), JP2_ERR_SYNTAX},
      {"COD PPy 0 at resolution 2", with(cod(1, 0x100, {2, 4, 4, 0, 1, 0x11, 0x11, 0x01})), JP2_ERR_SYNTAX},
      {"COD no precincts, length 13", with(cod(0, 0x100, {5, 4, 4, 0, 1, 0x11})), JP2_ERR_SYNTAX},
      {"COD cut by end of input", prefix().u16(kCOD).u16(12).u8(0).u32(0x100), JP2_ERR_SHORT_DATA},

      // COC: one-byte Ccoc up to 256 components, two bytes beyond.
      {"COC", with(Bytes().segment(kCOC, Bytes().u8(0).u8(0).raw({3, 4, 4, 0, 1}))), 0},
      {"COC style bit 6", with(Bytes().segment(kCOC, Bytes().u8(0).u8(0).raw({3, 4, 4, 0x40, 1}))),
       JP2_ERR_UNSUPPORTED},
      {"COC length 8", with(Bytes().u16(kCOC).u16(8).u8(0).u8(0).raw({3, 4, 4, 0})), JP2_ERR_SYNTAX},
      {"COC component 1 of 1", with(Bytes().segment(kCOC, Bytes().u8(1).u8(0).raw({3, 4, 4, 0, 1}))),
       JP2_ERR_COMPONENTS},
      {"COC precincts", with(Bytes().segment(kCOC, Bytes().u8(0).u8(1).raw({1, 4, 4, 0, 1, 0x00, 0x22}))), 0},
      {"COC precincts, one byte short", with(Bytes().segment(kCOC, Bytes().u8(0).u8(1).raw({1, 4, 4, 0, 1, 0x00}))),
       JP2_ERR_SYNTAX},
      {"COC one-byte index at 256 components",
       with(Bytes().segment(kCOC, Bytes().u8(255).u8(0).raw({3, 4, 4, 0, 1})), 256), 0, 256},
      {"COC two-byte index", with(Bytes().segment(kCOC, Bytes().u16(256).u8(0).raw({3, 4, 4, 0, 1})), 257), 0, 257},
      {"COC two-byte index, length 9", with(Bytes().u16(kCOC).u16(9).u16(256).u8(0).raw({3, 4, 4, 0}), 257),
       JP2_ERR_SYNTAX, 257},
      {"COC two-byte index 257", with(Bytes().segment(kCOC, Bytes().u16(257).u8(0).raw({3, 4, 4, 0, 1})), 257),
       JP2_ERR_COMPONENTS, 257},
      {"COC two-byte index, precincts",
       with(Bytes().segment(kCOC, Bytes().u16(256).u8(1).raw({1, 4, 4, 0, 1, 0x00, 0x22})), 257), 0, 257},

      // QCD: Sqcd is guard << 5 | style.
      {"QCD length 3", with(Bytes().u16(kQCD).u16(3).u8(0)), JP2_ERR_SYNTAX},
      {"QCD guard 7", with(Bytes().segment(kQCD, Bytes().raw({0xE0, 0x48}))), 0},
      {"QCD none, 2 values", with(Bytes().segment(kQCD, Bytes().raw({0x00, 0x48, 0x48}))), JP2_ERR_SYNTAX},
      {"QCD none, 97 values", with(Bytes().segment(kQCD, Bytes().u8(0x00).append(repeated_u8(97, 0x48)))), 0},
      {"QCD none, 100 values", with(Bytes().segment(kQCD, Bytes().u8(0x00).append(repeated_u8(100, 0x48)))),
       JP2_ERR_SYNTAX},
      {"QCD derived", with(Bytes().segment(kQCD, Bytes().u8(0x21).u16(0x4803))), 0},
      {"QCD derived, 2 values", with(Bytes().segment(kQCD, Bytes().u8(0x21).u16(0x4803).u16(0x4803))), JP2_ERR_SYNTAX},
      {"QCD expounded, 4 values", with(Bytes().segment(kQCD, Bytes().u8(0x02).append(repeated_u16(4, 0x4803)))), 0},
      {"QCD expounded, 3 values", with(Bytes().segment(kQCD, Bytes().u8(0x02).append(repeated_u16(3, 0x4803)))),
       JP2_ERR_SYNTAX},
      {"QCD expounded, 97 values", with(Bytes().segment(kQCD, Bytes().u8(0x02).append(repeated_u16(97, 0x4803)))), 0},
      {"QCD expounded, 100 values", with(Bytes().segment(kQCD, Bytes().u8(0x02).append(repeated_u16(100, 0x4803)))),
       JP2_ERR_SYNTAX},
      {"QCD style 3", with(Bytes().segment(kQCD, Bytes().raw({0x03, 0x48}))), JP2_ERR_SYNTAX},
      {"QCD cut by end of input", prefix().u16(kQCD).u16(11).u8(0x02).u16(0x4803), JP2_ERR_SHORT_DATA},

      // QCC.
      {"QCC", with(Bytes().segment(kQCC, Bytes().raw({0, 0x00, 0x48}))), 0},
      {"QCC length 4", with(Bytes().u16(kQCC).u16(4).raw({0, 0x00})), JP2_ERR_SYNTAX},
      {"QCC expounded, 97 values", with(Bytes().segment(kQCC, Bytes().u8(0).u8(0x02).append(repeated_u16(97, 0x4803)))),
       0},
      {"QCC length 200", with(Bytes().segment(kQCC, Bytes().u8(0).u8(0x02).append(repeated_u16(98, 0x4803)))),
       JP2_ERR_SYNTAX},
      {"QCC component 1 of 1", with(Bytes().segment(kQCC, Bytes().raw({1, 0x00, 0x48}))), JP2_ERR_COMPONENTS},
      {"QCC length mismatch", with(Bytes().segment(kQCC, Bytes().raw({0, 0x00, 0x48, 0x48}))), JP2_ERR_SYNTAX},
      {"QCC two-byte index", with(Bytes().segment(kQCC, Bytes().u16(256).raw({0x00, 0x48})), 257), 0, 257},
      {"QCC two-byte index 257", with(Bytes().segment(kQCC, Bytes().u16(257).raw({0x00, 0x48})), 257),
       JP2_ERR_COMPONENTS, 257},

      // RGN: Crgn, Srgn, SPrgn.
      {"RGN", with(Bytes().segment(kRGN, Bytes().raw({0, 0, 5}))), 0},
      {"RGN two-byte index", with(Bytes().segment(kRGN, Bytes().u16(0).raw({0, 5}))), 0},
      {"RGN length 4", with(Bytes().segment(kRGN, Bytes().raw({0, 0}))), JP2_ERR_SYNTAX},
      {"RGN length 7", with(Bytes().segment(kRGN, Bytes().raw({0, 0, 0, 0, 5}))), JP2_ERR_SYNTAX},
      {"RGN style 1", with(Bytes().segment(kRGN, Bytes().raw({0, 1, 5}))), JP2_ERR_UNSUPPORTED},
      {"RGN two-byte index, style 1", with(Bytes().segment(kRGN, Bytes().u16(0).raw({1, 5}))), JP2_ERR_UNSUPPORTED},
      {"RGN component 1 of 1", with(Bytes().segment(kRGN, Bytes().raw({1, 0, 5}))), JP2_ERR_COMPONENTS},

      // POC.
      {"POC", with(Bytes().segment(kPOC, poc_entry(0, 0, 1, 6, 1, 4))), 0},
      {"POC CEpoc 0 means 256", with(Bytes().segment(kPOC, poc_entry(0, 255, 1, 6, 0, 0))), 0},
      {"POC progression 5", with(Bytes().segment(kPOC, poc_entry(0, 0, 1, 6, 1, 5))), JP2_ERR_SYNTAX},
      {"POC RSpoc equals REpoc", with(Bytes().segment(kPOC, poc_entry(3, 0, 1, 3, 1, 0))), JP2_ERR_SYNTAX},
      {"POC CSpoc equals CEpoc", with(Bytes().segment(kPOC, poc_entry(0, 1, 1, 6, 1, 0))), JP2_ERR_SYNTAX},
      {"POC second entry bad",
       with(Bytes().segment(kPOC, poc_entry(0, 0, 1, 6, 1, 0).append(poc_entry(0, 0, 1, 6, 1, 7)))), JP2_ERR_SYNTAX},
      {"POC cut by end of input", prefix().u16(kPOC).u16(9).u8(0).u8(0).u16(1), JP2_ERR_SHORT_DATA},

      // PPM: Zppm, then Nppm-prefixed packet headers.
      {"PPM", with(Bytes().segment(kPPM, Bytes().u8(0).u32(0))), 0},
      {"PPM length 6", with(Bytes().segment(kPPM, Bytes().u8(0).raw({0, 0, 0}))), JP2_ERR_SYNTAX},
      {"PPM cut by end of input", prefix().u16(kPPM).u16(20).u8(0).u32(12), JP2_ERR_SHORT_DATA},
      {"PPM cut before Zppm", prefix().u16(kPPM).u16(7), JP2_ERR_SHORT_DATA},

      // COM: Rcom, then the content.
      {"COM", with(Bytes().segment(kCOM, Bytes().u16(1).raw({'h', 'i'}))), 0},
      {"COM empty", with(Bytes().segment(kCOM, Bytes().u16(0))), 0},
      {"COM length 3", with(Bytes().u16(kCOM).u16(3).u8(0)), JP2_ERR_SYNTAX},
      {"COM Rcom 2", with(Bytes().segment(kCOM, Bytes().u16(2).raw({'x'}))), JP2_ERR_SYNTAX},
      {"COM cut by end of input", prefix().u16(kCOM).u16(10).u16(1).raw({'a', 'b'}), JP2_ERR_SHORT_DATA},
  };
}

struct PartCase {
  const char* name;
  Bytes bytes;
  uint32_t parts;  // tile-parts read; all but the last must succeed
  int32_t expected;
  std::optional<uint32_t> next;  // checked when given
};

std::vector<PartCase> tile_part_cases() {
  const Bytes p = prefix();
  const auto at = static_cast<uint32_t>(p.size());                          // offset of the first SOT
  const Bytes com = Bytes().segment(kCOM, Bytes().u16(1).raw({'h', 'i'}));  // 8 bytes
  auto first = [&](const Bytes& segments) { return Bytes(p).append(sot(0, 0)).append(segments).u16(kSOD); };
  auto later = [&](const Bytes& segments) { return Bytes(p).append(part(0)).append(part(0, segments)); };
  auto ppm = [&](const Bytes& body) { return Bytes(p).append(Bytes().segment(kPPM, body)); };
  return {
      // SOT and Psot.
      {"Psot 0", first({}).raw({1, 2, 3}), 1, 0, 0},
      {"Psot 14", Bytes(p).append(sot(0, 14)).u16(kSOD).u16(kEOC), 1, 0, at + 14},
      {"Psot 13", Bytes(p).append(sot(0, 13)).u16(kSOD), 1, JP2_ERR_SYNTAX, 0},
      {"Psot equal to the header read", Bytes(p).append(sot(0, 22)).append(com).u16(kSOD), 1, 0, at + 22},
      {"Psot short of the header read", Bytes(p).append(sot(0, 21)).append(com).u16(kSOD), 1, JP2_ERR_SYNTAX, 0},
      {"Psot reaching offset 2^32-1", Bytes(p).append(sot(0, 0xFFFFFFFFu - at)).u16(kSOD), 1, 0, 0xFFFFFFFFu},
      {"Psot passing offset 2^32-1", Bytes(p).append(sot(0, static_cast<uint32_t>(0x100000000ull - at))).u16(kSOD), 1,
       JP2_ERR_SYNTAX, 0},
      {"Lsot 9", Bytes(p).u16(kSOT).u16(9).u16(0).u32(0).u8(0).u8(0).u16(kSOD), 1, JP2_ERR_SYNTAX, {}},
      {"Lsot 11", Bytes(p).u16(kSOT).u16(11).u16(0).u32(0).u8(0).u8(0).u8(0).u16(kSOD), 1, JP2_ERR_SYNTAX, {}},
      {"Isot equal to the tile count", Bytes(p).append(sot(1, 0)).u16(kSOD), 1, JP2_ERR_SYNTAX, {}},
      {"SOT cut by end of input", Bytes(p).u16(kSOT).u16(10).u16(0).u16(0), 1, JP2_ERR_SYNTAX, {}},
      {"no SOT at the next offset", Bytes(p).append(part(0)).u16(kEOC), 2, JP2_ERR_SYNTAX, {}},
      {"input ends before SOD", Bytes(p).append(sot(0, 0)).append(com), 1, JP2_ERR_SHORT_DATA, {}},
      {"segment past end of input", Bytes(p).append(sot(0, 0)).u16(0xFF70).u16(30).u8(0), 1, JP2_ERR_SHORT_DATA, {}},
      {"length 0", first(Bytes().u16(kCOM).u16(0)), 1, JP2_ERR_SYNTAX, {}},
      {"length 1", first(Bytes().u16(0xFF70).u16(1)), 1, JP2_ERR_SYNTAX, {}},

      // Rejected markers.
      {"SOC", first(Bytes().u16(kSOC)), 1, JP2_ERR_SYNTAX, {}},
      {"SIZ", first(siz()), 1, JP2_ERR_SYNTAX, {}},
      {"TLM", first(Bytes().segment(kTLM, Bytes().raw({0, 0}))), 1, JP2_ERR_SYNTAX, {}},
      {"PLM", first(Bytes().segment(kPLM, Bytes().raw({0}))), 1, JP2_ERR_SYNTAX, {}},
      {"PPM", first(Bytes().segment(kPPM, Bytes().u8(0).u32(0))), 1, JP2_ERR_SYNTAX, {}},
      {"SOT", first(sot(0, 0)), 1, JP2_ERR_SYNTAX, {}},
      {"SOP", first(Bytes().segment(kSOP, Bytes().u16(0))), 1, JP2_ERR_SYNTAX, {}},
      {"EOC", first(Bytes().u16(kEOC)), 1, JP2_ERR_SYNTAX, {}},

      // Skipped markers: Psot is exact, so a mis-skip shows in *next or the status.
      {"PLT skipped", Bytes(p).append(part(0, Bytes().segment(kPLT, Bytes().raw({0, 5})))), 1, 0, at + 12 + 6 + 2},
      {"CRG skipped", Bytes(p).append(part(0, Bytes().segment(kCRG, Bytes().u16(0).u16(0)))), 1, 0, at + 12 + 8 + 2},
      {"EPH skipped", Bytes(p).append(part(0, Bytes().segment(kEPH, Bytes()))), 1, 0, at + 12 + 4 + 2},
      {"unknown marker skipped", Bytes(p).append(part(0, Bytes().segment(0xFF70, Bytes().raw({0xFF, 0x93})))), 1, 0,
       at + 12 + 6 + 2},
      {"bare marker skipped", Bytes(p).append(part(0, Bytes().u16(0xFF30))), 1, 0, at + 12 + 2 + 2},

      // Coding style and quantisation only in a tile's first tile-part.
      {"COD in a later tile-part", later(cod()), 2, JP2_ERR_SYNTAX, {}},
      {"COC in a later tile-part",
       later(Bytes().segment(kCOC, Bytes().u8(0).u8(0).raw({3, 4, 4, 0, 1}))),
       2,
       JP2_ERR_SYNTAX,
       {}},
      {"QCD in a later tile-part", later(qcd()), 2, JP2_ERR_SYNTAX, {}},
      {"QCC in a later tile-part", later(Bytes().segment(kQCC, Bytes().raw({0, 0x00, 0x48}))), 2, JP2_ERR_SYNTAX, {}},
      {"POC in a later tile-part", later(Bytes().segment(kPOC, poc_entry(0, 0, 1, 6, 1, 0))), 2, 0, {}},
      {"RGN in a later tile-part", later(Bytes().segment(kRGN, Bytes().raw({0, 0, 5}))), 2, 0, {}},
      {"PPT in a later tile-part", later(Bytes().segment(kPPT, Bytes().raw({0, 1}))), 2, 0, {}},
      {"COM in a later tile-part", later(com), 2, 0, {}},
      {"COD style bit 6", first(cod(0, 0x100, {5, 4, 4, 0x40, 1})), 1, JP2_ERR_UNSUPPORTED, {}},
      {"COC style bit 6",
       first(Bytes().segment(kCOC, Bytes().u8(0).u8(0).raw({3, 4, 4, 0x40, 1}))),
       1,
       JP2_ERR_UNSUPPORTED,
       {}},
      {"COD style bits 0 to 5", Bytes(p).append(part(0, cod(0, 0x100, {5, 4, 4, 0x3F, 1}))), 1, 0, {}},
      {"PPT length 3", first(Bytes().segment(kPPT, Bytes().raw({0}))), 1, JP2_ERR_SYNTAX, {}},

      // Nppm taken from the main header's PPM data.
      {"Nppm equal to the PPM data", ppm(Bytes().u8(0).u32(2).raw({1, 2})).append(part(0)), 1, 0, {}},
      {"Nppm beyond the PPM data", ppm(Bytes().u8(0).u32(3).raw({1, 2})).append(part(0)), 1, JP2_ERR_SYNTAX, {}},
      {"Nppm cut by the end of the PPM data",
       ppm(Bytes().u8(0).u32(0).raw({0, 0})).append(part(0)).append(part(0)),
       2,
       JP2_ERR_SYNTAX,
       {}},
  };
}

// ---------------------------------------------------------------------------
// Tests

TEST(MarkerSegments, MainHeaderCases) {
  for (const HeaderCase& k : main_header_cases()) {
    SCOPED_TRACE(k.name);
    Session s;
    EXPECT_EQ(s.open(k.bytes, k.components), k.expected);
    // Accepted cases all end in tail(), whose SOT must be where reading stopped.
    if (k.expected == 0) {
      const auto sot = static_cast<uint32_t>(k.bytes.size() - tail().size());
      EXPECT_EQ(s.sot, sot);
      EXPECT_EQ(s.d.h->input.first_tile_part, sot);
    }
  }
}

TEST(MarkerSegments, HugeTilePlanFailsBeforeAllocating) {
  // 65535 tiles x 16384 components of records cannot be expressed as a block.
  Bytes body = siz_fields({.xsiz = 65535, .ysiz = 1, .xtsiz = 1, .ytsiz = 1}, 16384);
  for (uint32_t i = 0; i < 16384; ++i) body.raw({7, 1, 1});
  Session s;
  s.in.bytes = Bytes().u16(kSOC).segment(kSIZ, body).append(cod()).append(qcd()).append(tail()).v;
  ASSERT_EQ(s.d.open(s.in, 16384, &s.alloc), 0);
  const int before = s.alloc.allocations;
  HeaderContext c = s.d.context();
  EXPECT_EQ(read_main_header(c, 0, &s.sot), JP2_ERR_MEMORY);
  EXPECT_EQ(s.alloc.allocations, before);
  EXPECT_EQ(s.main().tile_count, 0u);
}

TEST(MarkerSegments, TileRecordsWithinOneBlockButBeyondTheBudgetAreRefused) {
  // 65535 tiles x 100 components fit one 32-bit block but pass the handle's
  // budget for geometry: a header of a few hundred bytes may not make the
  // decoder take gigabytes.
  Bytes body = siz_fields({.xsiz = 65535, .ysiz = 1, .xtsiz = 1, .ytsiz = 1}, 100);
  for (uint32_t i = 0; i < 100; ++i) body.raw({7, 1, 1});
  Session s;
  s.in.bytes = Bytes().u16(kSOC).segment(kSIZ, body).append(cod()).append(qcd()).append(tail()).v;
  ASSERT_EQ(s.d.open(s.in, 100, &s.alloc), 0);
  const uint64_t records = uint64_t{65535} * (sizeof(TileCoding) + sizeof(TileReading) + 100 * sizeof(ComponentCoding));
  ASSERT_GT(records, kGeometryBudget);
  ASSERT_LT(records, kMaxBlock);
  const int before = s.alloc.allocations;
  HeaderContext c = s.d.context();
  EXPECT_EQ(read_main_header(c, 0, &s.sot), JP2_ERR_MEMORY);
  EXPECT_EQ(s.alloc.allocations, before);
}

TEST(MarkerSegments, CommentContentMustBePresent) {
  // Through the header walk a cut COM also fails at the next marker, so ask
  // the reader itself. The input ends with Rcom and four bytes of content:
  // L 8 covers exactly that, L 9 one byte more.
  Session s;
  const Bytes b = with(Bytes());
  ASSERT_EQ(s.open(Bytes(b).u16(kCOM).u16(8).u16(1).raw({'a', 'b', 'c', 'd'})), 0);
  const auto body = static_cast<uint32_t>(b.size() + 4);
  HeaderContext c = s.d.context();
  EXPECT_EQ(read_com(c, 8, false, body, 0), 0);
  EXPECT_EQ(read_com(c, 9, false, body, 0), JP2_ERR_SHORT_DATA);
}

TEST(TilePart, HeaderCases) {
  for (const PartCase& k : tile_part_cases()) {
    SCOPED_TRACE(k.name);
    Session s;
    ASSERT_EQ(s.open(k.bytes), 0);
    uint32_t offset = s.sot, tile = 99, next = 99;
    for (uint32_t i = 1; i < k.parts; ++i, offset = next) {
      ASSERT_EQ(s.tile_part(offset, &tile, &next), 0);
      ASSERT_NE(next, 0u);
    }
    EXPECT_EQ(s.tile_part(offset, &tile, &next), k.expected);
    if (k.next) {
      EXPECT_EQ(next, *k.next);
    }
  }
}

TEST(HeaderGeometry, OffsetsTilesAndSubsampling) {
  // Image [5,30) x [3,20); tiles 10x7 from (2,1): ceil(28/10) = 3 across,
  // ceil(19/7) = 3 down. Tile columns x: [5,12) [12,22) [22,30);
  // rows y: [3,8) [8,15) [15,20).
  const Grid g{.xsiz = 30, .ysiz = 20, .xosiz = 5, .yosiz = 3, .xtsiz = 10, .ytsiz = 7, .xtosiz = 2, .ytosiz = 1};
  // Components: 8-bit 1x1; 16-bit 2x3; signed 12-bit 3x2.
  Bytes body = siz_fields(g, 3).raw({7, 1, 1, 15, 2, 3, 0x80 | 11, 3, 2});
  Session s;
  ASSERT_EQ(s.open(Bytes().u16(kSOC).segment(kSIZ, body).append(cod()).append(qcd()).append(tail()), 3), 0);
  const MainHeader& m = s.main();
  EXPECT_EQ(m.xsiz, 30u);
  EXPECT_EQ(m.yosiz, 3u);
  EXPECT_EQ(m.xtosiz, 2u);
  EXPECT_EQ(m.csiz, 3u);
  EXPECT_EQ(m.tiles_across, 3u);
  EXPECT_EQ(m.tiles_down, 3u);
  EXPECT_EQ(m.tile_count, 9u);
  EXPECT_EQ(m.depth[0], 8);
  EXPECT_EQ(m.depth[1], 16);
  EXPECT_EQ(m.depth[2], -12);
  EXPECT_EQ(m.xrsiz[1], 2u);
  EXPECT_EQ(m.yrsiz[2], 2u);

  struct Bounds {
    uint32_t x0, y0, x1, y1;
  };
  const Tile* tiles = s.d.h->grid.tiles;
  auto tile = [&](uint32_t i) { return Bounds{tiles[i].tx0, tiles[i].ty0, tiles[i].tx1, tiles[i].ty1}; };
  auto tc = [&](uint32_t i, uint32_t c) {
    const TileComponent& t = tiles[i].components[c];
    EXPECT_EQ(t.width, t.tcx1 - t.tcx0);
    EXPECT_EQ(t.height, t.tcy1 - t.tcy0);
    return Bounds{t.tcx0, t.tcy0, t.tcx1, t.tcy1};
  };
  auto same = [](Bounds a, Bounds b) { return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1; };

  EXPECT_TRUE(same(tile(0), {5, 3, 12, 8}));     // max(2,5), max(1,3), min(12,30), min(8,20)
  EXPECT_TRUE(same(tile(4), {12, 8, 22, 15}));   // the middle tile
  EXPECT_TRUE(same(tile(8), {22, 15, 30, 20}));  // min(32,30), min(22,20)
  EXPECT_TRUE(same(tile(2), {22, 3, 30, 8}));
  EXPECT_TRUE(same(tile(6), {5, 15, 12, 20}));

  EXPECT_TRUE(same(tc(0, 0), {5, 3, 12, 8}));
  EXPECT_TRUE(same(tc(0, 1), {3, 1, 6, 3}));    // ceil(5/2), ceil(3/3), ceil(12/2), ceil(8/3)
  EXPECT_TRUE(same(tc(0, 2), {2, 2, 4, 4}));    // ceil(5/3), ceil(3/2), ceil(12/3), ceil(8/2)
  EXPECT_TRUE(same(tc(4, 1), {6, 3, 11, 5}));   // ceil(12/2), ceil(8/3), ceil(22/2), ceil(15/3)
  EXPECT_TRUE(same(tc(4, 2), {4, 4, 8, 8}));    // ceil(12/3), ceil(8/2), ceil(22/3), ceil(15/2)
  EXPECT_TRUE(same(tc(8, 1), {11, 5, 15, 7}));  // ceil(22/2), ceil(15/3), ceil(30/2), ceil(20/3)
  EXPECT_TRUE(same(tc(8, 2), {8, 8, 10, 10}));  // ceil(22/3), ceil(15/2), ceil(30/3), ceil(20/2)

  // Widths over the first row, heights down the first column:
  // component 0: 7+10+8 = 25, 5+7+5 = 17; component 1: 3+5+4 = 12, 2+2+2 = 6;
  // component 2: 2+4+2 = 8, 2+4+2 = 8.
  const ComponentGeometry& img = s.d.h->image.components;
  const uint32_t width[] = {25, 12, 8}, height[] = {17, 6, 8}, x0[] = {5, 3, 2}, y0[] = {3, 1, 2};
  for (uint32_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(img.width[c], width[c]);
    EXPECT_EQ(img.height[c], height[c]);
    EXPECT_EQ(img.x0[c], x0[c]);
    EXPECT_EQ(img.y0[c], y0[c]);
    EXPECT_EQ(img.out_width[c], width[c]);
    EXPECT_EQ(img.out_height[c], height[c]);
  }
  EXPECT_EQ(s.d.h->grid.widest_component, 10u);  // component 0 in the middle column
}

TEST(HeaderGeometry, TileGridAtTheTopOfTheRange) {
  // XTOsiz + XTsiz = 0xFFFFFFF0 + 0x20 exceeds 32 bits: one tile across,
  // x in [max(0xFFFFFFF0, 0xFFFFFFF8), min(2^32 + 16, 0xFFFFFFFF)).
  const Grid g{.xsiz = 0xFFFFFFFF, .ysiz = 8, .xosiz = 0xFFFFFFF8, .xtsiz = 0x20, .ytsiz = 8, .xtosiz = 0xFFFFFFF0};
  Session s;
  ASSERT_EQ(s.open(siz_case(siz_fields(g, 1).raw({7, 1, 1}))), 0);
  ASSERT_EQ(s.main().tile_count, 1u);
  EXPECT_EQ(s.tile(0).tx0, 0xFFFFFFF8u);
  EXPECT_EQ(s.tile(0).tx1, 0xFFFFFFFFu);
  EXPECT_EQ(s.d.h->image.components.width[0], 7u);
  EXPECT_EQ(s.d.h->image.components.x0[0], 0xFFFFFFF8u);
}

TEST(MarkerSegments, CodingAndQuantisationPrecedence) {
  // Two tiles, three like components (the component transform needs them),
  // of which 0 and 1 are checked. The main header's COC and QCC for
  // component 1 come before COD and QCD; tile 0's first tile-part has COC and
  // QCC before COD and QCD for the other component, and a region shift.
  const Grid g{.xsiz = 64, .ysiz = 32, .xtsiz = 32, .ytsiz = 32};
  Bytes main = Bytes()
                   .u16(kSOC)
                   .append(siz(3, g))
                   // COC 1: precincts; 2 levels, xcb 3, ycb 2, style 0x15, 9/7, PP 0x54 0x65 0x76.
                   .segment(kCOC, Bytes().u8(1).u8(1).raw({2, 3, 2, 0x15, 0, 0x54, 0x65, 0x76}))
                   // COD: SOP, LRCP, 1 layer; 5 levels, 64x64 blocks, 5/3.
                   .append(cod(0x02, 0x00000100, {5, 4, 4, 0, 1}))
                   // QCC 1: derived, guard 1, exponent 9, mantissa 0x403.
                   .segment(kQCC, Bytes().u8(1).u8(0x21).u16(0x4C03))
                   // QCD: none, guard 2, exponents 9 10 10 11.
                   .segment(kQCD, Bytes().raw({0x40, 0x48, 0x50, 0x50, 0x58}))
                   .segment(kRGN, Bytes().raw({0, 0, 5}));
  Bytes tile0 = Bytes()
                    // COC 0: 1 level, xcb 2, ycb 3, style 0x2A, 5/3.
                    .segment(kCOC, Bytes().u8(0).u8(0).raw({1, 2, 3, 0x2A, 1}))
                    // COD: EPH, RPCL, 3 layers, MCT; 3 levels, xcb 5, ycb 3, bypass, 9/7.
                    .append(cod(0x04, 0x02000301, {3, 5, 3, 0x01, 0}))
                    // QCC 1: expounded, guard 3, (17,1) (16,2) (16,3) (15,4).
                    .segment(kQCC, Bytes().u8(1).u8(0x62).u16(0x8801).u16(0x8002).u16(0x8003).u16(0x7804))
                    // QCD: none, guard 1, exponent 6.
                    .segment(kQCD, Bytes().raw({0x20, 0x30}))
                    .segment(kRGN, Bytes().raw({1, 0, 7}));
  Session s;
  ASSERT_EQ(s.open(main.append(part(0, tile0)).append(part(1)).u16(kEOC), 3), 0);
  ASSERT_EQ(s.walk(2), 0);

  // Tile 0, component 0: tile COC over tile COD; tile QCD over main QCD.
  const ComponentCoding& a = s.coding(0).components[0];
  EXPECT_EQ(a.style.levels, 1u);
  EXPECT_EQ(a.style.xcb, 4u);
  EXPECT_EQ(a.style.ycb, 5u);
  EXPECT_EQ(a.style.transform, 1u);
  EXPECT_EQ(style_bits(a), 0x2Au);
  EXPECT_EQ(a.style.precincts_given, 0u);
  EXPECT_EQ(a.style.ppx[1], 15u);
  EXPECT_EQ(a.style.ppy[1], 15u);
  EXPECT_EQ(a.quant.style, 0u);
  EXPECT_EQ(a.quant.guard_bits, 1u);
  ASSERT_EQ(a.quant.count, 1u);
  EXPECT_EQ(a.quant.exponents[0], 6u);
  EXPECT_EQ(a.roi_shift, 5u);

  // Tile 0, component 1: tile COD over main COC; tile QCC over tile QCD.
  const ComponentCoding& b = s.coding(0).components[1];
  EXPECT_EQ(b.style.levels, 3u);
  EXPECT_EQ(b.style.xcb, 7u);
  EXPECT_EQ(b.style.ycb, 5u);
  EXPECT_EQ(b.style.transform, 0u);
  EXPECT_EQ(style_bits(b), 0x01u);
  EXPECT_EQ(b.style.precincts_given, 0u);
  EXPECT_EQ(b.style.ppx[0], 15u);
  EXPECT_EQ(b.quant.style, 2u);
  EXPECT_EQ(b.quant.guard_bits, 3u);
  ASSERT_EQ(b.quant.count, 4u);
  const uint8_t b_exp[] = {17, 16, 16, 15};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b.quant.exponents[i], b_exp[i]) << i;
    EXPECT_EQ(b.quant.mantissas[i], i + 1) << i;
  }
  EXPECT_EQ(b.roi_shift, 7u);

  // Tile 1, component 0: main COD and QCD.
  const ComponentCoding& c = s.coding(1).components[0];
  EXPECT_EQ(c.style.levels, 5u);
  EXPECT_EQ(c.style.xcb, 6u);
  EXPECT_EQ(c.style.ycb, 6u);
  EXPECT_EQ(c.style.transform, 1u);
  EXPECT_EQ(style_bits(c), 0u);
  for (int r = 0; r <= 5; ++r) {
    EXPECT_EQ(c.style.ppx[r], 15u) << r;
    EXPECT_EQ(c.style.ppy[r], 15u) << r;
  }
  EXPECT_EQ(c.quant.style, 0u);
  EXPECT_EQ(c.quant.guard_bits, 2u);
  ASSERT_EQ(c.quant.count, 4u);
  const uint8_t c_exp[] = {9, 10, 10, 11};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.quant.exponents[i], c_exp[i]) << i;
  EXPECT_EQ(c.roi_shift, 5u);
  EXPECT_GT(c.revision, 0u);

  // Tile 1, component 1: main COC and QCC survive the later main COD and QCD.
  const ComponentCoding& d = s.coding(1).components[1];
  EXPECT_EQ(d.style.levels, 2u);
  EXPECT_EQ(d.style.xcb, 5u);
  EXPECT_EQ(d.style.ycb, 4u);
  EXPECT_EQ(d.style.transform, 0u);
  EXPECT_EQ(style_bits(d), 0x15u);
  EXPECT_EQ(d.style.precincts_given, 1u);
  const uint8_t ppx[] = {4, 5, 6}, ppy[] = {5, 6, 7};
  for (int r = 0; r <= 2; ++r) {
    EXPECT_EQ(d.style.ppx[r], ppx[r]) << r;
    EXPECT_EQ(d.style.ppy[r], ppy[r]) << r;
  }
  EXPECT_EQ(d.quant.style, 1u);
  EXPECT_EQ(d.quant.guard_bits, 1u);
  ASSERT_EQ(d.quant.count, 1u);
  EXPECT_EQ(d.quant.exponents[0], 9u);
  EXPECT_EQ(d.quant.mantissas[0], 0x403u);
  EXPECT_EQ(d.roi_shift, 0u);

  // Tile-level fields follow each tile's COD.
  const TileCoding& t0 = s.coding(0);
  const TileCoding& t1 = s.coding(1);
  EXPECT_EQ(t0.progression, 2u);
  EXPECT_EQ(t0.layers, 3u);
  EXPECT_EQ(t0.sop, 0u);
  EXPECT_EQ(t0.eph, 1u);
  EXPECT_EQ(t0.component_transform, 1u);
  EXPECT_EQ(t1.progression, 0u);
  EXPECT_EQ(t1.layers, 1u);
  EXPECT_EQ(t1.sop, 1u);
  EXPECT_EQ(t1.eph, 0u);
  EXPECT_EQ(t1.component_transform, 0u);
  EXPECT_EQ(s.main().component_transform, 1u);
}

TEST(MarkerSegments, PocOrderAndRepeatedPasses) {
  // Main POC with two entries; tile 0 has one in each of its two tile-parts
  // (the first also carries a COD); tile 1 has none.
  const Grid g{.xsiz = 64, .ysiz = 32, .xtsiz = 32, .ytsiz = 32};
  Bytes b = prefix(1, g)
                .segment(kPOC, poc_entry(0, 0, 3, 2, 0, 1).append(poc_entry(1, 0, 5, 4, 1, 4)))
                .append(part(0, Bytes().append(cod()).segment(kPOC, poc_entry(2, 0, 7, 3, 1, 2))))
                .append(part(0, Bytes().segment(kPOC, poc_entry(0, 0, 1, 1, 1, 3))))
                .append(part(1))
                .u16(kEOC);
  Session s;
  ASSERT_EQ(s.open(b), 0);

  auto check = [&] {
    const MainHeader& m = s.main();
    const TileCoding& t0 = s.coding(0);
    const TileCoding& t1 = s.coding(1);
    // Tile-part entries go to the tile's list in the order read, main-header
    // ones to the main list.
    ASSERT_EQ(t0.poc.count, 2u);
    ASSERT_EQ(m.poc.count, 2u);
    EXPECT_EQ(t1.poc.count, 0u);
    const PocEntry* entries[] = {&t0.poc.entries[0], &t0.poc.entries[1], &m.poc.entries[0], &m.poc.entries[1]};
    const uint8_t order[] = {2, 3, 1, 4}, res_start[] = {2, 0, 0, 1}, res_end[] = {3, 1, 2, 4};
    const uint16_t layer_end[] = {7, 1, 3, 5}, comp_end[] = {1, 1, 256, 1};
    for (uint32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const PocEntry& e = *entries[i];
      EXPECT_EQ(e.order, order[i]);
      EXPECT_EQ(e.res_start, res_start[i]);
      EXPECT_EQ(e.res_end, res_end[i]);
      EXPECT_EQ(e.comp_start, 0u);
      EXPECT_EQ(e.comp_end, comp_end[i]);
      EXPECT_EQ(e.layer_end, layer_end[i]);
    }
    // A tile with entries of its own uses those alone; the others use the
    // main header's.
    ASSERT_EQ(poc_count(m, t0), 2u);
    EXPECT_EQ(&poc_at(m, t0, 0), &t0.poc.entries[0]);
    EXPECT_EQ(&poc_at(m, t0, 1), &t0.poc.entries[1]);
    ASSERT_EQ(poc_count(m, t1), 2u);
    EXPECT_EQ(&poc_at(m, t1, 0), &m.poc.entries[0]);
    EXPECT_EQ(&poc_at(m, t1, 1), &m.poc.entries[1]);
  };

  ASSERT_EQ(s.walk(3), 0);
  check();
  // Without a reset the first tile-part looks like a later one: COD refused.
  uint32_t tile = 0, next = 0;
  EXPECT_EQ(s.tile_part(s.sot, &tile, &next), JP2_ERR_SYNTAX);

  reset_tile_part_state(s.main(), s.d.h->reading);
  EXPECT_EQ(s.reading(0).tile_parts_read, 0u);
  ASSERT_EQ(s.walk(3), 0);
  check();
}

TEST(MarkerSegments, PocWideFieldsAndFailedSegment) {
  // More than 256 components: 9-byte entries, CEpoc 0 meaning 16384.
  {
    Session s;
    Bytes entry = Bytes().u8(1).u16(3).u16(2).u8(4).u16(0).u8(2);
    ASSERT_EQ(s.open(with(Bytes().segment(kPOC, entry), 257), 257), 0);
    ASSERT_EQ(s.main().poc.count, 1u);
    const PocEntry& e = s.main().poc.entries[0];
    EXPECT_EQ(e.res_start, 1u);
    EXPECT_EQ(e.comp_start, 3u);
    EXPECT_EQ(e.layer_end, 2u);
    EXPECT_EQ(e.res_end, 4u);
    EXPECT_EQ(e.comp_end, 16384u);
    EXPECT_EQ(e.order, 2u);
  }
  // A segment whose second entry is bad adds nothing; an earlier one stays.
  {
    Session s;
    Bytes segments = Bytes()
                         .segment(kPOC, poc_entry(0, 0, 1, 6, 1, 0))
                         .segment(kPOC, poc_entry(0, 0, 2, 6, 1, 0).append(poc_entry(2, 0, 1, 2, 1, 0)));
    EXPECT_EQ(s.open(with(segments)), JP2_ERR_SYNTAX);
    ASSERT_EQ(s.main().poc.count, 1u);
    EXPECT_EQ(s.main().poc.entries[0].layer_end, 1u);
  }
}

TEST(TilePart, WalkRecordsBodiesAndNext) {
  // Two tiles: a sized tile-part of tile 1 with a COM and 5 data bytes, then
  // tile 0 with Psot 0 and 3 data bytes.
  const Grid g{.xsiz = 64, .ysiz = 32, .xtsiz = 32, .ytsiz = 32};
  const Bytes p = prefix(1, g);
  const Bytes com = Bytes().segment(kCOM, Bytes().u16(1).raw({'h', 'i'}));
  const Bytes a = part(1, com, 5);  // 12 + 8 + 2 + 5 = 27 bytes
  const Bytes b = sot(0, 0, 0, 1).u16(kSOD).raw({7, 8, 9});
  Session s;
  ASSERT_EQ(s.open(Bytes(p).append(a).append(b)), 0);
  const auto at = static_cast<uint32_t>(p.size());
  EXPECT_EQ(s.sot, at);
  EXPECT_EQ(s.d.h->input.first_tile_part, at);

  uint32_t tile = 99, next = 99;
  ASSERT_EQ(s.tile_part(at, &tile, &next), 0);
  EXPECT_EQ(tile, 1u);
  EXPECT_EQ(next, at + 27);
  const TilePartData& t1 = s.part(1);
  EXPECT_EQ(s.reading(1).tile_parts_read, 1u);
  EXPECT_EQ(t1.body_position, at + 22);
  EXPECT_EQ(t1.body_end, at + 27);
  EXPECT_EQ(t1.body_to_end, 0u);
  EXPECT_EQ(t1.header_source, kHeadersInData);
  EXPECT_EQ(t1.header_position, at + 22);
  EXPECT_EQ(t1.header_end, at + 27);

  ASSERT_EQ(s.tile_part(next, &tile, &next), 0);
  EXPECT_EQ(tile, 0u);
  EXPECT_EQ(next, 0u);
  const TilePartData& t0 = s.part(0);
  EXPECT_EQ(t0.body_position, at + 27 + 14);
  EXPECT_EQ(t0.body_to_end, 1u);
  EXPECT_EQ(t0.header_source, kHeadersInData);
  EXPECT_EQ(t0.header_position, at + 27 + 14);
  EXPECT_EQ(s.reading(1).tile_parts_read, 1u);
}

TEST(TilePart, PpmHeadersCrossSegments) {
  // PPM data (logical positions): [0,4) Nppm 3, [4,7) headers, [7,11) Nppm 5
  // split 2 + 2 across the two segments, [11,16) headers.
  const Grid g{.xsiz = 64, .ysiz = 32, .xtsiz = 32, .ytsiz = 32};
  const Bytes p = prefix(1, g);
  const Bytes ppm0 = Bytes().segment(kPPM, Bytes().u8(0).u32(3).raw({0xA1, 0xA2, 0xA3}).u16(0));
  const Bytes ppm1 = Bytes().segment(kPPM, Bytes().u8(1).u16(5).raw({0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
  Session s;
  ASSERT_EQ(s.open(Bytes(p).append(ppm0).append(ppm1).append(part(0)).append(part(1)).u16(kEOC)), 0);
  const auto at0 = static_cast<uint32_t>(p.size()), at1 = static_cast<uint32_t>(at0 + ppm0.size());
  ASSERT_EQ(s.d.h->reading.ppm.count, 2u);
  EXPECT_EQ(s.d.h->reading.ppm.pieces[0].offset, at0 + 5);  // past marker, length and Zppm
  EXPECT_EQ(s.d.h->reading.ppm.pieces[0].length, 9u);
  EXPECT_EQ(s.d.h->reading.ppm.pieces[1].offset, at1 + 5);
  EXPECT_EQ(s.d.h->reading.ppm.pieces[1].length, 7u);
  EXPECT_EQ(packed_length(s.d.h->reading.ppm), 16u);

  uint8_t got[6] = {};
  ASSERT_EQ(read_packed(s.d.h->input, s.d.h->reading.ppm, 5, got, 6), 0);
  const uint8_t want[] = {0xA2, 0xA3, 0, 0, 0, 5};
  EXPECT_TRUE(std::equal(got, got + 6, want));
  EXPECT_EQ(read_packed(s.d.h->input, s.d.h->reading.ppm, 14, got, 3), JP2_ERR_SHORT_DATA);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    if (pass) reset_tile_part_state(s.main(), s.d.h->reading);
    uint32_t tile = 0, next = 0;
    ASSERT_EQ(s.tile_part(s.sot, &tile, &next), 0);
    EXPECT_EQ(s.part(0).header_source, kHeadersPpm);
    EXPECT_EQ(s.part(0).header_position, 4u);
    EXPECT_EQ(s.part(0).header_end, 7u);
    EXPECT_EQ(s.d.h->reading.ppm_position, 7u);
    ASSERT_EQ(s.tile_part(next, &tile, &next), 0);
    EXPECT_EQ(s.part(1).header_source, kHeadersPpm);
    EXPECT_EQ(s.part(1).header_position, 11u);
    EXPECT_EQ(s.part(1).header_end, 16u);
    EXPECT_EQ(s.d.h->reading.ppm_position, 16u);
  }
}

TEST(TilePart, PptPositions) {
  // Tile 0: PPT 0 (3 bytes) and PPT 1 (2 bytes) in its first tile-part, PPT 2
  // (4 bytes) in its second.
  const Bytes p = prefix();
  const Bytes ppt0 = Bytes().segment(kPPT, Bytes().u8(0).raw({0xC1, 0xC2, 0xC3}));
  const Bytes ppt1 = Bytes().segment(kPPT, Bytes().u8(1).raw({0xC4, 0xC5}));
  const Bytes ppt2 = Bytes().segment(kPPT, Bytes().u8(2).raw({0xD1, 0xD2, 0xD3, 0xD4}));
  const Bytes first = part(0, Bytes(ppt0).append(ppt1));
  Session s;
  ASSERT_EQ(s.open(Bytes(p).append(first).append(part(0, ppt2)).u16(kEOC)), 0);
  const TileReading& t = s.reading(0);
  const TilePartData& d = s.part(0);
  const auto at = static_cast<uint32_t>(p.size());

  uint32_t tile = 0, next = 0;
  ASSERT_EQ(s.tile_part(at, &tile, &next), 0);
  ASSERT_EQ(t.ppt.count, 2u);
  EXPECT_EQ(t.ppt.pieces[0].offset, at + 12 + 5);
  EXPECT_EQ(t.ppt.pieces[0].length, 3u);
  EXPECT_EQ(t.ppt.pieces[1].offset, at + 12 + 8 + 5);
  EXPECT_EQ(t.ppt.pieces[1].length, 2u);
  EXPECT_EQ(d.header_source, kHeadersPpt);
  EXPECT_EQ(d.header_position, 0u);
  EXPECT_EQ(d.header_end, 5u);

  s.reading(0).ppt_position = 5;  // as the packet reader leaves it after the first tile-part
  ASSERT_EQ(s.tile_part(next, &tile, &next), 0);
  ASSERT_EQ(t.ppt.count, 3u);
  EXPECT_EQ(t.ppt.pieces[2].offset, at + first.size() + 12 + 5);
  EXPECT_EQ(d.header_position, 5u);
  EXPECT_EQ(d.header_end, 9u);
  uint8_t got[4] = {};
  ASSERT_EQ(read_packed(s.d.h->input, t.ppt, 3, got, 4), 0);
  const uint8_t want[] = {0xC4, 0xC5, 0xD1, 0xD2};
  EXPECT_TRUE(std::equal(got, got + 4, want));

  reset_tile_part_state(s.main(), s.d.h->reading);
  EXPECT_EQ(t.ppt_position, 0u);
  ASSERT_EQ(s.tile_part(at, &tile, &next), 0);
  EXPECT_EQ(t.ppt.count, 2u);
  EXPECT_EQ(d.header_position, 0u);
  EXPECT_EQ(d.header_end, 5u);
}

TEST(MarkerSegments, EveryAllocationFailureIsReportedAndLeaksNothing) {
  // Four tiles; main-header POC and two PPM segments, or tile-part POC and
  // PPT segments: every growing list is exercised.
  const Grid g{.xsiz = 64, .ysiz = 64, .xtsiz = 32, .ytsiz = 32};
  const Bytes poc = Bytes().segment(kPOC, poc_entry(0, 0, 1, 6, 1, 0));
  const Bytes with_ppm = prefix(1, g)
                             .append(poc)
                             .segment(kPPM, Bytes().u8(0).u32(0).u32(0))
                             .segment(kPPM, Bytes().u8(1).u32(0).u32(0))
                             .append(part(0, poc))
                             .append(part(1))
                             .append(part(2, poc))
                             .append(part(3))
                             .u16(kEOC);
  const Bytes ppt0 = Bytes().segment(kPPT, Bytes().u8(0).raw({0x80}));
  const Bytes ppt1 = Bytes().segment(kPPT, Bytes().u8(1).raw({0x80}));
  const Bytes with_ppt = prefix(1, g)
                             .append(poc)
                             .append(part(0, Bytes(ppt0).append(ppt1).append(poc)))
                             .append(part(1, ppt0))
                             .append(part(2, Bytes(poc).append(poc)))
                             .append(part(3))
                             .u16(kEOC);

  for (const Bytes* stream : {&with_ppm, &with_ppt}) {
    SCOPED_TRACE(stream == &with_ppm ? "PPM" : "PPT");
    const int failures = fail_each_allocation(
        [&](CountingAllocator& a) {
          Session s;
          int32_t st = s.open(*stream, 1, &a);
          if (st == 0) st = s.walk(4);
          if (s.d.h) {
            EXPECT_EQ(JP2_Decompress_End(s.d.h), 0);
            s.d.h = nullptr;
          }
          return st;
        },
        true);               // carved records must still be aligned
    EXPECT_GE(failures, 7);  // handle, cache, tiles, main POC, two more lists
  }
}

}  // namespace
}  // namespace kestrove
