#include "blocks/block_decoder.h"

#include <cstring>

#include "blocks/mq_pass_decoder.h"
#include "jp2_codec.h"
#include "packets/geometry.h"

namespace kestrove {

namespace {

// The passes keep one word per stripe column: the significance of its rows
// -1 to 4 (row -1 the last row of the stripe above, row 4 the first of the
// stripe below) in the column and in both columns beside it, three bits a
// row (west, own, east), so that the nine bits from 3r hold the
// neighbourhood of row r; then bits 18-21 visited (coded by the
// significance pass of the current plane, cleared by its cleanup pass) and
// bits 22-25 refined (had its first refinement). A coefficient that becomes
// significant sets its bit in the words of the three columns of its stripe
// and, for rows 0 and 3, in those of the stripe beside it. Signs are read
// from the coefficient words.
constexpr uint32_t kAnyNeighbour = 0x3FFFF;
constexpr uint32_t kOwnRows = 0x2490;  // own significance of rows 0 to 3
constexpr int32_t kVisited = 18;
constexpr int32_t kRefined = 22;
constexpr uint32_t kVisitedRows = 15u << kVisited;

constexpr uint32_t own_bit(int32_t r) { return 1u << (3 * r + 4); }

// Contexts by a row's nine-bit neighbourhood, per band kind: the cleanup
// pass's for every neighbourhood, and the significance pass's, 0 where the
// row itself is significant or has no significant neighbour (it is then
// not coded there).
struct ColumnContexts {
  uint8_t cleanup[3][512];
  uint8_t significance[3][512];
};

constexpr ColumnContexts make_column_contexts() {
  ColumnContexts t{};
  const uint32_t bits[9] = {kFlagNW, kFlagN, kFlagNE, kFlagW, 0, kFlagE, kFlagSW, kFlagS, kFlagSE};
  for (uint32_t i = 0; i < 512; ++i) {
    uint32_t byte = 0;
    for (uint32_t k = 0; k < 9; ++k)
      if (i >> k & 1) byte |= bits[k];
    for (uint32_t kind = 0; kind < 3; ++kind) {
      t.cleanup[kind][i] = zero_coding_context(kind, byte);
      t.significance[kind][i] = (i & 0x10) || !byte ? 0 : zero_coding_context(kind, byte);
    }
  }
  return t;
}

inline constexpr ColumnContexts kColumnContexts = make_column_contexts();

// The part of the work area one code-block uses.
struct Area {
  uint32_t* coef;  // stripe 0, column 0 (inside the borders), 4 words a column
  uint32_t* cols;  // stripe 0, column 0: the column words
  uint32_t width;
  uint32_t stripes;
  uint32_t last_rows;    // rows of the last stripe, 1..4
  int32_t stripe_words;  // coefficient words from one stripe to the next
  int32_t stripe_cols;   // column words from one stripe to the next
  const uint8_t* zc;     // cleanup contexts of the band by neighbourhood
  const uint8_t* zc_sig;  // significance-pass contexts
};

// The arithmetic-coded bits of a pass (blocks/mq_pass_decoder.h).
using Coder = MqPassDecoder;

// The bits of a raw (bypass) pass, through the coder's raw reader.
struct RawBits {
  MqDecoder d;
  RawBits(const MqDecoder& from, uint32_t*) : d(from) {}
  void save(MqDecoder& to) const { to = d; }
  KESTROVE_ALWAYS_INLINE uint32_t decode(int32_t) { return mq_raw_bit(d); }
  KESTROVE_ALWAYS_INLINE uint32_t sign(uint32_t) { return mq_raw_bit(d); }
  bool ran_out() const { return d.left < 0; }
};

// Sign-table index of row r of the column at c (coefficient words) whose
// column word is f: each of the four direct neighbours that is significant
// adds its sign's code.
KESTROVE_ALWAYS_INLINE uint32_t sign_index(uint32_t f, const uint32_t* c, int32_t r, int32_t stripe_words) {
  const uint32_t n = f >> (3 * r);
  const uint32_t north = c[r == 0 ? 3 - stripe_words : r - 1] >> 31;
  const uint32_t south = c[r == 3 ? stripe_words : r + 1] >> 31;
  const uint32_t west = c[r - 4] >> 31, east = c[r + 4] >> 31;
  const uint32_t v = ((n >> 1 & 1) << north) | ((n >> 7 & 1) << south);
  const uint32_t h = ((n >> 3 & 1) << west) | ((n >> 5 & 1) << east);
  return v | h << 2;
}

// Row r of the column at w (its word held in f) becomes significant. With
// the causal option a row-0 coefficient leaves the stripe above alone.
template <bool Causal>
KESTROVE_ALWAYS_INLINE void set_significant(uint32_t* w, uint32_t& f, int32_t r, int32_t stripe_cols) {
  f |= own_bit(r);
  w[-1] |= 2 * own_bit(r);
  w[1] |= own_bit(r) / 2;
  if (r == 0 && !Causal) {
    uint32_t* up = w - stripe_cols;
    up[-1] |= 1u << 17;
    up[0] |= 1u << 16;
    up[1] |= 1u << 15;
  }
  if (r == 3) {
    uint32_t* down = w + stripe_cols;
    down[-1] |= 1u << 2;
    down[0] |= 1u << 1;
    down[1] |= 1u << 0;
  }
}

// Each pass returns the number of stripes it finished: fewer than the block
// has when the data ran out (a pass stops at a stripe boundary); may_stop
// tells that the block's data can run out inside the current segment at all.
// The area comes by value so that the compiler knows the coefficient and
// flag stores leave it alone; the context array is the arithmetic coder's
// (raw passes use no contexts). A stripe's rows past the block (`rows` short
// of 4 in the last stripe) are never coded.

template <bool Causal, class Bits>
KESTROVE_ALWAYS_INLINE void significance_stripe(Bits& bits, const Area& a, uint32_t* w, uint32_t* c, uint32_t one,
                                                int32_t rows) {
  for (uint32_t x = 0; x < a.width; ++x, ++w, c += 4) {
    uint32_t f = *w;
    if (!(f & kAnyNeighbour)) continue;
#pragma GCC unroll 4
    for (int32_t r = 0; r < rows; ++r) {
      const uint32_t cx = a.zc_sig[(f >> (3 * r)) & 0x1FF];
      if (!cx) continue;
      f |= 1u << (kVisited + r);
      if (!bits.decode(static_cast<int32_t>(cx))) continue;
      const uint32_t negative = bits.sign(sign_index(f, c, r, a.stripe_words));
      c[r] = one | (negative << 31);
      set_significant<Causal>(w, f, r, a.stripe_cols);
    }
    *w = f;
  }
}

template <bool Causal, class Bits>
uint32_t significance_pass(MqDecoder& dec, const Area a, int32_t p, bool may_stop) {
  uint32_t contexts[kMqContextCount];
  Bits bits(dec, contexts);
  const uint32_t one = 1u << p;
  uint32_t s = 0;
  while (s < a.stripes) {
    uint32_t* w = a.cols + static_cast<int64_t>(s) * a.stripe_cols;
    uint32_t* c = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    if (s + 1 < a.stripes || a.last_rows == 4) {
      significance_stripe<Causal>(bits, a, w, c, one, 4);
    } else {
      significance_stripe<Causal>(bits, a, w, c, one, static_cast<int32_t>(a.last_rows));
    }
    ++s;
    if (may_stop && bits.ran_out()) break;
  }
  bits.save(dec);
  return s;
}

template <class Bits>
KESTROVE_ALWAYS_INLINE void refinement_stripe(Bits& bits, const Area& a, uint32_t* w, uint32_t* c, int32_t p,
                                              int32_t rows) {
  for (uint32_t x = 0; x < a.width; ++x, ++w, c += 4) {
    uint32_t f = *w;
    if (!(f & kOwnRows)) continue;
#pragma GCC unroll 4
    for (int32_t r = 0; r < rows; ++r) {
      // Coefficients that became significant in this plane's significance
      // pass (visited) have no bit above it and are not refined.
      if ((f & (own_bit(r) | 1u << (kVisited + r))) != own_bit(r)) continue;
      const uint32_t later = f >> (kRefined + r) & 1;
      const uint32_t near = ((f >> (3 * r)) & 0x1EF) != 0;
      const int32_t cx = later ? kCtxRefineLater : kCtxRefineFirstAlone + static_cast<int32_t>(near);
      c[r] |= bits.decode(cx) << p;
      f |= 1u << (kRefined + r);
    }
    *w = f;
  }
}

template <class Bits>
uint32_t refinement_pass(MqDecoder& dec, const Area a, int32_t p, bool may_stop) {
  uint32_t contexts[kMqContextCount];
  Bits bits(dec, contexts);
  uint32_t s = 0;
  while (s < a.stripes) {
    uint32_t* w = a.cols + static_cast<int64_t>(s) * a.stripe_cols;
    uint32_t* c = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    if (s + 1 < a.stripes || a.last_rows == 4) {
      refinement_stripe(bits, a, w, c, p, 4);
    } else {
      refinement_stripe(bits, a, w, c, p, static_cast<int32_t>(a.last_rows));
    }
    ++s;
    if (may_stop && bits.ran_out()) break;
  }
  bits.save(dec);
  return s;
}

// Row r of a cleanup column: coded unless significant or visited.
template <bool Causal>
KESTROVE_ALWAYS_INLINE void cleanup_row(Coder& bits, const Area& a, uint32_t* w, uint32_t* c, uint32_t one,
                                        uint32_t& f, int32_t r) {
  if (f & (own_bit(r) | 1u << (kVisited + r))) return;
  if (!bits.decode(a.zc[(f >> (3 * r)) & 0x1FF])) return;
  const uint32_t negative = bits.sign(sign_index(f, c, r, a.stripe_words));
  c[r] = one | (negative << 31);
  set_significant<Causal>(w, f, r, a.stripe_cols);
}

template <bool Causal>
KESTROVE_ALWAYS_INLINE void cleanup_stripe(Coder& bits, const Area& a, uint32_t* w, uint32_t* c, uint32_t one,
                                           int32_t rows) {
  for (uint32_t x = 0; x < a.width; ++x, ++w, c += 4) {
    uint32_t f = *w;
    // Run-length mode: a full column with no significant neighbour, none
    // of it significant nor visited (its word is then entirely clear).
    if (rows == 4 && f == 0) {
      if (!bits.decode(kCtxRunLength)) continue;
      int32_t r = static_cast<int32_t>(bits.decode(kCtxUniform) << 1);
      r |= static_cast<int32_t>(bits.decode(kCtxUniform));
      const uint32_t negative = bits.sign(sign_index(f, c, r, a.stripe_words));
      c[r] = one | (negative << 31);
      set_significant<Causal>(w, f, r, a.stripe_cols);
      for (++r; r < 4; ++r) cleanup_row<Causal>(bits, a, w, c, one, f, r);
    } else {
#pragma GCC unroll 4
      for (int32_t r = 0; r < rows; ++r) cleanup_row<Causal>(bits, a, w, c, one, f, r);
    }
    *w = f & ~kVisitedRows;
  }
}

template <bool Causal>
uint32_t cleanup_pass(MqDecoder& dec, const Area a, int32_t p, bool may_stop) {
  uint32_t contexts[kMqContextCount];
  Coder bits(dec, contexts);
  const uint32_t one = 1u << p;
  uint32_t s = 0;
  while (s < a.stripes) {
    uint32_t* w = a.cols + static_cast<int64_t>(s) * a.stripe_cols;
    uint32_t* c = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    if (s + 1 < a.stripes || a.last_rows == 4) {
      cleanup_stripe<Causal>(bits, a, w, c, one, 4);
    } else {
      cleanup_stripe<Causal>(bits, a, w, c, one, static_cast<int32_t>(a.last_rows));
    }
    ++s;
    if (may_stop && bits.ran_out()) break;
  }
  bits.save(dec);
  return s;
}

enum PassKind { kSignificance = 0, kRefinement = 1, kCleanup = 2 };

uint32_t run_pass(MqDecoder& d, const Area& a, PassKind kind, bool raw, bool causal, int32_t p, bool may_stop) {
  switch (kind) {
    case kSignificance:
      if (raw)
        return causal ? significance_pass<true, RawBits>(d, a, p, may_stop)
                      : significance_pass<false, RawBits>(d, a, p, may_stop);
      return causal ? significance_pass<true, Coder>(d, a, p, may_stop)
                    : significance_pass<false, Coder>(d, a, p, may_stop);
    case kRefinement:
      return raw ? refinement_pass<RawBits>(d, a, p, may_stop) : refinement_pass<Coder>(d, a, p, may_stop);
    case kCleanup: break;
  }
  return causal ? cleanup_pass<true>(d, a, p, may_stop) : cleanup_pass<false>(d, a, p, may_stop);
}

bool valid_shape(const BlockInput& in, const BlockWork& w) {
  if (in.width < 1 || in.width > kMaxBlockSide || in.height < 1 || in.height > kMaxBlockSide) return false;
  if (in.width * in.height > kMaxBlockArea || in.orientation > 3) return false;
  return w.coefficients && w.flags && columns_of(in.width, in.height) <= w.columns;
}

// Clears the block's part of the work area.
Area prepare_area(const BlockInput& in, BlockWork& w) {
  Area a{};
  a.width = in.width;
  a.stripes = stripes_of(in.height);
  a.last_rows = in.height - 4 * (a.stripes - 1);
  a.stripe_cols = static_cast<int32_t>(in.width + 2);
  a.stripe_words = 4 * a.stripe_cols;
  const uint64_t columns = columns_of(in.width, in.height);
  std::memset(w.coefficients, 0, static_cast<size_t>(4 * columns * sizeof(uint32_t)));
  // The flag area (4 half-words a column) holds one column word a column.
  uint32_t* cols = reinterpret_cast<uint32_t*>(w.flags);
  std::memset(cols, 0, static_cast<size_t>(columns * sizeof(uint32_t)));
  a.coef = w.coefficients + a.stripe_words + 4;  // skips the border stripe and column
  a.cols = cols + a.stripe_cols + 1;
  const uint8_t kind = in.orientation == kHL ? kZcVertical : in.orientation == kHH ? kZcDiagonal : kZcHorizontal;
  a.zc = kColumnContexts.cleanup[kind];
  a.zc_sig = kColumnContexts.significance[kind];
  return a;
}

// Where decoding ended, for the reconstruction. Coefficients that became
// significant in the last plane run have that plane decoded. Those
// significant before it have it decoded only where its refinement pass
// reached (every stripe once a cleanup pass followed); elsewhere their last
// decoded plane is the one above.
struct Outcome {
  int32_t plane;             // of the last pass run; -1: the block is zeros
  uint32_t refined_stripes;  // stripes where the earlier-significant ones have `plane`
};

// Runs the block's passes over a prepared area.
Outcome decode_passes(const BlockInput& in, BlockWork& w, Area& a) {
  // 64-bit: K comes from the file and may be anything.
  const int64_t planes = int64_t{in.coded_planes} + in.roi_shift;
  if (in.passes <= 0 || planes < 1 || planes > kMaxBitPlanes) return Outcome{-1, 0};
  const int32_t top = static_cast<int32_t>(planes) - 1;

  MqDecoder d;
  mq_decoder_begin(d, in.data);
  const uint32_t* cursor = in.segments;
  int32_t bytes_left = in.bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(in.bytes);
  const bool bypass = in.bypass != 0, terminate = in.terminate_each != 0, causal = in.vertically_causal != 0;
  if (!bypass && !terminate) {
    mq_start_segment(d, cursor, bytes_left);
    if (mq_exhausted(d, bytes_left)) return Outcome{-1, 0};
  }
  a = prepare_area(in, w);

  int32_t passes_left = in.passes;
  int32_t index = 0;  // pass number in the block
  for (int32_t p = top; p >= 0; --p) {
    for (int32_t k = p == top ? kCleanup : kSignificance; k <= kCleanup; ++k) {
      const PassKind kind = static_cast<PassKind>(k);
      bool raw = false;
      if (terminate && bypass) {
        if (index <= 9 || (index - 9) % 3 == 0) {
          mq_start_segment(d, cursor, bytes_left);
        } else {
          mq_start_raw_segment(d, cursor, bytes_left);
          raw = true;
        }
      } else if (terminate) {
        mq_start_segment(d, cursor, bytes_left);
      } else if (bypass) {
        raw = mq_switch_at_pass(d, cursor, index, bytes_left) != 0;
      }
      const uint32_t done = run_pass(d, a, kind, raw && kind != kCleanup, causal, p, bytes_left < 0);
      if (kind == kCleanup && in.segmentation)
        for (int32_t i = 0; i < 4; ++i) mq_decode(d, kCtxUniform);
      if (in.reset) mq_reset_contexts(d);
      ++index;
      if (--passes_left == 0 || done < a.stripes || mq_exhausted(d, bytes_left)) {
        const uint32_t refined = kind == kCleanup ? a.stripes : kind == kRefinement ? done : 0;
        return Outcome{p, refined};
      }
    }
  }
  return Outcome{0, a.stripes};
}

// The ROI shift as a shift count: from 31 on no magnitude reaches 2^s.
uint32_t roi_shift(const BlockInput& in) { return in.roi_shift < 31 ? in.roi_shift : 31; }

// Walks the block's coefficient words in row-major order, with the last
// decoded plane P of each: convert(word, P).
template <class T, class Convert>
void write_rows(const Area& a, uint32_t height, const Outcome& o, T* out, Convert convert) {
  const uint32_t plane = 1u << o.plane;
  const int32_t above = o.plane + 1;  // at most 31
  for (uint32_t s = 0; s < a.stripes; ++s) {
    const uint32_t* c = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    const uint32_t rows = height - 4 * s < 4 ? height - 4 * s : 4;
    // Significant before the last plane: the plane above where it was not
    // refined.
    const uint32_t earlier = s < o.refined_stripes ? plane : plane << 1;
    for (uint32_t r = 0; r < rows; ++r) {
      T* line = out + uint64_t{4 * s + r} * a.width;
      for (uint32_t x = 0; x < a.width; ++x) {
        const uint32_t w = c[4 * x + r];
        line[x] = convert(w, ((w & kMagnitude) >> above) ? earlier : plane);
      }
    }
  }
}

}  // namespace

uint64_t block_work_bytes(uint32_t max_width, uint32_t max_height) {
  if (max_width < 1 || max_width > kMaxBlockSide || max_height < 1 || max_height > kMaxBlockSide) return 0;
  const uint64_t words = 4 * columns_of(max_width, max_height);
  return words * (sizeof(uint32_t) + sizeof(uint16_t));
}

int32_t block_work_bind(BlockWork& w, uint8_t* base, uint32_t max_width, uint32_t max_height) {
  if (!base || !block_work_bytes(max_width, max_height)) return JP2_ERR_VALUE;
  const uint64_t columns = columns_of(max_width, max_height);
  w.coefficients = reinterpret_cast<uint32_t*>(base);
  w.flags = reinterpret_cast<uint16_t*>(base + 4 * columns * sizeof(uint32_t));
  w.columns = static_cast<uint32_t>(columns);
  return 0;
}

int32_t decode_block_int(const BlockInput& in, BlockWork& w, int32_t* out) {
  if (!out || !valid_shape(in, w)) return JP2_ERR_VALUE;
  Area a{};
  const Outcome o = decode_passes(in, w, a);
  if (o.plane < 0) {
    std::memset(out, 0, sizeof(int32_t) * in.width * in.height);
    return 0;
  }
  // 3/8 of the last decoded plane P is added to every non-zero magnitude
  // (nothing once plane 0 is decoded); ROI magnitudes, those at or above
  // 2^s, are then scaled back down.
  const uint32_t s = roi_shift(in);
  write_rows(a, in.height, o, out, [=](uint32_t c, uint32_t plane) {
    uint32_t m = c & kMagnitude;
    if (!m) return int32_t{0};
    m |= (plane >> 2) | (plane >> 3);
    if (m >> s) m >>= s;
    const int32_t v = static_cast<int32_t>(m);
    return (c >> 31) ? -v : v;
  });
  return 0;
}

int32_t decode_block_float(const BlockInput& in, BlockWork& w, float* out) {
  if (!out || !valid_shape(in, w)) return JP2_ERR_VALUE;
  Area a{};
  const Outcome o = decode_passes(in, w, a);
  if (o.plane < 0) {
    for (uint64_t i = 0; i < uint64_t{in.width} * in.height; ++i) out[i] = 0.0f;
    return 0;
  }
  // The midpoint of the interval the undecoded planes leave open, doubled:
  // 2q + P. ROI magnitudes are descaled before doubling, with P scaled alike
  // (never below 1), so that no half step is lost.
  const uint32_t s = roi_shift(in);
  const float half_step = in.step * 0.5f;
  write_rows(a, in.height, o, out, [=](uint32_t c, uint32_t plane) {
    const uint32_t m = c & kMagnitude;
    if (!m) return 0.0f;
    const uint32_t roi_plane = (plane >> s) ? plane >> s : 1;
    const int64_t doubled = (m >> s) ? 2 * int64_t{m >> s} + roi_plane : 2 * int64_t{m} + plane;
    const float v = static_cast<float>(doubled) * half_step;
    return (c >> 31) ? -v : v;
  });
  return 0;
}

}  // namespace kestrove
