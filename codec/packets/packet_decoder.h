// Packet decoding: the walk over a tile's packets in its progression order
// (with POC runs resumed across tile-parts), packet-header parsing, and the
// gathering of every code-block's coded bytes into one area per tile.
#pragma once

#include "common/memory.h"
#include "jp2_codec.h"
#include "packets/geometry.h"
#include "packets/subtree.h"
#include "syntax/codestream.h"
#include "syntax/input_stream.h"

namespace kestrove {

// Growable working storage of the packet stage, kept per handle.
struct PacketScratch {
  uint8_t* header;  // packet-header bytes
  uint32_t header_capacity;
  void* header_raw;
  uint8_t* work;  // staged contributions and tag-tree snapshots
  uint64_t work_capacity;
  void* work_raw;
  uint8_t* log;  // segment lengths of the header being parsed
  uint32_t log_capacity;
  void* log_raw;
  void* order_raw;  // packet order of position-driven progressions
};

// Position of a progression run: three loop indices and the innermost one
// (precinct, or the index into a position-ordered packet list).
struct RunCursor {
  uint32_t v[3];
  uint32_t k;
  uint8_t started;
};

// A tile's packet state during one pass over the tile-parts.
struct TileDecode {
  uint32_t poc_index;    // POC entry being executed
  uint8_t data_started;  // the first tile-part's packets have been met this pass
  RunCursor cursor;      // where the current progression run stopped
  uint8_t packets_done;  // every packet of the tile has been decoded
  uint64_t body_total;   // bytes of all code-block contributions found
  TilePartData part;     // the tile-part whose header was read last; its
                         // positions advance as packets are decoded
};

struct PacketContext {
  InputStream& input;
  const Allocator& alloc;
  const MainHeader& main;
  HeaderReading& reading;
  TileGrid& grid;
  TileDecode* decode;                       // one per tile
  ComponentDecode* component_decode;        // one per tile-component
  JP2_Tile_Component_Info* component_info;  // one per tile-component
  uint64_t* budget;                         // for subtrees built on the way
  PacketScratch& scratch;
};

// Returns the per-decode packet state of every tile to its initial values.
void reset_packet_state(PacketContext& c);

// Decodes the packet headers of the tile-part whose header was just read,
// running POC entries and the tile's own order as far as its data goes.
// Damage ends the tile-part's packets and is reported as a status; memory
// and internal failures are JP2_ERR_MEMORY and JP2_ERR_INTERNAL.
int32_t decode_tile_part_packets(PacketContext& c, uint32_t tile);

// Gathers every code-block's bytes of a tile into one area (*raw receives the
// block to release, *area its start; both null when the tile has no data).
// A code-block keeps the passes of the layers that arrived whole.
int32_t gather_code_blocks(PacketContext& c, uint32_t tile, uint8_t** area, void** raw);

int32_t release_packet_scratch(PacketScratch& s, const Allocator& a);

}  // namespace kestrove
