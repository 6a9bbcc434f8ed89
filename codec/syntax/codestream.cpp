/*
 * Walks the marker segments of the main header and of tile-part headers, handing each segment to
 * the reader its marker calls for, and works out where a tile-part's data and packet headers lie.
 * The main header comes first, since tile-part reading needs its tile count and per-tile records.
 * Tile-parts are then read in stream order, because HeaderReading carries the count of tile-parts
 * and the PPM position from one to the next. Packed headers are addressed by logical positions,
 * which the packed_* functions map onto scattered pieces of the input.
 */
#include "syntax/codestream.h"

#include <algorithm>

#include "common/bytes.h"
#include "syntax/marker_segments.h"

namespace kestrove {
namespace {

// What a header does with a marker. Refuse: a coding feature the decoder
// lacks (CAP announces high-throughput code-blocks), JP2_ERR_UNSUPPORTED.
enum class Action { Read, Skip, Reject, Refuse };

// The reader is set only for Action::Read; next_segment does not touch it for the other actions.
struct Dispatch {
  Action action;
  SegmentReader reader;
};

Dispatch main_dispatch(uint32_t marker) {
  switch (marker) {
    case kSIZ: return {Action::Read, read_siz};
    case kCOD: return {Action::Read, read_cod};
    case kCOC: return {Action::Read, read_coc};
    case kQCD: return {Action::Read, read_qcd};
    case kQCC: return {Action::Read, read_qcc};
    case kRGN: return {Action::Read, read_rgn};
    case kPOC: return {Action::Read, read_poc};
    case kPPM: return {Action::Read, read_ppm};
    case kCOM: return {Action::Read, read_com};
    case kCAP: return {Action::Refuse, nullptr};
    // SOT is not listed because next_segment matches the end marker before it dispatches. An SOC
    // here is a second one, as the walk starts after the first.
    case kSOC:
    case kSOP:
    case kSOD:
    case kEOC:
    case kPLT:
    case kPPT: return {Action::Reject, nullptr};
    default: return {Action::Skip, nullptr};  // TLM, PLM, CRG, EPH and unknown
  }
}

// SOD ends this header and so never gets here. Main-header segments such as SIZ and PPM are errors
// in a tile-part.
Dispatch tile_dispatch(uint32_t marker, bool first_tile_part) {
  switch (marker) {
    case kCOD:
    case kCOC:
    case kQCD:
    case kQCC:
      // Coding style and quantisation belong to a tile's first tile-part.
      if (!first_tile_part) return {Action::Reject, nullptr};
      return {Action::Read, marker == kCOD   ? read_cod
                            : marker == kCOC ? read_coc
                            : marker == kQCD ? read_qcd
                                             : read_qcc};
    case kRGN: return {Action::Read, read_rgn};
    case kPOC: return {Action::Read, read_poc};
    case kPPT: return {Action::Read, read_ppt};
    case kCOM: return {Action::Read, read_com};
    case kSOC:
    case kSIZ:
    case kTLM:
    case kPLM:
    case kPPM:
    case kSOT:
    case kSOP:
    case kEOC: return {Action::Reject, nullptr};
    default: return {Action::Skip, nullptr};  // PLT, CRG, EPH and unknown
  }
}

// These markers stand alone, with no length field after them, so next_segment steps over just
// their two bytes.
bool is_bare_marker(uint32_t marker) { return marker >= 0xFF30 && marker <= 0xFF3F; }

// Reads the marker at *pos and, unless the header ends there, its segment;
// advances *pos past it. *marker receives the code.
template <class Dispatcher>
int32_t next_segment(HeaderContext& c, uint64_t* pos, uint32_t end_marker, bool in_tile, uint32_t tile,
                     uint32_t* marker, Dispatcher&& dispatch) {
  if (*pos + 2 > kOffsetLimit) return JP2_ERR_SHORT_DATA;
  const uint32_t at = static_cast<uint32_t>(*pos);
  if (int32_t st = read_u16(c.input, at, marker)) return st;
  // *pos stays on the end marker: read_main_header returns that offset as the SOT, and
  // read_tile_part_header adds 2 to it to find the body.
  if (*marker == end_marker) return 0;
  if (is_bare_marker(*marker)) {
    *pos += 2;
    return 0;
  }
  if (*pos + 4 > kOffsetLimit) return JP2_ERR_SHORT_DATA;
  uint32_t length = 0;
  if (int32_t st = read_u16(c.input, at + 2, &length)) return st;
  // The length counts its own two bytes but not the marker, so a segment of length 10 moves *pos
  // by 12 and its fields start at at + 4.
  if (length < 2) return JP2_ERR_SYNTAX;
  Dispatch d = dispatch(*marker);
  if (d.action == Action::Reject) return JP2_ERR_SYNTAX;
  if (d.action == Action::Refuse) return JP2_ERR_UNSUPPORTED;
  if (d.action == Action::Read) {
    if (int32_t st = d.reader(c, length, in_tile, at + 4, tile)) return st;
  }
  *pos += 2 + uint64_t{length};
  return 0;
}

}  // namespace

int32_t read_main_header(HeaderContext& c, uint32_t offset, uint32_t* sot) {
  *sot = 0;
  uint32_t marker = 0;
  if (int32_t st = read_u16(c.input, offset, &marker)) return st;
  if (marker != kSOC) return JP2_ERR_SYNTAX;
  if (uint64_t{offset} + 4 > kOffsetLimit) return JP2_ERR_SHORT_DATA;
  if (int32_t st = read_u16(c.input, offset + 2, &marker)) return st;
  if (marker != kSIZ) return JP2_ERR_SYNTAX;

  // Back to SIZ, which was only peeked at to make sure it directly follows SOC; the loop now reads
  // it like the other segments.
  uint64_t pos = uint64_t{offset} + 2;
  for (;;) {
    const uint64_t here = pos;
    if (int32_t st = next_segment(c, &pos, kSOT, false, 0, &marker, main_dispatch)) return st;
    if (marker == kSOT) {
      // Later stages rely on one SIZ and default coding style and quantisation.
      if (!c.main.siz_seen || !c.main.cod_seen || !c.main.qcd_seen) return JP2_ERR_SYNTAX;
      *sot = static_cast<uint32_t>(here);
      c.input.first_tile_part = *sot;
      return 0;
    }
  }
}

int32_t read_tile_part_header(HeaderContext& c, uint32_t offset, uint32_t* tile, uint32_t* next, TilePartData* data) {
  MainHeader& m = c.main;
  HeaderReading& rd = c.reading;
  *next = 0;
  *tile = 0;
  uint32_t marker = 0, lsot = 0, isot = 0, psot = 0, tpsot = 0, tnsot = 0;
  if (int32_t st = read_u16(c.input, offset, &marker)) return st;
  if (marker != kSOT) return JP2_ERR_SYNTAX;
  if (uint64_t{offset} + 12 > kOffsetLimit) return JP2_ERR_SHORT_DATA;
  // From here a failed read is reported as a syntax error, whatever status the read gave.
  if (read_u16(c.input, offset + 2, &lsot) || lsot != 10) return JP2_ERR_SYNTAX;
  if (read_u16(c.input, offset + 4, &isot) || isot >= m.tile_count) return JP2_ERR_SYNTAX;
  if (read_u32(c.input, offset + 6, &psot) || read_u8(c.input, offset + 10, &tpsot) ||
      read_u8(c.input, offset + 11, &tnsot))
    return JP2_ERR_SYNTAX;
  *tile = isot;
  // A tile-part spans at least its SOT and SOD; a Psot that cannot, or that
  // would run past 32-bit offsets, ends the walk here.
  const uint64_t end = uint64_t{offset} + psot;
  // The 14 bytes are the 12 of the SOT segment and the 2 of SOD. *next is set before the segments
  // are read and stays set if one of them fails, so the caller still learns where the following
  // tile-part starts.
  const bool sized = psot != 0 && psot >= 14 && end <= 0xFFFFFFFFull;
  if (sized) *next = static_cast<uint32_t>(end);

  TileReading& t = rd.tiles[isot];
  // Being first is decided by how many tile-parts of this tile were read, not by TPsot. A second
  // pass without reset_tile_part_state would therefore reject the COD and QCD segments of a first
  // tile-part.
  const bool first = t.tile_parts_read == 0;
  t.tile_parts_read++;
  auto dispatch = [first](uint32_t mk) { return tile_dispatch(mk, first); };
  uint64_t pos = uint64_t{offset} + 12;
  for (;;) {
    if (int32_t st = next_segment(c, &pos, kSOD, true, isot, &marker, dispatch)) return st;
    if (marker == kSOD) break;
  }
  const uint64_t body = pos + 2;
  // The header itself must end within Psot; with Psot 0 there is no end to compare with.
  if (psot != 0 && (!sized || body > end)) {
    *next = 0;
    return JP2_ERR_SYNTAX;
  }
  // Matters only when Psot is 0, since otherwise body is at most end, which fits 32 bits.
  if (body > 0xFFFFFFFFull) return JP2_ERR_SHORT_DATA;

  TilePartData& d = *data;
  d.body_position = static_cast<uint32_t>(body);
  d.body_to_end = psot == 0;
  d.body_end = psot == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
  if (rd.ppm.count) {
    // Each tile-part's headers are the next Nppm-prefixed piece of the
    // concatenated PPM data.
    uint8_t b[4];
    // Running out of PPM data here means there are more tile-parts than Nppm pieces, which is a
    // fault of the stream's syntax rather than of a short input.
    if (int32_t st = read_packed(c.input, rd.ppm, rd.ppm_position, b, 4))
      return st == JP2_ERR_SHORT_DATA ? JP2_ERR_SYNTAX : st;
    const uint32_t nppm = be32(b);
    const uint64_t start = rd.ppm_position + 4;
    if (start + nppm > packed_length(rd.ppm)) return JP2_ERR_SYNTAX;
    d.header_source = kHeadersPpm;
    d.header_position = start;
    d.header_end = start + nppm;
    // With Nppm 20 at position 0, the headers span 4 to 24 and the next tile-part finds its Nppm
    // at 24.
    rd.ppm_position = start + nppm;
  } else if (t.ppt.count) {
    // Unlike ppm_position, ppt_position is not advanced here, and the range runs to the end of all
    // PPT data read so far for the tile.
    d.header_source = kHeadersPpt;
    d.header_position = t.ppt_position;
    d.header_end = packed_length(t.ppt);
  } else {
    d.header_source = kHeadersInData;
    d.header_position = d.body_position;
    d.header_end = d.body_end;
  }
  return 0;
}

// Only counts and positions go back to zero; the arrays and their capacity stay for the next pass,
// and the main header's own POC and PPM lists are kept. Without this, another pass would start
// from the PPM position and counts of the last one.
void reset_tile_part_state(const MainHeader& m, HeaderReading& r) {
  for (uint32_t i = 0; i < m.tile_count; ++i) {
    m.tiles[i].poc.count = 0;
    TileReading& t = r.tiles[i];
    t.tile_parts_read = 0;
    t.ppt.count = 0;
    t.ppt_position = 0;
  }
  r.ppm_position = 0;
}

// A tile's own entries replace the main header's for that tile.
uint32_t poc_count(const MainHeader& m, const TileCoding& t) { return t.poc.count ? t.poc.count : m.poc.count; }

// The index must be below poc_count for the same tile; it is not checked here.
const PocEntry& poc_at(const MainHeader& m, const TileCoding& t, uint32_t i) {
  return t.poc.count ? t.poc.entries[i] : m.poc.entries[i];
}

// With pieces of lengths 10, 0 and 5, position 12 is 2 bytes into the third; an empty piece is
// passed over. A position at or past the end gives the offset just after the last piece, and an
// empty list gives 0.
uint32_t packed_offset(const PackedList& l, uint64_t position) {
  for (uint32_t i = 0; i < l.count; ++i) {
    if (position < l.pieces[i].length) return static_cast<uint32_t>(l.pieces[i].offset + position);
    position -= l.pieces[i].length;
  }
  return l.count ? l.pieces[l.count - 1].offset + l.pieces[l.count - 1].length : 0;
}

uint64_t packed_length(const PackedList& l) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < l.count; ++i) n += l.pieces[i].length;
  return n;
}

// With pieces of 10 and 5 bytes, 4 bytes at position 8 come as 2 from the first and 2 from the
// start of the second. On failure dst may already be partly filled.
int32_t read_packed(InputStream& s, const PackedList& l, uint64_t position, uint8_t* dst, uint32_t count) {
  uint32_t i = 0;
  while (i < l.count && position >= l.pieces[i].length) position -= l.pieces[i++].length;
  while (count) {
    if (i >= l.count) return JP2_ERR_SHORT_DATA;
    const PackedPiece& p = l.pieces[i];
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, p.length - position));
    if (uint64_t{p.offset} + position + n > kOffsetLimit) return JP2_ERR_SHORT_DATA;
    if (int32_t st = read_at(s, dst, static_cast<uint32_t>(p.offset + position), n)) return st;
    dst += n;
    count -= n;
    position = 0;
    ++i;
  }
  return 0;
}

// The per-tile lists go first because their pointers are held in the tile records, which are
// dropped with coding_raw. Each list is emptied once its release succeeds, so after a failure
// those already released no longer point at freed memory.
int32_t release_headers(MainHeader& m, HeaderReading& r, const Allocator& a) {
  for (uint32_t i = 0; m.tiles && i < m.tile_count; ++i) {
    TileCoding& t = m.tiles[i];
    if (int32_t st = mem_release(a, t.poc.raw)) return st;
    t.poc = PocList{};
    TileReading& tr = r.tiles[i];
    if (int32_t st = mem_release(a, tr.ppt.raw)) return st;
    tr.ppt = PackedList{};
  }
  if (int32_t st = mem_release(a, m.coding_raw)) return st;
  m.tiles = nullptr;
  r.tiles = nullptr;
  m.tile_count = 0;
  if (int32_t st = mem_release(a, r.ppm.raw)) return st;
  r.ppm = PackedList{};
  if (int32_t st = mem_release(a, m.poc.raw)) return st;
  m.poc = PocList{};
  return 0;
}

}  // namespace kestrove
