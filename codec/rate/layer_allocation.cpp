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
};

// Blocks with passes left, by the slope of their next pass, largest first,
// in [start, end).
struct Priority {
  Entry* entries;
  uint32_t start;
  uint32_t end;
};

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

// The entry at pos has just given passes: it moves behind every later entry
// whose slope is not below its new one, or leaves the list when its block is
// spent.
void reposition(Priority& p, uint32_t pos, const RateBlock* blocks) {
  Entry x = p.entries[pos];
  const RateBlock& b = blocks[x.block];
  if (!has_passes(b)) {
    if (pos == p.start) {
      ++p.start;
    } else {
      std::memmove(&p.entries[pos], &p.entries[pos + 1], (p.end - pos - 1) * sizeof(Entry));
      --p.end;
    }
    return;
  }
  x.slope = next_slope(b);
  uint32_t lo = pos + 1;
  uint32_t hi = p.end;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (p.entries[mid].slope >= x.slope) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::memmove(&p.entries[pos], &p.entries[pos + 1], (lo - pos - 1) * sizeof(Entry));
  p.entries[lo - 1] = x;
}

// Takes passes in slope order while they fit the budget with the headers
// estimated; stops at the first that does not.
void greedy_fill(RateTile& t, Priority& p, uint32_t layer, uint64_t estimate) {
  const uint64_t budget = t.budgets[layer];
  uint64_t used = estimate;
  if (budget < used) return;
  while (p.start < p.end) {
    RateBlock& b = t.blocks[p.entries[p.start].block];
    const uint32_t bytes = increment(b);
    if (budget - used < bytes) break;
    take(b, layer, bytes);
    used += bytes;
    reposition(p, p.start, t.blocks);
  }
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
    uint32_t pos = p.start;
    while (pos < p.end) {
      RateBlock& b = t.blocks[p.entries[pos].block];
      const uint32_t bytes = increment(b);
      if (bytes <= budget - used) {
        const Saved s = save(b, layer);
        take(b, layer, bytes);
        int64_t change = 0;
        if ((st = h.rewrite_precinct(h.user, b.precinct, layer, &change))) break;
        if (used + bytes + change <= budget) {
          used += bytes + change;
          reposition(p, pos, t.blocks);
          if (pos < p.start) pos = p.start;  // the spent block was the list's first
          continue;
        }
        restore(b, s, layer);
        if ((st = h.rewrite_precinct(h.user, b.precinct, layer, &change))) break;
      }
      if (!last) break;
      ++pos;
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
  void* raw = nullptr;
  if (listed) {
    if (int32_t st = carve_block(
            a, [&](Carve& c) { entries = c.take<Entry>(listed); }, &raw))
      return st;
    uint32_t k = 0;
    for (uint32_t i = 0; i < t.block_count; ++i) {
      if (t.blocks[i].n) entries[k++] = {next_slope(t.blocks[i]), i};
    }
    std::sort(entries, entries + listed, [](const Entry& x, const Entry& y) {
      return x.slope != y.slope ? x.slope > y.slope : x.block < y.block;
    });
  }

  Priority p{entries, 0, listed};
  int32_t st = 0;
  for (uint32_t layer = 0; layer < t.layers && !st; ++layer) {
    greedy_fill(t, p, layer, estimate);
    st = refine(t, p, layer, h);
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
