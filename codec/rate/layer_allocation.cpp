#include "rate/layer_allocation.h"

#include <algorithm>
#include <cstring>

namespace kestrove {
namespace {

// Header bytes the capacity of a precinct's header buffer stands for before
// its headers are written: the capacity less its fixed reserve, at least 16.
constexpr int64_t kHeaderReserve = 496;
constexpr int64_t kLeastHeaderEstimate = 16;

struct Entry {
  double slope;  // at the block's next pass
  uint32_t block;
  uint32_t order;  // among equal slopes the entry listed first goes first
};

// Blocks with passes left as a binary heap, the largest slope on top. A
// block that gives a pass is listed again behind every entry of the same
// slope (a new, larger order).
struct Priority {
  Entry* entries;
  uint32_t size;
  uint32_t next_order;
};

bool before(const Entry& x, const Entry& y) { return x.slope != y.slope ? x.slope > y.slope : x.order < y.order; }

void sift_down(Priority& p, uint32_t i) {
  const Entry x = p.entries[i];
  for (;;) {
    uint32_t c = 2 * i + 1;
    if (c >= p.size) break;
    if (c + 1 < p.size && before(p.entries[c + 1], p.entries[c])) ++c;
    if (!before(p.entries[c], x)) break;
    p.entries[i] = p.entries[c];
    i = c;
  }
  p.entries[i] = x;
}

void pop(Priority& p) {
  p.entries[0] = p.entries[--p.size];
  if (p.size) sift_down(p, 0);
}

struct Saved {
  uint32_t taken;
  uint16_t passes;
  uint32_t bytes;
};

uint32_t saturate(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

bool has_passes(const RateBlock& b) { return b.taken < b.n; }
uint32_t next_entry(const RateBlock& b) { return b.n - 1 - b.taken; }
double next_slope(const RateBlock& b) { return b.D[next_entry(b)]; }

// Bytes the next pass adds to what the block has given so far.
uint32_t increment(const RateBlock& b) {
  const uint32_t e = next_entry(b);
  const uint32_t before = e + 1 < b.n ? b.R[e + 1] : 0;
  return b.R[e] > before ? b.R[e] - before : 0;
}

Saved save(const RateBlock& b, uint32_t layer) { return {b.taken, b.layer_passes[layer], b.layer_bytes[layer]}; }

void restore(RateBlock& b, const Saved& s, uint32_t layer) {
  b.taken = s.taken;
  b.layer_passes[layer] = s.passes;
  b.layer_bytes[layer] = s.bytes;
}

// Gives the next pass to the layer, and with it the passes after it that
// cost nothing more (those the hull dropped).
void take(RateBlock& b, uint32_t layer, uint32_t bytes) {
  const uint32_t r = b.R[next_entry(b)];
  b.layer_bytes[layer] += bytes;
  do {
    ++b.layer_passes[layer];
    ++b.taken;
  } while (has_passes(b) && b.R[next_entry(b)] == r);
}

// The top entry has just given passes: it is listed again by the slope of
// its next pass, or leaves the list when its block is spent.
void relist_top(Priority& p, const RateBlock* blocks) {
  Entry& x = p.entries[0];
  const RateBlock& b = blocks[x.block];
  if (!has_passes(b)) {
    pop(p);
    return;
  }
  x.slope = next_slope(b);
  x.order = p.next_order++;
  sift_down(p, 0);
}

// Takes passes in slope order while they fit the budget with the headers
// estimated; stops at the first that does not. Returns the passes taken.
uint32_t greedy_fill(RateTile& t, Priority& p, uint32_t layer, uint64_t estimate) {
  const uint64_t budget = t.budgets[layer];
  uint64_t used = estimate;
  if (budget < used) return 0;
  uint32_t steps = 0;
  while (p.size) {
    RateBlock& b = t.blocks[p.entries[0].block];
    const uint32_t bytes = increment(b);
    if (budget - used < bytes) break;
    take(b, layer, bytes);
    used += bytes;
    relist_top(p, t.blocks);
    ++steps;
  }
  return steps;
}

// The allocation state of one layer, kept while a fill round may be undone.
struct Snapshot {
  Saved* blocks;   // one per block of the tile
  Entry* entries;  // a copy of the priority list
  uint32_t size;
  uint32_t next_order;
};

void keep(const RateTile& t, const Priority& p, uint32_t layer, Snapshot& s) {
  for (uint32_t i = 0; i < t.block_count; ++i) s.blocks[i] = save(t.blocks[i], layer);
  s.size = p.size;
  s.next_order = p.next_order;
  std::memcpy(s.entries, p.entries, p.size * sizeof(Entry));
}

void undo(RateTile& t, Priority& p, uint32_t layer, const Snapshot& s) {
  for (uint32_t i = 0; i < t.block_count; ++i) restore(t.blocks[i], s.blocks[i], layer);
  p.size = s.size;
  p.next_order = s.next_order;
  std::memcpy(p.entries, s.entries, s.size * sizeof(Entry));
}

// Rounds between the estimated fill and the pass-by-pass refinement: each
// measures the layer exactly and fills half of the room left, undone if the
// headers grew past the budget. The worst-case header estimate can leave
// most of a layer empty when code-blocks are small and many; refining that
// room a pass at a time costs a precinct's headers per pass.
constexpr int kFillRounds = 12;
constexpr uint64_t kLeastRoom = 64;

int32_t fill_by_measure(RateTile& t, Priority& p, uint32_t layer, const HeaderOracle& h, Snapshot& s) {
  const uint64_t budget = t.budgets[layer];
  for (int round = 0; round < kFillRounds && p.size; ++round) {
    uint64_t exact = 0;
    if (int32_t st = h.write_headers(h.user, layer, &exact)) return st;
    if (exact >= budget || budget - exact < kLeastRoom) return 0;
    keep(t, p, layer, s);
    if (!greedy_fill(t, p, layer, budget - (budget - exact) / 2)) return 0;
    if (int32_t st = h.write_headers(h.user, layer, &exact)) return st;
    if (exact > budget) {
      undo(t, p, layer, s);
      return 0;
    }
  }
  return 0;
}

// Continues with exact header sizes: each step rewrites its precinct's
// headers and is undone when the layer would overflow. A layer before the
// last stops there and hands what it leaves to the next; the last layer
// skips the entry and tries the later ones.
int32_t refine(RateTile& t, Priority& p, uint32_t layer, const HeaderOracle& h) {
  const bool last = layer + 1 == t.layers;
  const int64_t budget = t.budgets[layer];
  uint64_t exact = 0;
  int32_t st = h.write_headers(h.user, layer, &exact);
  int64_t used = exact > static_cast<uint64_t>(budget) ? budget + 1 : static_cast<int64_t>(exact);
  if (!st && used <= budget) {
    while (p.size) {
      RateBlock& b = t.blocks[p.entries[0].block];
      const uint32_t bytes = increment(b);
      if (bytes <= budget - used) {
        const Saved s = save(b, layer);
        take(b, layer, bytes);
        int64_t change = 0;
        if ((st = h.rewrite_precinct(h.user, b.precinct, layer, &change))) break;
        if (used + bytes + change <= budget) {
          used += bytes + change;
          relist_top(p, t.blocks);
          continue;
        }
        restore(b, s, layer);
        if ((st = h.rewrite_precinct(h.user, b.precinct, layer, &change))) break;
      }
      if (!last) break;
      pop(p);  // the last layer does not come back to it
    }
  }
  h.reset_sequence(h.user);
  if (st) return st;
  const uint64_t left = used < budget ? static_cast<uint64_t>(budget - used) : 0;
  if (last) {
    t.unused = saturate(left);
  } else {
    t.budgets[layer + 1] = saturate(uint64_t{t.budgets[layer + 1]} + left);
  }
  return 0;
}

}  // namespace

void single_layer(RateBlock* blocks, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    RateBlock& b = blocks[i];
    std::memset(b.layer_passes, 0, sizeof b.layer_passes);
    std::memset(b.layer_bytes, 0, sizeof b.layer_bytes);
    b.taken = 0;
    if (!b.total) continue;
    b.taken = b.n;
    b.layer_passes[0] = static_cast<uint16_t>(b.n);
    b.layer_bytes[0] = b.total;
  }
}

int32_t allocate_layers(const Allocator& a, RateTile& t, const HeaderOracle& h) {
  t.unused = 0;
  if (t.layers == 0 || t.layers > kMaxLayers) return JP2_ERR_INTERNAL;

  // Passes before the first truncation point are free: layer 0 takes them.
  uint32_t listed = 0;
  for (uint32_t i = 0; i < t.block_count; ++i) {
    RateBlock& b = t.blocks[i];
    std::memset(b.layer_passes, 0, sizeof b.layer_passes);
    std::memset(b.layer_bytes, 0, sizeof b.layer_bytes);
    b.taken = 0;
    if (!b.n) continue;
    while (b.taken + 1 < b.n && next_slope(b) == 0.0) {
      ++b.taken;
      ++b.layer_passes[0];
    }
    ++listed;
  }

  uint64_t estimate = 0;
  for (uint32_t k = 0; k < t.precinct_count; ++k)
    estimate +=
        static_cast<uint64_t>(std::max<int64_t>(int64_t{t.header_capacity[k]} - kHeaderReserve, kLeastHeaderEstimate));

  Entry* entries = nullptr;
  Snapshot snapshot{};
  void* raw = nullptr;
  if (listed) {
    if (int32_t st = carve_block(
            a,
            [&](Carve& c) {
              entries = c.take<Entry>(listed);
              snapshot.entries = c.take<Entry>(listed);
              snapshot.blocks = c.take<Saved>(t.block_count);
            },
            &raw))
      return st;
    uint32_t k = 0;
    for (uint32_t i = 0; i < t.block_count; ++i) {
      if (t.blocks[i].n) entries[k++] = {next_slope(t.blocks[i]), i, 0};
    }
    // Sorted by slope, then block: a heap already, once numbered.
    std::sort(entries, entries + listed, [](const Entry& x, const Entry& y) {
      return x.slope != y.slope ? x.slope > y.slope : x.block < y.block;
    });
    for (uint32_t i = 0; i < listed; ++i) entries[i].order = i;
  }

  Priority p{entries, listed, listed};
  int32_t st = 0;
  for (uint32_t layer = 0; layer < t.layers && !st; ++layer) {
    greedy_fill(t, p, layer, estimate);
    if (p.size) st = fill_by_measure(t, p, layer, h, snapshot);
    if (!st) st = refine(t, p, layer, h);
  }
  if (raw) {
    const int32_t released = mem_release(a, raw);
    if (!st) st = released;
  }
  return st;
}

void layer_budgets(uint32_t tile_budget, uint32_t header_allowance, uint64_t raw_bits, uint32_t layers,
                   uint32_t* budgets) {
  if (layers == 0) return;
  if (layers == 1) {
    budgets[0] = tile_budget;
    return;
  }
  const bool target = tile_budget != 0;
  const uint64_t whole =
      target ? (tile_budget > header_allowance ? tile_budget - header_allowance : 0) : raw_bits / 8 / 2;
  uint64_t left = whole < layers ? whole : whole - layers;
  for (uint32_t j = 0; j < layers; ++j) {
    uint64_t b = left / ((uint64_t{1} << (layers - j)) - 1);
    b = std::max<uint64_t>(b, 100 + 30 * uint64_t{j});
    b = std::min(b, left);
    left -= b;
    budgets[j] = saturate(b + 1);
  }
  if (target) {
    budgets[0] = saturate(uint64_t{budgets[0]} + header_allowance);
  } else {
    // Without a target the last layer takes every pass left: lossless.
    budgets[layers - 1] = 0xFFFFFFFFu;
  }
}

}  // namespace kestrove
