// Packet decoding: the walk over a tile's packets in its progression order
// (with POC runs resumed across tile-parts), packet-header parsing, and the
// gathering of every code-block's coded bytes into one area per tile.
#pragma once

#include "common/memory.h"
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

struct PacketContext {
  InputStream& input;
  const Allocator& alloc;
  MainHeader& main;
  PacketScratch& scratch;
};

// Returns the per-decode packet state of every tile to its initial values.
void reset_packet_state(MainHeader& m);

// Sets each band's bit-plane count and dequantisation step from the
// tile-component's quantisation; called when a tile's data begins.
void set_band_parameters(const MainHeader& m, Tile& t);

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
