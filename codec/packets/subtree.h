// The decoder's geometry subtree of one tile-component: resolutions,
// precincts, precinct bands and code-blocks, in one planned block.
#pragma once

#include "common/memory.h"
#include "packets/geometry.h"

struct JP2_Tile_Component_Info;

namespace kestrove {

// Builds (or rebuilds) the subtree of a tile-component from its coding style
// and the tile's layer count. The previous subtree, if any, is released
// first; on failure the tile-component keeps none. `info` receives the
// per-resolution and per-precinct records reported to the caller.
// The subtree's planned size is taken from *budget (JP2_ERR_MEMORY beyond it)
// and given back when the subtree is released.
int32_t build_subtree(const Allocator& a, const Tile& t, TileComponent& tc, JP2_Tile_Component_Info& info,
                      uint64_t* budget);

// Returns the per-decode state of a subtree to its initial values.
void reset_subtree(TileComponent& tc, uint32_t layers);

int32_t release_subtree(const Allocator& a, TileComponent& tc, uint64_t* budget);

}  // namespace kestrove
