// What the coding passes of both directions share beyond the flag word and
// context tables: the stripe-column geometry, the significance update of a
// coefficient's neighbours, and the MQ state table packed for the passes.
#pragma once

#include <cstdint>
#include <cstring>

#include "blocks/block_decoder.h"
#include "blocks/mq_coder.h"

#if defined(__GNUC__)
#define KESTROVE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KESTROVE_ALWAYS_INLINE inline
#endif

namespace kestrove {

constexpr uint32_t kMagnitude = 0x7FFFFFFF;
constexpr uint64_t kNeighbourBytes = 0x00FF00FF00FF00FFull;  // of four flag words
constexpr uint64_t kSignificantWords = 0x0200020002000200ull;

constexpr uint32_t stripes_of(uint32_t height) { return (height + 3) / 4; }
constexpr uint64_t columns_of(uint32_t width, uint32_t height) {
  return uint64_t{width + 2} * (stripes_of(height) + 2);
}

// The four flag words of a stripe column.
inline uint64_t load_column(const uint16_t* f) {
  uint64_t v;
  std::memcpy(&v, f, sizeof v);
  return v;
}

// X (row r of the stripe column at f) becomes significant: its own flag and
// those of its eight neighbours. With the causal option a row-0 coefficient
// leaves the stripe above alone.
template <bool Causal>
KESTROVE_ALWAYS_INLINE void mark_significant(uint16_t* f, int32_t r, int32_t stripe_words, uint32_t negative) {
  uint16_t* x = f + r;
  const uint16_t hs = negative ? kFlagHorizontalNegative : kFlagHorizontalPositive;
  const uint16_t vs = negative ? kFlagVerticalNegative : kFlagVerticalPositive;
  x[0] |= kFlagSignificant;
  x[-4] |= static_cast<uint16_t>(kFlagE | hs);
  x[4] |= static_cast<uint16_t>(kFlagW | hs);
  const int32_t down = r == 3 ? stripe_words - 3 : 1;
  x[down] |= static_cast<uint16_t>(kFlagN | vs);
  x[down - 4] |= kFlagNE;
  x[down + 4] |= kFlagNW;
  if (!Causal || r != 0) {
    const int32_t up = r == 0 ? 3 - stripe_words : -1;
    x[up] |= static_cast<uint16_t>(kFlagS | vs);
    x[up - 4] |= kFlagSE;
    x[up + 4] |= kFlagSW;
  }
}

// Context of a refinement decision, `high` being the coefficient's bits
// above the plane: its first refinement (the only bit above is the next
// plane's) by whether a neighbour is significant, later ones share one.
constexpr int32_t refinement_context(uint32_t flags, uint32_t high) {
  const uint32_t first = high == 1;
  const uint32_t near = (flags & 0xFF) != 0;
  return static_cast<int32_t>(kCtxRefineLater - 2 * first + (first & near));
}

// The MQ state table as the passes use it: a context is one byte,
// state * 2 + MPS, and one entry gives Qe and both successor bytes.
struct PassState {
  uint16_t qe;
  uint8_t nmps;  // successor after an MPS, MPS kept
  uint8_t nlps;  // successor after an LPS, MPS switched where the state says
};

struct PassStates {
  PassState s[2 * kMqStateCount];
};

constexpr PassStates make_pass_states() {
  PassStates t{};
  for (uint32_t i = 0; i < kMqStateCount; ++i) {
    const uint32_t w = kMqStates[i];
    for (uint32_t mps = 0; mps < 2; ++mps) {
      PassState& e = t.s[2 * i + mps];
      e.qe = static_cast<uint16_t>(mq_qe(w));
      e.nmps = static_cast<uint8_t>(2 * (static_cast<int32_t>(i) + mq_nmps_offset(w)) + mps);
      e.nlps = static_cast<uint8_t>(2 * (static_cast<int32_t>(i) + mq_nlps_offset(w)) + (mps ^ mq_switch(w)));
    }
  }
  return t;
}

inline constexpr PassStates kPassStates = make_pass_states();

}  // namespace kestrove
