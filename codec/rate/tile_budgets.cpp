/*
 * Hands tiles byte budgets one after another and carries the difference between budgets and shares
 * in one signed pool, left. For a tile, tile_budget comes first, tile_budget_for_regions may then
 * adjust its result, and tile_budget_done returns the unused bytes and moves on. While a tile is
 * current, shares_after and spare_after cover only the tiles after it.
 */
#include "rate/tile_budgets.h"

namespace kestrove {
namespace {

int64_t clamp_budget(int64_t v, int64_t floor) {
  if (v < floor) return floor;
  return v > 0xFFFFFFFF ? 0xFFFFFFFF : v;
}

}  // namespace

void tile_budgets_begin(TileBudgets& b, uint32_t count, const uint32_t* shares, const uint32_t* floors,
                        const uint32_t* region) {
  b.count = count;
  b.shares = shares;
  b.floors = floors;
  b.region = region;
  b.next = 0;
  b.left = 0;
  b.shares_after = 0;
  b.spare_after = 0;
  for (uint32_t t = 1; t < count; ++t) {
    b.shares_after += shares[t];
    b.spare_after += shares[t] - floors[t];
  }
}

uint32_t tile_budget(TileBudgets& b) {
  const uint32_t t = b.next;
  const double share = b.shares[t], spare = static_cast<double>(b.shares[t] - b.floors[t]);
  double extra = 0.0;
  if (b.left > 0) {
    // With three shares of 100 and 40 bytes left by the first tile, the second gets 40 * 100 / 200
    // = 20 more and 20 stay for the third.
    extra = static_cast<double>(b.left) * share / (share + static_cast<double>(b.shares_after));
  } else if (b.left < 0 && spare > 0.0) {
    extra = static_cast<double>(b.left) * spare / (spare + static_cast<double>(b.spare_after));
  }
  // Rounded toward zero, so that the pool never goes further into debt.
  const int64_t budget = clamp_budget(int64_t{b.shares[t]} + static_cast<int64_t>(extra), b.floors[t]);
  b.left -= budget - int64_t{b.shares[t]};
  return static_cast<uint32_t>(budget);
}

uint32_t tile_budget_for_regions(TileBudgets& b, uint32_t budget, uint64_t need) {
  const uint32_t t = b.next;
  const int64_t wanted = need > 0xFFFFFFFFu ? 0xFFFFFFFF : static_cast<int64_t>(need);
  int64_t change = wanted - int64_t{b.region[t]};
  if (change > 0) {
    // With 20 bytes owed and 100 spare in later tiles, the limit is 50 - 20 = 30, so the debt
    // stops at 50.
    int64_t limit = b.left + static_cast<int64_t>(b.spare_after / 2);
    if (limit < 0) limit = 0;
    if (change > limit) change = limit;
  }
  const int64_t adjusted = clamp_budget(int64_t{budget} + change, b.floors[t]);
  b.left -= adjusted - int64_t{budget};
  return static_cast<uint32_t>(adjusted);
}

void tile_budget_done(TileBudgets& b, uint32_t unused) {
  b.left += unused;
  if (++b.next < b.count) {
    b.shares_after -= b.shares[b.next];
    b.spare_after -= b.shares[b.next] - b.floors[b.next];
  }
}

}  // namespace kestrove
