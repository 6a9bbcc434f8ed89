#include "blocks/block_encoder.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "blocks/block_stripes.h"
#include "jp2_codec.h"

namespace kestrove {

namespace {

// The passes keep one word per stripe column instead of the decoder's flag
// words: significance (bits 0-5) and sign (bits 8-13) of its rows -1 to 4,
// row -1 being the last row of the stripe above and row 4 the first of the
// stripe below, then bits 16-19 visited (coded by a significance pass; a
// row once coded there is coded there in every later plane, so the flag
// stays), bits 20-23 outside (rows below the block) and bits 24-27 new
// (became significant in the significance pass of the current plane, so not
// refined in it; the cleanup pass clears them). A coefficient that
// becomes significant sets its bits in its own column's word and in the
// copies of the stripes above and below; its neighbours' contexts come from
// the words of three adjacent columns.
constexpr uint32_t kColSignificant = 0x3F;
constexpr int32_t kColSign = 8;
constexpr int32_t kColVisited = 16;
constexpr int32_t kColOutside = 20;
constexpr int32_t kColNew = 24;
constexpr uint32_t kColNewRows = 15u << kColNew;

// The part of the work area one code-block uses.
struct Area {
  uint32_t* coef;  // stripe 0, column 0 (inside the borders), 4 words a column
  uint32_t* cols;  // stripe 0, column 0: the column words
  uint32_t width;
  uint32_t stripes;
  int32_t stripe_words;  // coefficient words from one stripe to the next
  int32_t stripe_cols;   // column words from one stripe to the next
  const uint8_t* zc;     // zero-coding contexts of the band by neighbourhood
};

// A stripe column's significance and that of the columns beside it,
// interleaved: bit 3k + j is row k - 1 (k = 0 to 5) of the left (j = 0),
// own (1) and right (2) column, so that the nine neighbours of row r are
// the nine bits from 3r on. The row itself is bit 4 of them.
struct Spread {
  uint32_t bits[64];
};

constexpr Spread make_spread() {
  Spread t{};
  for (uint32_t i = 0; i < 64; ++i)
    for (uint32_t k = 0; k < 6; ++k)
      if (i >> k & 1) t.bits[i] |= 1u << (3 * k);
  return t;
}

inline constexpr Spread kSpread = make_spread();

KESTROVE_ALWAYS_INLINE uint32_t interleave(uint32_t left, uint32_t mid, uint32_t right) {
  return kSpread.bits[left & kColSignificant] | kSpread.bits[mid & kColSignificant] << 1 |
         kSpread.bits[right & kColSignificant] << 2;
}

KESTROVE_ALWAYS_INLINE uint32_t neighbourhood(uint32_t near, int32_t r) { return (near >> (3 * r)) & 0x1FF; }

// Zero-coding context by a row's neighbourhood as above (the row itself
// does not count).
struct Neighbourhoods {
  uint8_t context[3][512];
};

constexpr Neighbourhoods make_neighbourhoods() {
  Neighbourhoods t{};
  for (uint32_t i = 0; i < 512; ++i) {
    const uint32_t bits[9] = {kFlagNW, kFlagN, kFlagNE, kFlagW, 0, kFlagE, kFlagSW, kFlagS, kFlagSE};
    uint32_t byte = 0;
    for (uint32_t k = 0; k < 9; ++k)
      if (i >> k & 1) byte |= bits[k];
    for (uint32_t kind = 0; kind < 3; ++kind) t.context[kind][i] = zero_coding_context(kind, byte);
  }
  return t;
}

inline constexpr Neighbourhoods kNeighbourhoods = make_neighbourhoods();

// Sign-table index of row r (see kSignContexts): the vertical code from the
// rows above and below in its column, the horizontal one from the row in
// the columns beside it.
KESTROVE_ALWAYS_INLINE uint32_t sign_index(uint32_t left, uint32_t mid, uint32_t right, int32_t r) {
  const uint32_t hp = (left & ~(left >> kColSign)) | (right & ~(right >> kColSign));
  const uint32_t hn = (left & left >> kColSign) | (right & right >> kColSign);
  const uint32_t vp = mid & ~(mid >> kColSign), vn = mid & mid >> kColSign;
  return ((vp >> r | vp >> (r + 2)) & 1) | ((vn >> r | vn >> (r + 2)) & 1) << 1 | (hp >> (r + 1) & 1) << 2 |
         (hn >> (r + 1) & 1) << 3;
}

// Row r of the column at w (its word being `mid`) becomes significant. With
// the causal option a row-0 coefficient leaves the stripe above alone.
// `near` is the column's interleaved significance.
template <bool Causal>
KESTROVE_ALWAYS_INLINE void set_significant(uint32_t* w, int32_t stripe_cols, uint32_t& mid, uint32_t& near,
                                            int32_t r, uint32_t negative) {
  const uint32_t bits = 1u | negative << kColSign;
  mid |= bits << (r + 1);
  near |= 16u << (3 * r);
  // Both copies are written every time, with nothing to add unless the row
  // is at the stripe's edge: which row becomes significant is not
  // predictable.
  w[-stripe_cols] |= (bits << 5) & (0u - static_cast<uint32_t>(r == 0 && !Causal));
  w[stripe_cols] |= bits & (0u - static_cast<uint32_t>(r == 3));
}

// ---------------------------------------------------------------------------
// The MQ encoding procedure written out for the passes (the decisions of
// mq_encode, from the same state table), on a copy of the encoder held in
// locals for the length of one pass. A context is one word: Qe in bits 0-15
// (bit 15 always clear) and state * 2 + MPS from bit 16, so that Qe comes
// with the context's own load; the table gives the word that follows an MPS
// (entry 2i) and an LPS (2i + 1) of byte i = state * 2 + MPS. The choice of
// sub-interval is made without branches: on noisy planes MPS and LPS
// alternate at random.

constexpr uint32_t context_word(uint32_t byte) { return mq_qe(kMqStates[byte >> 1]) | byte << 16; }

struct Successors {
  uint32_t word[4 * kMqStateCount];
};

constexpr Successors make_successors() {
  Successors t{};
  for (uint32_t i = 0; i < 2 * kMqStateCount; ++i) {
    t.word[2 * i] = context_word(kPassStates.s[i].nmps);
    t.word[2 * i + 1] = context_word(kPassStates.s[i].nlps);
  }
  return t;
}

inline constexpr Successors kSuccessors = make_successors();

struct Coder {
  uint32_t a;
  uint32_t c;
  int32_t ct;
  uint32_t* cx;    // the pass's own context array, apart from the registers
  MqEncoder& out;  // what only BYTEOUT needs stays there: fewer registers

  Coder(MqEncoder& e, uint32_t* contexts) : a(e.a), c(e.c), ct(e.ct), cx(contexts), out(e) {
    for (int32_t i = 0; i < kMqContextCount; ++i)
      cx[i] = context_word(static_cast<uint32_t>(2 * (e.state[i] - kMqStates) + e.mps[i]));
  }

  void save() const {
    out.a = a;
    out.c = c;
    out.ct = ct;
    for (int32_t i = 0; i < kMqContextCount; ++i) {
      out.state[i] = kMqStates + (cx[i] >> 17);
      out.mps[i] = (cx[i] >> 16) & 1;
    }
  }

  // BYTEOUT, as mq_byteout.
  KESTROVE_ALWAYS_INLINE void byte_out() {
    out.c = c;
    mq_byteout(out);
    c = out.c;
    ct = out.ct;
  }

  // CODEMPS / CODELPS. The upper sub-interval (C += Qe, A - Qe kept) goes to
  // an MPS unless A - Qe < Qe (conditional exchange), and to an LPS only
  // then. The state moves whenever A needs renormalising.
  KESTROVE_ALWAYS_INLINE void encode(int32_t context, uint32_t bit) {
    const uint32_t w = cx[context];
    const uint32_t qe = w & 0xFFFF;
    a -= qe;
    const uint32_t lps = (bit ^ (w >> 16)) & 1;
    // An LPS always renormalises, an MPS when A - Qe is below 2^15 (an
    // exchange implies that): known before A is chosen.
    const uint32_t renorm = 0u - (lps | (((a >> 15) & 1) ^ 1));
    // Both below 2^16: the difference carries the sign.
    const uint32_t exchange = static_cast<uint32_t>(static_cast<int32_t>(a - qe) >> 31);
    const uint32_t upper = ~((0u - lps) ^ exchange);
    c += qe & upper;
    a = (a & upper) | (qe & ~upper);
    const uint32_t next_word = kSuccessors.word[(w >> 15) | lps];
    cx[context] = w ^ ((w ^ next_word) & renorm);
    // RENORME: shift until bit 15 of A is set, a byte out whenever CT runs
    // down.
    int32_t n = std::countl_zero(a | 1) - 16;  // a is in [1, 0xFFFF]; the 1 tells the compiler it is not 0
    a <<= n;
    while (n >= ct) {
      c <<= ct;
      n -= ct;
      byte_out();
    }
    c <<= n;
    ct -= n;
  }

  // n decisions of the same bit in one context. An MPS that leaves A at
  // 2^15 or more only moves A and C, so a run of them is summed.
  void encode_run(int32_t context, uint32_t bit, uint32_t n) {
    while (n > 0) {
      const uint32_t w = cx[context];
      const uint32_t qe = w & 0xFFFF;
      if (((w >> 16) & 1) != bit || a - qe < 0x8000) {
        encode(context, bit);
        --n;
        continue;
      }
      uint32_t k = (a - 0x8000) / qe;  // at least 1
      if (k > n) k = n;
      a -= k * qe;
      c += k * qe;
      n -= k;
    }
  }

  KESTROVE_ALWAYS_INLINE void sign(uint32_t index, uint32_t negative) {
    const uint32_t w = kSignContexts.word[index];
    encode(static_cast<int32_t>(w & 0xFF), negative ^ (w >> 31));
  }
};

// What a pass did, for its distortion reduction. Every coefficient stands
// for the value m + half / 2 (m its magnitude), doubled: 2m + half. The
// significance and cleanup passes sum that doubled value over the
// coefficients that became significant; the refinement pass sums, over the
// coefficients it refined, the doubled value's distance from the middle of
// the interval the planes above left open. The distortion reductions are
// linear in these sums (encode_block).
struct Tally {
  uint32_t count;
  uint64_t sum;
};

// The pass's view of the values: `half` as above; refinements of magnitudes
// from `region` up carry no distortion (the region's planes below the shift
// are zeros the decoder drops).
struct Values {
  uint32_t half;
  uint32_t region;
};

inline uint64_t doubled(uint32_t word, uint32_t half) { return 2 * uint64_t{word & kMagnitude} + half; }

// The area comes by value so that the compiler knows the stores leave it
// alone. The passes walk the rows to code of a column as a mask. The
// significance pass slides a window of three column words along a stripe;
// the refinement and cleanup passes take the columns in chunks of up to
// 64, work out a mask of those with rows to code first (a loop without
// branches, on the words as they stand) and visit only those.
constexpr uint32_t kChunk = 64;

// Bit b of each of the 64 bytes at f, as a mask.
inline uint64_t gather_bits(const uint8_t* f, int32_t b) {
  uint64_t m = 0;
  for (uint32_t k = 0; k < kChunk; k += 8) {
    uint64_t x;
    std::memcpy(&x, f + k, sizeof x);
    // Bit b of byte j goes to bit 56 + j: the partial products never meet.
    m |= (((x >> b) & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56 << k;
  }
  return m;
}

// The n (1 to 64) lowest bits.
inline uint64_t low_bits(uint32_t n) { return ~uint64_t{0} >> (64 - n); }

// The rows of the column (word mid) the significance pass codes: those
// with a significant neighbour that are neither significant nor outside.
KESTROVE_ALWAYS_INLINE uint32_t significance_rows(uint32_t left, uint32_t mid, uint32_t right) {
  const uint32_t around = (left | mid | right) & kColSignificant;
  return (around | around >> 1 | around >> 2) & ~(mid >> 1 | mid >> kColOutside) & 15;
}

template <bool Causal>
Tally significance_pass(MqEncoder& enc, const Area a, int32_t p, Values val) {
  uint32_t contexts[kMqContextCount];
  Coder coder(enc, contexts);
  Tally t{0, 0};
  for (uint32_t s = 0; s < a.stripes; ++s) {
    uint32_t* const ws = a.cols + static_cast<int64_t>(s) * a.stripe_cols;
    const uint32_t* const cs = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    uint32_t* w = ws;
    const uint32_t* c = cs;
    uint32_t left = w[-1], mid = w[0];
    for (uint32_t x = 0; x < a.width; ++x, ++w, c += 4) {
      const uint32_t right = w[1];
      // Only a row coded here can make the next one a row to code.
      uint32_t todo = significance_rows(left, mid, right);
      if (todo) {
        uint32_t near = interleave(left, mid, right);
        while (todo) {
          const int32_t r = std::countr_zero(todo);
          todo &= todo - 1;
          mid |= 1u << (kColVisited + r);
          const uint32_t bit = (c[r] >> p) & 1;
          coder.encode(a.zc[neighbourhood(near, r)], bit);
          if (!bit) continue;
          const uint32_t negative = c[r] >> 31;
          coder.sign(sign_index(left, mid, right, r), negative);
          set_significant<Causal>(w, a.stripe_cols, mid, near, r, negative);
          mid |= 1u << (kColNew + r);
          todo |= (2u << r) & ~(mid >> 1 | mid >> kColOutside) & 15;
          ++t.count;
          t.sum += doubled(c[r], val.half);
        }
        w[0] = mid;
      }
      left = mid;
      mid = right;
    }
  }
  coder.save();
  return t;
}

// The rows of the column refined: those significant before this plane.
KESTROVE_ALWAYS_INLINE uint32_t refinement_rows(uint32_t mid) { return (mid >> 1 & ~(mid >> kColNew)) & 15; }

Tally refinement_pass(MqEncoder& enc, const Area a, int32_t p, Values val) {
  uint32_t contexts[kMqContextCount];
  Coder coder(enc, contexts);
  const int32_t above = p + 1;  // at most 31
  // The doubled value within the interval the planes above leave open, and
  // that interval's middle.
  const uint64_t within = (uint64_t{1} << (p + 2)) - 1;
  const int64_t middle = int64_t{1} << (p + 1);
  Tally t{0, 0};
  for (uint32_t s = 0; s < a.stripes; ++s) {
    const uint32_t* const ws = a.cols + static_cast<int64_t>(s) * a.stripe_cols;
    const uint32_t* const cs = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    for (uint32_t x0 = 0; x0 < a.width; x0 += kChunk) {
      const uint32_t n = a.width - x0 < kChunk ? a.width - x0 : kChunk;
      const uint32_t* const v = ws + x0;
      uint8_t kinds[kChunk] = {};
      for (int32_t i = 0; i < static_cast<int32_t>(n); ++i) kinds[i] = refinement_rows(v[i]) != 0;
      uint64_t live = gather_bits(kinds, 0);
      while (live) {
        const uint32_t i = static_cast<uint32_t>(std::countr_zero(live));
        live &= live - 1;
        const uint32_t* w = ws + x0 + i;
        const uint32_t* c = cs + 4 * (x0 + i);
        const uint32_t left = w[-1], mid = w[0], right = w[1];
        const uint32_t near = interleave(left, mid, right);
        uint32_t todo = refinement_rows(mid);
        while (todo) {
          const int32_t r = std::countr_zero(todo);
          todo &= todo - 1;
          const uint32_t word = c[r];
          const uint32_t any = (neighbourhood(near, r) & 0x1EF) != 0;
          coder.encode(refinement_context(any, (word & kMagnitude) >> above), (word >> p) & 1);
          // |d - middle| and the count without branches: d is noise.
          const int64_t d = static_cast<int64_t>(doubled(word, val.half) & within) - middle;
          const uint64_t counted = (word & kMagnitude) < val.region;
          const uint64_t away = static_cast<uint64_t>(d < 0 ? -d : d);
          t.count += static_cast<uint32_t>(counted);
          t.sum += away & (0 - counted);
        }
      }
    }
  }
  coder.save();
  return t;
}

// The rows of the column the cleanup pass codes: neither visited,
// significant nor outside.
KESTROVE_ALWAYS_INLINE uint32_t cleanup_rows(uint32_t mid) {
  return ~(mid >> 1 | mid >> kColVisited | mid >> kColOutside) & 15;
}

// Whether the column goes by run-length mode: no significant neighbour,
// none of its rows visited, significant or outside (partial stripes never
// qualify).
KESTROVE_ALWAYS_INLINE bool run_mode(uint32_t left, uint32_t mid, uint32_t right) {
  return !((left | right) & kColSignificant) && !(mid & 0xFF003F);
}

// The lowest run of consecutive set bits of m.
inline uint64_t lowest_run(uint64_t m) { return m & ~(m + (m & (0 - m))); }

template <bool Causal>
Tally cleanup_pass(MqEncoder& enc, const Area a, int32_t p, Values val) {
  uint32_t contexts[kMqContextCount];
  Coder coder(enc, contexts);
  Tally t{0, 0};
  for (uint32_t s = 0; s < a.stripes; ++s) {
    uint32_t* const ws = a.cols + static_cast<int64_t>(s) * a.stripe_cols;
    const uint32_t* const cs = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    for (uint32_t x = 0; x < a.width; ++x) ws[x] &= ~kColNewRows;
    for (uint32_t x0 = 0; x0 < a.width; x0 += kChunk) {
      const uint32_t n = a.width - x0 < kChunk ? a.width - x0 : kChunk;
      const uint32_t* const v = ws + x0;
      const uint32_t* const u = cs + 4 * x0;
      // The columns with rows to code, and the quiet ones among them: in
      // run-length mode with no coefficient reaching plane p (none of them
      // significant yet, so a magnitude of 2^p or more has bit p set). A
      // quiet column stays so as long as the one before it gains nothing.
      uint8_t kinds[kChunk] = {};
      for (int32_t i = 0; i < static_cast<int32_t>(n); ++i) {
        const uint32_t peak = (u[4 * i] | u[4 * i + 1] | u[4 * i + 2] | u[4 * i + 3]) & kMagnitude;
        const bool quiet = run_mode(v[i - 1], v[i], v[i + 1]) & !(peak >> p);
        kinds[i] = static_cast<uint8_t>((cleanup_rows(v[i]) != 0) | quiet << 1);
      }
      uint64_t live = gather_bits(kinds, 0), quiet = gather_bits(kinds, 1);
      while (live) {
        const uint32_t i = static_cast<uint32_t>(std::countr_zero(live));
        uint32_t* w = ws + x0 + i;
        const uint32_t* c = cs + 4 * (x0 + i);
        const uint32_t left = w[-1], right = w[1];
        uint32_t mid = w[0];
        uint32_t todo = cleanup_rows(mid);
        uint32_t near = 0;  // what run-length mode has
        if (!run_mode(left, mid, right)) {
          near = interleave(left, mid, right);
        } else {
          const uint32_t hits =
              ((c[0] >> p) & 1) | ((c[1] >> p) & 1) << 1 | ((c[2] >> p) & 1) << 2 | ((c[3] >> p) & 1) << 3;
          if (!hits) {
            // This column is quiet, and so are those of its run after it.
            const uint64_t run = lowest_run(quiet >> i << i);
            coder.encode_run(kCtxRunLength, 0, static_cast<uint32_t>(std::popcount(run)));
            live &= ~run;
            continue;
          }
          coder.encode(kCtxRunLength, 1);
          const int32_t r = std::countr_zero(hits);
          coder.encode(kCtxUniform, static_cast<uint32_t>(r) >> 1);
          coder.encode(kCtxUniform, static_cast<uint32_t>(r) & 1);
          const uint32_t negative = c[r] >> 31;
          coder.sign(sign_index(left, mid, right, r), negative);
          set_significant<Causal>(w, a.stripe_cols, mid, near, r, negative);
          ++t.count;
          t.sum += doubled(c[r], val.half);
          todo = (30u << r) & 15;  // the rows after it
        }
        live &= live - 1;
        while (todo) {
          const int32_t r = std::countr_zero(todo);
          todo &= todo - 1;
          const uint32_t bit = (c[r] >> p) & 1;
          coder.encode(a.zc[neighbourhood(near, r)], bit);
          if (!bit) continue;
          const uint32_t negative = c[r] >> 31;
          coder.sign(sign_index(left, mid, right, r), negative);
          set_significant<Causal>(w, a.stripe_cols, mid, near, r, negative);
          ++t.count;
          t.sum += doubled(c[r], val.half);
        }
        w[0] = mid;
      }
    }
  }
  coder.save();
  return t;
}

enum PassKind { kSignificance = 0, kRefinement = 1, kCleanup = 2 };

Tally run_pass(MqEncoder& e, const Area& a, PassKind kind, bool causal, int32_t p, Values v) {
  switch (kind) {
    case kSignificance: return causal ? significance_pass<true>(e, a, p, v) : significance_pass<false>(e, a, p, v);
    case kRefinement: return refinement_pass(e, a, p, v);
    case kCleanup: break;
  }
  return causal ? cleanup_pass<true>(e, a, p, v) : cleanup_pass<false>(e, a, p, v);
}

// Squared-error reduction of one pass of plane p, in squared index units,
// with the decoder reconstructing the middle of the interval the decoded
// planes leave open. A coefficient of value x (x / 2^p in [1, 2)) that
// becomes significant goes from error x^2 to (x - 1.5 2^p)^2: a reduction of
// 3 2^p x - 2.25 4^p. A refinement at distance d from the open interval's
// middle goes from d^2 to (d - 2^(p-1))^2: 2^p d - 4^p / 4.
double pass_reduction(PassKind kind, const Tally& t, int32_t p) {
  const double n = t.count, sum = static_cast<double>(t.sum);  // the sums are doubled values
  if (kind == kRefinement) return std::ldexp(sum, p - 1) - std::ldexp(0.25 * n, 2 * p);
  return std::ldexp(3.0 * sum, p - 1) - std::ldexp(2.25 * n, 2 * p);
}

bool valid_input(const BlockEncodeInput& in, const BlockWork& w, const uint8_t* out, uint32_t capacity) {
  if (in.width < 1 || in.width > kMaxBlockSide || in.height < 1 || in.height > kMaxBlockSide) return false;
  if (in.width * in.height > kMaxBlockArea || in.orientation > 3 || in.roi_enhance > 10) return false;
  if (!in.ints && !in.floats) return false;
  if (!in.ints && !(in.step > 0.0f && in.step <= FLT_MAX)) return false;
  if (in.height > 1 && in.stride < in.width) return false;
  if (!out && capacity > 0) return false;
  return w.coefficients && w.flags && columns_of(in.width, in.height) <= w.columns;
}

// Clears the block's part of the work area and marks the rows below the
// block in its last stripe. The column words take the place of the flag
// words (half their room).
Area prepare_area(const BlockEncodeInput& in, BlockWork& w) {
  Area a{};
  a.width = in.width;
  a.stripes = stripes_of(in.height);
  a.stripe_words = static_cast<int32_t>(4 * (in.width + 2));
  a.stripe_cols = static_cast<int32_t>(in.width + 2);
  const uint64_t columns = columns_of(in.width, in.height);
  std::memset(w.coefficients, 0, static_cast<size_t>(4 * columns * sizeof(uint32_t)));
  uint32_t* cols = reinterpret_cast<uint32_t*>(w.flags);
  std::memset(cols, 0, static_cast<size_t>(columns * sizeof(uint32_t)));
  a.coef = w.coefficients + a.stripe_words + 4;  // skips the border stripe and column
  a.cols = cols + a.stripe_cols + 1;
  const uint32_t last_rows = in.height - 4 * (a.stripes - 1);
  if (last_rows < 4) {
    uint32_t* col = a.cols + static_cast<int64_t>(a.stripes - 1) * a.stripe_cols;
    const uint32_t outside = (15u << last_rows & 15) << kColOutside;
    for (uint32_t x = 0; x < a.width; ++x) col[x] = outside;
  }
  const uint8_t kind = in.orientation == 1 ? kZcVertical : in.orientation == 3 ? kZcDiagonal : kZcHorizontal;
  a.zc = kNeighbourhoods.context[kind];
  return a;
}

// x rounded to single precision: where the machine evaluates float
// expressions in a wider format (x87), a store does it.
inline float single(float x) {
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
  volatile float v = x;
  return v;
#else
  return x;
#endif
}

// Sign-magnitude word of quantise_coefficient(value, step), without
// branches: the rounding is symmetric, so the magnitude is worked out on
// |value / step| and the sign put back.
inline uint32_t quantised_word(float value, float step) {
  const float t = single(value / step);
  const float u = single(single(std::fabs(t) - 0.5f) + 0x1p-23f);
  // To the nearest integer, halves up: u - 0.5 is a half whenever u is an
  // integer from 2 up. The difference from the truncated value is exact.
  // Tested on the bits so that every selection is an integer one (and the
  // loop runs on vectors): below 0x4F000000 u is a non-negative number
  // below 2^31, up to the infinity's pattern one of at least 2^31; above lie
  // NaN and the negative patterns (u in (-0.5, 0) gives 0 too).
  const uint32_t bits = std::bit_cast<uint32_t>(u);
  const uint32_t convertible = 0u - static_cast<uint32_t>(bits < 0x4F000000u);
  const int32_t i = static_cast<int32_t>(std::bit_cast<float>(bits & convertible));
  const uint32_t rest = std::bit_cast<uint32_t>(u - static_cast<float>(i));  // in [0, 1) when convertible
  uint32_t m = static_cast<uint32_t>(i) + static_cast<uint32_t>(rest >= 0x3F000000u);  // rest >= 0.5
  m |= (0u - static_cast<uint32_t>(bits >= 0x4F000000u)) & 0x7FFFFFFFu;
  m &= 0u - static_cast<uint32_t>(bits <= 0x7F800000u);
  const uint32_t negative = (std::bit_cast<uint32_t>(t) >> 31) & ((0u - m) >> 31);
  return m | negative << 31;
}

// Sign-magnitude word of a signed index; magnitudes limited to 2^31 - 1.
inline uint32_t sign_magnitude(int32_t v) {
  const uint32_t negative = static_cast<uint32_t>(v) >> 31;
  uint32_t m = (static_cast<uint32_t>(v) ^ (0u - negative)) + negative;
  m -= m >> 31;  // |INT32_MIN|
  return m | (negative << 31);
}

// Copies the block into the stripes; returns the OR of all magnitudes. A
// row is converted apart from its scattering so that the conversion runs on
// vectors.
template <class Convert>
uint32_t take_coefficients(const BlockEncodeInput& in, const Area& a, Convert convert) {
  uint32_t all = 0;
  uint32_t words[kMaxBlockSide];
  for (uint32_t y = 0; y < in.height; ++y) {
    const uint64_t row = uint64_t{y} * in.stride;
    for (uint32_t x = 0; x < in.width; ++x) words[x] = convert(row + x);
    uint32_t* c = a.coef + static_cast<int64_t>(y / 4) * a.stripe_words + (y % 4);
    for (uint32_t x = 0; x < in.width; ++x) {
      c[4 * x] = words[x];
      all |= words[x];
    }
  }
  return all & kMagnitude;
}

// Entry of pass `index` (counted in coding order) among `passes`.
constexpr int32_t entry_of(int32_t passes, int32_t index) { return passes - 1 - index; }

// Of `passes` entries, keeps the figures of the first `kept` passes coded:
// they move down to entries 0 .. kept - 1.
void keep_first_passes(BlockEncodeResult& r, int32_t passes, int32_t kept) {
  const int32_t drop = passes - kept;
  for (int32_t i = 0; i < kept; ++i) {
    r.rates[i] = r.rates[i + drop];
    r.distortions[i] = r.distortions[i + drop];
  }
  r.rates[kept] = 0;
  r.distortions[kept] = 0.0;
  r.passes = kept;
}

}  // namespace

int32_t quantise_coefficient(float value, float step) {
  const uint32_t word = quantised_word(value, step);
  const int32_t m = static_cast<int32_t>(word & kMagnitude);
  return word >> 31 ? -m : m;
}

int32_t encode_block(const BlockEncodeInput& in, BlockWork& w, uint8_t* out, uint32_t capacity, BlockEncodeResult& r) {
  if (!valid_input(in, w, out, capacity)) return JP2_ERR_VALUE;
  const Area a = prepare_area(in, w);
  uint32_t all;
  if (in.ints) {
    const int32_t* src = in.ints;
    all = take_coefficients(in, a, [src](uint64_t i) { return sign_magnitude(src[i]); });
  } else {
    const float* src = in.floats;
    const float step = in.step;
    all = take_coefficients(in, a, [src, step](uint64_t i) { return quantised_word(src[i], step); });
  }

  const int32_t planes = static_cast<int32_t>(std::bit_width(all));
  const int32_t passes = planes ? 3 * planes - 2 : 0;
  r.planes = planes;
  r.passes = passes;
  r.bytes = 0;
  r.truncated = 0;
  r.rates[passes] = 0;
  r.distortions[passes] = 0.0;
  r.segments[0] = 0;
  if (!planes) return 0;

  MqEncoder e;
  mq_encoder_begin(e, out, capacity);
  const bool terminate = in.terminate_each != 0, causal = in.vertically_causal != 0;
  auto terminate_codeword = [&] {
    if (in.predictable) {
      mq_flush_predictable(e);
    } else {
      mq_flush(e);
    }
  };
  // Background planes (below s) weigh as if raised by v planes: e = 10 keeps
  // their own weight, e = 0 weighs them like the region's. The region's
  // values stand for the middle of their 2^s-wide intervals, quantisation
  // indices for the middle of theirs; the reversible path's coefficients are
  // exact.
  const int32_t s = in.roi_shift;
  const int32_t v = (10 - in.roi_enhance) * s / 10;
  const uint32_t index_half = in.reversible ? 0 : 1;
  double reduction = 0.0;
  MqInterval tops[kMaxCodeBlockPasses];  // per pass in coding order, without termination on each
  uint32_t before = 0;                   // cumulative bytes of the previous pass
  int32_t index = 0;                     // passes coded
  bool stop = false;                     // the plane just coded fell below min_slope
  double plane_start_reduction = 0.0;
  uint32_t plane_start_bytes = 0;
  for (int32_t p = planes - 1; p >= 0 && !e.overflow && !stop; --p) {
    const double factor = std::ldexp(static_cast<double>(in.weight), p < s ? 2 * v : 0);
    const Values values{p >= s ? (in.reversible ? 0 : 1u << s) : index_half, p < s && s < 32 ? 1u << s : 0xFFFFFFFFu};
    for (int32_t k = p == planes - 1 ? kCleanup : kSignificance; k <= kCleanup; ++k) {
      const PassKind kind = static_cast<PassKind>(k);
      const Tally t = run_pass(e, a, kind, causal, p, values);
      if (kind == kCleanup && in.segmentation) {
        for (uint32_t bit : {1u, 0u, 1u, 0u}) mq_encode(e, kCtxUniform, bit);
      }
      reduction += pass_reduction(kind, t, p) * factor;
      const int32_t entry = entry_of(passes, index);
      r.distortions[entry] = reduction;
      if (terminate) {
        if (!mq_encoder_untouched(e)) {
          terminate_codeword();
          mq_encoder_restart(e);
        }
        r.rates[entry] = static_cast<uint32_t>(e.bytes);
        r.segments[index] = r.rates[entry] - before;
      } else {
        const uint32_t estimate = static_cast<uint32_t>(mq_estimated_length(e));
        r.rates[entry] = estimate > before ? estimate : before;
        mq_interval(e, tops[index]);
      }
      before = r.rates[entry];
      if (in.reset) mq_reset_contexts(e);
      ++index;
      if (e.overflow) break;
    }
    // A plane (after the first, which has only its cleanup pass) that gains
    // less per byte than the bound ends the coding. One that loses (its
    // refinements can move values off their new intervals' middles) does
    // not: the planes after it may win that back with much more.
    if (in.min_slope > 0.0 && p != planes - 1 && before > plane_start_bytes && reduction > plane_start_reduction &&
        reduction - plane_start_reduction < in.min_slope * (before - plane_start_bytes))
      stop = true;
    plane_start_reduction = reduction;
    plane_start_bytes = before;
  }
  if (!terminate && !e.overflow) terminate_codeword();

  int32_t kept = passes;
  if (stop && !e.overflow && index < passes) keep_first_passes(r, passes, kept = index);
  if (e.overflow) {
    // Keep the passes whose data lies wholly in the buffer: every byte
    // before the end was written with its final value.
    kept = 0;
    while (kept < index && r.rates[entry_of(passes, kept)] <= capacity) ++kept;
    keep_first_passes(r, passes, kept);
    r.truncated = 1;
    r.bytes = kept ? r.rates[0] : 0;
    if (!terminate && kept) r.rates[0] = r.bytes = mq_trim_tail(out, r.bytes);
  } else {
    r.bytes = static_cast<uint32_t>(e.bytes);
  }
  if (!terminate) {
    // The estimates may run past the terminated codeword. Every truncation
    // point but the last then takes the shortest length of the final
    // codeword that still decodes its passes, and ends like codewords do.
    // (Codewords of single passes already end so.)
    for (int32_t i = 0; i < kept && r.rates[i] > r.bytes; ++i) r.rates[i] = r.bytes;
    uint32_t shortest = 0;
    for (int32_t k = 0; k + 1 < kept; ++k) {
      const int32_t entry = kept - 1 - k;
      const uint32_t length = mq_truncation_length(out, r.bytes, tops[k]);
      if (length > shortest) shortest = length;
      if (shortest < r.rates[entry]) r.rates[entry] = shortest;
    }
    for (int32_t i = 1; i < kept; ++i) r.rates[i] = mq_trim_tail(out, r.rates[i]);
    r.segments[0] = r.bytes;
  }
  return 0;
}

}  // namespace kestrove
