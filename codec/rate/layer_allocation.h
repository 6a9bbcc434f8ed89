// Sharing the coded passes of one tile's code-blocks among its quality
// layers within per-layer byte budgets.
#pragma once

#include <cstdint>

#include "common/limits.h"
#include "common/memory.h"

namespace kestrove {

// One code-block as the allocator sees it. R and D are its figures after
// convex_hull (cumulative bytes and slopes, reverse coding order, n entries).
struct RateBlock {
  const uint32_t* R;
  const double* D;
  uint32_t n;                         // coding passes
  uint32_t total;                     // coded bytes (the single-layer mode gives them all)
  uint32_t precinct;                  // the tile's precinct (index into RateTile's list) holding the block
  uint32_t taken;                     // passes given to layers so far; the next is entry n - 1 - taken
  uint16_t layer_passes[kMaxLayers];  // passes added in each layer
  uint32_t layer_bytes[kMaxLayers];   // bytes added in each layer
};

// Exact packet-header sizes, from the packet encoder, which reads the
// blocks' layer_passes and layer_bytes. Each returns a status.
struct HeaderOracle {
  void* user;
  // Writes the headers of every precinct of the tile for layers 0 to `layer`
  // and stores in *size the bytes of layer `layer`'s packets, headers and
  // bodies.
  int32_t (*write_headers)(void* user, uint32_t layer, uint64_t* size);
  // Writes the headers of one precinct for layers 0 to `layer` again and
  // stores in *change its layer-`layer` header length less the previous one.
  int32_t (*rewrite_precinct)(void* user, uint32_t precinct, uint32_t layer, int64_t* change);
  // Restarts the tile's packet sequence numbers (SOP) at 0.
  void (*reset_sequence)(void* user);
};

struct RateTile {
  RateBlock* blocks;
  uint32_t block_count;
  const uint32_t* header_capacity;  // packet-header capacity of every precinct of the tile
  uint32_t precinct_count;
  uint32_t layers;    // 1 to kMaxLayers
  uint32_t* budgets;  // bytes each layer may add; a layer's unused bytes move on to the next
  uint32_t unused;    // out: what the last layer left of its budget
};

// Every pass and byte of every code-block into layer 0 (one layer, no target).
void single_layer(RateBlock* blocks, uint32_t count);

// Fills the layer passes and bytes of every block of the tile, layer by
// layer, within the budgets: first by estimated header sizes, then with exact
// ones from the oracle. The priority list comes from the allocator and is
// released before returning. JP2_ERR_MEMORY when it cannot be had; an
// oracle's failure is returned as it is.
int32_t allocate_layers(const Allocator& a, RateTile& t, const HeaderOracle& h);

// Per-layer budgets of a tile. With one layer the tile budget. With more, the
// tile budget less the header allowance (or, without a target, half the
// tile's raw size: raw_bits is the sum over its components of depth times
// width times height) is split so that each layer is about twice the one
// before, each at least 100 + 30 j bytes while bytes remain, each plus 1;
// the allowance is then added to layer 0 or, without a target, the last layer
// left unbounded so that it takes every remaining pass.
void layer_budgets(uint32_t tile_budget, uint32_t header_allowance, uint64_t raw_bits, uint32_t layers,
                   uint32_t* budgets);

}  // namespace kestrove
