/*
 * Turns the packets of a tile-part into per-layer records of each code-block, and later collects
 * the coded bytes those records point at. A tile-part is worked off run by run in the current
 * progression order; each packet's header is parsed into staged records and committed as a whole,
 * then its body is measured out without being read. Position, cursor and byte totals live in the
 * tile's decode record, so a run cut off by the end of one tile-part resumes in the next. Bodies
 * are read only by the gathering step, which belongs after the tile's last packet because it
 * rewrites the pass and byte totals that header parsing relies on.
 */
#include "packets/packet_decoder.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "packets/header_bits.h"
#include "packets/subtree.h"
#include "packets/tag_tree.h"

namespace kestrove {
namespace {

constexpr int32_t kStop = 1;  // internal: the tile-part's packets end here

// Markers met in packet data.
constexpr uint32_t kSopMarker = 0xFF91;
constexpr uint32_t kEphMarker = 0xFF92;
constexpr uint32_t kSopBytes = 6;  // the marker and its 4-byte segment

// One progression run as half-open ranges: components cs to ce, resolutions rs to re, and layers
// from 0 to lye. Runs may overlap, since decode_packet passes over packets that are already
// decoded.
struct Bounds {
  uint8_t order;
  uint32_t cs, ce, rs, re, lye;
};

// The largest level count among the tile's components. Components with fewer levels need no
// special case in the loops, because precincts_of gives 0 for a resolution they lack.
uint32_t max_levels(const MainHeader& m, const Tile& t) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < m.csiz; ++c) n = std::max<uint32_t>(n, t.components[c].style->levels);
  return n;
}

// POC entries come first, clipped to what the tile has, and one run in the tile's own progression
// follows over everything. With two entries, poc_index 0 and 1 use them and 2 gives the full run,
// which picks up packets the entries left out.
Bounds run_bounds(const MainHeader& m, const Tile& t, const TileDecode& d) {
  const uint32_t re = max_levels(m, t) + 1;
  const TileCoding& tcod = *t.coding;
  if (d.poc_index < poc_count(m, tcod)) {
    const PocEntry& e = poc_at(m, tcod, d.poc_index);
    return Bounds{e.order,
                  e.comp_start,
                  std::min<uint32_t>(e.comp_end, m.csiz),
                  e.res_start,
                  std::min<uint32_t>(e.res_end, re),
                  std::min<uint32_t>(e.layer_end, tcod.layers)};
  }
  return Bounds{tcod.progression, 0, m.csiz, 0, re, tcod.layers};
}

// One staged contribution of a code-block, committed when the whole header
// has parsed.
struct Staged {
  int32_t passes;
  uint32_t bytes;
  // The new absolute value, not the increase; it starts as the block's current Lblock, so
  // committing a block without a contribution changes nothing.
  int32_t lblock;
  int32_t coded_planes;
  uint32_t first_segment, segments;  // range in the segment log
  uint8_t first_inclusion;
};

struct LoggedSegment {
  uint32_t index;
  uint32_t length;
};

// Grows to at least double: capacity 100 with need 120 gives 200, with need 500 gives 500. Callers
// fill the buffer again after each call, so nothing may be expected to survive in it.
int32_t ensure(const Allocator& a, uint8_t*& data, uint64_t& capacity, void*& raw, uint64_t need) {
  if (need <= capacity) return 0;
  const uint64_t cap = std::max<uint64_t>(need, capacity * 2);
  void* d = data;
  if (int32_t st = grow_array(a, raw, d, 0, cap, 1)) return st;
  data = static_cast<uint8_t*>(d);
  capacity = cap;
  return 0;
}

// The working storage of one header parse: tag-tree snapshot, staged
// contributions and the segment log.
struct ParseStorage {
  int32_t* snapshot;
  Staged* staged;
  LoggedSegment* log;
  uint32_t log_capacity;
};

// Must count exactly what snapshot_trees copies: nodes and leaves, for two trees in each band that
// has code-blocks.
uint64_t snapshot_ints(const Resolution& res, const Precinct& p) {
  uint64_t n = 0;
  for (uint32_t b = 0; b < res.band_count; ++b) {
    const PrecinctBand& pb = p.bands[b];
    const uint64_t blocks = uint64_t{pb.ncbw} * pb.ncbh;
    if (blocks) n += 2 * (tag_tree_size(pb.ncbw, pb.ncbh).nodes + blocks);
  }
  return n;
}

// Copies the trees' nodes and leaves out (save) or back (restore).
void snapshot_trees(const Resolution& res, Precinct& p, int32_t* to, bool save) {
  for (uint32_t b = 0; b < res.band_count; ++b) {
    PrecinctBand& pb = p.bands[b];
    const uint64_t blocks = uint64_t{pb.ncbw} * pb.ncbh;
    if (!blocks) continue;
    const uint64_t nodes = tag_tree_size(pb.ncbw, pb.ncbh).nodes;
    // Saving and restoring share this one order of parts, so the buffer needs no offsets of its
    // own.
    int32_t* parts[4] = {pb.inclusion.nodes, pb.zero_planes.nodes, pb.inclusion_leaves, pb.zero_plane_leaves};
    const uint64_t sizes[4] = {nodes, nodes, blocks, blocks};
    for (int i = 0; i < 4; ++i) {
      if (save) {
        std::memcpy(to, parts[i], sizeof(int32_t) * sizes[i]);
      } else {
        std::memcpy(parts[i], to, sizeof(int32_t) * sizes[i]);
      }
      to += sizes[i];
    }
  }
}

// Parses one packet header in two phases. The tag trees change while bits are read and are put
// back on failure; everything else waits in the staged records and the segment log until commit.
// The object may parse the same packet several times, as decode_packet offers it more bytes.
struct Parser {
  PacketContext& c;
  Tile& t;
  const TileComponent& tc;
  const ComponentDecode& d;
  const Resolution& res;
  Precinct& p;
  uint32_t layer;
  ParseStorage& s;
  void*& log_raw;
  // Keeps counting over repeated parses. Entries of a failed attempt stay in the log unused,
  // because each staged record names its own first entry.
  uint32_t log_used = 0;

  int32_t log_segment(uint32_t index, uint32_t length) {
    if (log_used == s.log_capacity) {
      const uint32_t cap = std::max<uint32_t>(64, s.log_capacity * 2);
      void* d = s.log;
      // The old capacity is handed over because the log is full here and commit still needs its
      // entries.
      if (int32_t st = grow_array(c.alloc, log_raw, d, s.log_capacity, cap, sizeof(LoggedSegment))) return st;
      s.log = static_cast<LoggedSegment*>(d);
      s.log_capacity = cap;
    }
    s.log[log_used++] = LoggedSegment{index, length};
    return 0;
  }

  // One code-block's contribution; JP2_ERR_PACKET_HEADER on damage.
  int32_t contribution(HeaderBits& b, PrecinctBand& pb, CodeBlock& cb, uint32_t n, Staged& st) {
    const uint32_t x = n % pb.ncbw, y = n / pb.ncbw;
    // A block not included so far is coded in the inclusion tree, read only as far as this layer;
    // if it is still not included, its staged record keeps the old values. The missing bit-planes
    // are read once, at first inclusion.
    if (!tag_tree_included(pb.inclusion, x, y)) {
      if (tag_tree_decode_layer(pb.inclusion, x, y, static_cast<int32_t>(layer))) return JP2_ERR_PACKET_HEADER;
      if (!tag_tree_included(pb.inclusion, x, y)) return 0;
      if (tag_tree_decode_full(pb.zero_planes, x, y)) return JP2_ERR_PACKET_HEADER;
      st.first_inclusion = 1;
      // With mb 10 and 3 missing bit-planes this gives 7.
      st.coded_planes = pb.mb - pb.zero_plane_leaves[n];
    } else {
      // A block included in an earlier layer spends a single bit on whether it contributes again.
      const uint8_t more = bits_read(b);
      if (more == kNoBit) return JP2_ERR_PACKET_HEADER;
      if (!more) return 0;
    }
    uint32_t passes = 0;
    if (read_pass_count(b, &passes)) return JP2_ERR_PACKET_HEADER;
    if (read_lblock_increase(b, &st.lblock)) return JP2_ERR_PACKET_HEADER;
    // The passes of earlier layers decide where segments break, so decode_packet has to add each
    // layer's passes to cb.passes before the next layer is parsed.
    const uint32_t received = cb.passes > 0 ? static_cast<uint32_t>(cb.passes) : 0;
    Segment segments[kMaxContributionPasses];
    // With bypass on, 8 passes received and 5 new ones, the segments are 2 passes at index 0, 2 at
    // index 1 and 1 at index 2. At Lblock 3 their length fields take 4, 4 and 3 bits.
    const uint32_t count = split_segments(tc.style->bypass, tc.style->terminate_each, received, passes, segments);
    // Length fields wider than 31 bits cannot describe real data.
    for (uint32_t k = 0; k < count; ++k)
      if (st.lblock + floor_log2(segments[k].passes) > 31) return JP2_ERR_PACKET_HEADER;
    // Starts at zero so that it holds this contribution's lengths alone. The running totals in
    // block_segments stay untouched until commit.
    uint32_t table[kMaxSegments] = {};
    uint32_t bytes = 0;
    if (read_segment_lengths(b, st.lblock, segments, count, table, &bytes)) return JP2_ERR_PACKET_HEADER;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t idx = segments[k].index;
      // Commit adds the lengths without a check, so the sum with earlier layers has to be proved
      // to fit 32 bits here.
      if (uint64_t{block_segments(d, cb)[idx]} + table[idx] > 0xFFFFFFFFu) return JP2_ERR_PACKET_HEADER;
      if (int32_t e = log_segment(idx, table[idx])) return e;
    }
    st.passes = static_cast<int32_t>(passes);
    st.bytes = bytes;
    st.segments = count;
    return 0;
  }

  // Parses the contributions; JP2_ERR_PACKET_HEADER on damage.
  int32_t contributions(HeaderBits& b) {
    // The first bit tells whether the packet has any contributions. Even when it is 0, each block
    // gets a staged record, because commit visits them all and would otherwise apply leftovers of
    // another packet.
    const uint8_t bit = bits_read(b);
    if (bit == kNoBit) return JP2_ERR_PACKET_HEADER;
    return for_each_block(res, p, [&](PrecinctBand& pb, CodeBlock& cb, uint32_t n) {
      Staged& st = s.staged[cb.index - p.first_block];
      // The log position taken here marks the block's first segment; contribution appends the rest
      // directly behind it, so a start and a count describe the range.
      st = Staged{0, 0, cb.lblock, cb.coded_planes, log_used, 0, 0};
      return bit ? contribution(b, pb, cb, n, st) : 0;  // 0: an empty packet
    });
  }

  // Runs only after the whole header has parsed, and visits the blocks in the order they were
  // staged. The totals cb.passes and cb.bytes are left to decode_packet, which first has to find
  // out how much of the body is there.
  void commit() {
    for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
      const Staged& st = s.staged[cb.index - p.first_block];
      cb.lblock = st.lblock;
      cb.coded_planes = st.coded_planes;
      CodeBlockLayer& ly = block_layers(d, cb)[layer];
      ly.passes = st.passes;
      ly.bytes = st.bytes;
      uint32_t* segments = block_segments(d, cb);
      for (uint32_t k = 0; k < st.segments; ++k) {
        const LoggedSegment& g = s.log[st.first_segment + k];
        // Added rather than stored, since one segment can go on over several layers; without
        // bypass and termination all passes share index 0.
        segments[g.index] += g.length;
      }
      return 0;
    });
  }

  // Parses a header of `avail` bytes at buf. *length receives the bytes it
  // uses (SOP and EPH included); *exhausted tells a failure that ran out of
  // bytes.
  int32_t parse(uint8_t* buf, uint32_t avail, uint32_t* length, bool* exhausted) {
    *length = 0;
    *exhausted = false;
    // The flag alone does not prove an SOP segment is there, so the marker itself is looked for.
    uint32_t skip = 0;
    if (t.coding->sop && avail >= kSopBytes && be16(buf) == kSopMarker) skip = kSopBytes;
    HeaderBits b;
    bits_start(b, buf + skip, static_cast<int32_t>(std::min<uint64_t>(avail - skip, 0x7FFFFFFF)), kBitsRead);
    for (uint32_t band = 0; band < res.band_count; ++band) {
      PrecinctBand& pb = p.bands[band];
      if (!pb.ncbw || !pb.ncbh) continue;
      // Layer 0 starts both trees anew, on a repeated parse too, so only later layers need the
      // snapshot. Both kinds of run count layers up from 0, which puts a precinct's layer 0 before
      // its others.
      if (layer == 0) {
        tag_tree_start(pb.inclusion, pb.inclusion.nodes, pb.inclusion.level, pb.inclusion_leaves, pb.ncbw, pb.ncbh, &b,
                       kTagReadInclusion);
        tag_tree_start(pb.zero_planes, pb.zero_planes.nodes, pb.zero_planes.level, pb.zero_plane_leaves, pb.ncbw,
                       pb.ncbh, &b, kTagReadZeroPlanes);
      } else {
        // The trees still point at the bit reader of an earlier parse, a local that no longer
        // exists, and must be tied to this one before any bit is read.
        pb.inclusion.bits = pb.zero_planes.bits = &b;
      }
    }
    if (layer > 0) snapshot_trees(res, p, s.snapshot, true);
    int32_t st = contributions(b);
    // A reader that stands at its capacity may have failed only for lack of bytes; decode_packet
    // then tries again with a longer piece.
    if (st) {
      // Nothing of a damaged header stays behind.
      if (layer > 0) snapshot_trees(res, p, s.snapshot, false);
      *exhausted = b.count >= b.capacity;
      return st;
    }
    // If the last byte read was 0xFF, the reader already stands at bit 6 of the next byte, so
    // aligning consumes that stuffed byte as part of the header.
    bits_align(b);
    uint32_t used = static_cast<uint32_t>(b.count);
    const uint32_t rest = avail - skip;
    if (t.coding->eph && rest > used + 1 && be16(buf + skip + used) == kEphMarker) used += 2;
    commit();
    *length = skip + used;
    return 0;
  }
};

}  // namespace

// Default records clear data_started and packets_done as well as the cursor and totals, so the
// next tile-part begins the tile from its first packet. Component records form one flat array:
// with 3 components, component 1 of tile 2 is entry 7.
void reset_packet_state(PacketContext& c) {
  for (uint32_t i = 0; i < c.grid.count; ++i) {
    Tile& t = c.grid.tiles[i];
    c.decode[i] = TileDecode{};
    for (uint32_t k = 0; k < c.main.csiz; ++k)
      reset_subtree(t.components[k], c.component_decode[uint64_t{i} * c.main.csiz + k]);
  }
}

namespace {

// The packed headers the tile-part's packet headers come from.
const PackedList& header_list(const PacketContext& c, uint32_t tile) {
  // PPM headers form one list for the image, PPT headers one per tile. Callers rule out headers
  // that lie in the packet data before they ask.
  return c.decode[tile].part.header_source == kHeadersPpm ? c.reading.ppm : c.reading.tiles[tile].ppt;
}

// Input offset where the next packet header starts.
uint32_t header_input_offset(const PacketContext& c, uint32_t tile) {
  const TilePartData& t = c.decode[tile].part;
  if (t.header_source == kHeadersInData)
    return static_cast<uint32_t>(std::min<uint64_t>(t.header_position, 0xFFFFFFFFu));
  return packed_offset(header_list(c, tile), t.header_position);
}

// End of this tile-part's packet data, as far as it is known.
uint64_t data_end(const InputStream& s, const TilePartData& t) {
  // A tile-part that runs to the end of the input has a known end only once all input is cached.
  // Until then the largest 32-bit offset stands for it, and reads find the real end.
  if (!t.body_to_end) return t.body_end;
  return s.complete && s.cache_enabled ? s.cached : 0xFFFFFFFFull;
}

// Decodes one packet: parses its header, then gives each contributing block its byte range in the
// body and moves the positions on. Until the header has parsed, neither the positions nor the
// decoded mark change, so a call that ran short of data can be repeated from the same place.
int32_t decode_packet(PacketContext& c, uint32_t tile, uint32_t comp, uint32_t r, uint32_t k, uint32_t layer) {
  Tile& t = c.grid.tiles[tile];
  TileComponent& tc = t.components[comp];
  TileDecode& d = c.decode[tile];
  TilePartData& part = d.part;
  const ComponentDecode& cd = c.component_decode[uint64_t{tile} * c.main.csiz + comp];
  Resolution& res = tc.resolutions[r];
  Precinct& p = res.precincts[k];
  PrecinctLayer& pl = precinct_layers(cd, p)[layer];
  // A later run may meet the packet again; it takes no bytes the second time.
  if (pl.decoded) return 0;
  pl.header_offset = header_input_offset(c, tile);
  if (p.empty) {
    pl.decoded = 1;
    return 0;
  }
  const bool in_data = part.header_source == kHeadersInData;
  const uint64_t end = in_data ? data_end(c.input, part) : part.header_end;
  if (part.header_position >= end) return JP2_ERR_SHORT_DATA;
  const uint64_t available = end - part.header_position;

  // Staging storage for this precinct.
  PacketScratch& sc = c.scratch;
  const uint64_t snap = snapshot_ints(res, p);
  // The snapshot comes first and is padded by align_up, so that the staged records behind it start
  // on an aligned address.
  const uint64_t work = align_up(snap * sizeof(int32_t)) + uint64_t{p.code_blocks} * sizeof(Staged);
  if (int32_t st = ensure(c.alloc, sc.work, sc.work_capacity, sc.work_raw, work)) return st;
  ParseStorage storage{reinterpret_cast<int32_t*>(sc.work),
                       reinterpret_cast<Staged*>(sc.work + align_up(snap * sizeof(int32_t))),
                       reinterpret_cast<LoggedSegment*>(sc.log), sc.log_capacity};
  Parser parser{c, t, tc, cd, res, p, layer, storage, sc.log_raw};

  // Headers are read in growing pieces: most are short, but a legal one may
  // run as long as the data that is there.
  uint64_t want = std::min<uint64_t>(available, 512 + 10 * uint64_t{p.code_blocks});
  uint32_t length = 0;
  // Each round parses from the header's first byte with four times as many bytes. A precinct of 64
  // code-blocks starts with 512 + 640 = 1152 bytes, then gets 4608, up to all that is available.
  for (;;) {
    uint64_t cap = sc.header_capacity;
    if (int32_t st = ensure(c.alloc, sc.header, cap, sc.header_raw, want)) return st;
    sc.header_capacity = static_cast<uint32_t>(cap);
    uint32_t got = 0;
    if (in_data) {
      int32_t st =
          read_at(c.input, sc.header, static_cast<uint32_t>(part.header_position), static_cast<uint32_t>(want), &got);
      // A short read is no failure yet, as the bytes that came may hold the whole header.
      if (st && st != JP2_ERR_SHORT_DATA) return st;
      if (got == 0) return JP2_ERR_SHORT_DATA;
    } else {
      const PackedList& l = header_list(c, tile);
      if (int32_t st = read_packed(c.input, l, part.header_position, sc.header, static_cast<uint32_t>(want))) return st;
      got = static_cast<uint32_t>(want);
    }
    bool exhausted = false;
    int32_t st = parser.parse(sc.header, got, &length, &exhausted);
    // Taken back before the status is looked at, because even a failed parse may have moved the
    // log to a larger block.
    sc.log = reinterpret_cast<uint8_t*>(storage.log);
    sc.log_capacity = storage.log_capacity;
    if (!st) break;
    // More bytes help only if the parse ran out, the read delivered all that was asked for, and
    // more remain. Otherwise the error is final.
    if (st == JP2_ERR_PACKET_HEADER && exhausted && got == want && want < available) {
      want = std::min<uint64_t>(available, want * 4);
      continue;
    }
    return st;
  }

  pl.decoded = 1;
  pl.header_length = length;
  part.header_position += length;
  if (in_data) {
    part.body_position = part.header_position;
  } else if (t.coding->sop) {
    // With packed headers the SOP segment sits in front of the packet body.
    uint32_t marker = 0;
    // Offsets into the input are 32 bits wide, hence the limit. A failed read counts as no SOP
    // segment.
    if (part.body_position + 2 <= 0xFFFFFFFFull &&
        !read_u16(c.input, static_cast<uint32_t>(part.body_position), &marker) && marker == kSopMarker)
      part.body_position += kSopBytes;
  }
  // Each contribution follows the previous one; none may reach past the
  // tile-part, so the file cannot ask for more bytes than it holds.
  const uint64_t body_end = data_end(c.input, part);
  for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
    CodeBlockLayer& ly = block_layers(cd, cb)[layer];
    // A contribution with passes but no bytes still goes on, as its passes count towards the
    // block's total.
    if (!ly.passes && !ly.bytes) return 0;
    ly.offset = static_cast<uint32_t>(std::min<uint64_t>(part.body_position, 0xFFFFFFFFu));
    const uint64_t room = body_end > part.body_position ? body_end - part.body_position : 0;
    const uint64_t full = ly.bytes;
    // With 100 bytes of room and a length of 120, the block keeps 100 and is marked truncated, yet
    // the position moves on by 120. Blocks after it then find no room and are cut to 0 bytes.
    if (full > room) {
      ly.truncated = 1;
      ly.bytes = static_cast<uint32_t>(room);
    }
    cb.bytes += ly.bytes;
    cb.passes += ly.passes;
    // Adds the clipped lengths, because gather_code_blocks sizes its area by this sum and fills
    // exactly that much.
    d.body_total += ly.bytes;
    part.body_position += full;
    return 0;
  });
  // With headers in the data the next header follows this body; with packed headers the two
  // positions advance independently.
  if (in_data) part.header_position = part.body_position;
  return 0;
}

// Checks the tile-part's data before a packet, then decodes it.
int32_t step(PacketContext& c, uint32_t tile, uint32_t comp, uint32_t r, uint32_t k, uint32_t layer) {
  const TilePartData& t = c.decode[tile].part;
  // Where an end is known, reaching it stops the run without an error. Packed headers are measured
  // by their own end, not by that of the body.
  if (t.header_source != kHeadersInData || !t.body_to_end) {
    const uint64_t end = t.header_source == kHeadersInData ? t.body_end : t.header_end;
    if (t.header_position >= end) return kStop;
  } else {
    // Without a known length the EOC marker ends the packets. It cannot be mistaken for a packet
    // header, since bit stuffing keeps the top bit clear in a byte after 0xFF.
    uint32_t marker = 0;
    if (t.body_position + 2 <= 0xFFFFFFFFull && !read_u16(c.input, static_cast<uint32_t>(t.body_position), &marker) &&
        marker == kEOC)
      return kStop;
  }
  return decode_packet(c, tile, comp, r, k, layer);
}

uint32_t precincts_of(const Tile& t, uint32_t comp, uint32_t r) {
  const TileComponent& tc = t.components[comp];
  if (r > tc.style->levels || !tc.resolutions) return 0;
  return tc.resolutions[r].npw * tc.resolutions[r].nph;
}

// Layer-driven orders: LRCP (layer, resolution, component) and RLCP
// (resolution, layer, component), precincts innermost.
int32_t run_layer_driven(PacketContext& c, uint32_t tile, const Bounds& b, bool* complete) {
  const Tile& t = c.grid.tiles[tile];
  const bool lrcp = b.order == kLRCP;
  // The loop variables are held outermost first, so both orders share one counter and differ only
  // in which slot means layer and which means resolution.
  const uint32_t lo[3] = {lrcp ? 0 : b.rs, lrcp ? b.rs : 0, b.cs};
  const uint32_t hi[3] = {lrcp ? b.lye : b.re, lrcp ? b.re : b.lye, b.ce};
  for (int i = 0; i < 3; ++i)
    if (lo[i] >= hi[i]) {
      *complete = true;
      return 0;
    }
  RunCursor& cur = c.decode[tile].cursor;
  // A cursor already started belongs to this same run, broken off by the end of an earlier
  // tile-part, and has to keep its place.
  if (!cur.started) cur = RunCursor{{lo[0], lo[1], lo[2]}, 0, 1};
  for (;;) {
    const uint32_t layer = lrcp ? cur.v[0] : cur.v[1];
    const uint32_t r = lrcp ? cur.v[1] : cur.v[0];
    const uint32_t comp = cur.v[2];
    if (cur.k < precincts_of(t, comp, r)) {
      int32_t st = step(c, tile, comp, r, cur.k, layer);
      // Leaves *complete false, which tells run_tile_part to keep the cursor for the next
      // tile-part.
      if (st == kStop) return 0;
      if (st) return st;
      ++cur.k;
      continue;
    }
    cur.k = 0;
    // Counts like an odometer, innermost slot first. With lower bounds 0 and upper bounds 2, 3, 3,
    // the state 0, 1, 2 becomes 0, 2, 0; when the outermost slot overflows too, the run is
    // finished.
    int i = 2;
    for (; i >= 0; --i) {
      if (++cur.v[i] < hi[i]) break;
      cur.v[i] = lo[i];
    }
    if (i < 0) break;
  }
  *complete = true;
  return 0;
}

// A precinct of a position-driven order with the grid position at which the
// sweep over the tile meets it.
struct OrderEntry {
  uint64_t y, x;
  uint32_t comp, r, k;
};

// Builds the packet order of a position-driven run: every precinct of the
// bounds, sorted by the order's keys. The sweep over grid positions visits
// exactly these (precinct starts, or the tile's first row or column for
// precincts that begin before it), so sorting gives the same order at a cost
// bounded by the precinct count.
int32_t build_order(PacketContext& c, const Tile& t, const Bounds& b, OrderEntry** out, uint64_t* count) {
  const MainHeader& m = c.main;
  uint64_t n = 0;
  for (uint32_t comp = b.cs; comp < b.ce; ++comp)
    for (uint32_t r = b.rs; r < b.re; ++r) n += precincts_of(t, comp, r);
  OrderEntry* list = nullptr;
  if (int32_t st = mem_release(c.alloc, c.scratch.order_raw)) return st;
  if (int32_t st = carve_block(
          c.alloc, [&](Carve& k) { list = k.take<OrderEntry>(n); }, &c.scratch.order_raw))
    return st;
  uint64_t i = 0;
  for (uint32_t comp = b.cs; comp < b.ce; ++comp) {
    const TileComponent& tc = t.components[comp];
    for (uint32_t r = b.rs; r < b.re; ++r) {
      const uint32_t np = precincts_of(t, comp, r);
      if (!np) continue;
      const Resolution& res = tc.resolutions[r];
      // One sample at resolution r spans 2 to the power levels - r samples of the component, and
      // each of those spans XRsiz by YRsiz grid points.
      const uint32_t shift = tc.style->levels - r;
      const uint64_t xs = uint64_t{m.xrsiz[comp]} << shift, ys = uint64_t{m.yrsiz[comp]} << shift;
      for (uint32_t k = 0; k < np; ++k) {
        const uint64_t px = k % res.npw, py = k / res.npw;
        // With XRsiz 2, shift 2, ppx 7, trx0 130 and tx0 1040, xs is 8 and the first precinct
        // starts at 128 * 8 = 1024, before the tile, so it is met at 1040. The next one is met at
        // 256 * 8 = 2048.
        const uint64_t x = std::max<uint64_t>(t.tx0, xs * (((res.trx0 >> res.ppx) + px) << res.ppx));
        const uint64_t y = std::max<uint64_t>(t.ty0, ys * (((res.try0 >> res.ppy) + py) << res.ppy));
        list[i++] = OrderEntry{y, x, comp, r, k};
      }
    }
  }
  // Each key contains component, resolution and precinct, so no two entries are equal and the
  // result does not depend on how std::sort treats ties. The resume cursor needs this, being an
  // index into a list that is rebuilt.
  auto key = [&b](const OrderEntry& e) {
    struct K {
      uint64_t a, b, c, d, e;
    };
    switch (b.order) {
      case kRPCL: return K{e.r, e.y, e.x, e.comp, e.k};
      case kPCRL: return K{e.y, e.x, e.comp, e.r, e.k};
      default: return K{e.comp, e.y, e.x, e.r, e.k};
    }
  };
  std::sort(list, list + n, [&](const OrderEntry& p, const OrderEntry& q) {
    auto a = key(p), z = key(q);
    if (a.a != z.a) return a.a < z.a;
    if (a.b != z.b) return a.b < z.b;
    if (a.c != z.c) return a.c < z.c;
    if (a.d != z.d) return a.d < z.d;
    return a.e < z.e;
  });
  *out = list;
  *count = n;
  return 0;
}

// Rebuilds the sorted list on each call and continues at the cursor, where k is the list index and
// v[0] the layer. This works because the same bounds give the same list in each tile-part.
int32_t run_position_driven(PacketContext& c, uint32_t tile, const Bounds& b, bool* complete) {
  const Tile& t = c.grid.tiles[tile];
  if (b.lye == 0) {
    *complete = true;
    return 0;
  }
  OrderEntry* list = nullptr;
  uint64_t n = 0;
  if (int32_t st = build_order(c, t, b, &list, &n)) return st;
  RunCursor& cur = c.decode[tile].cursor;
  if (!cur.started) cur = RunCursor{{0, 0, 0}, 0, 1};
  // The layer is reset in the loop's step and not at the top of its body, so a run that resumes in
  // the middle of a precinct keeps its layer.
  for (; cur.k < n; ++cur.k, cur.v[0] = 0) {
    const OrderEntry& e = list[cur.k];
    for (; cur.v[0] < b.lye; ++cur.v[0]) {
      int32_t st = step(c, tile, e.comp, e.r, e.k, cur.v[0]);
      if (st == kStop) return 0;
      if (st) return st;
    }
  }
  *complete = true;
  return 0;
}

}  // namespace

namespace {

int32_t run_tile_part(PacketContext& c, uint32_t tile) {
  const MainHeader& m = c.main;
  Tile& t = c.grid.tiles[tile];
  TileDecode& d = c.decode[tile];
  if (!d.data_started) {
    // The tile's coding style is final once its first tile-part header has
    // been read.
    d.data_started = 1;
    // A subtree is built if there is none, or if the coding parameters changed after it was built.
    // Band parameters have to be set before the first packet, because a block's coded bit-planes
    // are derived from mb.
    for (uint32_t comp = 0; comp < m.csiz; ++comp) {
      TileComponent& tc = t.components[comp];
      if (tc.built_revision != tc.coding->revision || !tc.resolutions) {
        const uint64_t i = uint64_t{tile} * m.csiz + comp;
        if (int32_t st = build_subtree(c.alloc, t, tc, c.component_decode[i], c.component_info[i], c.budget)) return st;
      }
      set_band_parameters(tc);
    }
  }
  // Works through the runs until the tile-part's packets end. An unfinished run returns with its
  // cursor kept; a finished one clears it, so that the next run starts at its own bounds.
  while (!d.packets_done) {
    const Bounds b = run_bounds(m, t, d);
    bool complete = false;
    int32_t st =
        b.order <= kRLCP ? run_layer_driven(c, tile, b, &complete) : run_position_driven(c, tile, b, &complete);
    if (st) return st;
    if (!complete) return 0;
    d.cursor = RunCursor{};
    if (d.poc_index < poc_count(m, *t.coding)) {
      ++d.poc_index;
    } else {
      d.packets_done = 1;
    }
  }
  return 0;
}

}  // namespace

int32_t decode_tile_part_packets(PacketContext& c, uint32_t tile) {
  int32_t st = run_tile_part(c, tile);
  // The tile's packed headers continue in its next tile-part where these
  // stopped.
  const TilePartData& part = c.decode[tile].part;
  // Saved even when decoding failed, so the stored position matches the packets that were decoded.
  if (part.header_source == kHeadersPpt) c.reading.tiles[tile].ppt_position = part.header_position;
  return st;
}

// Reads the tile's coded bytes into one area, layer after layer within each block, and cuts each
// block down to its leading whole layers. With no bytes at all it succeeds with a null area and
// leaves the block records as they were. After a failed read *area and *raw remain set.
int32_t gather_code_blocks(PacketContext& c, uint32_t tile, uint8_t** area, void** raw) {
  *area = nullptr;
  *raw = nullptr;
  const MainHeader& m = c.main;
  Tile& t = c.grid.tiles[tile];
  const uint64_t total = c.decode[tile].body_total;
  if (!total) return 0;
  uint8_t* data = nullptr;
  if (int32_t st = carve_block(
          c.alloc, [&](Carve& k) { data = k.take<uint8_t>(total); }, raw))
    return st;
  *area = data;
  uint8_t* pos = data;
  // Resolution by resolution across the components, as the coded data of a
  // tile is most often ordered.
  const uint32_t levels = max_levels(m, t);
  for (uint32_t r = 0; r <= levels; ++r) {
    for (uint32_t comp = 0; comp < m.csiz; ++comp) {
      const uint32_t np = precincts_of(t, comp, r);
      if (!np) continue;
      const ComponentDecode& cd = c.component_decode[uint64_t{tile} * m.csiz + comp];
      const Resolution& res = t.components[comp].resolutions[r];
      for (uint32_t k = 0; k < np; ++k) {
        int32_t st = for_each_block(res, res.precincts[k], [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
          cb.data = pos;
          int32_t passes = 0;
          uint32_t bytes = 0;
          bool whole = true;
          CodeBlockLayer* layers = block_layers(cd, cb);
          for (uint32_t l = 0; l < cd.layers; ++l) {
            CodeBlockLayer& ly = layers[l];
            uint32_t got = 0;
            if (ly.bytes) {
              ly.data = pos;
              int32_t e = read_at(c.input, pos, ly.offset, ly.bytes, &got);
              if (e && e != JP2_ERR_SHORT_DATA) return e;
              // Moves by the recorded length even if fewer bytes came or the layer is dropped,
              // which keeps the layout in step with the total allocated.
              pos += ly.bytes;
            }
            // Only layers that arrived whole are kept, and none after a gap.
            if (got < ly.bytes || ly.truncated) whole = false;
            // For layers of 40, 30 and 20 bytes where the second falls short, only the first is
            // kept: the block ends with 40 bytes and the first layer's passes. The third is
            // unusable although its bytes arrived.
            if (whole) {
              passes += ly.passes;
              bytes += ly.bytes;
            }
          }
          cb.passes = passes;
          cb.bytes = bytes;
          // The segments describe only the bytes kept: the lengths of
          // dropped layers would make the coder expect data it lacks.
          uint32_t left = bytes;
          uint32_t* segments = block_segments(cd, cb);
          // Hands the kept bytes out from the first segment on: lengths 25, 30 and 15 with 40
          // bytes kept become 25, 15 and 0.
          for (uint32_t n = 0; n < cd.slots; ++n) {
            segments[n] = std::min(segments[n], left);
            left -= segments[n];
          }
          return 0;
        });
        if (st) return st;
      }
    }
  }
  return 0;
}

// Stops at the first failing release. Each pointer and capacity is cleared as soon as its block is
// gone, so ensure and the segment log allocate anew if the scratch is used again.
int32_t release_packet_scratch(PacketScratch& s, const Allocator& a) {
  if (int32_t st = mem_release(a, s.header_raw)) return st;
  s.header = nullptr;
  s.header_capacity = 0;
  if (int32_t st = mem_release(a, s.work_raw)) return st;
  s.work = nullptr;
  s.work_capacity = 0;
  if (int32_t st = mem_release(a, s.log_raw)) return st;
  s.log = nullptr;
  s.log_capacity = 0;
  return mem_release(a, s.order_raw);
}

}  // namespace kestrove
