// Code-block decoding for the strip stage: the tile's work area and the
// decoding of one code-block into a band's row store.
#pragma once

#include "blocks/block_decoder.h"
#include "common/memory.h"
#include "packets/geometry.h"

namespace kestrove {

struct TileBlockWork {
  BlockWork passes;  // the coding passes' stripe area
  int32_t* scratch;  // one decoded code-block, row-major
};

// Plans and carves the work area for the tile's largest code-block.
int32_t setup_block_work(const Allocator& a, const Tile& t, uint32_t components, TileBlockWork* out, void** raw);

// Decodes a code-block and writes its rows into dst (stride words apart),
// as integers (reversible) or floats.
int32_t decode_block_to(TileBlockWork& w, const TileComponent& tc, const PrecinctBand& pb, const CodeBlock& cb,
                        const uint32_t* segments, int32_t* dst, uint32_t stride, bool reversible);

}  // namespace kestrove
