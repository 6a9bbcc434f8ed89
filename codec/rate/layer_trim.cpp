#include "rate/layer_trim.h"

namespace kestrove {
namespace {

// The highest layer the block gave passes to, or -1.
int32_t top_layer(const RateBlock& b, uint32_t layers) {
  for (uint32_t l = layers; l-- > 0;)
    if (b.layer_passes[l]) return static_cast<int32_t>(l);
  return -1;
}

// The last group of passes a block took in `layer`: its truncation point and
// the passes after it of equal R, the bytes they added and the point's slope.
struct Group {
  uint32_t passes;
  uint32_t bytes;
  double slope;
};

// Entry n - taken is the last pass taken; the entries above it were coded
// before it.
Group last_group(const RateBlock& b, uint32_t layer) {
  const uint32_t last = b.n - b.taken;
  const uint32_t r = b.R[last];
  uint32_t first = last, passes = 1;
  while (passes < b.layer_passes[layer] && first + 1 < b.n && b.R[first + 1] == r) {
    ++first;
    ++passes;
  }
  const uint32_t before = first + 1 < b.n ? b.R[first + 1] : 0;
  return Group{passes, r > before ? r - before : 0, b.D[first]};
}

// Whether group g of layer l goes back before group h of layer k.
bool sooner(int32_t l, const Group& g, int32_t k, const Group& h) {
  if (l != k) return l > k;
  if ((g.bytes != 0) != (h.bytes != 0)) return g.bytes != 0;
  return g.slope < h.slope;
}

}  // namespace

int32_t trim_to_budget(RateTile& t, const TileMeasure& m, uint64_t budget) {
  for (;;) {
    uint64_t size = 0;
    if (int32_t st = m.measure(m.user, &size)) return st;
    if (size <= budget) return 0;
    // Give back at least the excess in bodies before measuring again: the
    // headers only shrink with them.
    const uint64_t excess = size - budget;
    uint64_t freed = 0;
    while (freed < excess) {
      RateBlock* pick = nullptr;
      int32_t pick_layer = -1;
      Group pick_group{};
      for (uint32_t i = 0; i < t.block_count; ++i) {
        const RateBlock& b = t.blocks[i];
        if (!b.taken || b.taken > b.n) continue;
        const int32_t l = top_layer(b, t.layers);
        if (l < 0) continue;
        const Group g = last_group(b, static_cast<uint32_t>(l));
        if (!pick || sooner(l, g, pick_layer, pick_group)) {
          pick = &t.blocks[i];
          pick_layer = l;
          pick_group = g;
        }
      }
      if (!pick) return 0;  // nothing left: the packets are as small as they get
      const uint32_t l = static_cast<uint32_t>(pick_layer);
      pick->taken -= pick_group.passes;
      pick->layer_passes[l] = static_cast<uint16_t>(pick->layer_passes[l] - pick_group.passes);
      pick->layer_bytes[l] -= pick_group.bytes < pick->layer_bytes[l] ? pick_group.bytes : pick->layer_bytes[l];
      freed += pick_group.bytes ? pick_group.bytes : 1;
    }
  }
}

}  // namespace kestrove
