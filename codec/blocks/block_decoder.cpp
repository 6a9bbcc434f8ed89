#include "blocks/block_decoder.h"

#include <cstring>

#include "blocks/mq_pass_decoder.h"
#include "jp2_codec.h"
#include "packets/geometry.h"

namespace kestrove {

namespace {

// The part of the work area one code-block uses.
struct Area {
  uint32_t* coef;  // stripe 0, column 0 (inside the borders)
  uint16_t* flags;
  uint32_t width;
  uint32_t stripes;
  uint32_t last_rows;    // rows of the last stripe, 1..4
  int32_t stripe_words;  // words from one stripe to the next in a column
  const uint8_t* zc;     // zero-coding table of the band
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

// Each pass returns the number of stripes it finished: fewer than the block
// has when the data ran out (a pass stops at a stripe boundary); may_stop
// tells that the block's data can run out inside the current segment at all. The area comes by value so that
// the compiler knows the coefficient and flag stores leave it alone; the
// context array is the arithmetic coder's (raw passes use no contexts).

template <bool Causal, class Bits>
uint32_t significance_pass(MqDecoder& dec, const Area a, int32_t p, bool may_stop) {
  uint32_t contexts[kMqContextCount];
  Bits bits(dec, contexts);
  const uint32_t one = 1u << p;
  uint32_t s = 0;
  while (s < a.stripes) {
    uint16_t* f = a.flags + static_cast<int64_t>(s) * a.stripe_words;
    uint32_t* c = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    for (uint32_t x = 0; x < a.width; ++x, f += 4, c += 4) {
      if (!(load_column(f) & kNeighbourBytes)) continue;
      for (int32_t r = 0; r < 4; ++r) {
        const uint32_t fl = f[r];
        if (!(fl & 0xFF) || (fl & (kFlagSignificant | kFlagOutside))) continue;
        f[r] = static_cast<uint16_t>(fl | kFlagVisited);
        if (!bits.decode(a.zc[fl & 0xFF])) continue;
        const uint32_t negative = bits.sign(fl);
        c[r] = one | (negative << 31);
        mark_significant<Causal>(f, r, a.stripe_words, negative);
      }
    }
    ++s;
    if (may_stop && bits.ran_out()) break;
  }
  bits.save(dec);
  return s;
}

template <class Bits>
uint32_t refinement_pass(MqDecoder& dec, const Area a, int32_t p, bool may_stop) {
  uint32_t contexts[kMqContextCount];
  Bits bits(dec, contexts);
  const int32_t above = p + 1;  // at most 31
  uint32_t s = 0;
  while (s < a.stripes) {
    const uint16_t* f = a.flags + static_cast<int64_t>(s) * a.stripe_words;
    uint32_t* c = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    for (uint32_t x = 0; x < a.width; ++x, f += 4, c += 4) {
      if (!(load_column(f) & kSignificantWords)) continue;
      for (int32_t r = 0; r < 4; ++r) {
        const uint32_t fl = f[r];
        if (!(fl & kFlagSignificant)) continue;
        // Coefficients that became significant in this plane have no bit
        // above it and are not refined.
        const uint32_t high = (c[r] & kMagnitude) >> above;
        if (!high) continue;
        c[r] |= bits.decode(refinement_context(fl, high)) << p;
      }
    }
    ++s;
    if (may_stop && bits.ran_out()) break;
  }
  bits.save(dec);
  return s;
}

template <bool Causal>
uint32_t cleanup_pass(MqDecoder& dec, const Area a, int32_t p, bool may_stop) {
  uint32_t contexts[kMqContextCount];
  Coder bits(dec, contexts);
  const uint32_t one = 1u << p;
  uint32_t s = 0;
  while (s < a.stripes) {
    uint16_t* f = a.flags + static_cast<int64_t>(s) * a.stripe_words;
    uint32_t* c = a.coef + static_cast<int64_t>(s) * a.stripe_words;
    for (uint32_t x = 0; x < a.width; ++x, f += 4, c += 4) {
      int32_t r = 0;
      // Run-length mode: a column with no significant neighbour at all (its
      // flag words are then entirely clear). A column of a partial stripe
      // has rows marked outside and never qualifies.
      if (load_column(f) == 0) {
        if (!bits.decode(kCtxRunLength)) continue;
        r = static_cast<int32_t>(bits.decode(kCtxUniform) << 1);
        r |= static_cast<int32_t>(bits.decode(kCtxUniform));
        const uint32_t negative = bits.sign(f[r]);
        c[r] = one | (negative << 31);
        mark_significant<Causal>(f, r, a.stripe_words, negative);
        ++r;
      }
      for (; r < 4; ++r) {
        const uint32_t fl = f[r];
        if (fl & (kFlagVisited | kFlagSignificant | kFlagOutside)) continue;
        if (!bits.decode(a.zc[fl & 0xFF])) continue;
        const uint32_t negative = bits.sign(fl);
        c[r] = one | (negative << 31);
        mark_significant<Causal>(f, r, a.stripe_words, negative);
      }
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

// Clears the block's part of the work area and marks the rows below the
// block in its last stripe.
Area prepare_area(const BlockInput& in, BlockWork& w) {
  Area a{};
  a.width = in.width;
  a.stripes = stripes_of(in.height);
  a.last_rows = in.height - 4 * (a.stripes - 1);
  a.stripe_words = static_cast<int32_t>(4 * (in.width + 2));
  const uint64_t words = 4 * columns_of(in.width, in.height);
  std::memset(w.coefficients, 0, static_cast<size_t>(words * sizeof(uint32_t)));
  std::memset(w.flags, 0, static_cast<size_t>(words * sizeof(uint16_t)));
  const int64_t origin = a.stripe_words + 4;  // skips the border stripe and column
  a.coef = w.coefficients + origin;
  a.flags = w.flags + origin;
  if (a.last_rows < 4) {
    uint16_t* f = a.flags + static_cast<int64_t>(a.stripes - 1) * a.stripe_words;
    for (uint32_t x = 0; x < a.width; ++x, f += 4)
      for (uint32_t r = a.last_rows; r < 4; ++r) f[r] = kFlagOutside;
  }
  const uint8_t kind = in.orientation == kHL ? kZcVertical : in.orientation == kHH ? kZcDiagonal : kZcHorizontal;
  a.zc = kZeroCoding.context[kind];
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
