// Packet encoding: hand-worked header bits, then whole tiles written by the
// encoder and read back by the packet decoder in every progression order,
// with and without SOP and EPH; exact sizes, header rewriting, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "api/decoder.h"
#include "common/bytes.h"
#include "packets/packet_decoder.h"
#include "packets/packet_encoder.h"
#include "syntax/codestream.h"
#include "test_support.h"

namespace kestrove {
namespace {

using test::Bytes;
using test::CountingAllocator;
using test::MemoryInput;
using test::Output;

// ---------------------------------------------------------------------------
// An image's coding parameters, from which both the encoder's records and the
// codestream's marker segments are made.

struct CompSpec {
  uint8_t depth = 8;
  uint8_t xr = 1, yr = 1;
  uint8_t levels = 1;
  // coding_style writes these less 2: an exponent of 4 means 16 samples and goes out as 2.
  uint8_t xcb = 4, ycb = 4;        // exponents
  std::vector<uint8_t> precincts;  // PPy << 4 | PPx per resolution, lowest first; empty: none
};

struct Spec {
  uint32_t xsiz = 32, ysiz = 32, xosiz = 0, yosiz = 0;
  uint32_t xtsiz = 0, ytsiz = 0, xtosiz = 0, ytosiz = 0;  // 0: one tile
  std::vector<CompSpec> comps{CompSpec{}};
  uint8_t progression = kLRCP;
  uint16_t layers = 1;
  uint8_t sop = 0, eph = 0;
  uint8_t style = 0;  // code-block style bits
  uint8_t guard = 2;
  uint8_t roi = 0;  // ROI shift of every component

  // One QCD segment serves all components, so its exponent list is sized by the deepest of them:
  // two levels need 3 * 2 + 1 = 7 entries. Components with fewer levels use the leading ones.
  uint32_t max_levels() const {
    uint32_t n = 0;
    for (const CompSpec& c : comps) n = std::max<uint32_t>(n, c.levels);
    return n;
  }
  // Exponent of band i (LL first): band bit-planes differ across bands.
  static uint8_t exponent(uint32_t i) { return static_cast<uint8_t>(8 + i % 3); }
};

// One code-block's synthetic coded data, as the coder and rate allocation
// would leave it.
struct BlockPlan {
  // One entry per layer, giving what is sent. The passes and data below are what was coded, and
  // may exceed the sum of these.
  std::vector<Contribution> layers;
  // One length per sent pass, in pass order across the layers; empty when the block style needs no
  // separate lengths.
  std::vector<uint32_t> pass_lengths;
  int32_t passes = 0;
  int32_t planes = 0;
  std::vector<uint8_t> data;
};

// The encoder's side of an image: hand-filled coding records, the tile grid,
// one encoder subtree per tile-component and each block's data.
struct Encoder {
  Spec s;
  // Tests that count memory replace this before build(). The destructor releases the grid through
  // the same member, so changing it after build() would release memory with the wrong callbacks.
  Allocator a = make_allocator(nullptr, 0, nullptr, 0);
  MainHeader m{};
  // The main header holds raw pointers into this vector and into xr, yr and tiles, and tiles
  // points into coding. None of them may be resized after build(), and copying is disabled for the
  // same reason.
  std::vector<int8_t> depth;
  std::vector<uint8_t> xr, yr;
  std::vector<TileCoding> tiles;
  std::vector<ComponentCoding> coding;
  TileGrid grid{};
  std::vector<ComponentEncode> enc;
  // Code-blocks point into these vectors. Appending to a deque leaves its existing elements where
  // they are, so blocks assigned earlier keep valid data.
  std::deque<std::vector<uint8_t>> data;

  // Resolves a tile size of 0 to the image extent, which gives one tile when the tile offset is 0.
  // Callers pass e.s rather than their own Spec onwards so that both sides use the resolved
  // values.
  explicit Encoder(const Spec& spec) : s(spec) {
    if (!s.xtsiz) s.xtsiz = s.xsiz;
    if (!s.ytsiz) s.ytsiz = s.ysiz;
  }
  Encoder(const Encoder&) = delete;
  ~Encoder() { release_tile_grid(a, m.csiz, grid); }

  uint32_t csiz() const { return static_cast<uint32_t>(s.comps.size()); }

  ComponentCoding component_coding(const CompSpec& c) const {
    ComponentCoding cc{};
    CodingStyle& cs = cc.style;
    cs.levels = c.levels;
    cs.xcb = c.xcb;
    cs.ycb = c.ycb;
    // Must match the fixed last byte before the precinct sizes in coding_style, just as the
    // quantisation style 0 below must match the low bits of the QCD's first byte.
    cs.transform = 1;
    cs.bypass = (s.style & kStyleBypass) != 0;
    cs.reset = (s.style & kStyleReset) != 0;
    cs.terminate_each = (s.style & kStyleTerminateEach) != 0;
    cs.vertically_causal = (s.style & kStyleVerticallyCausal) != 0;
    cs.predictable = (s.style & kStylePredictable) != 0;
    cs.segmentation = (s.style & kStyleSegmentation) != 0;
    cs.precincts_given = !c.precincts.empty();
    // Resolutions without a given size keep this value; the loop below overwrites the leading
    // ones. A byte of 0x43 splits into ppx 3 and ppy 4.
    for (uint32_t r = 0; r <= kMaxLevels; ++r) cs.ppx[r] = cs.ppy[r] = kNoPrecincts;
    for (uint32_t r = 0; r < c.precincts.size(); ++r) {
      cs.ppx[r] = c.precincts[r] & 15;
      cs.ppy[r] = static_cast<uint8_t>(c.precincts[r] >> 4);
    }
    Quantisation& q = cc.quant;
    q.style = 0;
    q.guard_bits = s.guard;
    // The LL band plus three bands per level. codestream() writes the same count from the same
    // exponent function, so both sides derive equal bit-plane limits.
    q.count = static_cast<uint8_t>(3 * s.max_levels() + 1);
    for (uint32_t i = 0; i < q.count; ++i) q.exponents[i] = Spec::exponent(i);
    cc.roi_shift = s.roi;
    return cc;
  }

  // Fills the header and coding records, builds the tile grid, then gives each tile-component its
  // encoder subtree. The first non-zero status is returned at once, and what was built by then is
  // left to the destructor. Call it once, before fill_random, assign or tile().
  int32_t build() {
    const uint32_t n = csiz();
    for (const CompSpec& c : s.comps) {
      depth.push_back(static_cast<int8_t>(c.depth));
      xr.push_back(c.xr);
      yr.push_back(c.yr);
    }
    m.xsiz = s.xsiz, m.ysiz = s.ysiz, m.xosiz = s.xosiz, m.yosiz = s.yosiz;
    m.xtsiz = s.xtsiz, m.ytsiz = s.ytsiz, m.xtosiz = s.xtosiz, m.ytosiz = s.ytosiz;
    m.csiz = m.components = static_cast<uint16_t>(n);
    // Taken after the loop above has finished growing the vectors; an earlier pointer could dangle
    // after a reallocation.
    m.depth = depth.data();
    m.xrsiz = xr.data();
    m.yrsiz = yr.data();
    // The count starts at the tile offset, not the image offset: with xsiz 90, xtosiz 5 and xtsiz
    // 40 it is 85 / 40 rounded up, 3 tiles.
    m.tiles_across = static_cast<uint32_t>(ceil_div(s.xsiz - s.xtosiz, s.xtsiz));
    m.tiles_down = static_cast<uint32_t>(ceil_div(s.ysiz - s.ytosiz, s.ytsiz));
    m.tile_count = m.tiles_across * m.tiles_down;
    tiles.resize(m.tile_count);
    // Laid out tile by tile with n components in each, so tile t, component c sits at t * n + c.
    // The enc vector uses the same index.
    coding.resize(size_t{m.tile_count} * n);
    for (uint32_t t = 0; t < m.tile_count; ++t) {
      TileCoding& tc = tiles[t];
      tc.progression = s.progression;
      tc.layers = s.layers;
      tc.sop = s.sop;
      tc.eph = s.eph;
      tc.components = &coding[size_t{t} * n];
      for (uint32_t c = 0; c < n; ++c) tc.components[c] = component_coding(s.comps[c]);
    }
    m.tiles = tiles.data();
    if (int32_t st = build_tile_grid(a, m, grid, nullptr)) return st;
    enc.resize(size_t{m.tile_count} * n);
    for (uint32_t t = 0; t < m.tile_count; ++t) {
      for (uint32_t c = 0; c < n; ++c) {
        TileComponent& tc = grid.tiles[t].components[c];
        if (int32_t st = build_encoder_subtree(a, grid.tiles[t], tc, s.comps[c].depth, enc[size_t{t} * n + c]))
          return st;
        // Needs the subtree, because the bands it fills in live there. fill_random later reads
        // their mb to limit the number of planes.
        set_band_parameters(tc);
      }
    }
    return 0;
  }

  ComponentEncode& component(uint32_t t, uint32_t c) { return enc[size_t{t} * csiz() + c]; }

  // A view of one tile with its SOP numbering at 0. The numbering belongs to this copy, while the
  // headers are kept in the component records, so a second view of the same tile can send headers
  // written through the first.
  TileEncode tile(uint32_t t) { return TileEncode{&grid.tiles[t], &component(t, 0), csiz(), xr.data(), yr.data(), 0}; }

  // Gives a block its data and contributions.
  void assign(uint32_t t, uint32_t c, CodeBlock& cb, const BlockPlan& p) {
    ComponentEncode& e = component(t, c);
    // Copies one entry per layer into the block's slots, so the plan must not hold more layers
    // than the Spec.
    std::copy(p.layers.begin(), p.layers.end(), block_contributions(e, cb));
    // Slots for pass lengths exist only with styles that need a length for separate passes;
    // otherwise the plan's lengths are ignored.
    if (e.pass_slots) std::copy(p.pass_lengths.begin(), p.pass_lengths.end(), block_pass_lengths(e, cb));
    data.push_back(p.data);
    cb.data = data.back().data();
    // The size of what was coded, not of what the layers send. The encoder refuses contributions
    // that add up to more than this.
    cb.bytes = static_cast<uint32_t>(p.data.size());
    cb.passes = p.passes;
    cb.coded_planes = p.planes;
  }

  // Calls fn(tile, component, tile-component, block) for every code-block.
  template <class Fn>
  void each_block(Fn&& fn) {
    // Visits tiles, then components, then precincts and their blocks. fill_random draws its
    // numbers in this order, so two encoders built from one Spec get the same data from the same
    // seed.
    for (uint32_t t = 0; t < m.tile_count; ++t)
      for (uint32_t c = 0; c < csiz(); ++c) {
        TileComponent& tc = grid.tiles[t].components[c];
        for_each_precinct(tc, [&](uint32_t, Resolution& res, Precinct& p) {
          for_each_block(res, p, [&](PrecinctBand& pb, CodeBlock& cb, uint32_t) {
            fn(t, c, tc, pb, cb);
            return 0;
          });
        });
      }
  }
};

// Random data for one block: empty, coded but never sent, or sent from a
// random first layer on, with layers skipped, passes without bytes and
// lengths that need Lblock raised.
BlockPlan random_block(std::mt19937& rng, uint32_t layers, int32_t top, bool per_pass) {
  BlockPlan p;
  p.layers.assign(layers, Contribution{0, 0});
  // Out of 100: 0 to 11 leaves the block empty, 12 to 23 codes it but sends nothing, and the rest
  // send at least one pass.
  const uint32_t kind = rng() % 100;
  // Also keeps top at 1 or more for the remainder taken below, which would otherwise divide by
  // zero.
  if (kind < 12 || top < 1) return p;
  p.planes = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(top));
  // The first plane has one coding pass and later ones have three: 7 planes give 19 passes.
  p.passes = std::min<int32_t>(3 * p.planes - 2, static_cast<int32_t>(kMaxCodeBlockPasses));
  uint32_t sent_bytes = 0;
  if (kind >= 24) {
    const uint32_t first = rng() % layers;
    const uint32_t sent = 1 + rng() % static_cast<uint32_t>(p.passes);
    // One pass is fixed in the first layer so that the block really is first included there. The
    // other passes fall at random from that layer on, which leaves some layers without a
    // contribution.
    p.layers[first].passes = 1;
    for (uint32_t i = 1; i < sent; ++i) p.layers[first + rng() % (layers - first)].passes++;
    for (uint32_t i = 0; i < sent; ++i) {
      // Draws 0 to 3 give a pass without bytes, 19 gives 300 to 999 bytes, and the others 0 to 59.
      // The rare long ones force the length field to widen.
      const uint32_t r = rng() % 20;
      p.pass_lengths.push_back(r < 4 ? 0 : r == 19 ? 300 + rng() % 700 : rng() % 60);
    }
    uint32_t pass = 0;
    for (Contribution& c : p.layers) {
      if (!c.passes) continue;
      // With separate lengths a layer's bytes must equal the sum over its own passes, so the
      // lengths are handed out in pass order. A mismatch is refused by the encoder.
      if (per_pass) {
        for (uint32_t i = 0; i < c.passes; ++i) c.bytes += p.pass_lengths[pass++];
      } else {
        // Without separate lengths the layer total is drawn directly: 0, then 500 to 3499, or
        // usually 0 to 119 bytes.
        const uint32_t r = rng() % 10;
        c.bytes = r == 0 ? 0 : r == 9 ? 500 + rng() % 3000 : rng() % 120;
      }
      sent_bytes += c.bytes;
    }
  }
  // Up to 9 bytes follow the sent ones, standing for coded data that no layer carries.
  p.data.resize(sent_bytes + rng() % 10);
  for (uint8_t& b : p.data) b = static_cast<uint8_t>(rng());
  if (!per_pass) p.pass_lengths.clear();
  return p;
}

void fill_random(Encoder& e, uint32_t seed) {
  std::mt19937 rng(seed);
  e.each_block([&](uint32_t t, uint32_t c, TileComponent& tc, PrecinctBand& pb, CodeBlock& cb) {
    const bool per_pass = tc.style->terminate_each || tc.style->bypass;
    // The ROI shift raises the limit on coded planes above Mb, so it is added here. The band's mb
    // is valid only after build() has run.
    e.assign(t, c, cb, random_block(rng, e.s.layers, pb.mb + tc.coding->roi_shift, per_pass));
  });
}

// ---------------------------------------------------------------------------
// The codestream around the packets, and the decoder's reading of it.

Bytes coding_style(const CompSpec& c, uint8_t style) {
  // The part shared by the COD and COC segments. Precinct bytes come last and are absent when none
  // are given, which has to agree with bit 0 of the style byte that precedes this part in either
  // segment.
  Bytes b;
  b.u8(c.levels).u8(c.xcb - 2).u8(c.ycb - 2).u8(style).u8(1);
  for (uint8_t p : c.precincts) b.u8(p);
  return b;
}

// Takes one packet run per tile, in tile order, and writes each as a single tile-part. The marker
// segments come from the same Spec as the encoder's records, so a field changed in
// component_coding has to change here too.
std::vector<uint8_t> codestream(const Spec& s, const std::vector<std::vector<uint8_t>>& packets) {
  Bytes b;
  b.u16(kSOC);
  Bytes siz;
  siz.u16(0).u32(s.xsiz).u32(s.ysiz).u32(s.xosiz).u32(s.yosiz);
  siz.u32(s.xtsiz ? s.xtsiz : s.xsiz).u32(s.ytsiz ? s.ytsiz : s.ysiz).u32(s.xtosiz).u32(s.ytosiz);
  siz.u16(static_cast<uint32_t>(s.comps.size()));
  // Depth is stored less 1, so 8 bits go out as 7.
  for (const CompSpec& c : s.comps) siz.u8(c.depth - 1u).u8(c.xr).u8(c.yr);
  b.segment(kSIZ, siz);
  const CompSpec& c0 = s.comps[0];
  // Bit 0 announces precinct sizes, bit 1 SOP and bit 2 EPH. The precinct bit describes component
  // 0; the other components state their own in a COC.
  const uint8_t scod = static_cast<uint8_t>((c0.precincts.empty() ? 0 : 1) | (s.sop ? 2 : 0) | (s.eph ? 4 : 0));
  b.segment(kCOD, Bytes().u8(scod).u8(s.progression).u16(s.layers).u8(0).append(coding_style(c0, s.style)));
  for (uint32_t i = 1; i < s.comps.size(); ++i) {
    const CompSpec& c = s.comps[i];
    b.segment(kCOC, Bytes().u8(i).u8(c.precincts.empty() ? 0 : 1).append(coding_style(c, s.style)));
  }
  Bytes qcd;
  // Guard bits occupy the top three bits and the style the low five, left at 0. The exponents
  // below are shifted by 3: 8 becomes 0x40.
  qcd.u8(s.guard << 5);
  for (uint32_t i = 0; i < 3 * s.max_levels() + 1; ++i) qcd.u8(Spec::exponent(i) << 3);
  b.segment(kQCD, qcd);
  // The s.roi test in the loop condition leaves the segments out altogether when there is no
  // shift.
  for (uint32_t i = 0; s.roi && i < s.comps.size(); ++i) b.segment(kRGN, Bytes().u8(i).u8(0).u8(s.roi));
  for (uint32_t t = 0; t < packets.size(); ++t) {
    // The tile-part length counts the 12 bytes of the SOT marker and segment, the 2 of SOD and the
    // packets. The last two bytes are tile-part 0 of 1.
    b.u16(kSOT).u16(10).u16(t).u32(static_cast<uint32_t>(12 + 2 + packets[t].size())).u8(0).u8(1);
    b.u16(kSOD);
    b.v.insert(b.v.end(), packets[t].begin(), packets[t].end());
  }
  b.u16(kEOC);
  return b.v;
}

// Writes every tile's headers and packets; checks the exact sizes.
std::vector<std::vector<uint8_t>> write_packets(Encoder& e, uint32_t buffer = 64, bool headers = true) {
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t t = 0; t < e.m.tile_count; ++t) {
    TileEncode te = e.tile(t);
    uint64_t last = 0, total = 0;
    // With headers false the packets use the headers already in the encoder, which lets a caller
    // check ones changed by rewrite_precinct_headers.
    if (headers) {
      // Writing through the last layer also writes the headers of the layers before it.
      EXPECT_EQ(write_tile_headers(te, e.s.layers - 1u, &last), 0);
    }
    EXPECT_EQ(tile_packet_bytes(te, &total), 0);
    Output o(buffer);
    uint32_t end = 0;
    EXPECT_EQ(write_tile_packets(e.a, te, o.o, 0, &end), 0);
    EXPECT_EQ(output_flush(o.o), 0);
    // Writing began at offset 0, so the end offset equals the number of bytes.
    EXPECT_EQ(end, total);
    EXPECT_EQ(o.sink.out.size(), total);
    out.push_back(o.sink.out);
  }
  return out;
}

// Parses the stream with the packet decoder and checks every code-block's
// layers, data, segments and bit-planes, every packet's header length, the
// SOP numbering and the size of every layer's packets.
void expect_read_back(Encoder& e, const std::vector<uint8_t>& file) {
  const Spec& s = e.s;
  MemoryInput input;
  input.bytes = file;
  JP2_Decompress_Handle handle = nullptr;
  ASSERT_EQ(JP2_Decompress_Start(&handle, nullptr, 0, nullptr, 0, MemoryInput::read, input.user()), 0);
  DecoderHandle* h = handle;
  // The packet pass reads its input through the handle's cache, so the cache is filled first.
  ASSERT_EQ(fill_cache(h->input, h->alloc), 0);
  ASSERT_EQ(packet_pass(*h), 0);
  PacketContext pc = packet_context(*h);
  for (uint32_t t = 0; t < e.m.tile_count; ++t) {
    SCOPED_TRACE(testing::Message() << "tile " << t);
    EXPECT_EQ(h->tile_decode[t].packets_done, 1);
    uint8_t* area = nullptr;
    void* raw = nullptr;
    // Collects the tile's code-block bytes so that they can be compared as one run per block. The
    // raw pointer is given back to the handle's allocator once the tile is checked.
    ASSERT_EQ(gather_code_blocks(pc, t, &area, &raw), 0);
    std::vector<uint64_t> layer_size(s.layers, 0);
    std::vector<std::pair<uint32_t, uint32_t>> sops;  // offset, Nsop
    for (uint32_t c = 0; c < e.csiz(); ++c) {
      SCOPED_TRACE(testing::Message() << "component " << c);
      TileComponent& etc = e.grid.tiles[t].components[c];
      TileComponent& dtc = h->grid.tiles[t].components[c];
      const ComponentEncode& ce = e.component(t, c);
      const ComponentDecode& cd = h->component_decode[size_t{t} * e.csiz() + c];
      // The encoder's indices are used below to look up the decoder's records, so a differing
      // count must stop the test here rather than read past the tables.
      ASSERT_EQ(etc.block_count, dtc.block_count);
      ASSERT_EQ(etc.precinct_count, dtc.precinct_count);
      // Two trees are compared. The decoder's is walked first to fill these tables by index, then
      // the encoder's is walked and each record is matched through them.
      std::vector<CodeBlock*> decoded(dtc.block_count);
      std::vector<Precinct*> decoded_precincts(dtc.precinct_count);
      for_each_precinct(dtc, [&](uint32_t, Resolution& res, Precinct& p) {
        decoded_precincts[p.index] = &p;
        for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
          decoded[cb.index] = &cb;
          return 0;
        });
      });
      for_each_precinct(etc, [&](uint32_t, Resolution& res, Precinct& p) {
        const Precinct& dp = *decoded_precincts[p.index];
        ASSERT_EQ(dp.empty, p.empty);
        const PrecinctLayer* pl = precinct_layers(cd, dp);
        const HeaderSpan* spans = precinct_spans(ce, p);
        for (uint32_t l = 0; l < s.layers; ++l) {
          if (p.empty) continue;
          // The decoder counts the 6 bytes of SOP as part of the header and the encoder's span
          // does not. The 2 bytes of EPH are in both.
          EXPECT_EQ(pl[l].header_length, spans[l].length + (s.sop ? 6u : 0u)) << "precinct " << p.index;
          layer_size[l] += pl[l].header_length;
          // The offset is that of the SOP marker; its number follows 2 marker bytes and 2 length
          // bytes. The bound keeps the read inside the file if the parse went wrong.
          if (s.sop && pl[l].header_offset + 6 <= file.size())
            sops.emplace_back(pl[l].header_offset, be16(file.data() + pl[l].header_offset + 4));
        }
        for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
          const CodeBlock& d = *decoded[cb.index];
          EXPECT_EQ(d.cx0, cb.cx0);
          EXPECT_EQ(d.cy0, cb.cy0);
          const Contribution* want = block_contributions(ce, cb);
          const CodeBlockLayer* got = block_layers(cd, d);
          uint32_t passes = 0, bytes = 0;
          for (uint32_t l = 0; l < s.layers; ++l) {
            EXPECT_EQ(static_cast<uint32_t>(got[l].passes), want[l].passes) << "block " << cb.index << " layer " << l;
            EXPECT_EQ(got[l].bytes, want[l].bytes) << "block " << cb.index << " layer " << l;
            layer_size[l] += got[l].bytes;
            passes += want[l].passes;
            bytes += want[l].bytes;
          }
          EXPECT_EQ(static_cast<uint32_t>(d.passes), passes);
          EXPECT_EQ(d.bytes, bytes);
          // The comparison covers the sent bytes only, since the encoder's block may hold more. A
          // wrong decoded size has already been reported, and comparing then could read too far.
          if (bytes && d.bytes == bytes && d.data) {
            EXPECT_EQ(std::memcmp(d.data, cb.data, bytes), 0) << "block " << cb.index;
          }
          // Missing planes are coded when a block is first included, so a block that sent no pass
          // has nothing to compare.
          if (passes) {
            // The encoder counts planes from Mb plus the shift and the decoder from Mb. With Mb 9,
            // shift 5 and 12 coded planes, 2 are missing and the decoder finds 7.
            EXPECT_EQ(d.coded_planes, cb.coded_planes - etc.coding->roi_shift) << "block " << cb.index;
          }
          const uint32_t* segments = block_segments(cd, d);
          if (ce.pass_slots && etc.style->terminate_each) {
            const uint32_t* lengths = block_pass_lengths(ce, cb);
            // Goes through unused slots as well: those after the last sent pass must be 0.
            for (uint32_t i = 0; i < kMaxSegments; ++i)
              EXPECT_EQ(segments[i], i < passes ? lengths[i] : 0) << "block " << cb.index << " pass " << i;
          } else if (!ce.pass_slots) {
            // Without separate pass lengths the whole block is one segment.
            EXPECT_EQ(segments[0], bytes);
          }
          return 0;
        });
      });
    }
    if (s.sop) {
      // The pairs were gathered component by component, which is not the order in the file.
      // Sorting by offset restores it, and the numbers must then run from 0 within the tile.
      std::sort(sops.begin(), sops.end());
      for (uint32_t i = 0; i < sops.size(); ++i) EXPECT_EQ(sops[i].second, i & 0xFFFF);
    }
    // Each layer's size as rate allocation asks for it, against what the
    // decoder found.
    TileEncode te = e.tile(t);
    // Asks for one layer at a time, as opposed to write_packets, which asks for the last. The
    // reported size is that of layer l alone, headers, SOP and bodies together.
    for (uint32_t l = 0; l < s.layers; ++l) {
      uint64_t size = 0;
      EXPECT_EQ(write_tile_headers(te, l, &size), 0);
      EXPECT_EQ(size, layer_size[l]) << "layer " << l;
    }
    if (raw) mem_release(h->alloc, raw);
  }
  JP2_Decompress_End(handle);
}

// A failed ASSERT leaves only this function, so a caller that loops has to look at the failure
// state itself.
void round_trip(const Spec& s, uint32_t seed) {
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  fill_random(e, seed);
  const auto packets = write_packets(e);
  expect_read_back(e, codestream(e.s, packets));
}

// ---------------------------------------------------------------------------
// Header bits worked out by hand.

// One 8x8 code-block (no levels), Mb = 2 + 8 - 1 = 9.
Spec single_block(uint16_t layers, uint8_t eph = 0) {
  Spec s;
  s.xsiz = s.ysiz = 8;
  s.comps = {CompSpec{8, 1, 1, 0, 3, 3, {}}};
  s.layers = layers;
  s.eph = eph;
  return s;
}

// Valid after write_tile_headers has reached this layer. The layers of a precinct share one byte
// buffer, and a span gives the start and length in it; the result includes EPH but no SOP.
std::vector<uint8_t> header(Encoder& e, uint32_t layer) {
  const ComponentEncode& ce = e.component(0, 0);
  const PrecinctEncode& pe = ce.precincts[0];
  const HeaderSpan& span = precinct_spans(ce, *pe.precinct)[layer];
  return std::vector<uint8_t>(pe.bytes + span.start, pe.bytes + span.start + span.length);
}

CodeBlock& only_block(Encoder& e) {
  return e.grid.tiles[0].components[0].resolutions[0].precincts[0].bands[0].blocks[0];
}

// A length takes Lblock bits, which start at 3, plus the floor of log2 of the passes. One pass of
// 5 bytes fits 3 bits. Two passes of 20 bytes have 4 bits and need 5, so Lblock rises by one. Bits
// are padded with zeros to a whole byte: 1 1 001 0 0 101 becomes C9 40.
TEST(PacketEncoder, SingleBlockHeadersByHand) {
  struct Case {
    const char* name;
    std::vector<Contribution> layers;
    uint8_t eph;
    std::vector<std::vector<uint8_t>> want;
  };
  // K = 7 coded planes: 2 missing. Layer 0 of 1 pass and 5 bytes:
  // 1 | inclusion 1 | planes 001 | passes 0 | Lblock 0 | length 101.
  // Then 2 passes of 20 bytes: 1 | again 1 | passes 10 | Lblock +1: 10 |
  // 5 bits 10100. An empty layer: 1 | 0. A block first included in layer 1:
  // layer 0 is 1 | inclusion 0.
  // 1 pass of 20 bytes needs Lblock 5: the increase 1 1 0.
  const std::vector<Case> cases = {
      {"first layer", {{1, 5}}, 0, {{0xC9, 0x40}}},
      {"with EPH", {{1, 5}}, 1, {{0xC9, 0x40, 0xFF, 0x92}}},
      {"Lblock raised in a later layer", {{1, 5}, {2, 20}, {0, 0}}, 0, {{0xC9, 0x40}, {0xEA, 0x80}, {0x80}}},
      {"raised by two", {{1, 20}}, 0, {{0xCB, 0x50}}},
      {"included late", {{0, 0}, {1, 5}}, 0, {{0x80}, {0xC9, 0x40}}},
  };
  // "raised by two": 1 | 1 | 001 | 0 | 110 | 10100 = 1100 1011 0101 00(00).
  // "included late", layer 1 as "first layer" above.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Encoder e(single_block(static_cast<uint16_t>(k.layers.size()), k.eph));
    ASSERT_EQ(e.build(), 0);
    BlockPlan p;
    p.layers = k.layers;
    // More passes and bytes than any case sends (3 passes, 25 bytes), so the consistency checks
    // pass and the header bits alone decide the result.
    p.passes = 10;
    p.planes = 7;
    p.data.assign(100, 0x5A);
    e.assign(0, 0, only_block(e), p);
    TileEncode te = e.tile(0);
    uint64_t size = 0;
    ASSERT_EQ(write_tile_headers(te, static_cast<uint32_t>(k.layers.size() - 1), &size), 0);
    for (uint32_t l = 0; l < k.want.size(); ++l) EXPECT_EQ(header(e, l), k.want[l]) << "layer " << l;
  }
}

TEST(PacketEncoder, LayerWithoutContributionsStillCodesInclusion) {
  // A 3x3 grid of 8x8 blocks, all in layer 0 (one pass, no bytes, no planes
  // missing); layer 1 is the 1 bit and one 0 bit per block: 10 bits.
  Spec s;
  s.xsiz = s.ysiz = 24;
  s.comps = {CompSpec{8, 1, 1, 0, 3, 3, {}}};
  s.layers = 2;
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  e.each_block([&](uint32_t, uint32_t, TileComponent&, PrecinctBand& pb, CodeBlock& cb) {
    BlockPlan p;
    p.layers = {{1, 0}, {0, 0}};
    p.passes = 1;
    // Coding as many planes as Mb leaves none missing.
    p.planes = pb.mb;
    e.assign(0, 0, cb, p);
  });
  TileEncode te = e.tile(0);
  uint64_t size = 0;
  ASSERT_EQ(write_tile_headers(te, 1, &size), 0);
  // 10 bits round up to 2 bytes, and there is no body to add because the layer sends nothing.
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(header(e, 1), (std::vector<uint8_t>{0x80, 0x00}));
}

TEST(PacketEncoder, BodiesFollowHeadersInBlockOrder) {
  // Two blocks side by side; block 0 contributes in layers 0 and 2 only,
  // block 1 in layer 1 only. One layer's body is its blocks' bytes of that
  // layer in raster order, each block's layers in order.
  Spec s;
  s.xsiz = 16;
  s.ysiz = 8;
  s.comps = {CompSpec{8, 1, 1, 0, 3, 3, {}}};
  s.layers = 3;
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  PrecinctBand& pb = e.grid.tiles[0].components[0].resolutions[0].precincts[0].bands[0];
  ASSERT_EQ(pb.ncbw * pb.ncbh, 2u);
  BlockPlan a, b;
  // The layers use 3 + 2 of the 6 data bytes, so the value 6 must not appear in the output.
  a.layers = {{1, 3}, {0, 0}, {2, 2}};
  a.passes = 4;
  a.planes = pb.mb;
  a.data = {1, 2, 3, 4, 5, 6};
  b.layers = {{0, 0}, {1, 4}, {0, 0}};
  b.passes = 1;
  b.planes = pb.mb;
  b.data = {7, 8, 9, 10};
  e.assign(0, 0, pb.blocks[0], a);
  e.assign(0, 0, pb.blocks[1], b);
  // A 5-byte buffer makes headers and bodies straddle flushes.
  const auto packets = write_packets(e, 5);
  ASSERT_EQ(packets.size(), 1u);
  std::vector<uint8_t> want;
  for (uint32_t l = 0; l < 3; ++l) {
    const std::vector<uint8_t> h = header(e, l);
    want.insert(want.end(), h.begin(), h.end());
    if (l == 0) want.insert(want.end(), {1, 2, 3});
    if (l == 1) want.insert(want.end(), {7, 8, 9, 10});
    // The block's bytes in layer 2 start after the 3 sent in layer 0; the layer it sat out does
    // not move that position.
    if (l == 2) want.insert(want.end(), {4, 5});
  }
  EXPECT_EQ(packets[0], want);
  expect_read_back(e, codestream(e.s, packets));
}

TEST(PacketEncoder, SopNumbersRunInWrittenOrder) {
  // Two components in RLCP: packets (r0 l0 c0), (r0 l0 c1), (r0 l1 c0), ...
  Spec s;
  s.xsiz = s.ysiz = 16;
  s.comps = {CompSpec{8, 1, 1, 1, 3, 3, {}}, CompSpec{8, 1, 1, 1, 3, 3, {}}};
  s.layers = 2;
  s.sop = 1;
  s.progression = kRLCP;
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  fill_random(e, 5);
  const auto packets = write_packets(e);
  // Walk the packets: each starts with FF91 0004 Nsop.
  const std::vector<uint8_t>& d = packets[0];
  // The loops repeat the RLCP order by hand: with a single precinct per resolution, 2 resolutions
  // x 2 layers x 2 components give 8 packets.
  uint32_t at = 0, n = 0;
  std::vector<uint32_t> starts;
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t l = 0; l < 2; ++l)
      for (uint32_t c = 0; c < 2; ++c) {
        ASSERT_LT(at + 6, d.size());
        starts.push_back(at);
        EXPECT_EQ(be16(d.data() + at), 0xFF91u);
        EXPECT_EQ(be16(d.data() + at + 2), 4u);
        EXPECT_EQ(be16(d.data() + at + 4), n++);
        const ComponentEncode& ce = e.component(0, c);
        const Resolution& res = e.grid.tiles[0].components[c].resolutions[r];
        const Precinct& p = res.precincts[0];
        // Steps over SOP, header and then the bodies of this layer, which lands on the next
        // packet's marker.
        at += 6 + precinct_spans(ce, p)[l].length;
        for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
          at += block_contributions(ce, cb)[l].bytes;
          return 0;
        });
      }
  EXPECT_EQ(at, d.size());
  expect_read_back(e, codestream(e.s, packets));
  // Numbers wrap from 65535 to 0.
  TileEncode te = e.tile(0);
  // The 8 packets are numbered 65534, 65535, 0 and on to 5, leaving the sequence at 6. The headers
  // are unchanged, so the packet starts found above still hold.
  te.sequence = 65534;
  Output o(64);
  uint32_t end = 0;
  ASSERT_EQ(write_tile_packets(e.a, te, o.o, 0, &end), 0);
  ASSERT_EQ(output_flush(o.o), 0);
  ASSERT_EQ(o.sink.out.size(), d.size());
  for (uint32_t i = 0; i < starts.size(); ++i) EXPECT_EQ(be16(o.sink.out.data() + starts[i] + 4), (65534 + i) & 0xFFFF);
  EXPECT_EQ(te.sequence, (65534 + starts.size()) & 0xFFFF);
}

// ---------------------------------------------------------------------------
// Whole tiles read back by the decoder.

struct Layout {
  const char* name;
  Spec spec;
};

std::vector<Layout> layouts() {
  std::vector<Layout> v;
  {
    Spec s;  // one component, two levels, one precinct per resolution
    s.xsiz = 64, s.ysiz = 48;
    s.comps = {CompSpec{8, 1, 1, 2, 4, 4, {}}};
    v.push_back({"plain", s});
  }
  {
    Spec s;  // many blocks in one precinct: tag trees of five levels
    // 16 x 15 blocks of 8x8. The tree levels are 16x15, 8x8, 4x4, 2x2 and 1x1.
    s.xsiz = 128, s.ysiz = 120;
    s.comps = {CompSpec{10, 1, 1, 0, 3, 3, {}}};
    v.push_back({"deep tag trees", s});
  }
  {
    Spec s;  // three components, sub-sampled, different levels and precincts
    s.xsiz = 103, s.ysiz = 85, s.xosiz = 3, s.yosiz = 5;
    // One precinct byte per resolution, so levels + 1 of them. The first component's lowest
    // precincts are 8x8, narrower than its nominal 16-wide blocks, which are therefore cut to the
    // precinct.
    s.comps = {CompSpec{8, 1, 1, 3, 4, 3, {0x33, 0x44, 0x44, 0x55}}, CompSpec{12, 2, 2, 2, 3, 3, {0x43, 0x34, 0x55}},
               CompSpec{6, 2, 1, 1, 5, 2, {}}};
    v.push_back({"components", s});
  }
  {
    Spec s;  // tiles with offsets
    s.xsiz = 90, s.ysiz = 70, s.xosiz = 7, s.yosiz = 2;
    // Three tiles by three. Horizontally they cover 7 to 45, 45 to 85 and 85 to 90, the first
    // being trimmed by the image offset.
    s.xtsiz = 40, s.ytsiz = 32, s.xtosiz = 5, s.ytosiz = 1;
    s.comps = {CompSpec{8, 1, 1, 2, 3, 3, {0x33, 0x44, 0x44}}, CompSpec{8, 2, 2, 1, 3, 3, {0x22, 0x33}}};
    v.push_back({"tiles", s});
  }
  {
    Spec s;  // a one-column tile at an odd x: its lowest resolution is empty
    // The second tile column covers x 33 to 34. Halved and rounded up, both ends become 17, so
    // resolution 0 has no samples and its precinct has no packet.
    s.xsiz = 34, s.ysiz = 33, s.xosiz = 1, s.xtosiz = 1;
    s.xtsiz = s.ytsiz = 32;
    s.comps = {CompSpec{8, 1, 1, 1, 3, 3, {}}};
    v.push_back({"empty precincts", s});
  }
  {
    Spec s;  // a 1x1 tile at even coordinates: no band of resolution 1 has blocks
    // The last tile covers 32 to 33 both ways. Its low-pass band keeps one sample, while the
    // high-pass ends are both 16 and hold none. Resolution 1 still has a precinct, so a packet is
    // written for it.
    s.xsiz = s.ysiz = 33;
    s.xtsiz = s.ytsiz = 32;
    s.comps = {CompSpec{8, 1, 1, 1, 3, 3, {}}, CompSpec{8, 1, 1, 2, 3, 3, {0x11, 0x11, 0x22}}};
    v.push_back({"precincts without blocks", s});
  }
  {
    Spec s;  // termination on each pass: one length per pass
    s.xsiz = 70, s.ysiz = 50;
    s.comps = {CompSpec{8, 1, 1, 2, 4, 4, {0x44, 0x45, 0x55}}};
    // This style gives blocks their slots for pass lengths, so the read-back compares segments
    // pass by pass.
    s.style = kStyleTerminateEach | kStyleReset;
    v.push_back({"terminate each pass", s});
  }
  {
    Spec s;  // ROI shift: up to Mb + s coded planes
    s.xsiz = 40, s.ysiz = 40;
    s.comps = {CompSpec{8, 1, 1, 1, 3, 3, {}}, CompSpec{8, 1, 1, 2, 3, 3, {0x33, 0x33, 0x44}}};
    // Band 0 has Mb 2 + 8 - 1 = 9, so its blocks can reach 14 coded planes.
    s.roi = 5;
    v.push_back({"ROI shift", s});
  }
  return v;
}

// An unknown name is recorded as a failure and the test goes on with a default Spec, so a misspelt
// name cannot pass unnoticed.
Spec layout(const std::string& name) {
  for (const Layout& l : layouts())
    if (name == l.name) return l.spec;
  ADD_FAILURE() << "no layout " << name;
  return Spec{};
}

TEST(PacketEncoder, DecoderReadsBackEveryOrder) {
  const uint8_t orders[] = {kLRCP, kRLCP, kRPCL, kPCRL, kCPRL};
  const uint16_t layer_counts[] = {1, 2, 5};
  // Eight layouts, 5 orders, 3 layer counts and 4 marker settings make 480 round trips. Seeds are
  // handed out in loop order, so inserting a layout changes the random data of the ones after it.
  uint32_t seed = 1;
  for (const Layout& lay : layouts()) {
    for (uint8_t order : orders) {
      for (uint16_t layers : layer_counts) {
        for (uint8_t markers = 0; markers < 4; ++markers) {
          Spec s = lay.spec;
          s.progression = order;
          s.layers = layers;
          // Bit 0 selects SOP and bit 1 EPH: a value of 2 means EPH alone.
          s.sop = markers & 1;
          s.eph = (markers >> 1) & 1;
          SCOPED_TRACE(testing::Message() << lay.name << ", order " << int{order} << ", layers " << layers << ", SOP "
                                          << int{s.sop} << ", EPH " << int{s.eph});
          round_trip(s, seed++);
          // Stops at the first failing combination, while its trace is in scope; the remaining
          // ones would mostly repeat the message.
          if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
      }
    }
  }
}

TEST(PacketEncoder, PositionOrdersInterleaveComponentsByPosition) {
  // RPCL with two components of 4 precincts each at the top resolution: the
  // packets of the two components alternate position by position, so a
  // decoder that expected the components one after another would misread.
  Spec s;
  s.xsiz = s.ysiz = 32;
  // 16x16 precincts: the 32x32 top resolution splits into 2 x 2 of them, and the 16x16 lower one
  // is a single precinct.
  s.comps = {CompSpec{8, 1, 1, 1, 2, 2, {0x44, 0x44}}, CompSpec{8, 1, 1, 1, 2, 2, {0x44, 0x44}}};
  s.progression = kRPCL;
  s.layers = 1;
  s.sop = 1;
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  ASSERT_EQ(e.grid.tiles[0].components[0].resolutions[1].npw, 2u);
  ASSERT_EQ(e.grid.tiles[0].components[0].resolutions[1].nph, 2u);
  fill_random(e, 99);
  const auto packets = write_packets(e);
  // Resolution 0 has one precinct per component, at the origin; resolution
  // 1 has four, met in raster order of their positions, both components at
  // each.
  struct P {
    uint32_t c, r, k;
  };
  const std::vector<P> order = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 1, 1},
                                {1, 1, 1}, {0, 1, 2}, {1, 1, 2}, {0, 1, 3}, {1, 1, 3}};
  uint32_t at = 0;
  for (const P& p : order) {
    const ComponentEncode& ce = e.component(0, p.c);
    const Resolution& res = e.grid.tiles[0].components[p.c].resolutions[p.r];
    const Precinct& pr = res.precincts[p.k];
    const PrecinctEncode& pe = ce.precincts[pr.index];
    const HeaderSpan& span = precinct_spans(ce, pr)[0];
    ASSERT_LE(at + 6 + span.length, packets[0].size());
    // Recognises a packet by its header bytes, which start after the 6 bytes of SOP. A wrong order
    // shows up as a mismatch here or as a wrong position for the next packet.
    EXPECT_TRUE(std::equal(pe.bytes + span.start, pe.bytes + span.start + span.length, packets[0].begin() + at + 6))
        << "component " << p.c << " resolution " << p.r << " precinct " << p.k;
    at += 6 + span.length;
    for_each_block(res, pr, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
      at += block_contributions(ce, cb)[0].bytes;
      return 0;
    });
  }
  EXPECT_EQ(at, packets[0].size());
  expect_read_back(e, codestream(e.s, packets));
}

// ---------------------------------------------------------------------------
// Rewriting and sizes.

TEST(PacketEncoder, RewritingAPrecinctMatchesAFreshWrite) {
  Spec s;
  s.xsiz = 64, s.ysiz = 64;
  s.comps = {CompSpec{8, 1, 1, 2, 3, 3, {0x44, 0x44, 0x55}}, CompSpec{8, 1, 1, 1, 3, 3, {}}};
  s.layers = 4;
  s.sop = 1;
  s.eph = 1;
  for (uint32_t layer = 0; layer < s.layers; ++layer) {
    SCOPED_TRACE(testing::Message() << "layer " << layer);
    // Two equal encoders reach the same state by different routes: one writes its headers, is
    // changed and rewrites one precinct, the other is changed before its first write. The bytes
    // must agree.
    Encoder a(s), b(s);
    ASSERT_EQ(a.build(), 0);
    ASSERT_EQ(b.build(), 0);
    fill_random(a, 42);
    fill_random(b, 42);
    TileEncode ta = a.tile(0), tb = b.tile(0);
    uint64_t size = 0;
    ASSERT_EQ(write_tile_headers(ta, s.layers - 1u, &size), 0);
    // Change one block's share of `layer` in the second precinct of the
    // second component's resolution set: one more pass and 700 more bytes
    // (its data has room: more is appended).
    const uint32_t c = 0;
    TileComponent& tca = a.grid.tiles[0].components[c];
    TileComponent& tcb = b.grid.tiles[0].components[c];
    const Precinct& pa = tca.resolutions[2].precincts[1];
    // Component 0's precincts come first in the tile's numbering, so the index within the
    // component is also the tile's.
    const uint32_t tile_precinct = pa.index;
    CodeBlock& cba = pa.bands[0].blocks[0];
    CodeBlock& cbb = tcb.resolutions[2].precincts[1].bands[0].blocks[0];
    for (Encoder* x : {&a, &b}) {
      CodeBlock& cb = x == &a ? cba : cbb;
      // Replaces the block's data rather than extending it. Only headers are compared in this
      // test, so the contents do not matter, but the size must cover the larger contribution.
      x->data.push_back(std::vector<uint8_t>(cb.bytes + 700, 0x33));
      cb.data = x->data.back().data();
      cb.bytes += 700;
      // Raising the coded passes along with the sent ones keeps the block consistent even if it
      // had sent all it had. A block that was empty also needs a plane to be valid.
      cb.passes = std::max<int32_t>(cb.passes, 0) + 1;
      if (cb.coded_planes == 0) cb.coded_planes = 1;
      block_contributions(x->component(0, c), cb)[layer].passes += 1;
      block_contributions(x->component(0, c), cb)[layer].bytes += 700;
    }
    const HeaderSpan* spans_a = precinct_spans(a.component(0, c), pa);
    const uint32_t before = spans_a[layer].length;
    const PrecinctEncode& pea = a.component(0, c).precincts[pa.index];
    // A copy, because the rewrite changes the precinct's bytes and spans in place.
    const std::vector<uint8_t> original(pea.bytes, pea.bytes + spans_a[layer].start + before);
    int64_t change = 0;
    ASSERT_EQ(rewrite_precinct_headers(ta, tile_precinct, layer, &change), 0);
    // Writing through this layer is enough: the comparison below ends with it.
    ASSERT_EQ(write_tile_headers(tb, layer, &size), 0);
    const PrecinctEncode& peb = b.component(0, c).precincts[pa.index];
    const HeaderSpan* spans_b = precinct_spans(b.component(0, c), *peb.precinct);
    // The change is the new length of this layer's header less the old one. It is signed because a
    // rewrite can also shorten the header.
    EXPECT_EQ(change, int64_t{spans_b[layer].length} - before);
    const uint32_t end = spans_b[layer].start + spans_b[layer].length;
    EXPECT_EQ(spans_a[layer].start + spans_a[layer].length, end);
    EXPECT_TRUE(std::equal(pea.bytes, pea.bytes + end, peb.bytes));
    // Shows that the extra pass and bytes did alter the header, without which the equality above
    // would prove little.
    EXPECT_FALSE(std::equal(original.begin(), original.end(), peb.bytes));
    // Undone, the headers are the first ones again.
    block_contributions(a.component(0, c), cba)[layer].passes -= 1;
    // Restoring the contribution is enough. The larger data and pass count stay, since the header
    // codes what is sent rather than what was coded.
    block_contributions(a.component(0, c), cba)[layer].bytes -= 700;
    ASSERT_EQ(rewrite_precinct_headers(ta, tile_precinct, layer, &change), 0);
    EXPECT_EQ(change, int64_t{before} - spans_b[layer].length);
    EXPECT_EQ(std::vector<uint8_t>(pea.bytes, pea.bytes + spans_a[layer].start + spans_a[layer].length), original);
  }
}

TEST(PacketEncoder, RewriteOfTilePrecinctIndexSpansComponents) {
  // Tile precinct indices count component 0's precincts first.
  Spec s;
  s.xsiz = s.ysiz = 32;
  s.comps = {CompSpec{8, 1, 1, 1, 3, 3, {0x33, 0x44}}, CompSpec{8, 1, 1, 1, 3, 3, {}}};
  s.layers = 2;
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  fill_random(e, 7);
  TileEncode te = e.tile(0);
  uint64_t size = 0;
  ASSERT_EQ(write_tile_headers(te, 1, &size), 0);
  // Component 0 has 4 precincts at each of 2 resolutions, 8 in total, and component 1 has one per
  // resolution. The rewritten precinct is therefore number 9, and 10 is the first index out of
  // range.
  const uint32_t first = e.grid.tiles[0].components[0].precinct_count;
  const uint32_t count = first + e.grid.tiles[0].components[1].precinct_count;
  // Component 1, precinct 1 (resolution 1): give its first block a new
  // contribution in layer 1 and rewrite it through its tile index.
  CodeBlock& cb = e.grid.tiles[0].components[1].resolutions[1].precincts[0].bands[0].blocks[0];
  Contribution* c = block_contributions(e.component(0, 1), cb);
  // The read-back compares against this buffer, so it has to cover the old bytes of the block as
  // well as the added 9000.
  const std::vector<uint8_t> grown(cb.bytes + 9000, 1);
  e.data.push_back(grown);
  cb.data = e.data.back().data();
  cb.bytes += 9000;
  cb.passes = std::max(cb.passes, 0) + 1;
  if (!cb.coded_planes) cb.coded_planes = 1;
  c[1].passes += 1;
  c[1].bytes += 9000;
  int64_t change = 0;
  EXPECT_EQ(rewrite_precinct_headers(te, first + 1, 1, &change), 0);
  EXPECT_EQ(rewrite_precinct_headers(te, count, 1, &change), JP2_ERR_INTERNAL);
  // Only that precinct's headers were rewritten: the packets read back.
  expect_read_back(e, codestream(e.s, write_packets(e, 64, false)));
}

TEST(PacketEncoder, PacketsAtAnOffsetThroughASmallBuffer) {
  Spec s = layout("components");
  s.layers = 3;
  s.progression = kCPRL;
  s.sop = 1;
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  fill_random(e, 3);
  TileEncode te = e.tile(0);
  uint64_t size = 0, total = 0;
  ASSERT_EQ(write_tile_headers(te, 2, &size), 0);
  ASSERT_EQ(tile_packet_bytes(te, &total), 0);
  // The first sink marks bytes that were not written with 0xEE; the second buffer is large enough
  // to hold the packets whole. Comparing them shows that buffering and offset do not affect the
  // bytes.
  Output at_offset(7, 0xEE), whole(1 << 20);
  uint32_t end = 0;
  ASSERT_EQ(write_tile_packets(e.a, te, at_offset.o, 1000, &end), 0);
  ASSERT_EQ(output_flush(at_offset.o), 0);
  // The end is an absolute offset, so it includes the starting 1000.
  EXPECT_EQ(end, 1000 + total);
  // The first write moved the sequence on. Without this the SOP numbers would differ between the
  // two outputs.
  te.sequence = 0;
  ASSERT_EQ(write_tile_packets(e.a, te, whole.o, 0, &end), 0);
  ASSERT_EQ(output_flush(whole.o), 0);
  ASSERT_EQ(at_offset.sink.out.size(), 1000 + total);
  EXPECT_TRUE(
      std::all_of(at_offset.sink.out.begin(), at_offset.sink.out.begin() + 1000, [](uint8_t b) { return b == 0xEE; }));
  EXPECT_TRUE(std::equal(whole.sink.out.begin(), whole.sink.out.end(), at_offset.sink.out.begin() + 1000));
  // The sequence continues from where the last write left it unless reset.
  Output again(1 << 20);
  ASSERT_EQ(write_tile_packets(e.a, te, again.o, 0, &end), 0);
  ASSERT_EQ(output_flush(again.o), 0);
  // Headers and bodies are the same; the continued SOP numbers make the difference.
  EXPECT_NE(again.sink.out, whole.sink.out);
  reset_packet_sequence(te);
  Output reset(1 << 20);
  ASSERT_EQ(write_tile_packets(e.a, te, reset.o, 0, &end), 0);
  ASSERT_EQ(output_flush(reset.o), 0);
  EXPECT_EQ(reset.sink.out, whole.sink.out);
}

// ---------------------------------------------------------------------------
// Failures.

TEST(PacketEncoder, InconsistentContributionsAreRefused) {
  struct Case {
    const char* name;
    std::vector<Contribution> layers;
    std::vector<uint32_t> pass_lengths;  // termination on each pass when given
    int32_t passes, planes;
    uint32_t data;
  };
  // 2 guard bits and exponent 8 give 9, so the fourth case asks for 10 planes.
  const int32_t mb = 2 + Spec::exponent(0) - 1;
  const std::vector<Case> cases = {
      {"bytes without passes", {{0, 4}}, {}, 3, 3, 10},
      {"more bytes than coded", {{1, 11}}, {}, 3, 3, 10},
      {"more passes than coded", {{4, 1}}, {}, 3, 3, 10},
      {"planes beyond Mb", {{1, 1}}, {}, 3, mb + 1, 10},
      {"pass lengths short of the bytes", {{2, 9}}, {4, 4}, 3, 3, 10},
      {"pass lengths beyond the bytes", {{2, 7}}, {4, 4}, 3, 3, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Spec s = single_block(1);
    // Pass lengths count only when the style gives blocks slots for them. The lengths 4 + 4 = 8
    // then miss the layer's 9 bytes in one case and exceed its 7 in the other.
    if (!k.pass_lengths.empty()) s.style = kStyleTerminateEach;
    Encoder e(s);
    ASSERT_EQ(e.build(), 0);
    BlockPlan p;
    p.layers = k.layers;
    p.pass_lengths = k.pass_lengths;
    p.passes = k.passes;
    p.planes = k.planes;
    p.data.assign(k.data, 0);
    e.assign(0, 0, only_block(e), p);
    TileEncode te = e.tile(0);
    uint64_t size = 0;
    EXPECT_EQ(write_tile_headers(te, 0, &size), JP2_ERR_INTERNAL);
    // Nothing is written from headers that are not current.
    Output o(64);
    uint32_t end = 0;
    // The failed header write leaves the headers marked as not current, and the packet writer
    // checks that before it sends anything.
    EXPECT_EQ(write_tile_packets(e.a, te, o.o, 0, &end), JP2_ERR_INTERNAL);
  }
  // Planes at Mb + ROI shift are fine.
  Spec s = single_block(1);
  s.roi = 2;
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  BlockPlan p;
  p.layers = {{1, 1}};
  p.passes = 1;
  // 9 + 2 = 11 planes, the highest count the shift of 2 allows, with none missing.
  p.planes = mb + 2;
  p.data = {0};
  e.assign(0, 0, only_block(e), p);
  TileEncode te = e.tile(0);
  uint64_t size = 0;
  EXPECT_EQ(write_tile_headers(te, 0, &size), 0);
}

TEST(PacketEncoder, HeadersOutgrowingTheirRoomAreReported) {
  Encoder e(single_block(2));
  ASSERT_EQ(e.build(), 0);
  BlockPlan p;
  p.layers = {{1, 5}, {2, 20}};
  p.passes = 3;
  p.planes = 7;
  p.data.assign(25, 0);
  e.assign(0, 0, only_block(e), p);
  PrecinctEncode& pe = e.component(0, 0).precincts[0];
  EXPECT_GE(pe.room, 2 * pe.capacity);
  // The sum in the brackets is 19, which shifts down to 2, so the capacity is 512 + 2 + 5 = 519.
  EXPECT_EQ(pe.capacity, 512u + ((2 + 8 + 9) >> 3) + 5);
  // Shrinks the recorded limit, not the memory behind it. Layer 0 ends at byte 2 and fits, and
  // layer 1 would end at byte 4, so the same encoder first succeeds and then reports a full
  // buffer.
  pe.room = 3;  // layer 0 takes 2 bytes, layer 1 needs 2 (11 bits)
  TileEncode te = e.tile(0);
  uint64_t size = 0;
  EXPECT_EQ(write_tile_headers(te, 0, &size), 0);
  EXPECT_EQ(write_tile_headers(te, 1, &size), JP2_ERR_BUFFER_FULL);
}

TEST(PacketEncoder, LengthsOfEveryPassFitTheRoom) {
  // Termination on each pass, 16 blocks of 64x64 in one precinct, each
  // sending its 89 passes in one layer with Lblock raised to 14 bits by its
  // first pass: far beyond the nominal capacity, within the room.
  Spec s;
  s.xsiz = s.ysiz = 256;
  s.comps = {CompSpec{8, 1, 1, 0, 6, 6, {}}};
  s.style = kStyleTerminateEach;
  // With Mb 9 the shift brings the limit to 30 planes, exactly what the blocks below use; 3 * 30 -
  // 2 gives 88 passes.
  s.roi = 21;
  s.sop = 1;
  s.eph = 1;
  Encoder e(s);
  ASSERT_EQ(e.build(), 0);
  std::mt19937 rng(8);
  e.each_block([&](uint32_t, uint32_t, TileComponent&, PrecinctBand& pb, CodeBlock& cb) {
    ASSERT_GE(pb.mb + s.roi, 30);
    BlockPlan p;
    p.planes = 30;
    p.passes = 3 * 30 - 2;
    p.pass_lengths.assign(p.passes, 0);
    for (uint32_t& l : p.pass_lengths) l = rng() % 200;
    // 16000 lies between 8192 and 16384 and so needs 14 bits. Lblock does not fall again, so the
    // short lengths after it take 14 bits too.
    p.pass_lengths[0] = 16000;
    uint32_t total = 0;
    for (uint32_t l : p.pass_lengths) total += l;
    p.layers = {{static_cast<uint32_t>(p.passes), total}};
    p.data.resize(total);
    for (uint8_t& b : p.data) b = static_cast<uint8_t>(rng());
    e.assign(0, 0, cb, p);
  });
  const auto packets = write_packets(e);
  const ComponentEncode& ce = e.component(0, 0);
  const PrecinctEncode& pe = ce.precincts[0];
  // The lengths alone take 16 blocks x 88 passes x 14 bits = 19712 bits, or 2464 bytes.
  EXPECT_GT(precinct_spans(ce, *pe.precinct)[0].length, pe.capacity);
  expect_read_back(e, codestream(e.s, packets));
}

TEST(PacketEncoder, OutputFailureEndsTheTile) {
  Spec s = layout("plain");
  s.progression = kPCRL;
  // Declared before the encoder so that it outlives it: the encoder's destructor still releases
  // through these callbacks.
  CountingAllocator counter;
  Encoder e(s);
  e.a = make_allocator(CountingAllocator::alloc, counter.user(), CountingAllocator::release, counter.user());
  ASSERT_EQ(e.build(), 0);
  fill_random(e, 11);
  TileEncode te = e.tile(0);
  uint64_t size = 0;
  ASSERT_EQ(write_tile_headers(te, 0, &size), 0);
  // The baseline after building and writing headers. Both failing writes below must come back to
  // it, which shows that they keep no memory of their own.
  const int live = counter.live();
  Output o(16);
  o.sink.fail_with = 55;
  uint32_t end = 0;
  EXPECT_EQ(write_tile_packets(e.a, te, o.o, 0, &end), 55);
  EXPECT_EQ(counter.live(), live);  // the packet order is released
  // Makes the very next allocation fail, which is the one for the packet order. A new Output is
  // used so that the first one's failing sink plays no part.
  counter.fail_at = counter.calls + 1;
  Output ok(16);
  EXPECT_EQ(write_tile_packets(e.a, te, ok.o, 0, &end), JP2_ERR_MEMORY);
  EXPECT_EQ(counter.live(), live);
}

TEST(PacketEncoder, SubtreeMemoryComesFromTheAllocator) {
  Spec s = layout("terminate each pass");
  s.layers = 3;
  // Lives outside the inner scope so that the final check sees what the encoder's destructor
  // released.
  CountingAllocator counter;
  {
    Encoder e(s);
    e.a = make_allocator(CountingAllocator::alloc, counter.user(), CountingAllocator::release, counter.user());
    ASSERT_EQ(e.build(), 0);
    EXPECT_EQ(counter.live(), 2);  // the tile records and one subtree
    ComponentEncode& ce = e.component(0, 0);
    EXPECT_EQ(ce.pass_slots, kMaxCodeBlockPasses);
    EXPECT_EQ(ce.layers, 3u);
    TileComponent& tc = e.grid.tiles[0].components[0];
    // Read before the release, which takes the subtree apart; the budget then has to grow by this
    // amount.
    const uint64_t bytes = tc.subtree_bytes;
    uint64_t budget = 0;
    ASSERT_EQ(release_encoder_subtree(e.a, tc, ce, &budget), 0);
    EXPECT_EQ(budget, bytes);
    EXPECT_EQ(counter.live(), 1);
    EXPECT_EQ(ce.contributions, nullptr);
    // One byte short of the need: the build is refused, the component is left without a subtree
    // and no allocation stays behind.
    budget = bytes - 1;
    EXPECT_EQ(build_encoder_subtree(e.a, e.grid.tiles[0], tc, 8, ce, &budget), JP2_ERR_MEMORY);
    EXPECT_EQ(tc.resolutions, nullptr);
    EXPECT_EQ(counter.live(), 1);
    // A budget of exactly the needed size is enough and ends at 0.
    budget = bytes;
    ASSERT_EQ(build_encoder_subtree(e.a, e.grid.tiles[0], tc, 8, ce, &budget), 0);
    EXPECT_EQ(budget, 0u);
    EXPECT_EQ(counter.live(), 2);
    budget = 1u << 30;
    // The budget is ample here, so the allocator is what fails. The count drops from 2 to 1
    // because building over an existing subtree releases the old one, even though the new one
    // cannot be made.
    counter.fail_at = counter.calls + 1;
    EXPECT_EQ(build_encoder_subtree(e.a, e.grid.tiles[0], tc, 8, ce, &budget), JP2_ERR_MEMORY);
    EXPECT_EQ(counter.live(), 1);
  }
  EXPECT_EQ(counter.live(), 0);
}

}  // namespace
}  // namespace kestrove
