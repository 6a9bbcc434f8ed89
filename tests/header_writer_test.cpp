// Codestream header writing: which segments each parameter set gets and
// their lengths (worked out by hand from the segment layouts), the predicted
// sizes against what is written, every field read back by our own header
// readers, whole codestreams with empty packets decoded by our decoder, the
// main header as opj_dump sees it, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "interop_support.h"
#include "syntax/codestream.h"
#include "syntax/header_writer.h"
#include "syntax/jp2_boxes.h"
#include "test_support.h"

namespace kestrove {
namespace {

using test::CountingAllocator;
using test::Decoder;
using test::MemoryInput;
using test::Output;

// Corners on the reference grid, named as in the SIZ segment: the image runs from (xosiz, yosiz)
// up to but not including (xsiz, ysiz), and tiles of xtsiz by ytsiz are laid from (xtosiz,
// ytosiz). The defaults give one 64x64 tile that the image fills.
struct Grid {
  uint32_t xsiz = 64, ysiz = 64, xosiz = 0, yosiz = 0;
  uint32_t xtsiz = 64, ytsiz = 64, xtosiz = 0, ytosiz = 0;
};

// Division rounded up. The sum is taken in 64 bits, so a 32-bit a near its limit does not wrap; b
// must not be zero. For example up(103, 40) = 142 / 40 = 3.
uint32_t up(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// A MainHeader and its arrays, filled by hand. Every tile-component starts
// as: 5 levels, 64x64 code-blocks, 5/3, no precincts, no quantisation with
// 2 guard bits and exponents that differ per band; every tile LRCP, one
// layer. Not copyable: the record points into the vectors.
struct Params {
  // Value-initialised, so a field that the constructor does not set is zero.
  MainHeader m{};
  std::vector<int8_t> depth;
  std::vector<uint8_t> xr, yr;
  std::vector<TileCoding> tiles;
  std::vector<ComponentCoding> comps;

  Params(uint32_t csiz, const Grid& g) : depth(csiz, 8), xr(csiz, 1), yr(csiz, 1) {
    m.xsiz = g.xsiz, m.ysiz = g.ysiz, m.xosiz = g.xosiz, m.yosiz = g.yosiz;
    m.xtsiz = g.xtsiz, m.ytsiz = g.ytsiz, m.xtosiz = g.xtosiz, m.ytosiz = g.ytosiz;
    m.csiz = m.components = static_cast<uint16_t>(csiz);
    // Tiles are counted from the tile offset, not the image offset. With xsiz 105, xtosiz 2 and
    // xtsiz 40 this is 103 / 40 rounded up, 3 tiles across.
    m.tiles_across = up(g.xsiz - g.xtosiz, g.xtsiz);
    m.tiles_down = up(g.ysiz - g.ytosiz, g.ytsiz);
    m.tile_count = m.tiles_across * m.tiles_down;
    tiles.resize(m.tile_count);
    // One flat array for the whole image, a run of csiz records per tile, so component k of tile t
    // is at t * csiz + k. It gets its final size before the tile records take pointers into it; a
    // later resize would leave those pointers dangling.
    comps.resize(size_t{m.tile_count} * csiz);
    for (uint32_t t = 0; t < m.tile_count; ++t) {
      tiles[t].progression = kLRCP;
      tiles[t].layers = 1;
      tiles[t].components = comps.data() + size_t{t} * csiz;
    }
    for (ComponentCoding& cc : comps) {
      CodingStyle& cs = cc.style;
      cs.levels = 5;
      cs.xcb = cs.ycb = 6;
      // Transform 1 is the reversible 5/3. The quantisation style is not set here: resize
      // value-initialised it to 0, which is the style without quantisation that belongs with this
      // transform.
      cs.transform = 1;
      std::fill(std::begin(cs.ppx), std::end(cs.ppx), kNoPrecincts);
      std::fill(std::begin(cs.ppy), std::end(cs.ppy), kNoPrecincts);
      cc.quant.guard_bits = 2;
      // Exponents cycle through 8 to 14 and mantissas step by 13, so neighbouring bands never
      // share a value and a reader or writer that is off by one band is caught. The whole array is
      // filled, also past the bands that the levels use, so writing too many bands would show as
      // well.
      for (uint32_t i = 0; i < kMaxBands; ++i) {
        cc.quant.exponents[i] = static_cast<uint8_t>(8 + i % 7);
        cc.quant.mantissas[i] = static_cast<uint16_t>(100 + 13 * i);
      }
    }
    m.depth = depth.data();
    m.xrsiz = xr.data();
    m.yrsiz = yr.data();
    m.tiles = tiles.data();
  }
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  // Goes through the tile record's own pointer, as the code under test does. Neither index is
  // checked.
  ComponentCoding& at(uint32_t t, uint32_t k) { return tiles[t].components[k]; }
  // The same change to every tile (tile-level) or tile-component.
  void every_tile(const std::function<void(TileCoding&)>& fn) {
    for (TileCoding& t : tiles) fn(t);
  }
  void every_component(uint32_t k, const std::function<void(ComponentCoding&)>& fn) {
    // Because tile 0 changes along with the others, such a change belongs in the main header and
    // leaves the tile-part headers plain.
    for (uint32_t t = 0; t < m.tile_count; ++t) fn(at(t, k));
  }
};

// Irreversible with expounded or derived quantisation.
void irreversible(ComponentCoding& cc, uint8_t style) {
  // Transform 0 is the irreversible 9/7. Style 1 is derived (one step size, the rest follow from
  // it) and 2 expounded (one per band). Exponents, mantissas and guard bits keep their values;
  // from here on the mantissas count, which style 0 does not carry.
  cc.style.transform = 0;
  cc.quant.style = style;
}

// --- Writing whole codestreams ---

struct Written {
  // What write_stream produced, with the positions needed to check it. Sizes ending in _size are
  // predictions from the size functions and those ending in _written are what the writers
  // reported, kept apart so that a test can compare them.
  std::vector<uint8_t> bytes;
  uint32_t start = 0;  // offset of SOC
  uint32_t main_size = 0, main_written = 0;
  // One entry per tile, indexed by tile, since each tile gets exactly one tile-part. part_size and
  // part_written cover the header from SOT to SOD; data_length is the packet data after it.
  std::vector<uint32_t> part_offset, part_size, part_written, data_length;
};

// Writes `prefix` (e.g. JP2 boxes) then the main header, each tile's
// tile-part with its packet data from `data(tile)`, and EOC, through an
// output buffer of the given capacity.
Written write_stream(const Params& p, const std::function<std::vector<uint8_t>(uint32_t)>& data,
                     uint32_t capacity = 2048, const std::vector<uint8_t>& prefix = {}) {
  Written w;
  Output out(capacity, 0xEE);
  uint32_t at = 0;
  if (!prefix.empty()) {
    EXPECT_EQ(write_at(out.o, prefix.data(), 0, static_cast<uint32_t>(prefix.size())), 0);
    at = static_cast<uint32_t>(prefix.size());
  }
  w.start = at;
  EXPECT_EQ(main_header_size(p.m, &w.main_size), 0);
  EXPECT_EQ(write_main_header(out.o, at, p.m, &w.main_written), 0);
  // Moves on by the bytes written, not by the predicted size, so a wrong prediction shows up in
  // the comparison and does not also shift the stream.
  at += w.main_written;
  for (uint32_t t = 0; t < p.m.tile_count; ++t) {
    const std::vector<uint8_t> body = data(t);
    uint32_t size = 0, written = 0;
    EXPECT_EQ(tile_part_header_size(p.m, t, &size), 0);
    // The header needs the length of the data before the data is written, because Psot counts
    // both.
    EXPECT_EQ(write_tile_part_header(out.o, at, p.m, t, body.size(), &written), 0);
    w.part_offset.push_back(at);
    w.part_size.push_back(size);
    w.part_written.push_back(written);
    w.data_length.push_back(static_cast<uint32_t>(body.size()));
    at += written;
    // An empty vector may have a null data pointer, so nothing is passed on for an empty body.
    if (!body.empty()) {
      EXPECT_EQ(write_at(out.o, body.data(), at, static_cast<uint32_t>(body.size())), 0);
    }
    at += static_cast<uint32_t>(body.size());
  }
  uint32_t eoc = 0;
  // write_eoc takes no offset: it appends at the highest offset written so far. The size check
  // below shows that this is right behind the last body.
  EXPECT_EQ(write_eoc(out.o, &eoc), 0);
  EXPECT_EQ(eoc, 2u);
  // Up to a buffer's worth of bytes may still be waiting in the output; they reach the sink only
  // with this flush, so it must come before the sink is copied.
  EXPECT_EQ(output_flush(out.o), 0);
  w.bytes = out.sink.out;
  EXPECT_EQ(w.bytes.size(), at + 2u);
  return w;
}

// Filler for tests that read headers and skip the data. Lengths run 3, 4, 5, 6 and repeat, so
// neighbouring tiles have different Psot values and mixing up two tiles is noticed. It is not
// valid packet data and must not go to a decoder.
std::vector<uint8_t> some_data(uint32_t tile) { return std::vector<uint8_t>(3 + tile % 4, 0xA5); }

// Marker and L of every segment from SOC on (L 0 for SOC, SOD and EOC),
// jumping from each SOD to the next tile-part by Psot.
using Segments = std::vector<std::pair<uint32_t, uint32_t>>;

Segments segments(const std::vector<uint8_t>& b, uint32_t at) {
  Segments s;
  // Offset of the latest SOT, needed at SOD because Psot is measured from the SOT marker.
  uint32_t sot = 0;
  while (at + 2 <= b.size()) {
    const uint32_t marker = be16(&b[at]);
    if (marker == kSOC || marker == kEOC || marker == kSOD) {
      s.push_back({marker, 0});
      if (marker == kEOC) break;
      // Psot is 6 bytes into the tile-part, after the marker, Lsot and Isot, 2 bytes each. Jumping
      // by it skips the packet data, which has no length field of its own and could not be walked
      // as segments.
      at = marker == kSOD ? sot + be32(&b[sot + 6]) : at + 2;
      continue;
    }
    // A stream cut off inside a segment header ends the walk. The list then lacks its EOC entry
    // and the comparison with the expected one fails.
    if (at + 4 > b.size()) break;
    if (marker == kSOT) sot = at;
    const uint32_t length = be16(&b[at + 2]);
    s.push_back({marker, length});
    // L counts its own two bytes but not the marker, hence the 2: an Lsiz of 41 moves on by 43.
    at += 2 + length;
  }
  return s;
}

// Text for failure messages: marker in hexadecimal, length in decimal, so SOC and a one-component
// SIZ print as "ff4f/0 ff51/41".
std::string describe(const Segments& s) {
  std::ostringstream o;
  for (auto [marker, length] : s) o << std::hex << marker << std::dec << "/" << length << " ";
  return o.str();
}

// --- Reading back ---

// A decoder handle over bytes with the main header read.
struct Reader {
  // The input and the allocator are declared before the decoder that is opened on them. Members
  // are destroyed in reverse order, so both outlive it.
  MemoryInput in;
  CountingAllocator alloc;
  Decoder d;
  uint32_t sot = 0;

  // Returns the first status that is not 0. The component count is needed before the header is
  // read because the handle is created for a given count. On success sot holds the offset of the
  // first tile-part, where the calls to tile_part begin.
  int32_t open(const std::vector<uint8_t>& bytes, uint32_t components, uint32_t start) {
    in.bytes = bytes;
    if (int32_t st = d.open(in, components, &alloc)) return st;
    HeaderContext c = d.context();
    return read_main_header(c, start, &sot);
  }
  // Reads one tile-part header, after open has succeeded. Overrides found in it go into the tile's
  // records in the handle, so main() shows a tile's final values only after its tile-part has been
  // read.
  int32_t tile_part(uint32_t offset, uint32_t* tile, uint32_t* next, TilePartData* data) {
    HeaderContext c = d.context();
    return read_tile_part_header(c, offset, tile, next, data);
  }
  const MainHeader& main() { return d.h->main; }
};

void expect_same_style(const CodingStyle& got, const CodingStyle& want) {
  EXPECT_EQ(got.levels, want.levels);
  EXPECT_EQ(got.xcb, want.xcb);
  EXPECT_EQ(got.ycb, want.ycb);
  EXPECT_EQ(got.transform, want.transform);
  EXPECT_EQ(got.bypass, want.bypass);
  EXPECT_EQ(got.reset, want.reset);
  EXPECT_EQ(got.terminate_each, want.terminate_each);
  EXPECT_EQ(got.vertically_causal, want.vertically_causal);
  EXPECT_EQ(got.predictable, want.predictable);
  EXPECT_EQ(got.segmentation, want.segmentation);
  bool given = false;
  // Levels + 1 resolutions exist. Entries above them are not written, so they are not compared.
  for (uint32_t r = 0; r <= want.levels; ++r) {
    EXPECT_EQ(got.ppx[r], want.ppx[r]) << "resolution " << r;
    EXPECT_EQ(got.ppy[r], want.ppy[r]) << "resolution " << r;
    // 15 in both directions is the same as giving no precincts. One other value at a used
    // resolution makes the segment list them, and then the reader must report them as given.
    given = given || want.ppx[r] != 15 || want.ppy[r] != 15;
  }
  EXPECT_EQ(got.precincts_given, given);
}

void expect_same_quant(const Quantisation& got, const Quantisation& want, uint32_t levels) {
  EXPECT_EQ(got.style, want.style);
  EXPECT_EQ(got.guard_bits, want.guard_bits);
  // Bands carried by the segment: one for derived quantisation, otherwise the lowest band plus
  // three per level. Five levels give 16.
  const uint32_t n = want.style == 1 ? 1 : 3 * levels + 1;
  // A wrong count ends this function, so the loop does not go over bands that were not read. The
  // caller carries on.
  ASSERT_EQ(got.count, n);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(got.exponents[i], want.exponents[i]) << "band " << i;
    // Style 0 stores exponents alone, so there is no mantissa to read back.
    if (want.style != 0) {
      EXPECT_EQ(got.mantissas[i], want.mantissas[i]) << "band " << i;
    }
  }
}

// Reads the stream back and compares every written field, and the tile-part
// framing, with the records.
void expect_read_back(const Params& p, const Written& w) {
  Reader r;
  ASSERT_EQ(r.open(w.bytes, p.m.csiz, w.start), 0);
  // The reader must stop exactly where the writer said that its main header ended.
  EXPECT_EQ(r.sot, w.start + w.main_written);
  const MainHeader& m = r.main();
  EXPECT_EQ(m.xsiz, p.m.xsiz);
  EXPECT_EQ(m.ysiz, p.m.ysiz);
  EXPECT_EQ(m.xosiz, p.m.xosiz);
  EXPECT_EQ(m.yosiz, p.m.yosiz);
  EXPECT_EQ(m.xtsiz, p.m.xtsiz);
  EXPECT_EQ(m.ytsiz, p.m.ytsiz);
  EXPECT_EQ(m.xtosiz, p.m.xtosiz);
  EXPECT_EQ(m.ytosiz, p.m.ytosiz);
  ASSERT_EQ(m.csiz, p.m.csiz);
  ASSERT_EQ(m.tile_count, p.m.tile_count);
  for (uint32_t k = 0; k < m.csiz; ++k) {
    EXPECT_EQ(m.depth[k], p.m.depth[k]) << "component " << k;
    EXPECT_EQ(m.xrsiz[k], p.m.xrsiz[k]) << "component " << k;
    EXPECT_EQ(m.yrsiz[k], p.m.yrsiz[k]) << "component " << k;
  }
  uint32_t offset = r.sot;
  for (uint32_t t = 0; t < p.m.tile_count; ++t) {
    SCOPED_TRACE("tile-part " + std::to_string(t));
    // The grids used here have at most nine tiles, so 99 cannot pass for an index that the reader
    // failed to set.
    uint32_t tile = 99, next = 0;
    TilePartData data{};
    ASSERT_EQ(offset, w.part_offset[t]);
    ASSERT_EQ(r.tile_part(offset, &tile, &next, &data), 0);
    EXPECT_EQ(tile, t);
    EXPECT_EQ(data.body_position, offset + w.part_written[t]);
    // Psot leads from the start of one tile-part to the start of the next: header plus data.
    EXPECT_EQ(next, offset + w.part_written[t] + w.data_length[t]);
    EXPECT_EQ(w.bytes[offset + 10], 0);  // TPsot
    EXPECT_EQ(w.bytes[offset + 11], 1);  // TNsot
    offset = next;
  }
  // Compared in a second loop, after the tile-part headers have been read: values that differ from
  // tile 0 arrive there, such as tile 1's 31 layers in the last case of the table.
  for (uint32_t t = 0; t < p.m.tile_count; ++t) {
    const TileCoding& got = m.tiles[t];
    const TileCoding& want = p.m.tiles[t];
    SCOPED_TRACE("tile " + std::to_string(t));
    EXPECT_EQ(got.progression, want.progression);
    EXPECT_EQ(got.layers, want.layers);
    EXPECT_EQ(got.component_transform, want.component_transform);
    EXPECT_EQ(got.sop, want.sop);
    EXPECT_EQ(got.eph, want.eph);
    for (uint32_t k = 0; k < m.csiz; ++k) {
      SCOPED_TRACE("component " + std::to_string(k));
      expect_same_style(got.components[k].style, want.components[k].style);
      expect_same_quant(got.components[k].quant, want.components[k].quant, want.components[k].style.levels);
      EXPECT_EQ(got.components[k].roi_shift, want.components[k].roi_shift);
    }
  }
}

// --- Segment tables ---

struct Case {
  // One parameter set and the segments it must produce. setup changes a fresh Params built from
  // csiz and grid. Both the segment test and the decoding tests run over this table, so a new
  // entry must also be something that a decoder accepts.
  const char* name;
  uint32_t csiz;
  Grid grid;
  std::function<void(Params&)> setup;
  Segments main;                // SOC to COM
  std::vector<Segments> parts;  // per tile-part, SOT to SOD; one entry for all when alone
};

// A tile that needs nothing beyond the main header: SOT takes 2 + 10 bytes and SOD 2, 14 in all.
const Segments kPlainPart = {{kSOT, 10}, {kSOD, 0}};

// Image and tile sizes with all offsets zero: tiled(96, 64, 32, 32) is three tiles across and two
// down.
Grid tiled(uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
  Grid g;
  g.xsiz = w, g.ysiz = h, g.xtsiz = tw, g.ytsiz = th;
  return g;
}

std::vector<Case> cases() {
  Grid offsets;  // image and tile offsets, 3 x 3 tiles
  // The image is 100 by 91. Its corner (5, 3) lies inside the first tile, which starts at (2, 1);
  // the writer refuses an image offset beyond that tile. Edge tiles are therefore clipped on both
  // sides of the grid.
  offsets.xsiz = 105, offsets.ysiz = 94, offsets.xosiz = 5, offsets.yosiz = 3;
  offsets.xtsiz = 40, offsets.ytsiz = 35, offsets.xtosiz = 2, offsets.ytosiz = 1;
  // clang-format off
  return {
      // Lsiz 38 + 3; Lqcd 3 x 5 + 4; Lcod 12; Lcom 11.
      {"one component, defaults", 1, {}, [](Params&) {},
       {{kSOC, 0}, {kSIZ, 41}, {kQCD, 19}, {kCOD, 12}, {kCOM, 11}}, {kPlainPart}},
      // Expounded: 6 x 3 + 5.
      {"three components, colour transform, expounded", 3, {},
       [](Params& p) {
         // The colour transform works on the first three components together, so the loop below
         // gives them all the same transform, levels and quantisation.
         p.every_tile([](TileCoding& t) { t.component_transform = 1; });
         for (ComponentCoding& cc : p.comps) {
           irreversible(cc, 2);
           cc.style.levels = 3;
           cc.quant.guard_bits = 1;
         }
       },
       {{kSOC, 0}, {kSIZ, 47}, {kQCD, 23}, {kCOD, 12}, {kCOM, 11}}, {kPlainPart}},
      {"scalar derived, no levels", 1, {},
       [](Params& p) {
         // With derived quantisation Lqcd is 2 for itself, 1 for the style byte and 2 for the one
         // step size, whatever the number of levels. No levels means a single band, and 7 is the
         // largest number of guard bits accepted.
         irreversible(p.comps[0], 1);
         p.comps[0].style.levels = 0;
         p.comps[0].quant.guard_bits = 7;
       },
       {{kSOC, 0}, {kSIZ, 41}, {kQCD, 5}, {kCOD, 12}, {kCOM, 11}}, {kPlainPart}},
      // Nine tiles, all alike: each tile-part header is 14 bytes.
      {"sub-sampling, signed and odd depths, offsets", 3, offsets,
       [](Params& p) {
         // A negative depth means signed samples: -9 is signed 9-bit. The three components also
         // differ in sub-sampling, but those values are in SIZ, so no COC or QCC is expected.
         const int8_t depth[] = {12, -9, 1};
         const uint8_t xr[] = {1, 2, 3}, yr[] = {1, 4, 2};
         std::copy(depth, depth + 3, p.depth.begin());
         std::copy(xr, xr + 3, p.xr.begin());
         std::copy(yr, yr + 3, p.yr.begin());
       },
       {{kSOC, 0}, {kSIZ, 47}, {kQCD, 19}, {kCOD, 12}, {kCOM, 11}}, {kPlainPart}},
      // Component 1: guard bits (QCC 3 x 5 + 5); 2: levels (QCC 3 x 3 + 5
      // and COC 9); 3: code-block size and style (COC 9); 4: exponent of
      // the last band only (QCC); 5: mantissas, which no quantisation
      // style 0 carries (nothing).
      {"components differing from component 0", 6, {},
       [](Params& p) {
         p.every_component(1, [](ComponentCoding& cc) { cc.quant.guard_bits = 3; });
         p.every_component(2, [](ComponentCoding& cc) { cc.style.levels = 3; });
         p.every_component(3, [](ComponentCoding& cc) {
           cc.style.xcb = 5;
           cc.style.ycb = 7;
           cc.style.reset = cc.style.segmentation = cc.style.vertically_causal = 1;
         });
         // Five levels have 3 x 5 + 1 = 16 bands, so index 15 is the last. A comparison that
         // stopped one band early would miss this change and write no QCC.
         p.every_component(4, [](ComponentCoding& cc) { cc.quant.exponents[15] = 30; });
         p.every_component(5, [](ComponentCoding& cc) { cc.quant.mantissas[0] = 7; });
       },
       {{kSOC, 0}, {kSIZ, 56}, {kQCD, 19}, {kQCC, 20}, {kQCC, 14}, {kQCC, 20}, {kCOD, 12}, {kCOC, 9}, {kCOC, 9},
        {kCOM, 11}},
       {kPlainPart}},
      // Component 0 gives precincts (COD 13 + 5); 1 gives others (COC 9 +
      // 6); 2 none (COC 9); 3 the same as 0 (nothing). Exponents past the
      // levels are not written.
      {"precincts given", 4, tiled(300, 200, 300, 200),
       [](Params& p) {
         const uint8_t x0[] = {4, 5, 6, 7, 8, 9}, y0[] = {3, 5, 6, 7, 8, 15};
         for (uint32_t k : {0u, 1u, 3u}) {
           p.every_component(k, [&](ComponentCoding& cc) {
             std::copy(x0, x0 + 6, cc.style.ppx);
             std::copy(y0, y0 + 6, cc.style.ppy);
             // Five levels use entries 0 to 5. If this one were compared or written, the expected
             // lengths would no longer hold.
             cc.style.ppx[9] = 1;  // unused resolution
           });
         }
         // Exponent 0, a precinct one sample wide, is accepted at resolution 0 and refused above
         // it.
         p.every_component(1, [](ComponentCoding& cc) { cc.style.ppx[0] = 0; });
       },
       {{kSOC, 0}, {kSIZ, 50}, {kQCD, 19}, {kCOD, 18}, {kCOC, 15}, {kCOC, 9}, {kCOM, 11}}, {kPlainPart}},
      // Csiz 257: two-byte component fields, Lsiz 38 + 771; component 256
      // differs in quantisation (QCC 3 x 5 + 6), coding style (COC 10) and
      // region of interest (RGN 6), as does component 0 in its shift.
      {"257 components", 257, tiled(16, 16, 16, 16),
       [](Params& p) {
         // 256 is the first index that does not fit in one byte, so a truncated component field
         // would name component 0 instead.
         p.every_component(256, [](ComponentCoding& cc) {
           cc.quant.guard_bits = 0;
           cc.style.predictable = 1;
           cc.roi_shift = 9;
         });
         // COD and QCD act as defaults that component 0 can supply, but there is no such default
         // for a region-of-interest shift. Component 0 therefore needs an RGN of its own.
         p.every_component(0, [](ComponentCoding& cc) { cc.roi_shift = 4; });
       },
       {{kSOC, 0}, {kSIZ, 809}, {kQCD, 19}, {kQCC, 21}, {kCOD, 12}, {kCOC, 10}, {kRGN, 6}, {kRGN, 6}, {kCOM, 11}},
       {kPlainPart}},
      // Tile 0 gives component 1 shift 5 (main RGN); tile 1 shift 7, tile 2
      // shift 0, tile 3 the same as tile 0.
      {"region-of-interest shifts per tile", 2, tiled(64, 64, 32, 32),
       [](Params& p) {
         // Set in all tiles first, then overridden below for tiles 1 and 2; the other order would
         // wipe out the overrides.
         p.every_component(1, [](ComponentCoding& cc) { cc.roi_shift = 5; });
         p.at(1, 1).roi_shift = 7;
         // A shift of 0 still has to be written in tile 2, since without an RGN there the main
         // header's 5 would apply.
         p.at(2, 1).roi_shift = 0;
       },
       {{kSOC, 0}, {kSIZ, 44}, {kQCD, 19}, {kCOD, 12}, {kRGN, 5}, {kCOM, 11}},
       {kPlainPart, {{kSOT, 10}, {kRGN, 5}, {kSOD, 0}}, {{kSOT, 10}, {kRGN, 5}, {kSOD, 0}}, kPlainPart}},
      // Three components; in every tile component 1 has 4 levels (main
      // QCC 3 x 4 + 5 and COC 9).
      //   tile 1: 31 layers, SOP: COD; component 2 equals that COD's
      //           component 0, component 1 keeps its own (COC).
      //   tile 2: component 0's exponents: QCD; then components 1 and 2,
      //           which kept tile 0's values, differ from it (two QCC).
      //   tile 3: component 2's code-block height (COC) and component 1's
      //           guard bits (QCC) only.
      //   tile 4: component 0's transform and expounded quantisation
      //           (QCD 6 x 5 + 5, COD); components 1 and 2 then differ
      //           from that component 0 in both (QCC and COC each).
      //   tile 5: two layers only: COD, and COC for component 1 as in
      //           tile 1.
      {"tiles differing from tile 0", 3, tiled(96, 64, 32, 32),
       [](Params& p) {
         p.every_component(1, [](ComponentCoding& cc) { cc.style.levels = 4; });
         // A COD in a tile-part header takes precedence over the main header's COC as well as its
         // COD. So although component 1 has not changed from tile 0, its COC must be repeated
         // here, or it would be read with component 0's five levels.
         p.tiles[1].layers = 31;
         p.tiles[1].sop = 1;
         // The same precedence holds for quantisation: a tile's QCD overrides the main QCC.
         // Components 1 and 2 need a QCC to keep the exponents that they already had, 3 x 4 + 5 =
         // 17 and 3 x 5 + 5 = 20 bytes long.
         p.at(2, 0).quant.exponents[3] = 20;
         p.at(3, 2).style.ycb = 5;
         p.at(3, 1).quant.guard_bits = 5;
         // Component 0 becomes irreversible alone, which is allowed because this tile uses no
         // colour transform.
         irreversible(p.at(4, 0), 2);
         p.tiles[5].layers = 2;
       },
       {{kSOC, 0}, {kSIZ, 47}, {kQCD, 19}, {kQCC, 17}, {kCOD, 12}, {kCOC, 9}, {kCOM, 11}},
       {kPlainPart,
        {{kSOT, 10}, {kCOD, 12}, {kCOC, 9}, {kSOD, 0}},
        {{kSOT, 10}, {kQCD, 19}, {kQCC, 17}, {kQCC, 20}, {kSOD, 0}},
        {{kSOT, 10}, {kQCC, 17}, {kCOC, 9}, {kSOD, 0}},
        {{kSOT, 10}, {kQCD, 35}, {kQCC, 17}, {kQCC, 20}, {kCOD, 12}, {kCOC, 9}, {kCOC, 9}, {kSOD, 0}},
        {{kSOT, 10}, {kCOD, 12}, {kCOC, 9}, {kSOD, 0}}}},
  };
  // clang-format on
}

TEST(HeaderWriter, SegmentsLengthsAndReadBack) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Params p(c.csiz, c.grid);
    c.setup(p);
    for (uint32_t capacity : {2048u, 5u}) {  // one flush, and flushes inside segments
      SCOPED_TRACE("buffer " + std::to_string(capacity));
      const Written w = write_stream(p, some_data, capacity);
      // write_stream reports through EXPECT and still returns. Stopping here keeps the checks
      // below from indexing into a stream that was not written properly.
      ASSERT_FALSE(HasFailure());
      EXPECT_EQ(w.main_size, w.main_written);
      for (uint32_t t = 0; t < p.m.tile_count; ++t) EXPECT_EQ(w.part_size[t], w.part_written[t]) << "tile " << t;

      Segments want = c.main;
      for (uint32_t t = 0; t < p.m.tile_count; ++t) {
        // A single entry stands for every tile; otherwise there must be one per tile, and at()
        // throws if the table is too short.
        const Segments& part = c.parts.size() == 1 ? c.parts[0] : c.parts.at(t);
        want.insert(want.end(), part.begin(), part.end());
      }
      want.push_back({kEOC, 0});
      const Segments got = segments(w.bytes, 0);
      EXPECT_EQ(got, want) << "written: " << describe(got) << "\nexpected: " << describe(want);

      // The lengths follow from the segments.
      uint32_t main_length = 0;
      // The marker adds 2 to each L, and SOC with L 0 counts as its 2 bytes. One default component
      // gives 2 + 43 + 21 + 14 + 13 = 93.
      for (auto [marker, length] : c.main) main_length += 2 + length;
      EXPECT_EQ(w.main_written, main_length);
      for (uint32_t t = 0; t < p.m.tile_count; ++t) {
        uint32_t part_length = 0;
        for (auto [marker, length] : c.parts.size() == 1 ? c.parts[0] : c.parts.at(t)) part_length += 2 + length;
        EXPECT_EQ(w.part_written[t], part_length) << "tile " << t;
        // Psot covers the SOT marker through the end of the packet data: a plain tile 0 with 3
        // bytes of data has 14 + 3 = 17.
        EXPECT_EQ(be32(&w.bytes[w.part_offset[t] + 6]), part_length + w.data_length[t]) << "Psot, tile " << t;
      }
      expect_read_back(p, w);
    }
  }
}

TEST(HeaderWriter, DefaultStreamIsExactlyAsLaidOut) {
  // One 3x2 unsigned 8-bit component, one level, no quantisation with
  // exponents 9, 10, 10, 11; one 4-byte packet body.
  Params p(1, tiled(3, 2, 3, 2));
  // One level leaves four bands, so Lqcd is 3 x 1 + 4 = 7. In the bytes below, 0x40 is 2 guard
  // bits above style 0, each exponent sits in the upper five bits of its byte, code-block exponent
  // 6 is stored as 4, and Psot is 14 + 4 = 0x12.
  p.comps[0].style.levels = 1;
  const uint8_t e[] = {9, 10, 10, 11};
  std::copy(e, e + 4, p.comps[0].quant.exponents);
  const Written w = write_stream(p, [](uint32_t) { return std::vector<uint8_t>{1, 2, 3, 4}; });
  // clang-format off
  const std::vector<uint8_t> want = {
      0xFF, 0x4F,
      0xFF, 0x51, 0x00, 0x29, 0x00, 0x00,  0, 0, 0, 3,  0, 0, 0, 2,  0, 0, 0, 0,  0, 0, 0, 0,
                                           0, 0, 0, 3,  0, 0, 0, 2,  0, 0, 0, 0,  0, 0, 0, 0,  0x00, 0x01, 7, 1, 1,
      0xFF, 0x5C, 0x00, 0x07, 0x40, 9 << 3, 10 << 3, 10 << 3, 11 << 3,
      0xFF, 0x52, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x00, 0x01,
      0xFF, 0x64, 0x00, 0x0B, 0x00, 0x01, 'Z', 'O', 'R', 'P', '_', '1', '9',
      0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x01,
      0xFF, 0x93, 1, 2, 3, 4,
      0xFF, 0xD9};
  // clang-format on
  EXPECT_EQ(w.bytes, want);
}

TEST(HeaderWriter, ProgressionLayersAndMarkerFlagsReadBack) {
  for (uint8_t order = kLRCP; order <= kCPRL; ++order) {
    for (uint16_t layers : {1, 31}) {
      for (uint8_t flags = 0; flags < 4; ++flags) {
        SCOPED_TRACE("order " + std::to_string(order) + ", layers " + std::to_string(layers) + ", flags " +
                     std::to_string(flags));
        // Both tiles get the same values, so the main header's COD alone has to carry them to tile
        // 1.
        Params p(2, tiled(40, 40, 20, 40));
        p.every_tile([&](TileCoding& t) {
          t.progression = order;
          t.layers = layers;
          t.sop = flags & 1;
          t.eph = flags >> 1;
        });
        const Written w = write_stream(p, some_data);
        // Scod bits 1 and 2, then SGcod, in COD after SOC, SIZ (Lsiz 44) and QCD (Lqcd 19).
        const uint32_t cod = 2 + 46 + 21;
        ASSERT_EQ(be16(&w.bytes[cod]), kCOD);
        // Bit 0 stays clear because no precincts are given, which moves SOP to bit 1 and EPH to
        // bit 2.
        EXPECT_EQ(w.bytes[cod + 4], flags << 1);
        // SGcod is the progression byte, two bytes of layers and the colour transform byte, here
        // 0. Order 2 with 31 layers reads as 0x02001F00.
        EXPECT_EQ(be32(&w.bytes[cod + 5]), uint32_t{order} << 24 | uint32_t{layers} << 8);
        expect_read_back(p, w);
      }
    }
  }
}

// --- Whole codestreams with empty packets ---

// Precincts of one tile-component resolution, from the tile's corners on
// the reference grid.
uint64_t precincts(const Params& p, uint32_t tile, uint32_t k, uint32_t r) {
  const MainHeader& m = p.m;
  const uint32_t tx = tile % m.tiles_across, ty = tile / m.tiles_across;
  // The tile's corners are clipped to the image area, so edge tiles may be smaller than the
  // nominal size.
  const uint64_t tx0 = std::max<uint64_t>(m.xtosiz + uint64_t{tx} * m.xtsiz, m.xosiz);
  const uint64_t ty0 = std::max<uint64_t>(m.ytosiz + uint64_t{ty} * m.ytsiz, m.yosiz);
  const uint64_t tx1 = std::min<uint64_t>(m.xtosiz + uint64_t{tx + 1} * m.xtsiz, m.xsiz);
  const uint64_t ty1 = std::min<uint64_t>(m.ytosiz + uint64_t{ty + 1} * m.ytsiz, m.ysiz);
  const CodingStyle& cs = m.tiles[tile].components[k].style;
  // Resolution r is the component reduced by 2 to the power levels - r: by 32 at r = 0 with five
  // levels, and not at all at r = levels.
  const uint64_t scale = uint64_t{1} << (cs.levels - r);
  auto count = [&](uint64_t a0, uint64_t a1, uint32_t sub, uint32_t pp) -> uint64_t {
    // Rounding goes in two steps, first to the component's samples and then to the resolution,
    // with both corners rounded up.
    const uint64_t c0 = up(a0, sub), c1 = up(a1, sub);
    const uint64_t r0 = up(c0, scale), r1 = up(c1, scale);
    // A resolution without samples has no precincts and so no packets.
    if (r1 <= r0) return 0;
    // Precincts are anchored at 0, not at the tile corner, so the first index is rounded down and
    // the end up. Width 300 at resolution 0 of five levels is 10 samples: precinct exponent 4
    // gives one column, exponent 0 gives ten.
    return up(r1, uint64_t{1} << pp) - (r0 >> pp);
  };
  return count(tx0, tx1, m.xrsiz[k], cs.ppx[r]) * count(ty0, ty1, m.yrsiz[k], cs.ppy[r]);
}

// Every packet of the tile empty: a zero header byte, with the SOP segment
// before it and the EPH marker after it when the tile asks for them.
std::vector<uint8_t> empty_packets(const Params& p, uint32_t tile) {
  const TileCoding& t = p.m.tiles[tile];
  uint64_t n = 0;
  for (uint32_t k = 0; k < p.m.csiz; ++k)
    for (uint32_t r = 0; r <= t.components[k].style.levels; ++r) n += precincts(p, tile, k, r);
  // One packet for each layer, resolution, component and precinct. The progression order changes
  // only their sequence, which does not matter here because the packets are alike apart from the
  // SOP counter.
  n *= t.layers;
  std::vector<uint8_t> b;
  for (uint64_t i = 0; i < n; ++i) {
    // The last two bytes are a packet counter that is 16 bits wide and wraps to 0 after 65535.
    if (t.sop) b.insert(b.end(), {0xFF, 0x91, 0x00, 0x04, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    // The first bit of a packet header says whether the packet holds anything; a 0 ends the
    // header, and the rest of the byte is padding.
    b.push_back(0x00);
    if (t.eph) b.insert(b.end(), {0xFF, 0x92});
  }
  return b;
}

// With every coefficient zero each sample is the level-shift value: half
// the range for unsigned components, 0 for signed ones.
void expect_flat_decode(const Params& p, const std::vector<uint8_t>& file) {
  const interop::Decoded d = interop::decode(file, 0);
  ASSERT_TRUE(interop::clean(d)) << interop::describe(d);
  // Must hold before the loop indexes the planes.
  ASSERT_EQ(d.planes.size(), p.m.csiz);
  for (uint32_t k = 0; k < p.m.csiz; ++k) {
    const int32_t depth = p.m.depth[k];
    // Unsigned 8-bit gives 128, 12-bit 2048 and 1-bit 1.
    const int32_t mid = depth < 0 ? 0 : 1 << (depth - 1);
    const interop::Plane& plane = d.planes[k];
    // Both image edges are rounded up before subtracting. From 5 to 105 with sub-sampling 2 that
    // is 53 - 3 = 50 samples.
    EXPECT_EQ(plane.width, up(p.m.xsiz, p.m.xrsiz[k]) - up(p.m.xosiz, p.m.xrsiz[k])) << "component " << k;
    EXPECT_EQ(plane.height, up(p.m.ysiz, p.m.yrsiz[k]) - up(p.m.yosiz, p.m.yrsiz[k])) << "component " << k;
    EXPECT_EQ(static_cast<int32_t>(plane.depth), depth < 0 ? -depth : depth) << "component " << k;
    const auto off = std::count_if(plane.samples.begin(), plane.samples.end(), [&](int32_t v) { return v != mid; });
    EXPECT_EQ(off, 0) << "component " << k << " samples other than " << mid;
  }
}

TEST(HeaderWriter, WholeCodestreamsDecode) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Params p(c.csiz, c.grid);
    c.setup(p);
    // The packets are counted from the records that the headers were written from. A header that
    // means something else to the decoder would lead it to expect another number of packets.
    const Written w = write_stream(p, [&](uint32_t t) { return empty_packets(p, t); });
    ASSERT_FALSE(HasFailure());
    expect_flat_decode(p, w.bytes);
  }
}

// --- JP2 file around the codestream ---

TEST(HeaderWriter, Jp2FileCarriesColourTypeAndResolutions) {
  const JP2_Resolution_Box none = kNoResolution;
  // Numerator / denominator x 10^exponent in samples per metre: 300 / 254 x 10^4 is about 11811,
  // that is 300 per inch. The two directions use different numerators so that swapping them is
  // noticed.
  const JP2_Resolution_Box capture{300, 254, 4, 600, 254, 4};
  const JP2_Resolution_Box display{72, 1, 0, 96, 1, 0};
  struct Jp2Case {
    const char* name;
    uint32_t csiz;
    int32_t colour_type;
    JP2_Resolution_Box capture, display;
    // The enumerated colour space expected in the file: colour type 20 must become 16 (sRGB), and
    // type 10 must become 17 (greyscale), also for two independent components.
    uint32_t enum_cs;
  } jp2_cases[] = {
      {"grey, no resolution", 1, 10, none, none, 17},
      {"colour, capture only", 3, 20, capture, none, 16},
      {"colour, both", 3, 20, capture, display, 16},
      {"independent components, display only", 2, 10, none, display, 17},
  };
  for (const Jp2Case& c : jp2_cases) {
    SCOPED_TRACE(c.name);
    Params p(c.csiz, tiled(48, 40, 48, 40));
    if (c.colour_type == 20) p.every_tile([](TileCoding& t) { t.component_transform = 1; });
    // The boxes go to an output of their own and are then handed to write_stream as a prefix, so
    // the codestream is written at an offset other than 0.
    Output boxes(64);
    uint32_t box_bytes = 0;
    // The boxes take the size of the image area, not the far corner on the reference grid.
    const Jp2HeaderValues v{
        p.m.xsiz - p.m.xosiz, p.m.ysiz - p.m.yosiz, p.m.csiz, p.m.depth, c.colour_type, c.capture, c.display};
    ASSERT_EQ(write_jp2_header(boxes.o, 0, v, &box_bytes), 0);
    ASSERT_EQ(output_flush(boxes.o), 0);
    const Written w = write_stream(
        p, [&](uint32_t t) { return empty_packets(p, t); }, 2048, boxes.sink.out);
    ASSERT_EQ(w.start, box_bytes);

    Probe probe{};
    ASSERT_EQ(probe_format(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), &probe), 0);
    EXPECT_EQ(probe.kind, kProbeJp2);
    EXPECT_EQ(probe.components, c.csiz);
    Reader r;
    // Opened at the codestream's offset, past the boxes. The handle's input is then used again to
    // find the boxes from the beginning of the file.
    ASSERT_EQ(r.open(w.bytes, c.csiz, w.start), 0);
    const Jp2Detection d = detect_jp2(r.d.h->input);
    ASSERT_EQ(d.is_jp2, 1);
    Jp2Boxes b{};
    ASSERT_EQ(walk_boxes(r.d.h->input, d.boxes_from, &b), 0);
    // The offset found by walking the boxes must be where the codestream was really put.
    EXPECT_EQ(b.codestream, box_bytes);
    EXPECT_EQ(b.colour_method, 1u);
    EXPECT_EQ(b.enum_cs, c.enum_cs);
    for (auto [got, want] : {std::pair{b.capture, c.capture}, std::pair{b.display, c.display}}) {
      EXPECT_EQ(got.vertical_numerator, want.vertical_numerator);
      EXPECT_EQ(got.vertical_denominator, want.vertical_denominator);
      EXPECT_EQ(got.vertical_exponent, want.vertical_exponent);
      EXPECT_EQ(got.horizontal_numerator, want.horizontal_numerator);
      EXPECT_EQ(got.horizontal_denominator, want.horizontal_denominator);
      EXPECT_EQ(got.horizontal_exponent, want.horizontal_exponent);
    }
    // Decoded from the whole file, so the decoder has to find the codestream through the boxes by
    // itself.
    expect_flat_decode(p, w.bytes);
  }
}

// --- opj_dump on the main header ---

// "key=value" pairs of opj_dump's image and main-header sections, keyed
// "image.x0", "image.c1.dx", "tile.prg", "tile.c1.qntsty", ...
std::map<std::string, std::string> parse_dump(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line, section, comp;
  while (std::getline(in, line)) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    // A new section also clears the component prefix, so one left over from the previous section
    // cannot end up in its keys.
    if (line.rfind("Image info", 0) == 0) section = "image", comp.clear();
    if (line.rfind("Codestream info from main header", 0) == 0) section = "tile", comp.clear();
    // The index section follows the main header values and is not needed.
    if (line.rfind("Codestream index", 0) == 0) break;
    unsigned n = 0;
    // The image section writes "component N {" and the codestream section "comp N {". Either one
    // prefixes the keys that follow with "cN." until its closing brace.
    if (std::sscanf(line.c_str(), "component %u {", &n) == 1 || std::sscanf(line.c_str(), "comp %u {", &n) == 1) {
      comp = "c" + std::to_string(n) + ".";
      continue;
    }
    if (line == "}") {
      comp.clear();
      continue;
    }
    // Pairs are separated by ", " (values hold commas without a space).
    size_t at = 0;
    // "dx=1, dy=1" gives two pairs, while "(4,3) (5,5)" stays whole because its commas have no
    // space after them. Pieces without "=" are dropped.
    while (at < line.size()) {
      size_t end = line.find(", ", at);
      if (end == std::string::npos) end = line.size();
      const std::string pair = line.substr(at, end - at);
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) {
        std::string value = pair.substr(eq + 1);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        out[section + "." + comp + pair.substr(0, eq)] = value;
      }
      // Skips the separator. For the last pair this goes past the end of the line, which ends the
      // loop.
      at = end + 2;
    }
  }
  return out;
}

// What opj_dump should print for the main header of `p`.
std::map<std::string, std::string> expected_dump(const Params& p) {
  const MainHeader& m = p.m;
  std::map<std::string, std::string> e;
  auto s = [](uint64_t v) { return std::to_string(v); };
  // Flag fields are printed as "%#x": 0, 0x1, 0x2a.
  auto hex = [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return std::string(b);
  };
  e["image.x0"] = s(m.xosiz), e["image.y0"] = s(m.yosiz), e["image.x1"] = s(m.xsiz), e["image.y1"] = s(m.ysiz);
  e["image.numcomps"] = s(m.csiz);
  e["tile.tx0"] = s(m.xtosiz), e["tile.ty0"] = s(m.ytosiz), e["tile.tdx"] = s(m.xtsiz), e["tile.tdy"] = s(m.ytsiz);
  e["tile.tw"] = s(m.tiles_across), e["tile.th"] = s(m.tiles_down);
  // Tile 0 supplies the main header's values, so the other tiles' own settings must not appear in
  // this dump.
  const TileCoding& t = m.tiles[0];
  bool any_precincts = false;
  for (uint32_t k = 0; k < m.csiz; ++k) {
    const std::string c = "c" + s(k) + ".";
    const int32_t d = m.depth[k];
    e["image." + c + "dx"] = s(m.xrsiz[k]), e["image." + c + "dy"] = s(m.yrsiz[k]);
    e["image." + c + "prec"] = s(d < 0 ? -d : d), e["image." + c + "sgnd"] = s(d < 0);
    const ComponentCoding& cc = t.components[k];
    const CodingStyle& cs = cc.style;
    bool given = false;
    std::string sizes;
    for (uint32_t r = 0; r <= cs.levels; ++r) {
      given = given || cs.ppx[r] != 15 || cs.ppy[r] != 15;
      sizes += "(" + s(cs.ppx[r]) + "," + s(cs.ppy[r]) + ") ";
    }
    // parse_dump strips trailing spaces, so the list must not end with one. It has at least one
    // entry, since resolution 0 always exists.
    sizes.pop_back();
    // COD is written from component 0, so its precincts alone decide the flag for the whole tile;
    // the other components show theirs in their own csty.
    if (k == 0) any_precincts = given;
    e["tile." + c + "csty"] = hex(given);
    e["tile." + c + "numresolutions"] = s(cs.levels + 1u);
    e["tile." + c + "cblkw"] = "2^" + s(cs.xcb), e["tile." + c + "cblkh"] = "2^" + s(cs.ycb);
    // Packed in the bit order of the code-block style byte, lowest first. Reset, vertically causal
    // and segmentation together are 2 + 8 + 32 = 0x2a.
    e["tile." + c + "cblksty"] = hex(cs.bypass | cs.reset << 1 | cs.terminate_each << 2 | cs.vertically_causal << 3 |
                                     cs.predictable << 4 | cs.segmentation << 5);
    e["tile." + c + "qmfbid"] = s(cs.transform);
    e["tile." + c + "preccintsize (w,h)"] = sizes;
    e["tile." + c + "qntsty"] = s(cc.quant.style);
    e["tile." + c + "numgbits"] = s(cc.quant.guard_bits);
    e["tile." + c + "roishift"] = s(cc.roi_shift);
  }
  e["tile.csty"] = hex(uint32_t{any_precincts} | uint32_t{t.sop} << 1 | uint32_t{t.eph} << 2);
  e["tile.prg"] = s(t.progression), e["tile.numlayers"] = s(t.layers), e["tile.mct"] = s(t.component_transform);
  return e;
}

// The first n (mantissa, exponent) pairs of opj_dump's step-size list.
std::vector<std::pair<uint32_t, uint32_t>> step_sizes(const std::string& list, uint32_t n) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::istringstream in(list);
  std::string item;
  // Stops after n pairs even if the list goes on. A list that is too short gives fewer, and the
  // caller's size check reports that.
  while (out.size() < n && in >> item) {
    unsigned mant = 0, expo = 0;
    if (std::sscanf(item.c_str(), "(%u,%u)", &mant, &expo) == 2) out.push_back({mant, expo});
  }
  return out;
}

// opj_dump reads the main header only; opj_decompress also goes through
// every tile-part header and, with all packets empty, gives flat planes.
PEER_TEST(HeaderWriter, OpjDumpAgreesOnMainHeaderAndOpjDecompressOnTheTiles) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_dump", "opj_decompress"}));
  const interop::fs::path dir = interop::work_root() / "header_writer";
  interop::fs::create_directories(dir);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Params p(c.csiz, c.grid);
    c.setup(p);
    const Written w = write_stream(p, [&](uint32_t t) { return empty_packets(p, t); });
    const interop::fs::path file = dir / "stream.j2k", dump = dir / "dump.txt", log = dir / "log.txt";
    ASSERT_TRUE(interop::write_file(file, w.bytes));
    ASSERT_TRUE(interop::run("opj_dump -i " + interop::quoted(file) + " -o " + interop::quoted(dump), log))
        << interop::read_text(log);
    // Not const, because the step-size lookup below uses operator[]. A missing list then becomes
    // an empty string, no pairs, and a failed size check.
    std::map<std::string, std::string> got = parse_dump(interop::read_text(dump));
    for (const auto& [key, value] : expected_dump(p)) {
      const auto it = got.find(key);
      ASSERT_NE(it, got.end()) << key << " missing from opj_dump's output";
      EXPECT_EQ(it->second, value) << key;
    }
    for (uint32_t k = 0; k < p.m.csiz; ++k) {
      const ComponentCoding& cc = p.m.tiles[0].components[k];
      // Derived quantisation writes a single step size, so the comparison ends after the first
      // pair.
      const uint32_t n = cc.quant.style == 1 ? 1 : 3 * cc.style.levels + 1;
      const auto pairs = step_sizes(got["tile.c" + std::to_string(k) + ".stepsizes (m,e)"], n);
      ASSERT_EQ(pairs.size(), n) << "component " << k;
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(pairs[i].second, cc.quant.exponents[i]) << "component " << k << " band " << i;
        if (cc.quant.style != 0) {
          EXPECT_EQ(pairs[i].first, cc.quant.mantissas[i]) << "component " << k << " band " << i;
        }
      }
    }

    ASSERT_TRUE(
        interop::run("opj_decompress -i " + interop::quoted(file) + " -o " + interop::quoted(dir / "out.pgx"), log))
        << interop::read_text(log);
    for (uint32_t k = 0; k < p.m.csiz; ++k) {
      SCOPED_TRACE("component " + std::to_string(k));
      const interop::fs::path pgx = dir / ("out_" + std::to_string(k) + ".pgx");
      interop::Plane plane;
      ASSERT_TRUE(interop::read_pgx(pgx, &plane));
      // Removed as soon as it is read. File names repeat from case to case, and a plane left
      // behind could otherwise be taken for the output of a later one.
      interop::fs::remove(pgx);
      const int32_t depth = p.m.depth[k];
      const int32_t mid = depth < 0 ? 0 : 1 << (depth - 1);
      EXPECT_EQ(plane.width, up(p.m.xsiz, p.m.xrsiz[k]) - up(p.m.xosiz, p.m.xrsiz[k]));
      EXPECT_EQ(plane.height, up(p.m.ysiz, p.m.yrsiz[k]) - up(p.m.yosiz, p.m.yrsiz[k]));
      EXPECT_EQ(plane.is_signed, depth < 0);
      const auto off = std::count_if(plane.samples.begin(), plane.samples.end(), [&](int32_t v) { return v != mid; });
      EXPECT_EQ(off, 0) << "samples other than " << mid;
    }
  }
  // Not reached after a failed ASSERT, so the stream, dump and log of the failing case stay on
  // disk.
  interop::fs::remove_all(dir);
}

// --- Refusals ---

TEST(HeaderWriter, RefusesValuesThatDoNotFit) {
  // One change to otherwise valid parameters. Where the main header is refused, tile 1's tile-part
  // header must be refused with the same status, so each writer checks for itself and does not
  // rely on the other having run.
  struct Refusal {
    const char* name;
    std::function<void(Params&)> change;
    int32_t main, part;  // status of the main header and of tile 1's tile-part header
  } refusals[] = {
      {"no components", [](Params& p) { p.m.csiz = 0; }, JP2_ERR_COMPONENTS, JP2_ERR_COMPONENTS},
      {"depth 0", [](Params& p) { p.depth[1] = 0; }, JP2_ERR_BIT_DEPTH, JP2_ERR_BIT_DEPTH},
      {"depth 39", [](Params& p) { p.depth[1] = 39; }, JP2_ERR_DEPTH_RANGE, JP2_ERR_DEPTH_RANGE},
      {"signed depth 39", [](Params& p) { p.depth[1] = -39; }, JP2_ERR_DEPTH_RANGE, JP2_ERR_DEPTH_RANGE},
      {"sub-sampling 0", [](Params& p) { p.yr[2] = 0; }, JP2_ERR_GEOMETRY, JP2_ERR_GEOMETRY},
      {"tile count not the grid's", [](Params& p) { p.m.tile_count = 3; }, JP2_ERR_GEOMETRY, JP2_ERR_GEOMETRY},
      {"tile width 0", [](Params& p) { p.m.xtsiz = 0; }, JP2_ERR_GEOMETRY, JP2_ERR_GEOMETRY},
      {"image offset past the first tile", [](Params& p) { p.m.xosiz = 32; }, JP2_ERR_OFFSETS, JP2_ERR_OFFSETS},
      {"17 levels in tile 0", [](Params& p) { p.at(0, 2).style.levels = 17; }, JP2_ERR_UNSUPPORTED,
       JP2_ERR_UNSUPPORTED},
      // Tile 1's own values fail its tile-part only.
      {"17 levels in tile 1", [](Params& p) { p.at(1, 2).style.levels = 17; }, 0, JP2_ERR_UNSUPPORTED},
      {"code-block exponent 1", [](Params& p) { p.at(1, 0).style.xcb = 1; }, 0, JP2_ERR_VALUE},
      {"code-block exponents 7 + 6", [](Params& p) { p.at(1, 0).style.xcb = 7; }, 0, JP2_ERR_VALUE},
      {"transform 2", [](Params& p) { p.at(1, 1).style.transform = 2; }, 0, JP2_ERR_VALUE},
      {"style flag 2", [](Params& p) { p.at(1, 1).style.reset = 2; }, 0, JP2_ERR_VALUE},
      {"precinct exponent 16", [](Params& p) { p.at(1, 1).style.ppy[5] = 16; }, 0, JP2_ERR_PRECINCT},
      {"precinct exponent 0 above resolution 0", [](Params& p) { p.at(1, 1).style.ppx[1] = 0; }, 0, JP2_ERR_PRECINCT},
      {"quantisation style 3", [](Params& p) { p.at(1, 1).quant.style = 3; }, 0, JP2_ERR_VALUE},
      {"guard bits 8", [](Params& p) { p.at(1, 1).quant.guard_bits = 8; }, 0, JP2_ERR_VALUE},
      {"exponent 32", [](Params& p) { p.at(1, 1).quant.exponents[15] = 32; }, 0, JP2_ERR_VALUE},
      {"mantissa 2048",
       [](Params& p) {
         // The mantissa has to be one that is written, so the component is first made expounded.
         // 0x800 is the first value that needs more than the 11 bits of the field.
         irreversible(p.at(1, 1), 2);
         p.at(1, 1).quant.mantissas[3] = 0x800;
       },
       0, JP2_ERR_VALUE},
      {"no layers", [](Params& p) { p.tiles[0].layers = 0; }, JP2_ERR_VALUE, JP2_ERR_VALUE},
      {"32 layers", [](Params& p) { p.tiles[1].layers = 32; }, 0, JP2_ERR_UNSUPPORTED},
      {"progression 5", [](Params& p) { p.tiles[1].progression = 5; }, 0, JP2_ERR_VALUE},
      {"SOP flag 2", [](Params& p) { p.tiles[1].sop = 2; }, 0, JP2_ERR_VALUE},
      {"colour transform on differing depths",
       [](Params& p) {
         // Depths are shared by the tiles, and 9 is valid in SIZ. Only tile 1 asks for the colour
         // transform, so the main header passes and the conflict appears in its tile-part.
         p.tiles[1].component_transform = 1;
         p.depth[2] = 9;
       },
       0, JP2_ERR_MCT_COMPONENTS},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    Params p(3, tiled(64, 32, 32, 32));
    c.change(p);
    Output w(16);
    // A value that no refusal may leave behind: the size must be reset to 0 when the call fails.
    uint32_t n = 99;
    EXPECT_EQ(main_header_size(p.m, &n), c.main);
    if (c.main) {
      EXPECT_EQ(n, 0u);
    }
    n = 99;
    EXPECT_EQ(write_main_header(w.o, 0, p.m, &n), c.main);
    if (c.main) {
      EXPECT_EQ(n, 0u);
      // Values are checked before the first byte goes out, so a refused header leaves the output
      // untouched.
      EXPECT_EQ(w.o.highest, 0u);
    }
    // A separate output, since the main header may have been written to the first one and raised
    // its highest offset.
    Output tw(16);
    n = 99;
    EXPECT_EQ(tile_part_header_size(p.m, 1, &n), c.part);
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_EQ(write_tile_part_header(tw.o, 0, p.m, 1, 0, &n), c.part);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tw.o.highest, 0u);  // nothing written
  }
}

TEST(HeaderWriter, ColourTransformNeedsThreeComponents) {
  Params p(2, {});
  // The transform needs three components, and there are two here. The status is the one for
  // component counts, not the one for components that do not match.
  p.tiles[0].component_transform = 1;
  uint32_t n = 0;
  EXPECT_EQ(main_header_size(p.m, &n), JP2_ERR_COMPONENTS);
}

TEST(HeaderWriter, LengthsAndOffsetsBeyondTheOutputAreRefused) {
  Params p(1, tiled(64, 64, 32, 64));
  uint32_t size = 0, n = 0;
  ASSERT_EQ(tile_part_header_size(p.m, 1, &size), 0);
  ASSERT_EQ(size, 14u);
  ASSERT_EQ(main_header_size(p.m, &n), 0);
  // Kept because n is overwritten by the calls that follow.
  const uint32_t main = n;
  // Two sums must stay within 32 bits: Psot = 14 + data, and offset + Psot. The first row reaches
  // 0xFFFFFFFF in both. With data 2^64 - 1 even a 64-bit sum would wrap, to 13, so the length must
  // be checked before adding. 0xFFFFFFF2 + 14 is exactly 2^32.
  struct Limit {
    const char* name;
    uint32_t offset;
    uint64_t data;
    int32_t status;
  } limits[] = {
      {"Psot 2^32 - 1 ending at the output's end", 0, 0xFFFFFFFFull - 14, 0},
      {"Psot 2^32", 0, 0xFFFFFFFFull - 13, JP2_ERR_VALUE},
      {"data length 2^64 - 1", 0, ~uint64_t{0}, JP2_ERR_VALUE},
      {"tile-part ending one past the output's end", 1, 0xFFFFFFFFull - 14, JP2_ERR_VALUE},
      {"header itself past the end", 0xFFFFFFF2u, 0, JP2_ERR_VALUE},
  };
  for (const Limit& c : limits) {
    SCOPED_TRACE(c.name);
    // The data length is only announced: the 14 header bytes are all that is written, so no large
    // buffer is needed.
    Output w(64);
    n = 99;
    EXPECT_EQ(write_tile_part_header(w.o, c.offset, p.m, 1, c.data, &n), c.status);
    EXPECT_EQ(n, c.status ? 0u : 14u);
    EXPECT_EQ(w.o.highest, c.status ? 0u : c.offset + 14u);
    if (!c.status) {
      ASSERT_EQ(output_flush(w.o), 0);
      EXPECT_EQ(be32(&w.sink.out[c.offset + 6]), 0xFFFFFFFFu);
    }
  }
  // A sink that keeps nothing: this output ends near 4 GiB.
  Output w(64);
  w.o.write = [](const unsigned char*, uint32_t, uint32_t, uintptr_t) -> int32_t { return 0; };
  // This start makes the header end at 2^32, one more than an offset can hold. Starting one byte
  // earlier, as below, it ends at 0xFFFFFFFF and is accepted.
  EXPECT_EQ(write_main_header(w.o, 0xFFFFFFFFu - main + 1, p.m, &n), JP2_ERR_VALUE);
  EXPECT_EQ(w.o.highest, 0u);
  EXPECT_EQ(write_main_header(w.o, 0xFFFFFFFFu - main, p.m, &n), 0);
  EXPECT_EQ(n, main);
  // The image has two tiles, so 2 is the first index out of range.
  EXPECT_EQ(write_tile_part_header(w.o, 0, p.m, 2, 0, &n), JP2_ERR_TILE_INDEX);
}

TEST(HeaderWriter, EocGoesAtTheHighestOffsetAndFailuresAreReturned) {
  Output w(8);
  const uint8_t b[3] = {1, 2, 3};
  ASSERT_EQ(write_at(w.o, b, 20, 3), 0);
  // This lower write must not pull the end back: the highest offset stays 20 + 3 = 23, where EOC
  // then goes, making 25 bytes.
  ASSERT_EQ(write_at(w.o, b, 4, 3), 0);  // a patch lower down
  uint32_t n = 0;
  ASSERT_EQ(write_eoc(w.o, &n), 0);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(output_flush(w.o), 0);
  ASSERT_EQ(w.sink.out.size(), 25u);
  EXPECT_EQ(be16(&w.sink.out[23]), kEOC);

  Params p(2, {});
  // Four bytes are fewer than the header, so the buffer has to be flushed during the call. The
  // sink's own status must come back unchanged, with the written size set to 0.
  Output f(4);
  f.sink.fail_with = 77;
  EXPECT_EQ(write_main_header(f.o, 0, p.m, &n), 77);
  EXPECT_EQ(n, 0u);
  Output g(4);
  g.sink.fail_with = 78;
  EXPECT_EQ(write_tile_part_header(g.o, 0, p.m, 0, 0, &n), 78);
  EXPECT_EQ(n, 0u);
  // The marker fills this two-byte buffer exactly, and the sink's failure must already be returned
  // by write_eoc, without waiting for a later flush.
  Output h(2);
  h.sink.fail_with = 79;
  EXPECT_EQ(write_eoc(h.o, &n), 79);
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace kestrove
