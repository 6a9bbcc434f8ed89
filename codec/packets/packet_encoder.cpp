/*
 * Plans, builds and emits the packets of a tile being encoded. A component's geometry records,
 * layer contributions, header spans and header bytes are laid out in one block, with header room
 * worked out from the geometry beforehand. Once contributions are filled in, precinct headers are
 * written layer by layer into that room and can be measured or rewritten for a prefix of the
 * layers. Emission then copies the stored headers and the matching slices of code-block data in
 * progression order. It refuses to start until the headers of all layers are written, and it
 * checks the bytes emitted against the size computed beforehand.
 */
#include "packets/packet_encoder.h"

#include <algorithm>

#include "common/bytes.h"
#include "packets/header_bits.h"
#include "packets/tag_tree.h"

namespace kestrove {
namespace {

constexpr uint32_t kSopBytes = 6;  // FF91, Lsop = 4, Nsop
constexpr uint32_t kEphBytes = 2;  // FF92

// Either style can divide one contribution into several codeword segments with a length each, so
// both the header room and the per-pass length table depend on this test.
bool splits_segments(const CodingStyle& cs) { return cs.bypass || cs.terminate_each; }

// Header room of a non-empty precinct of `blocks` code-blocks at `res`.
uint64_t precinct_room(const TileComponent& tc, const Resolution& res, uint64_t blocks, uint32_t layers,
                       uint32_t depth) {
  const CodingStyle& cs = *tc.style;
  // Headers of all layers are held at the same time, one after another, so the room for a single
  // header is multiplied by the layer count.
  uint64_t room = layers * packet_header_capacity(blocks, tc.quant->guard_bits, depth);
  if (splits_segments(cs)) {
    // One length field per pass at most, each no wider than the bits of the
    // largest coded size of a block (plus the segment's pass-count bits with
    // selective bypass). Each pass is sent in one layer only.
    const uint32_t width = floor_log2((4u << (res.xcb + res.ycb)) + 5) + 1 + (cs.terminate_each ? 0 : 3);
    // With res.xcb + res.ycb = 12, width is floor_log2(16389) + 1 = 15 bits, or 18 when only
    // bypass is set. The bits are rounded up to whole bytes per block.
    room += blocks * ((kMaxCodeBlockPasses * width + 7) >> 3);
  }
  // start_precinct adds roi_shift to the bit-planes of each block, which can lengthen the
  // zero-plane code by as many bits. A shift of 9 costs 2 bytes per block, a shift of 0 costs
  // none.
  room += blocks * ((tc.coding->roi_shift + 7u) >> 3);
  return room;
}

// The header room of a whole subtree, from the geometry alone (the records
// do not exist yet while the block is planned).
uint64_t subtree_room(const TileComponent& tc, uint32_t layers, uint32_t depth) {
  uint64_t total = 0;
  for (uint32_t r = 0; r <= tc.style->levels; ++r) {
    Resolution res{};
    resolution_bounds(tc, r, &res);
    const uint64_t count = uint64_t{res.npw} * res.nph;
    // The subtree itself could not be carved: its plan fails anyway.
    if (count > kMaxBlock / sizeof(Precinct)) return kMaxBlock + 1;
    for (uint64_t k = 0; k < count; ++k) {
      Precinct p{};
      precinct_bounds(res, static_cast<uint32_t>(k), &p);
      // build_encoder_subtree skips empty precincts as well. The two walks must skip alike, or its
      // final comparison of used with room fails.
      if (p.empty) continue;
      uint64_t blocks = 0;
      for (uint32_t b = 0; b < res.band_count; ++b) {
        PrecinctBand pb{};
        precinct_band_bounds(res, r, p, b, &pb);
        blocks += uint64_t{pb.ncbw} * pb.ncbh;
      }
      total += precinct_room(tc, res, blocks, layers, depth);
      // Leaving at the first excess keeps the sum from running on, and the result is over the
      // block limit whatever the remaining precincts would add.
      if (total > kMaxBlock) return kMaxBlock + 1;
    }
  }
  return total;
}

// First failure of a run of writes.
struct Sticky {
  int32_t st = 0;
  void operator()(int32_t s) {
    // Later writes still run after a failure, but the status of the first one is kept, so a caller
    // can test once at the end.
    if (!st) st = s;
  }
};

// Checks every contribution of the precinct's blocks, then sets the tag-tree
// leaves (first layer with passes, or the layer count; missing bit-planes)
// and Lblock, and starts both trees of every band over `bits`. Every block's
// missing bit-planes come from its coding, included or not, so the headers of
// layers 0 to l do not depend on what later layers receive: rate allocation
// measures them before those layers are filled.
int32_t start_precinct(const TileComponent& tc, const ComponentEncode& e, const Resolution& res, Precinct& p,
                       HeaderBits* bits) {
  const int32_t s = tc.coding->roi_shift;
  for (uint32_t band = 0; band < res.band_count; ++band) {
    PrecinctBand& pb = p.bands[band];
    const uint32_t blocks = pb.ncbw * pb.ncbh;
    if (!blocks) continue;
    // Signed 64-bit arithmetic lets the subtraction below go negative instead of wrapping. With mb
    // = 10, no shift and 7 coded planes, missing is 3.
    const int64_t planes = int64_t{pb.mb} + s;
    for (uint32_t n = 0; n < blocks; ++n) {
      CodeBlock& cb = pb.blocks[n];
      const Contribution* c = block_contributions(e, cb);
      // The layer count stands for "in no layer". It lies past the last valid index, so the
      // inclusion tree never reports such a block as included.
      uint32_t first = e.layers;
      uint64_t passes = 0, bytes = 0;
      for (uint32_t l = 0; l < e.layers; ++l) {
        // write_layer_header signals a contribution by its pass count, so bytes without passes
        // would go into the body with nothing in the header announcing them.
        if (c[l].bytes && !c[l].passes) return JP2_ERR_INTERNAL;
        // This limit also keeps the fixed segment and length arrays in write_contribution large
        // enough.
        if (c[l].passes > kMaxContributionPasses) return JP2_ERR_INTERNAL;
        if (c[l].passes && first == e.layers) first = l;
        passes += c[l].passes;
        bytes += c[l].bytes;
      }
      // A negative pass count is treated as zero. Contributions may use fewer passes or bytes than
      // the block has, but not more, because packet() reads cb.data up to their sum.
      if (passes > static_cast<uint64_t>(std::max(cb.passes, 0)) || bytes > cb.bytes) return JP2_ERR_INTERNAL;
      if (bytes && !cb.data) return JP2_ERR_INTERNAL;
      // write_contribution walks the block's pass lengths by pass number, so the passes of all
      // layers together must fit in its slots.
      if (e.pass_slots && passes > e.pass_slots) return JP2_ERR_INTERNAL;
      const int64_t missing = planes - cb.coded_planes;
      // Only a block that some layer includes needs a valid plane count. For the others the value
      // is clamped below so that the tree still gets a usable leaf.
      if (first < e.layers && (missing < 0 || missing > INT32_MAX)) return JP2_ERR_INTERNAL;
      pb.inclusion_leaves[n] = static_cast<int32_t>(first);
      pb.zero_plane_leaves[n] = static_cast<int32_t>(std::clamp<int64_t>(missing, 0, INT32_MAX));
      // Lblock grows as segment lengths are written, so it must return to its starting value
      // before layer 0 is written again.
      cb.lblock = kFirstLblock;
    }
    tag_tree_start(pb.inclusion, pb.inclusion.nodes, pb.inclusion.level, pb.inclusion_leaves, pb.ncbw, pb.ncbh, bits,
                   kTagWriteInclusion);
    tag_tree_start(pb.zero_planes, pb.zero_planes.nodes, pb.zero_planes.level, pb.zero_plane_leaves, pb.ncbw, pb.ncbh,
                   bits, kTagWriteZeroPlanes);
  }
  return 0;
}

// Pass count, Lblock increase and segment lengths of one contribution.
int32_t write_contribution(HeaderBits& b, const CodingStyle& cs, const ComponentEncode& e, CodeBlock& cb,
                           uint32_t layer, Sticky& w) {
  const Contribution* c = block_contributions(e, cb);
  const Contribution& now = c[layer];
  w(write_pass_count(b, now.passes));
  Segment segments[kMaxContributionPasses];
  uint32_t lengths[kMaxContributionPasses];
  uint32_t count = 1;
  // Without pass slots the whole contribution is one segment, and its length is simply the
  // contribution's bytes.
  segments[0] = Segment{now.passes, 0};
  lengths[0] = now.bytes;
  if (e.pass_slots) {
    uint32_t received = 0;
    // Passes sent in earlier layers decide where segment boundaries fall in this one, and also
    // where its pass lengths begin in the block's table.
    for (uint32_t l = 0; l < layer; ++l) received += c[l].passes;
    count = split_segments(cs.bypass, cs.terminate_each, received, now.passes, segments);
    const uint32_t* pass = block_pass_lengths(e, cb) + received;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t length = 0;
      // For segments of 2 and 1 passes with pass lengths 10, 20 and 5, the lengths become 30 and
      // 5, and now.bytes must be 35.
      for (uint32_t j = 0; j < segments[i].passes; ++j) length += *pass++;
      total += length;
      // Testing inside the loop bounds each length by now.bytes before it is narrowed to 32 bits.
      if (total > now.bytes) return JP2_ERR_INTERNAL;
      lengths[i] = static_cast<uint32_t>(length);
    }
    if (total != now.bytes) return JP2_ERR_INTERNAL;
  }
  // Lblock is passed by address because its increase carries over to the block's next
  // contribution; this is one reason layers must be written in order.
  w(write_segment_lengths(b, &cb.lblock, segments, lengths, count));
  return 0;
}

// The header of one layer, after the headers of the layers before it.
int32_t write_layer_header(const TileComponent& tc, const ComponentEncode& e, const Resolution& res, PrecinctEncode& pe,
                           uint32_t layer, bool eph, HeaderBits& b) {
  Precinct& p = *pe.precinct;
  HeaderSpan* spans = precinct_spans(e, p);
  HeaderSpan& span = spans[layer];
  // Headers sit back to back, so a start is known only once the previous layer's span is final. If
  // layer 0 takes 12 bytes, layer 1 starts at 12.
  span.start = layer ? spans[layer - 1].start + spans[layer - 1].length : 0;
  // The real length is stored at the very end, so a header that fails part way leaves a
  // zero-length span.
  span.length = 0;
  const uint32_t reserve = eph ? kEphBytes : 0;
  if (pe.room < span.start + reserve) return JP2_ERR_BUFFER_FULL;
  uint8_t* at = pe.bytes + span.start;
  // The marker's two bytes are held back from the bit writer, which lets the EPH be appended later
  // without another room check.
  bits_start(b, at, static_cast<int32_t>(std::min<uint32_t>(pe.room - span.start - reserve, INT32_MAX)), kBitsWrite);

  // Never an empty packet: one without contributions still codes inclusion.
  Sticky w;
  w(bits_write(b, 1));
  const CodingStyle& cs = *tc.style;
  int32_t st = for_each_block(res, p, [&](PrecinctBand& pb, CodeBlock& cb, uint32_t n) -> int32_t {
    const Contribution& now = block_contributions(e, cb)[layer];
    const uint32_t x = n % pb.ncbw, y = n / pb.ncbw;
    // Asked before this layer is coded, the tree tells whether an earlier layer included the
    // block. If so, one bit is enough; if not, the inclusion tree is coded up to this layer and
    // asked again.
    if (tag_tree_included(pb.inclusion, x, y)) {
      w(bits_write(b, now.passes ? 1 : 0));
      if (!now.passes) return 0;
    } else {
      w(tag_tree_encode_layer(pb.inclusion, x, y));
      if (!tag_tree_included(pb.inclusion, x, y)) return 0;
      // Missing bit-planes are sent once, at the block's first inclusion. Later layers take the
      // one-bit branch and do not repeat them.
      w(tag_tree_encode_full(pb.zero_planes, x, y));
    }
    return write_contribution(b, cs, e, cb, layer, w);
  });
  if (st) return st;
  w(bits_align(b));
  // Any failed write is reported as a full buffer. The test comes before the bit count is used as
  // the header length.
  if (w.st) return JP2_ERR_BUFFER_FULL;
  uint32_t length = static_cast<uint32_t>(b.count);
  // The EPH marker is counted in the span, so emission copies it together with the header.
  if (eph) {
    put_be16(at + length, 0xFF92);
    length += kEphBytes;
  }
  span.length = length;
  return 0;
}

// Sums the coded bytes one layer adds to the precinct. It must match what Emitter::packet copies
// from the same contributions.
uint64_t body_bytes(const ComponentEncode& e, const Resolution& res, const Precinct& p, uint32_t layer) {
  uint64_t total = 0;
  for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
    total += block_contributions(e, cb)[layer].bytes;
    return 0;
  });
  return total;
}

// SOP segment, header and bodies of one layer of a precinct.
uint64_t packet_bytes(const TileEncode& t, uint32_t comp, const PrecinctEncode& pe, uint32_t layer) {
  const Precinct& p = *pe.precinct;
  // An empty precinct counts for nothing here because Emitter::packet emits nothing for it, not
  // even an SOP segment.
  if (p.empty) return 0;
  const ComponentEncode& e = t.components[comp];
  const Resolution& res = t.tile->components[comp].resolutions[pe.resolution];
  return (t.tile->coding->sop ? kSopBytes : 0) + precinct_spans(e, p)[layer].length + body_bytes(e, res, p, layer);
}

// Components may differ in their decomposition levels. The resolution loops run to the largest
// value, and Emitter::precincts skips a component that has no such resolution.
uint32_t max_levels(const TileEncode& t) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < t.component_count; ++c) n = std::max<uint32_t>(n, t.tile->components[c].style->levels);
  return n;
}

// Emits packets at consecutive offsets.
struct Emitter {
  TileEncode& t;
  OutputBuffer& o;
  // Offset of the next byte to write; put() moves it only after a successful write.
  uint32_t at;

  int32_t put(const uint8_t* src, uint32_t count) {
    if (!count) return 0;
    if (int32_t st = write_at(o, src, at, count)) return st;
    at += count;
    return 0;
  }

  int32_t packet(uint32_t comp, const Resolution& res, const Precinct& p, uint32_t layer) {
    if (p.empty) return 0;
    const ComponentEncode& e = t.components[comp];
    if (t.tile->coding->sop) {
      uint8_t sop[kSopBytes] = {0xFF, 0x91, 0x00, 0x04, 0, 0};
      put_be16(sop + 4, t.sequence);
      if (int32_t st = put(sop, kSopBytes)) return st;
    }
    // The number advances even when SOP segments are off, and wraps from 65535 to 0. It is kept in
    // the tile state, not in the emitter.
    t.sequence = (t.sequence + 1) & 0xFFFF;
    const PrecinctEncode& pe = e.precincts[p.index];
    const HeaderSpan& span = precinct_spans(e, p)[layer];
    if (int32_t st = put(pe.bytes + span.start, span.length)) return st;
    return for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) -> int32_t {
      const Contribution* c = block_contributions(e, cb);
      if (!c[layer].bytes) return 0;
      // A block's data holds its layers' bytes in order. With contributions of 100, 40 and 25
      // bytes, layer 2 starts at byte 140.
      uint32_t before = 0;
      for (uint32_t l = 0; l < layer; ++l) before += c[l].bytes;
      return put(cb.data + before, c[layer].bytes);
    });
  }

  // The packets of every precinct of (comp, r) for one layer, raster order.
  int32_t precincts(uint32_t comp, uint32_t r, uint32_t layer) {
    const TileComponent& tc = t.tile->components[comp];
    if (r > tc.style->levels) return 0;
    const Resolution& res = tc.resolutions[r];
    const uint64_t count = uint64_t{res.npw} * res.nph;
    for (uint64_t k = 0; k < count; ++k)
      if (int32_t st = packet(comp, res, res.precincts[k], layer)) return st;
    return 0;
  }
};

// A precinct of a position-driven order with the reference-grid position at
// which a sweep over the tile meets it.
struct OrderEntry {
  uint64_t y, x;
  uint32_t comp, r, k;
};

// Sizes the list that build_order fills, so both must visit the same resolutions and count empty
// precincts too.
uint64_t order_count(const TileEncode& t) {
  uint64_t n = 0;
  for (uint32_t c = 0; c < t.component_count; ++c) {
    const TileComponent& tc = t.tile->components[c];
    for (uint32_t r = 0; r <= tc.style->levels; ++r) n += uint64_t{tc.resolutions[r].npw} * tc.resolutions[r].nph;
  }
  return n;
}

// Every precinct of the tile, sorted by the order's keys: the same order as
// testing every grid position of the tile in the order's loops, at a cost
// bounded by the precinct count.
void build_order(const TileEncode& t, OrderEntry* list, uint64_t n) {
  const Tile& tile = *t.tile;
  uint64_t i = 0;
  for (uint32_t comp = 0; comp < t.component_count; ++comp) {
    const TileComponent& tc = tile.components[comp];
    for (uint32_t r = 0; r <= tc.style->levels; ++r) {
      const Resolution& res = tc.resolutions[r];
      const uint32_t shift = tc.style->levels - r;
      // One sample at resolution r spans the component's subsampling step times 2^(levels - r) on
      // the reference grid; these factors turn precinct corners into grid positions.
      const uint64_t xs = uint64_t{t.xrsiz[comp]} << shift, ys = uint64_t{t.yrsiz[comp]} << shift;
      const uint64_t np = uint64_t{res.npw} * res.nph;
      for (uint64_t k = 0; k < np; ++k) {
        const uint64_t px = k % res.npw, py = k / res.npw;
        // A first precinct that begins before the tile is met at the tile's edge, hence the
        // maximum. With tx0 = 400, xs = 2, trx0 = 200 and ppx = 7, the first corner is 2 * 128 =
        // 256 and becomes 400; the next is 2 * 256 = 512.
        const uint64_t x = std::max<uint64_t>(tile.tx0, xs * (((res.trx0 >> res.ppx) + px) << res.ppx));
        const uint64_t y = std::max<uint64_t>(tile.ty0, ys * (((res.try0 >> res.ppy) + py) << res.ppy));
        list[i++] = OrderEntry{y, x, comp, r, static_cast<uint32_t>(k)};
      }
    }
  }
  const uint8_t order = tile.coding->progression;
  struct Key {
    uint64_t v[5];
  };
  // The precinct index comes last in each key, so no two entries compare equal and the unstable
  // sort still gives one fixed order. The default case puts the component first; the two
  // layer-driven orders are handled without this list.
  auto key = [order](const OrderEntry& e) {
    switch (order) {
      case kRPCL: return Key{{e.r, e.y, e.x, e.comp, e.k}};
      case kPCRL: return Key{{e.y, e.x, e.comp, e.r, e.k}};
      default: return Key{{e.comp, e.y, e.x, e.r, e.k}};
    }
  };
  std::sort(list, list + n, [&](const OrderEntry& p, const OrderEntry& q) {
    const Key a = key(p), b = key(q);
    for (int j = 0; j < 5; ++j)
      if (a.v[j] != b.v[j]) return a.v[j] < b.v[j];
    return false;
  });
}

// Sizing a prefix of the layers leaves written below the layer count, so such headers count as
// unfinished. One precinct short of its layers is enough to fail the test.
bool headers_current(const TileEncode& t) {
  for (uint32_t c = 0; c < t.component_count; ++c) {
    const ComponentEncode& e = t.components[c];
    const uint32_t count = t.tile->components[c].precinct_count;
    for (uint32_t k = 0; k < count; ++k)
      if (e.precincts[k].written < e.layers) return false;
  }
  return true;
}

}  // namespace

// The block also holds the arrays e points to, so e is cleared along with the geometry. If the
// release fails, nothing else changes. The freed size goes back to the budget and is then zeroed,
// so a repeated call does not credit it twice.
int32_t release_encoder_subtree(const Allocator& a, TileComponent& tc, ComponentEncode& e, uint64_t* budget) {
  if (int32_t st = mem_release(a, tc.subtree_raw)) return st;
  tc.resolutions = nullptr;
  tc.precinct_count = tc.block_count = 0;
  if (budget) *budget += tc.subtree_bytes;
  tc.subtree_bytes = 0;
  e = ComponentEncode{};
  return 0;
}

// Any previous subtree is released first, so a failure does not bring the old one back. The
// contributions are left for the caller to fill before headers are written.
int32_t build_encoder_subtree(const Allocator& a, const Tile& t, TileComponent& tc, uint32_t depth, ComponentEncode& e,
                              uint64_t* budget) {
  if (int32_t st = release_encoder_subtree(a, tc, e, budget)) return st;
  const uint32_t layers = t.coding->layers;
  if (layers == 0 || layers > kMaxLayers) return JP2_ERR_VALUE;
  // With zero slots no pass-length table is reserved, and write_contribution takes its
  // single-segment path.
  const uint32_t slots = splits_segments(*tc.style) ? kMaxCodeBlockPasses : 0;
  const uint64_t room = subtree_room(tc, layers, depth);
  ComponentEncode x{};
  uint8_t* header_bytes = nullptr;
  auto layout = [&](Carve& c) {
    // This must come first, because the sizes taken below depend on the block and precinct counts
    // it sets.
    layout_subtree(c, tc);
    const uint64_t blocks = tc.block_count, precincts = tc.precinct_count;
    x.contributions = c.take<Contribution>(blocks * layers);
    x.pass_lengths = c.take<uint32_t>(blocks * slots);
    x.precincts = c.take<PrecinctEncode>(precincts);
    x.spans = c.take<HeaderSpan>(precincts * layers);
    header_bytes = c.take<uint8_t>(room);
  };
  tc.resolutions = nullptr;
  if (int32_t st = carve_block(a, layout, &tc.subtree_raw, budget, &tc.subtree_bytes)) {
    tc.resolutions = nullptr;
    return st;
  }
  x.layers = layers;
  x.pass_slots = slots;
  uint64_t used = 0;
  for_each_precinct(tc, [&](uint32_t r, const Resolution& res, Precinct& p) {
    PrecinctEncode& pe = x.precincts[p.index];
    pe.precinct = &p;
    pe.resolution = static_cast<uint8_t>(r);
    if (p.empty) return;
    // capacity is the bound for one layer's header without the segment-length and shift extras;
    // room covers all layers with them and is what the writer checks against.
    pe.capacity = static_cast<uint32_t>(packet_header_capacity(p.code_blocks, tc.quant->guard_bits, depth));
    pe.room = static_cast<uint32_t>(precinct_room(tc, res, p.code_blocks, layers, depth));
    pe.bytes = header_bytes + used;
    used += pe.room;
  });
  e = x;
  tc.built_revision = tc.coding->revision;
  // Both walks derive the rooms from the same bounds.
  if (used != room) return JP2_ERR_INTERNAL;
  return 0;
}

// Writes the headers of layers 0 to last from the beginning each time. Tag-tree state and Lblock
// build up from layer to layer, so a later header cannot be redone alone.
int32_t write_precinct_headers(TileEncode& t, uint32_t component, uint32_t precinct, uint32_t last) {
  if (component >= t.component_count) return JP2_ERR_INTERNAL;
  TileComponent& tc = t.tile->components[component];
  ComponentEncode& e = t.components[component];
  if (precinct >= tc.precinct_count || last >= e.layers) return JP2_ERR_INTERNAL;
  PrecinctEncode& pe = e.precincts[precinct];
  Precinct& p = *pe.precinct;
  const Resolution& res = tc.resolutions[pe.resolution];
  // Cleared before anything can fail, so a precinct whose rewrite breaks off is not mistaken for a
  // current one.
  pe.written = 0;
  HeaderSpan* spans = precinct_spans(e, p);
  if (p.empty) {
    // Zero-length spans let size sums and emission read the precinct's spans like any other.
    for (uint32_t l = 0; l <= last; ++l) spans[l] = HeaderSpan{0, 0};
    pe.written = last + 1;
    return 0;
  }
  HeaderBits b{};  // the trees write through it in every layer
  if (int32_t st = start_precinct(tc, e, res, p, &b)) return st;
  const bool eph = t.tile->coding->eph;
  for (uint32_t l = 0; l <= last; ++l)
    if (int32_t st = write_layer_header(tc, e, res, pe, l, eph, b)) return st;
  pe.written = last + 1;
  return 0;
}

// Writes headers for layers 0 to `layer`, but the size returned covers the packets of `layer`
// alone: SOP, header and bodies. On failure *size stays 0.
int32_t write_tile_headers(TileEncode& t, uint32_t layer, uint64_t* size) {
  *size = 0;
  uint64_t total = 0;
  for (uint32_t c = 0; c < t.component_count; ++c) {
    const uint32_t count = t.tile->components[c].precinct_count;
    for (uint32_t k = 0; k < count; ++k) {
      if (int32_t st = write_precinct_headers(t, c, k, layer)) return st;
      total += packet_bytes(t, c, t.components[c].precincts[k], layer);
    }
  }
  *size = total;
  return 0;
}

// tile_precinct counts through the components in turn. With 6 precincts in component 0 and 4 in
// component 1, index 7 is precinct 1 of component 1. An index past the last component is an
// internal error.
int32_t rewrite_precinct_headers(TileEncode& t, uint32_t tile_precinct, uint32_t layer, int64_t* change) {
  *change = 0;
  uint32_t k = tile_precinct;
  for (uint32_t c = 0; c < t.component_count; ++c) {
    const uint32_t count = t.tile->components[c].precinct_count;
    if (k >= count) {
      k -= count;
      continue;
    }
    ComponentEncode& e = t.components[c];
    if (layer >= e.layers) return JP2_ERR_INTERNAL;
    const PrecinctEncode& pe = e.precincts[k];
    const HeaderSpan& span = precinct_spans(e, *pe.precinct)[layer];
    // The old length must be read before the rewrite overwrites the span. A header not yet written
    // for this layer counts as 0. The change covers header bytes only, not bodies.
    const int64_t before = pe.written > layer ? span.length : 0;
    if (int32_t st = write_precinct_headers(t, c, k, layer)) return st;
    *change = int64_t{span.length} - before;
    return 0;
  }
  return JP2_ERR_INTERNAL;
}

// Adds up the packets of all layers. Headers that are not written for every layer would give spans
// without meaning, so that case is refused first.
int32_t tile_packet_bytes(const TileEncode& t, uint64_t* size) {
  *size = 0;
  if (!headers_current(t)) return JP2_ERR_INTERNAL;
  uint64_t total = 0;
  for (uint32_t c = 0; c < t.component_count; ++c) {
    const ComponentEncode& e = t.components[c];
    const uint32_t count = t.tile->components[c].precinct_count;
    for (uint32_t k = 0; k < count; ++k)
      for (uint32_t l = 0; l < e.layers; ++l) total += packet_bytes(t, c, e.precincts[k], l);
  }
  *size = total;
  return 0;
}

// Computes the full size before writing, so an offset limit problem is found before any output. On
// failure *end equals offset, even if some packets were already written.
int32_t write_tile_packets(const Allocator& a, TileEncode& t, OutputBuffer& o, uint32_t offset, uint32_t* end) {
  *end = offset;
  uint64_t total = 0;
  if (int32_t st = tile_packet_bytes(t, &total)) return st;
  if (offset + total >= kOffsetLimit) return JP2_ERR_VALUE;
  const TileCoding& coding = *t.tile->coding;
  const uint32_t layers = coding.layers;
  const uint32_t levels = max_levels(t);
  Emitter out{t, o, offset};
  int32_t st = 0;
  if (coding.progression == kLRCP) {
    for (uint32_t l = 0; l < layers && !st; ++l)
      for (uint32_t r = 0; r <= levels && !st; ++r)
        for (uint32_t c = 0; c < t.component_count && !st; ++c) st = out.precincts(c, r, l);
  } else if (coding.progression == kRLCP) {
    for (uint32_t r = 0; r <= levels && !st; ++r)
      for (uint32_t l = 0; l < layers && !st; ++l)
        for (uint32_t c = 0; c < t.component_count && !st; ++c) st = out.precincts(c, r, l);
  } else {
    // In the position-driven orders layers are innermost, so the list holds one entry per precinct
    // and the layer loop runs inside it.
    const uint64_t n = order_count(t);
    OrderEntry* list = nullptr;
    void* raw = nullptr;
    if ((st = carve_block(
             a, [&](Carve& k) { list = k.take<OrderEntry>(n); }, &raw)))
      return st;
    build_order(t, list, n);
    for (uint64_t i = 0; i < n && !st; ++i) {
      const OrderEntry& e = list[i];
      const Resolution& res = t.tile->components[e.comp].resolutions[e.r];
      for (uint32_t l = 0; l < layers && !st; ++l) st = out.packet(e.comp, res, res.precincts[e.k], l);
    }
    // The list is released even when emission failed, and the emission error takes precedence over
    // a release error.
    const int32_t released = mem_release(a, raw);
    if (!st) st = released;
  }
  if (st) return st;
  // Cross-checks the two paths: the size from spans and contributions must equal the bytes
  // actually put out.
  if (out.at - offset != total) return JP2_ERR_INTERNAL;
  *end = out.at;
  return 0;
}

}  // namespace kestrove
