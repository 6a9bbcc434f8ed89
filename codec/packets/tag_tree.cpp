/*
 * Codes tag trees, in which a parent holds the smallest value among its children and bits are
 * spent only on the excess over it. tag_tree_start lays out the levels and prepares the nodes for
 * reading or writing; the other entry points begin at a leaf and recurse towards the root, so a
 * parent's bits precede its children's. Nodes remember between calls what was already signalled,
 * so reader and writer must visit blocks in the same order.
 */
#include "packets/tag_tree.h"

namespace kestrove {
namespace {

int32_t* node_at(TagTree& t, uint32_t d, uint32_t x, uint32_t y) {
  const TagTreeLevel& l = t.level[d];
  return &t.nodes[l.first + y * l.width + x];
}

// Replaces every parent by the smallest of its children and the children by
// their excess over it, level by level from the leaves up.
void build_differences(TagTree& t) {
  // Leaves 3, 1 over 2, 2 give a parent of 1 and differences 2, 0 over 1, 1. The root has no
  // parent and keeps its plain minimum.
  for (uint32_t d = 0; d + 1 < t.levels; ++d) {
    const TagTreeLevel& c = t.level[d];
    int32_t* parent = &t.nodes[t.level[d + 1].first];
    for (uint32_t y = 0; y < c.height; y += 2) {
      for (uint32_t x = 0; x < c.width; x += 2) {
        int32_t* row0 = &t.nodes[c.first + y * c.width + x];
        int32_t* row1 = y + 1 < c.height ? row0 + c.width : nullptr;
        bool right = x + 1 < c.width;
        int32_t m = row0[0];
        if (right && row0[1] < m) m = row0[1];
        if (row1 && row1[0] < m) m = row1[0];
        if (row1 && right && row1[1] < m) m = row1[1];
        row0[0] -= m;
        if (right) row0[1] -= m;
        if (row1) {
          row1[0] -= m;
          if (right) row1[1] -= m;
        }
        *parent++ = m;
      }
    }
  }
}

// A 0 bit raises the node's lower bound by one; a 1 bit closes it with -1 and, on a leaf, records
// the layer. A lone leaf first included in layer 2 reads 0, 0, 1 over layers 0 to 2.
int32_t decode_layer_at(TagTree& t, uint32_t d, uint32_t x, uint32_t y, int32_t layer) {
  int32_t* node = node_at(t, d, x, y);
  if (d + 1 < t.levels) {
    int32_t* parent = node_at(t, d + 1, x >> 1, y >> 1);
    // A parent is visited only from its top-left child, the first of its
    // blocks in raster order.
    if (((x | y) & 1) == 0 && *parent != -1) {
      int32_t st = decode_layer_at(t, d + 1, x >> 1, y >> 1, layer);
      if (st) return st;
      if (*parent == -1) {
        // The parent's first layer is this one: the children's lower bound.
        const TagTreeLevel& l = t.level[d];
        // At an odd edge these fall back to x or y, so the four writes stay inside the level and
        // merely repeat.
        uint32_t x1 = x + 1 < l.width ? x + 1 : x;
        uint32_t y1 = y + 1 < l.height ? y + 1 : y;
        *node_at(t, d, x, y) = layer;
        *node_at(t, d, x1, y) = layer;
        *node_at(t, d, x, y1) = layer;
        *node_at(t, d, x1, y1) = layer;
      }
    }
    // While the parent is not included no child can be, and the packet carries no bit for it.
    if (*parent != -1) return 0;
  }
  if (*node == -1) return 0;
  while (*node <= layer) {
    uint8_t bit = bits_read(*t.bits);
    if (bit == kNoBit) return JP2_ERR_PACKET_HEADER;
    if (bit) {
      *node = -1;
      if (d == 0) t.leaves[y * t.w + x] = layer;
      break;
    }
    ++*node;
  }
  return 0;
}

// Each call stands for one layer and counts the node down, starting once the parent is signalled.
// A child of 3 under a root of 1 holds 2: the root writes 0 then 1 in layers 0 and 1, the child 0,
// 0, 1 in layers 1 to 3.
int32_t encode_layer_at(TagTree& t, uint32_t d, uint32_t x, uint32_t y) {
  int32_t st = 0;
  int32_t* node = node_at(t, d, x, y);
  if (d + 1 < t.levels) {
    int32_t* parent = node_at(t, d + 1, x >> 1, y >> 1);
    // Only the top-left child advances the parent; a second child doing so would count the same
    // layer twice.
    if (((x | y) & 1) == 0 && *parent >= 0) st = encode_layer_at(t, d + 1, x >> 1, y >> 1);
    if (*parent != -1) return st;
  }
  int32_t s = 0;
  if (*node == 0) {
    s = bits_write(*t.bits, 1);
    *node = -1;
  } else if (*node > 0) {
    s = bits_write(*t.bits, 0);
    --*node;
  }
  return s ? s : st;
}

// The parent's value is the starting point and each 0 bit adds one. The node is set only after the
// closing 1 bit, so a failed read leaves it unknown.
int32_t decode_full_at(TagTree& t, uint32_t d, uint32_t x, uint32_t y) {
  int32_t* node = node_at(t, d, x, y);
  if (*node == -1) {
    int32_t value = 0;
    if (d + 1 < t.levels) {
      int32_t* parent = node_at(t, d + 1, x >> 1, y >> 1);
      if (*parent == -1 && decode_full_at(t, d + 1, x >> 1, y >> 1)) return JP2_ERR_PACKET_HEADER;
      value = *parent;
    }
    for (;;) {
      uint8_t bit = bits_read(*t.bits);
      // The limit stops a long run of zeros from overflowing the value.
      if (bit == kNoBit || value == INT32_MAX) return JP2_ERR_PACKET_HEADER;
      if (bit) break;
      ++value;
    }
    *node = value;
  }
  if (d == 0) t.leaves[y * t.w + x] = *node;
  return 0;
}

// Writes the excess as zeros closed by a 1, after any ancestors still unsignalled: 3 under a root
// of 1 gives 01, then 001.
int32_t encode_full_at(TagTree& t, uint32_t d, uint32_t x, uint32_t y) {
  int32_t* node = node_at(t, d, x, y);
  if (*node == -1) return 0;
  int32_t st = 0;
  if (d + 1 < t.levels && *node_at(t, d + 1, x >> 1, y >> 1) != -1) st = encode_full_at(t, d + 1, x >> 1, y >> 1);
  for (int32_t i = 0; i < *node; ++i) bits_write(*t.bits, 0);
  int32_t s = bits_write(*t.bits, 1);
  *node = -1;
  return s ? s : st;
}

}  // namespace

void tag_tree_start(TagTree& t, int32_t* nodes, TagTreeLevel* level_table, int32_t* leaves, uint32_t w, uint32_t h,
                    HeaderBits* bits, TagTreeKind kind) {
  t.w = w;
  t.h = h;
  t.leaves = leaves;
  t.levels = tag_tree_levels(w, h);
  t.nodes = nodes;
  t.level = level_table;
  t.bits = bits;

  // A 5 x 3 grid gives levels of 5 x 3, 3 x 2, 2 x 1 and 1 x 1 starting at nodes 0, 15, 21 and 23;
  // first ends as the node total, 24.
  uint32_t lw = w, lh = h, first = 0;
  for (uint32_t d = 0; d < t.levels; ++d) {
    level_table[d] = {lw, lh, first};
    first += lw * lh;
    lw = (lw + 1) >> 1;
    lh = (lh + 1) >> 1;
  }
  uint32_t count = w * h;
  switch (kind) {
    case kTagReadInclusion:
    case kTagReadZeroPlanes: {
      // Zero is a valid count of missing planes, so unknown has to be -1 there; for inclusion, -1
      // already means included.
      int32_t start = kind == kTagReadInclusion ? 0 : -1;
      for (uint32_t i = 0; i < first; ++i) nodes[i] = start;
      for (uint32_t i = 0; i < count; ++i) leaves[i] = -1;
      break;
    }
    case kTagWriteInclusion:
    case kTagWriteZeroPlanes:
      // Every node above the leaves is overwritten by the build.
      for (uint32_t i = 0; i < count; ++i) nodes[i] = leaves[i];
      build_differences(t);
      break;
  }
}

int32_t tag_tree_decode_layer(TagTree& t, uint32_t x, uint32_t y, int32_t layer) {
  return decode_layer_at(t, 0, x, y, layer);
}

// The layer is implied by the number of calls, so leaving a block out of one layer would shift its
// later bits.
int32_t tag_tree_encode_layer(TagTree& t, uint32_t x, uint32_t y) { return encode_layer_at(t, 0, x, y); }

int32_t tag_tree_decode_full(TagTree& t, uint32_t x, uint32_t y) { return decode_full_at(t, 0, x, y); }

int32_t tag_tree_encode_full(TagTree& t, uint32_t x, uint32_t y) { return encode_full_at(t, 0, x, y); }

}  // namespace kestrove
