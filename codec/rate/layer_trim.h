// Taking passes back from a tile's layers until its packets fit a byte
// budget exactly. The layer budgets bound each layer's packets only as far
// as its refinement can see: a layer's headers also carry a bit for every
// code-block included before it, and every packet of a layer that receives
// nothing still costs its header byte with SOP and EPH, so the layers
// together can exceed the tile's budget. This is the bound for the whole
// tile.
#pragma once

#include <cstdint>

#include "rate/layer_allocation.h"

namespace kestrove {

// The exact bytes of the tile's packets for the blocks' layer passes and
// bytes as they stand (headers, SOP and EPH, bodies).
struct TileMeasure {
  void* user;
  int32_t (*measure)(void* user, uint64_t* size);
};

// While the tile's packets exceed `budget`, gives back passes: always the
// last group a block took (a truncation point with the passes after it that
// cost nothing), from the highest layer that has any, of least slope first,
// and groups of no bytes after all others. Stops when they fit or no pass is
// left; the measure's failure is returned.
int32_t trim_to_budget(RateTile& t, const TileMeasure& m, uint64_t budget);

}  // namespace kestrove
