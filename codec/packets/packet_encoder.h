// Packet encoding: the encoder's per-layer records of a tile-component, the
// packet headers of every precinct and layer, their exact sizes for rate
// allocation, and the emission of a tile's packets in its progression order.
#pragma once

#include <cstdint>

#include "common/memory.h"
#include "packets/geometry.h"
#include "syntax/output_buffer.h"

namespace kestrove {

// What one quality layer takes from a code-block: passes in coding order
// after those of the earlier layers, and their bytes, which follow the
// earlier layers' bytes in the block's coded data.
struct Contribution {
  uint32_t passes;
  uint32_t bytes;
};

// The packet headers of one precinct: the headers of its layers lie one after
// another in `bytes`, so the slack of one layer serves the others.
struct PrecinctEncode {
  Precinct* precinct;
  uint8_t resolution;
  uint32_t capacity;  // nominal header capacity of one layer (rate allocation's estimate)
  uint32_t room;      // bytes at `bytes`, for all layers
  uint32_t written;   // headers of layers 0 .. written - 1 are current
  uint8_t* bytes;
};

// Where a layer's header lies in its precinct's bytes; SOP is not part of
// it (it is written with the packet), EPH is.
struct HeaderSpan {
  uint32_t start;
  uint32_t length;
};

// The encoder's records of one tile-component, flat arrays indexed by the
// subtree's code-block and precinct indices. The coder fills each CodeBlock's
// passes, bytes, data and coded_planes (the magnitude bit-planes it coded,
// ROI shift included) and, for styles that split a contribution into several
// codeword segments, the bytes of every pass; rate allocation fills the
// contributions.
struct ComponentEncode {
  uint32_t layers;
  uint32_t pass_slots;          // per-pass entries per code-block; 0 with one segment per contribution
  Contribution* contributions;  // block_count x layers
  uint32_t* pass_lengths;       // block_count x pass_slots: bytes of each pass, coding order
  PrecinctEncode* precincts;    // precinct_count
  HeaderSpan* spans;            // precinct_count x layers
};

inline Contribution* block_contributions(const ComponentEncode& e, const CodeBlock& cb) {
  return e.contributions + uint64_t{cb.index} * e.layers;
}
inline uint32_t* block_pass_lengths(const ComponentEncode& e, const CodeBlock& cb) {
  return e.pass_lengths + uint64_t{cb.index} * e.pass_slots;
}
inline HeaderSpan* precinct_spans(const ComponentEncode& e, const Precinct& p) {
  return e.spans + uint64_t{p.index} * e.layers;
}

// Nominal packet-header capacity of a precinct of `blocks` code-blocks:
// 512 + blocks * (((G + |depth| + 9) >> 3) + 5) bytes.
constexpr uint64_t packet_header_capacity(uint64_t blocks, uint32_t guard_bits, uint32_t depth) {
  return 512 + blocks * (((guard_bits + depth + 9) >> 3) + 5);
}

// Builds the encoder's subtree of one tile-component for the tile's layer
// count: geometry and the records above in one planned block, zero-filled
// (tc.subtree_raw; the previous one, if any, is released first). `depth` is
// the component's bit depth without its sign. Each precinct's header room is
// its nominal capacity per layer, plus per code-block room for one length
// field per pass when contributions split into segments, plus the ROI shift
// in bits. The planned size is taken from *budget when given.
int32_t build_encoder_subtree(const Allocator& a, const Tile& t, TileComponent& tc, uint32_t depth, ComponentEncode& e,
                              uint64_t* budget = nullptr);

// Releases the subtree (given back to *budget when given) and clears e.
int32_t release_encoder_subtree(const Allocator& a, TileComponent& tc, ComponentEncode& e, uint64_t* budget = nullptr);

// One tile as the packet encoder sees it.
struct TileEncode {
  Tile* tile;                   // its coding: progression, layers, SOP and EPH flags
  ComponentEncode* components;  // one per component
  uint32_t component_count;
  const uint8_t* xrsiz;  // sub-sampling per component
  const uint8_t* yrsiz;
  uint32_t sequence;  // Nsop of the next packet written
};

// Writes the headers of precinct `precinct` (Precinct::index) of a component
// for layers 0 to `last`, from scratch: tag trees and Lblock restart at layer
// 0. Each band's Mb must be set. JP2_ERR_INTERNAL when a block's
// contributions are inconsistent (more bytes or passes than it has, bytes
// without passes, segment lengths that do not add up to the layer's bytes, a
// bit-plane count beyond Mb + ROI shift); JP2_ERR_BUFFER_FULL when the
// headers outgrow the precinct's room.
int32_t write_precinct_headers(TileEncode& t, uint32_t component, uint32_t precinct, uint32_t last);

// Writes the headers of every precinct of the tile for layers 0 to `layer`
// and gives in *size the bytes of layer `layer`'s packets: SOP segments,
// headers with EPH, and bodies.
int32_t write_tile_headers(TileEncode& t, uint32_t layer, uint64_t* size);

// Writes one precinct's headers for layers 0 to `layer` again and gives in
// *change its layer-`layer` header length less the previous one (0 before a
// first write). `tile_precinct` counts the tile's precincts component by
// component in Precinct::index order.
int32_t rewrite_precinct_headers(TileEncode& t, uint32_t tile_precinct, uint32_t layer, int64_t* change);

// The packet sequence numbers restart at 0.
inline void reset_packet_sequence(TileEncode& t) { t.sequence = 0; }

// Bytes of all the tile's packets, once every header of every layer is
// current (JP2_ERR_INTERNAL otherwise).
int32_t tile_packet_bytes(const TileEncode& t, uint64_t* size);

// Writes the tile's packets in its progression order at consecutive offsets
// from `offset`: for each packet its SOP segment (when set) numbered from
// t.sequence, its stored header and its code-blocks' bytes of the layer.
// *end receives the offset after the last packet. The packet order of the
// position-driven progressions is carved for the call and released after.
int32_t write_tile_packets(const Allocator& a, TileEncode& t, OutputBuffer& o, uint32_t offset, uint32_t* end);

}  // namespace kestrove
