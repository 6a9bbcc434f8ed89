// Tag trees of packet headers: the quad-tree code for code-block inclusion
// (per layer) and for the number of missing bit-planes (complete values).
// A tree owns no memory: its node array and level table are carved by the
// caller (sizes from tag_tree_levels and tag_tree_nodes), its leaf array is
// the precinct band's.
#pragma once

#include <cstdint>

#include "packets/header_bits.h"

namespace kestrove {

// Levels of a tree over a w x h leaf grid, leaves included: 1 for a grid of
// at most one leaf, otherwise floor(log2(max(w, h) - 1)) + 2.
constexpr uint32_t tag_tree_levels(uint32_t w, uint32_t h) {
  uint32_t m = w > h ? w : h;
  uint32_t n = m > 0 ? m - 1 : 0;
  if (n == 0) return 1;
  uint32_t levels = 2;
  for (; n > 1; n >>= 1) ++levels;
  return levels;
}

// Nodes of all levels: w * h, then the grid halved (rounding up) per level.
constexpr uint64_t tag_tree_nodes(uint32_t w, uint32_t h, uint32_t levels) {
  uint64_t total = 0;
  uint64_t x = w, y = h;
  for (uint32_t d = 0; d < levels; ++d) {
    total += x * y;
    x = (x + 1) >> 1;
    y = (y + 1) >> 1;
  }
  return total;
}

// One level of a tree: its grid and the index of its first node.
struct TagTreeLevel {
  uint32_t width, height;
  uint32_t first;
};

// Storage a tree needs: `levels` TagTreeLevel entries and `nodes` int32_t.
struct TagTreeSize {
  uint32_t levels;
  uint64_t nodes;
};

constexpr TagTreeSize tag_tree_size(uint32_t w, uint32_t h) {
  uint32_t levels = tag_tree_levels(w, h);
  return {levels, tag_tree_nodes(w, h, levels)};
}

enum TagTreeKind : uint8_t {
  kTagReadInclusion = 0,   // nodes: lower bound of the first layer, -1 once included
  kTagReadZeroPlanes = 1,  // nodes: value once known, -1 before
  kTagWriteInclusion = 2,  // nodes: value minus the parent's, -1 once signalled
  kTagWriteZeroPlanes = 3,
};

struct TagTree {
  uint32_t w, h;    // leaf grid
  int32_t* leaves;  // w * h, raster order
  uint32_t levels;
  int32_t* nodes;       // level 0 (the leaves) first, up to the root
  TagTreeLevel* level;  // `levels` entries
  HeaderBits* bits;     // the packet being read or written; reset per packet
};

// Starts a tree over caller storage sized by tag_tree_size(w, h).
// Reading: inclusion nodes start at 0, zero-plane nodes at -1, and every leaf
// is set to -1 (not known yet). Writing: the leaves (first inclusion layer, or
// missing bit-planes; all >= 0) are read, never changed, and the differences
// built into the nodes.
void tag_tree_start(TagTree& t, int32_t* nodes, TagTreeLevel* level_table, int32_t* leaves, uint32_t w, uint32_t h,
                    HeaderBits* bits, TagTreeKind kind);

// Reading inclusion for layer `layer`, for the code-block at (x, y); blocks of
// one band must be taken in raster order in every packet. Once included, the
// leaf array holds the layer of first inclusion. 0 or JP2_ERR_PACKET_HEADER.
int32_t tag_tree_decode_layer(TagTree& t, uint32_t x, uint32_t y, int32_t layer);

// Writing inclusion for the next layer (one call per block per layer, raster
// order). 0 or JP2_ERR_BUFFER_FULL.
int32_t tag_tree_encode_layer(TagTree& t, uint32_t x, uint32_t y);

// Reading a complete value (missing bit-planes) into the leaf array; a value
// already known is not read again. 0 or JP2_ERR_PACKET_HEADER.
int32_t tag_tree_decode_full(TagTree& t, uint32_t x, uint32_t y);

// Writing a complete value; nothing once signalled. 0 or JP2_ERR_BUFFER_FULL.
int32_t tag_tree_encode_full(TagTree& t, uint32_t x, uint32_t y);

// Inclusion trees, both sides: the code-block at (x, y) is included by the
// layers coded so far (its level-0 node is -1).
inline bool tag_tree_included(const TagTree& t, uint32_t x, uint32_t y) { return t.nodes[y * t.w + x] == -1; }

}  // namespace kestrove
