// Reading the codestream's main header and tile-part headers.
#pragma once

#include <cstdint>

#include "common/limits.h"
#include "common/memory.h"
#include "syntax/coding_params.h"
#include "syntax/input_stream.h"

namespace kestrove {

// Marker codes.
enum Marker : uint32_t {
  kSOC = 0xFF4F,
  kCAP = 0xFF50,
  kSIZ = 0xFF51,
  kCOD = 0xFF52,
  kCOC = 0xFF53,
  kTLM = 0xFF55,
  kPLM = 0xFF57,
  kPLT = 0xFF58,
  kQCD = 0xFF5C,
  kQCC = 0xFF5D,
  kRGN = 0xFF5E,
  kPOC = 0xFF5F,
  kPPM = 0xFF60,
  kPPT = 0xFF61,
  kCRG = 0xFF63,
  kCOM = 0xFF64,
  kSOT = 0xFF90,
  kSOP = 0xFF91,
  kEPH = 0xFF92,
  kSOD = 0xFF93,
  kEOC = 0xFFD9,
};

struct MainHeader {
  uint32_t xsiz, ysiz, xosiz, yosiz;
  uint32_t xtsiz, ytsiz, xtosiz, ytosiz;
  uint16_t csiz;
  uint16_t components;  // the count the handle was sized for

  int8_t* depth;  // +depth unsigned, -depth signed
  uint8_t* xrsiz;
  uint8_t* yrsiz;

  uint32_t tiles_across, tiles_down, tile_count;
  TileCoding* tiles;  // coding parameters per tile, with their components
  void* coding_raw;

  uint8_t siz_seen, cod_seen, qcd_seen;
  uint8_t component_transform;  // some COD asked for it

  PocList poc;  // main-header entries, applying to every tile
};

// What reading the tile-parts keeps between them (reading only).
struct TileReading {
  uint32_t tile_parts_read;
  PackedList ppt;
  uint64_t ppt_position;  // logical position of the next header in the PPT data
};

struct HeaderReading {
  PackedList ppm;
  uint64_t ppm_position;  // logical position of the next Nppm
  TileReading* tiles;
};

// Where the data of the tile-part whose header was read last lies.
struct TilePartData {
  uint64_t body_position;  // first byte after SOD
  uint32_t body_end;       // next tile-part's offset, or end of input
  uint8_t body_to_end;     // Psot was 0: the data runs to the end of input
  uint8_t header_source;
  uint64_t header_position;  // logical positions in the packed headers
  uint64_t header_end;
};

// Everything the header readers work on. The per-tile records read_siz
// carves are taken from *budget.
struct HeaderContext {
  InputStream& input;
  const Allocator& alloc;
  MainHeader& main;
  HeaderReading& reading;
  uint64_t* budget;
};

// Reads the main header starting at `offset` (SOC). On success *sot holds the
// offset of the first SOT, which is also recorded as the first tile-part.
int32_t read_main_header(HeaderContext& c, uint32_t offset, uint32_t* sot);

// Reads the tile-part header at `offset`. *tile receives Isot (when the SOT
// could be read) and *next the next tile-part's offset, 0 when there is none
// (Psot 0, or a Psot that does not move forward); *data where its data lies.
int32_t read_tile_part_header(HeaderContext& c, uint32_t offset, uint32_t* tile, uint32_t* next, TilePartData* data);

// Clears what tile-part reading changes, before each pass over the
// tile-parts.
void reset_tile_part_state(const MainHeader& m, HeaderReading& r);

// The POC entries that apply to a tile: its own when it has any, else the
// main header's.
uint32_t poc_count(const MainHeader& m, const TileCoding& t);
const PocEntry& poc_at(const MainHeader& m, const TileCoding& t, uint32_t i);

// Total bytes of a packed-header list, and a read of `count` bytes at a
// logical position in it (pieces concatenated in index order).
uint64_t packed_length(const PackedList& l);
// The input offset of a logical position.
uint32_t packed_offset(const PackedList& l, uint64_t position);
int32_t read_packed(InputStream& s, const PackedList& l, uint64_t position, uint8_t* dst, uint32_t count);

// Releases the per-tile arrays and the tile block, then the main-header
// arrays; stops at the first failing release.
int32_t release_headers(MainHeader& m, HeaderReading& r, const Allocator& a);

}  // namespace kestrove
