// The decoder's subtree of one tile-component: the shared geometry with the
// decoder's per-layer records and the information report, in one planned
// block.
#pragma once

#include "common/memory.h"
#include "packets/geometry.h"

struct JP2_Tile_Component_Info;

namespace kestrove {

// One layer's contribution of a code-block.
struct CodeBlockLayer {
  int32_t passes;
  uint32_t bytes;
  uint32_t offset;    // input offset of the bytes
  uint8_t truncated;  // the tile-part ends before all its bytes
  uint8_t* data;      // where the gathered bytes lie
};

// One layer of a precinct.
struct PrecinctLayer {
  uint32_t header_offset;
  uint32_t header_length;
  uint8_t decoded;
};

// The decoder's records of one tile-component, flat arrays indexed by the
// subtree's precinct and code-block indices.
struct ComponentDecode {
  uint32_t layers;
  uint32_t slots;                  // segment-length entries per code-block
  CodeBlockLayer* block_layers;    // block_count x layers
  uint32_t* segments;              // block_count x slots
  PrecinctLayer* precinct_layers;  // precinct_count x layers
};

inline CodeBlockLayer* block_layers(const ComponentDecode& d, const CodeBlock& cb) {
  return d.block_layers + uint64_t{cb.index} * d.layers;
}
inline uint32_t* block_segments(const ComponentDecode& d, const CodeBlock& cb) {
  return d.segments + uint64_t{cb.index} * d.slots;
}
inline PrecinctLayer* precinct_layers(const ComponentDecode& d, const Precinct& p) {
  return d.precinct_layers + uint64_t{p.index} * d.layers;
}

// Builds (or rebuilds) the subtree of a tile-component from its coding style
// and the tile's layer count. The previous subtree, if any, is released
// first; on failure the tile-component keeps none. `info` receives the
// per-resolution and per-precinct records reported to the caller.
// The subtree's planned size is taken from *budget (JP2_ERR_MEMORY beyond it)
// and given back when the subtree is released.
int32_t build_subtree(const Allocator& a, const Tile& t, TileComponent& tc, ComponentDecode& d,
                      JP2_Tile_Component_Info& info, uint64_t* budget);

// Returns the per-decode state of a subtree to its initial values.
void reset_subtree(TileComponent& tc, ComponentDecode& d);

int32_t release_subtree(const Allocator& a, TileComponent& tc, uint64_t* budget);

}  // namespace kestrove
