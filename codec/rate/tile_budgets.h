// Sharing a target among tiles coded one after another. Every tile starts
// from its own share (by area, the regions of interest weighed apart); what
// a tile leaves goes to the tiles after it, and a tile whose regions need
// more than their part of its share borrows from them.
#pragma once

#include <cstdint>

namespace kestrove {

struct TileBudgets {
  uint32_t count;
  const uint32_t* shares;  // per tile: its share of the target, its floor included
  const uint32_t* floors;  // per tile: the least it must have (a byte per non-empty precinct)
  const uint32_t* region;  // per tile: the part of its share meant for its regions of interest
  uint32_t next;           // the tile being coded
  uint64_t shares_after;   // shares of the tiles after it
  uint64_t spare_after;    // the same less their floors
  int64_t left;            // carried to the tiles after it: unused (> 0) or borrowed (< 0)
};

void tile_budgets_begin(TileBudgets& b, uint32_t count, const uint32_t* shares, const uint32_t* floors,
                        const uint32_t* region);

// Budget of the next tile: its share plus its part of what is carried,
// in proportion to the shares of the tiles still to come when bytes were
// left, to their shares above the floor when bytes were borrowed.
uint32_t tile_budget(TileBudgets& b);

// The budget once the tile's regions are coded and known to need `need`
// bytes: their part of the share gives way to that need, the surplus
// carried on, a shortfall borrowed, never more than half of what the later
// tiles hold above their floors (less what is borrowed already).
uint32_t tile_budget_for_regions(TileBudgets& b, uint32_t budget, uint64_t need);

// The tile has been coded and left `unused` of its budget.
void tile_budget_done(TileBudgets& b, uint32_t unused);

}  // namespace kestrove
