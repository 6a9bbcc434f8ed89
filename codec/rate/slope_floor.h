// A lower bound on the slope at which a tile's rate allocation will cut,
// learnt from the code-blocks coded so far. Once the passes of the coded
// blocks whose slopes reach some value take more bytes than the tile's whole
// target, the allocation cannot reach down to that value, so later blocks
// need not code the planes below it.
//
// The bound handed to the block asked for k-th is the one known after
// block 256 (k / 256 - 3) was stored: with at most kMaxBlocksAhead blocks
// coded ahead of the store, that bound is always ready, and every thread
// count gives the same bounds and so the same stream.
#pragma once

#include <cstdint>

#include "common/limits.h"

namespace kestrove {

constexpr uint32_t kSlopeBins = 2048;  // quarter octaves from 2^-256 up
constexpr uint32_t kSlopeFloorLag = 3;
constexpr uint32_t kSlopeFloorStep = 256;
constexpr uint32_t kSlopeFloorRing = 8;
// The bound asked for is never one not yet learnt, nor one the ring has
// already dropped.
static_assert(kMaxBlocksAhead <= kSlopeFloorLag * kSlopeFloorStep);
static_assert(kSlopeFloorRing > kSlopeFloorLag);

struct SlopeFloor {
  uint64_t budget;  // bytes of the tile's target; 0: no bound is given
  uint64_t stored;  // blocks added
  uint64_t asked;   // bounds handed out
  double floors[kSlopeFloorRing];
  uint64_t bytes[kSlopeBins];  // bytes of the truncation points in each slope bin
};

void slope_floor_begin(SlopeFloor& f, uint64_t budget);

// A stored block's figures after convex_hull: n entries, reverse coding order.
void slope_floor_add(SlopeFloor& f, const uint32_t* R, const double* D, uint32_t n);

// The bound for the next block: passes of lower slope need not be coded; 0
// for none.
double slope_floor_next(SlopeFloor& f);

}  // namespace kestrove
