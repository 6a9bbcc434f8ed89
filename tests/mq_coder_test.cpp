#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocks/mq_coder.h"
#include "blocks/mq_pass_decoder.h"

namespace kestrove {
namespace {

struct Decision {
  int32_t cx;
  uint32_t bit;
};

// Decisions over all 19 contexts, each context with its own probability of
// a 1, from fair to very skewed (long MPS runs reach the small-Qe states).
std::vector<Decision> random_decisions(uint32_t seed, size_t count) {
  static const double kOne[kMqContextCount] = {0.5,  0.3,   0.1, 0.02, 0.002, 0.7,  0.9,  0.98, 0.999, 0.5,
                                               0.45, 0.001, 0.2, 0.6,  0.05,  0.97, 0.35, 0.01, 0.5};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> pick(0, kMqContextCount - 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Decision> out(count);
  for (auto& d : out) {
    d.cx = pick(rng);
    d.bit = u(rng) < kOne[d.cx] ? 1 : 0;
  }
  return out;
}

// A run of decisions split into codewords: ends[i] is one past the last
// decision of codeword i.
struct Coded {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> segments;
  std::vector<int32_t> estimates;  // estimated length after each decision
};

Coded encode(const std::vector<Decision>& ds, const std::vector<size_t>& ends, size_t reset_every) {
  Coded out;
  std::vector<uint8_t> buf(2 * ds.size() + 64);
  MqEncoder e;
  mq_encoder_begin(e, buf.data(), static_cast<uint32_t>(buf.size()));
  size_t i = 0;
  int32_t before = 0;
  for (size_t end : ends) {
    for (; i < end; i++) {
      mq_encode(e, ds[i].cx, ds[i].bit);
      out.estimates.push_back(mq_estimated_length(e));
      if (reset_every && (i + 1) % reset_every == 0) mq_reset_contexts(e);
    }
    mq_flush(e);
    out.segments.push_back(static_cast<uint32_t>(e.bytes - before));
    before = e.bytes;
    mq_encoder_restart(e);
  }
  EXPECT_EQ(e.next - buf.data(), e.bytes);
  out.bytes.assign(buf.begin(), buf.begin() + e.bytes);
  return out;
}

// The two decoders: the textbook procedure (mq_decode, also used for the
// segmentation symbols) and the branch-free one the coding passes run.
enum Decoder { kTextbook, kPasses };
const Decoder kDecoders[] = {kTextbook, kPasses};
const char* name_of(Decoder which) { return which == kTextbook ? "mq_decode" : "pass decoder"; }

// The pass decoder as the coding passes hold it: a working copy made at the
// start of a pass and saved back at its end (here every 97 decisions, and
// around every context reset).
struct PassRun {
  MqDecoder& d;
  uint32_t contexts[kMqContextCount];
  MqPassDecoder p;
  uint32_t since = 0;
  explicit PassRun(MqDecoder& dec) : d(dec), p(dec, contexts) {}
  uint32_t decode(int32_t cx) {
    const uint32_t bit = p.decode(cx);
    if (++since % 97 == 0) reload();
    return bit;
  }
  void reload() {
    p.save(d);
    p = MqPassDecoder(d, contexts);
  }
  void reset() {
    p.save(d);
    mq_reset_contexts(d);
    p = MqPassDecoder(d, contexts);
  }
};

// Decodes the decisions with the contexts of `ds`, starting a segment at
// each of `ends` as the encoder did.
std::vector<uint32_t> decode(Decoder which, const uint8_t* data, int32_t bytes_left,
                             const std::vector<uint32_t>& segments, const std::vector<Decision>& ds,
                             const std::vector<size_t>& ends, size_t reset_every) {
  std::vector<uint32_t> out;
  MqDecoder d;
  mq_decoder_begin(d, data);
  const uint32_t* cursor = segments.data();
  size_t i = 0;
  for (size_t end : ends) {
    mq_start_segment(d, cursor, bytes_left);
    PassRun run(d);
    for (; i < end; i++) {
      out.push_back(which == kTextbook ? mq_decode(d, ds[i].cx) : run.decode(ds[i].cx));
      if (reset_every && (i + 1) % reset_every == 0) {
        if (which == kTextbook) {
          mq_reset_contexts(d);
        } else {
          run.reset();
        }
      }
    }
    if (which == kPasses) run.p.save(d);
  }
  return out;
}

std::vector<uint32_t> bits_of(const std::vector<Decision>& ds) {
  std::vector<uint32_t> out;
  for (const auto& d : ds) out.push_back(d.bit);
  return out;
}

// An exact-size heap copy, so that reading one byte past it trips the
// address sanitizer.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* src, size_t n) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
  std::copy(src, src + n, p.get());
  return p;
}

TEST(MqTable, PackedWordsHoldTheStandardStates) {
  // Qe, NMPS, NLPS, SWITCH of the 47 probability states of the MQ coder.
  struct Row {
    uint32_t qe;
    int32_t nmps, nlps;
    uint32_t sw;
  };
  static const Row kTable[47] = {
      {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
      {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
      {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
      {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
      {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
      {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
      {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
      {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
      {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
      {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
  };
  for (int32_t s = 0; s < 47; s++) {
    SCOPED_TRACE(s);
    const uint32_t w = kMqStates[s];
    EXPECT_EQ(w & 0x7FFF, kTable[s].qe);
    EXPECT_EQ((w >> 15) & 1, kTable[s].sw);
    EXPECT_EQ(s + static_cast<int8_t>(w >> 16), kTable[s].nlps);
    EXPECT_EQ(s + static_cast<int8_t>(w >> 24), kTable[s].nmps);
  }

  // Both sides start, and reset, with run-length in 3, zero coding label 0
  // in 4, uniform in 46, all others in 0, every MPS 0.
  auto expect_initial = [](const int32_t* mps, const uint32_t* const* state) {
    for (int32_t cx = 0; cx < kMqContextCount; cx++) {
      const int32_t want = cx == kCtxRunLength ? 3 : cx == kCtxZeroCoding ? 4 : cx == kCtxUniform ? 46 : 0;
      EXPECT_EQ(state[cx] - kMqStates, want) << cx;
      EXPECT_EQ(mps[cx], 0) << cx;
    }
  };
  std::vector<uint8_t> buf(64);
  MqEncoder e;
  mq_encoder_begin(e, buf.data(), static_cast<uint32_t>(buf.size()));
  expect_initial(e.mps, e.state);
  for (int32_t i = 0; i < 40; i++) mq_encode(e, i % kMqContextCount, 1);  // LPS everywhere: states move, MPS flip
  EXPECT_EQ(e.mps[2], 1);
  mq_reset_contexts(e);
  expect_initial(e.mps, e.state);
  MqDecoder d;
  mq_decoder_begin(d, buf.data());
  expect_initial(d.mps, d.state);
  d.mps[5] = 1;
  d.state[7] = &kMqStates[20];
  mq_reset_contexts(d);
  expect_initial(d.mps, d.state);
}

// The published 256-decision test sequence of the MQ coder (the JBIG2
// standard's), all in one context starting in state 0. Its codeword,
// without that standard's closing marker FF AC, is the JPEG 2000 codeword.
TEST(MqCoder, KnownCodeword) {
  const uint8_t data[32] = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                            0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                            0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
  const std::vector<uint8_t> want = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                                     0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                                     0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF};
  std::vector<Decision> ds;
  for (uint8_t byte : data)
    for (int32_t k = 7; k >= 0; k--) ds.push_back({kCtxZeroCoding + 1, (byte >> k) & 1u});
  Coded c = encode(ds, {ds.size()}, 0);
  EXPECT_EQ(c.bytes, want);
  auto copy = exact_copy(want.data(), want.size());
  std::vector<uint32_t> seg = {static_cast<uint32_t>(want.size())};
  for (Decoder which : kDecoders)
    EXPECT_EQ(decode(which, copy.get(), static_cast<int32_t>(want.size()), seg, ds, {ds.size()}, 0), bits_of(ds))
        << name_of(which);
}

// Short codewords worked out by hand; each shows one of the trimming rules.
TEST(MqCoder, FlushTrimsTailsTheFillRestores) {
  struct Case {
    const char* what;
    std::vector<Decision> ds;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"nothing coded: FF 7F dropped", {}, {}},
      {"one MPS: 7F FF, the FF dropped", {{kCtxUniform, 0}}, {0x7F}},
      {"one LPS: FF 7F dropped", {{kCtxUniform, 1}}, {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Coded c = encode(t.ds, {t.ds.size()}, 0);
    EXPECT_EQ(c.bytes, t.bytes);
    // Decoded from an exact copy (ASan) and with decisions beyond the
    // coded ones to read well into the fill.
    auto copy = exact_copy(c.bytes.data(), c.bytes.size());
    std::vector<Decision> more = t.ds;
    for (int32_t i = 0; i < 50; i++) more.push_back({kCtxUniform, 0});
    for (Decoder which : kDecoders) {
      auto got = decode(which, copy.get(), static_cast<int32_t>(c.bytes.size()), c.segments, more, {more.size()}, 0);
      for (size_t i = 0; i < t.ds.size(); i++) EXPECT_EQ(got[i], t.ds[i].bit) << name_of(which);
    }
  }
}

TEST(MqCoder, RandomDecisionsRoundTrip) {
  struct Case {
    const char* what;
    uint32_t seed;
    size_t count;
    size_t codeword;  // decisions per codeword; 0 one codeword, 1 random 0..6
    size_t reset_every;
  };
  const Case cases[] = {
      {"one codeword", 1, 300000, 0, 0},
      {"terminated every 37 decisions", 2, 100000, 37, 0},
      {"many tiny and empty codewords", 3, 20000, 1, 0},
      {"contexts reset every 50 decisions", 4, 100000, 500, 50},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    auto ds = random_decisions(t.seed, t.count);
    std::vector<size_t> ends;
    std::mt19937 rng(t.seed);
    for (size_t at = 0; at < t.count;) {
      size_t n = t.codeword == 0 ? t.count : t.codeword == 1 ? rng() % 7 : t.codeword;
      at = std::min(at + n, t.count);
      ends.push_back(at);
    }
    Coded c = encode(ds, ends, t.reset_every);
    ASSERT_EQ(c.segments.size(), ends.size());

    // Every codeword ends trimmed.
    size_t offset = 0, ff = 0, empty = 0;
    for (size_t s = 0; s < c.segments.size(); s++) {
      const uint32_t n = c.segments[s];
      empty += n == 0;
      if (n >= 1) {
        EXPECT_NE(c.bytes[offset + n - 1], 0xFF) << s;
      }
      if (n >= 2) {
        EXPECT_FALSE(c.bytes[offset + n - 2] == 0xFF && c.bytes[offset + n - 1] == 0x7F) << s;
      }
      for (uint32_t k = 0; k < n; k++) {
        const uint8_t byte = c.bytes[offset + k];
        ff += byte == 0xFF;
        if (k > 0 && c.bytes[offset + k - 1] == 0xFF) {
          EXPECT_LE(byte, 0x8F);  // never a marker
        }
      }
      offset += n;
    }
    if (t.codeword == 1) {
      EXPECT_GT(empty, 0u);
    } else {
      EXPECT_GT(ff, 0u);  // bit stuffing was exercised
    }

    auto copy = exact_copy(c.bytes.data(), c.bytes.size());
    for (Decoder which : kDecoders) {
      auto got = decode(which, copy.get(), static_cast<int32_t>(c.bytes.size()), c.segments, ds, ends, t.reset_every);
      EXPECT_EQ(got, bits_of(ds)) << name_of(which);
    }
  }
}

// Truncated at any length L and read past it as 0xFF, a codeword still
// gives every decision whose estimated length was at most L.
TEST(MqEncoder, EstimatedLengthSufficesAtEveryTruncation) {
  auto ds = random_decisions(7, 400000);
  Coded c = encode(ds, {ds.size()}, 0);
  const int32_t total = static_cast<int32_t>(c.bytes.size());
  EXPECT_LE(c.estimates.back(), total + 5);
  // lowest[i]: the lowest estimate at or after decision i.
  std::vector<int32_t> lowest(ds.size() + 1, INT32_MAX);
  for (size_t i = ds.size(); i-- > 0;) lowest[i] = std::min(lowest[i + 1], c.estimates[i]);

  // A decoder that has taken k <= L bytes behaves as one given only L bytes
  // once its budget is cut to L - k. So one full decode is cloned for every
  // L at the last decision before it takes byte L + 1.
  MqDecoder full;
  mq_decoder_begin(full, c.bytes.data());
  const uint32_t* cursor = c.segments.data();
  int32_t bytes_left = total;
  mq_start_segment(full, cursor, bytes_left);
  size_t i = 0, wrong = 0;
  for (int32_t cut = static_cast<int32_t>(full.next - c.bytes.data()); cut <= total; cut++) {
    for (;;) {
      MqDecoder probe = full;
      if (i == ds.size() || (mq_decode(probe, ds[i].cx), probe.next - c.bytes.data() > cut)) break;
      mq_decode(full, ds[i++].cx);
    }
    MqDecoder cutoff = full;
    cutoff.left = cut - static_cast<int32_t>(full.next - c.bytes.data());
    for (size_t k = i; k < ds.size() && lowest[k] <= cut; k++) {
      const uint32_t bit = mq_decode(cutoff, ds[k].cx);
      wrong += c.estimates[k] <= cut && bit != ds[k].bit;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// The truncation length after a decision, from the final codeword and the
// interval at that decision: read past it as 0xFF it gives every decision
// so far, and one byte fewer (with the tail the fill restores dropped) does
// not. Short codewords of fair and skewed decisions, so that carries run
// through 0xFF bytes too.
TEST(MqEncoder, TruncationLengthIsTheShortestThatDecodes) {
  uint32_t points = 0, wrong = 0, longer = 0;
  for (uint32_t trial = 0; trial < 1000; ++trial) {
    const auto ds = random_decisions(1000 + trial, 1 + (trial * 37) % 400);
    std::vector<uint8_t> buf(2 * ds.size() + 64);
    std::vector<MqInterval> at(ds.size());
    MqEncoder e;
    mq_encoder_begin(e, buf.data(), static_cast<uint32_t>(buf.size()));
    for (size_t i = 0; i < ds.size(); ++i) {
      mq_encode(e, ds[i].cx, ds[i].bit);
      mq_interval(e, at[i]);
    }
    mq_flush(e);
    const uint32_t total = static_cast<uint32_t>(e.bytes);
    // The first k + 1 decisions from the first `length` bytes.
    auto decodes = [&](size_t k, uint32_t length) {
      const std::vector<uint8_t> data(buf.begin(), buf.begin() + length);
      const std::vector<uint32_t> segments{length};
      MqDecoder d;
      mq_decoder_begin(d, data.data());
      const uint32_t* cursor = segments.data();
      int32_t left = static_cast<int32_t>(length);
      mq_start_segment(d, cursor, left);
      for (size_t i = 0; i <= k; ++i)
        if (mq_decode(d, ds[i].cx) != ds[i].bit) return false;
      return true;
    };
    for (size_t k = trial % 3; k < ds.size(); k += 3) {
      const uint32_t length = mq_trim_tail(buf.data(), mq_truncation_length(buf.data(), total, at[k]));
      ++points;
      if (!decodes(k, length)) {
        ++wrong;
      } else if (length > 0 && decodes(k, mq_trim_tail(buf.data(), length - 1))) {
        ++longer;
      }
    }
  }
  EXPECT_GT(points, 60000u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(longer, 0u);
}

// The block's data ends inside a segment: decoding runs on into the fill
// without reading a byte beyond the data, and reports it is exhausted.
TEST(MqDecoder, TruncatedSegmentStaysInBounds) {
  auto ds = random_decisions(8, 20000);
  Coded c = encode(ds, {ds.size()}, 0);
  const int32_t total = static_cast<int32_t>(c.bytes.size());
  for (Decoder which : kDecoders) {
    for (int32_t cut : {0, 1, 2, 3, total / 3, total - 1, total}) {
      SCOPED_TRACE(std::string(name_of(which)) + ", cut " + std::to_string(cut));
      auto copy = exact_copy(c.bytes.data(), static_cast<size_t>(cut));
      MqDecoder d;
      mq_decoder_begin(d, copy.get());
      const uint32_t* cursor = c.segments.data();
      int32_t bytes_left = cut;
      mq_start_segment(d, cursor, bytes_left);
      EXPECT_EQ(bytes_left, cut - total);
      size_t wrong = 0;
      PassRun run(d);
      for (size_t i = 0; i < ds.size(); i++) {
        const uint32_t bit = which == kTextbook ? mq_decode(d, ds[i].cx) : run.decode(ds[i].cx);
        wrong += c.estimates[i] <= cut && bit != ds[i].bit;
      }
      if (which == kPasses) run.p.save(d);
      EXPECT_EQ(wrong, 0u);
      EXPECT_LE(d.next - copy.get(), cut);
      EXPECT_EQ(mq_exhausted(d, bytes_left), cut < total);
    }
  }
}

// Any bytes, damaged ones included: the pass decoder makes the decisions and
// reaches the state of mq_decode. The bytes lean on the cases after 0xFF
// (stuffed bytes up to 0x8F, markers from 0x90 on, 0xFF 0xFF) and on
// segment budgets that end inside the data.
TEST(MqDecoder, PassDecoderMatchesTextbookOnAnyBytes) {
  std::mt19937 rng(77);
  const uint8_t after_ff[] = {0x00, 0x01, 0x7F, 0x80, 0x8E, 0x8F, 0x90, 0x91, 0xAC, 0xFF};
  size_t markers = 0, stuffed = 0;
  for (int32_t iter = 0; iter < 400; iter++) {
    std::vector<uint8_t> data(rng() % 48);
    for (size_t k = 0; k < data.size(); k++) {
      if (k > 0 && data[k - 1] == 0xFF && rng() % 4 != 0) {
        data[k] = after_ff[rng() % 10];
      } else {
        data[k] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
      }
      if (k > 0 && data[k - 1] == 0xFF) (data[k] > 0x8F ? markers : stuffed)++;
    }
    const std::vector<uint32_t> seg = {static_cast<uint32_t>(rng() % (data.size() + 4))};
    const int32_t bytes_left = static_cast<int32_t>(rng() % (data.size() + 1));
    auto copy = exact_copy(data.data(), data.size());
    MqDecoder t, p;
    for (MqDecoder* d : {&t, &p}) {
      mq_decoder_begin(*d, copy.get());
      const uint32_t* cursor = seg.data();
      int32_t left = bytes_left;
      mq_start_segment(*d, cursor, left);
    }
    PassRun run(p);
    size_t differ = 0;
    for (int32_t i = 0; i < 600; i++) {
      const int32_t cx = static_cast<int32_t>(rng() % kMqContextCount);
      differ += mq_decode(t, cx) != run.decode(cx);
    }
    run.p.save(p);
    ASSERT_EQ(differ, 0u) << "iteration " << iter;
    ASSERT_EQ(p.a, t.a) << iter;
    ASSERT_EQ(p.c, t.c) << iter;
    ASSERT_EQ(p.ct, t.ct) << iter;
    ASSERT_EQ(p.b, t.b) << iter;
    ASSERT_EQ(p.left, t.left) << iter;
    ASSERT_EQ(p.next, t.next) << iter;
    for (int32_t cx = 0; cx < kMqContextCount; cx++) {
      ASSERT_EQ(p.state[cx], t.state[cx]) << iter;
      ASSERT_EQ(p.mps[cx], t.mps[cx]) << iter;
    }
  }
  EXPECT_GT(markers, 100u);
  EXPECT_GT(stuffed, 100u);
}

TEST(MqDecoder, SegmentBudgetAndPlacement) {
  auto ds = random_decisions(11, 3000);
  const std::vector<size_t> ends = {1000, 2000, 3000};
  Coded c = encode(ds, ends, 0);
  const uint32_t len0 = c.segments[0];

  // The first byte counts against the budget: the bytes after a segment
  // (here zeros) are never taken, the segment reads as if alone.
  {
    std::vector<uint8_t> padded(c.bytes.begin(), c.bytes.begin() + len0);
    padded.resize(len0 + 16, 0x00);
    auto alone = exact_copy(c.bytes.data(), len0);
    std::vector<Decision> more(ds.begin(), ds.begin() + 1000);
    for (int32_t i = 0; i < 400; i++) more.push_back({i % kMqContextCount, 0});
    std::vector<uint32_t> seg = {len0};
    for (Decoder which : kDecoders) {
      auto a = decode(which, alone.get(), static_cast<int32_t>(len0), seg, more, {more.size()}, 0);
      auto b = decode(which, padded.data(), static_cast<int32_t>(padded.size()), seg, more, {more.size()}, 0);
      EXPECT_EQ(a, b) << name_of(which);
      EXPECT_EQ(std::vector<uint32_t>(a.begin(), a.begin() + 1000), bits_of({ds.begin(), ds.begin() + 1000}))
          << name_of(which);
    }
  }
  // 0xFF followed by a byte above 0x8F is a marker: neither it nor anything
  // after it is taken, ones are read instead.
  for (uint8_t second : {0x90, 0x91, 0xFF}) {
    std::vector<uint8_t> marked(c.bytes.begin(), c.bytes.begin() + len0);
    const uint8_t tail[] = {0xFF, second, 0x00, 0x00, 0x12, 0x00};
    marked.insert(marked.end(), tail, tail + sizeof tail);
    std::vector<Decision> more(ds.begin(), ds.begin() + 1000);
    for (int32_t i = 0; i < 400; i++) more.push_back({i % kMqContextCount, 0});
    std::vector<uint32_t> seg = {len0}, whole = {static_cast<uint32_t>(marked.size())};
    for (Decoder which : kDecoders) {
      auto a = decode(which, c.bytes.data(), static_cast<int32_t>(len0), seg, more, {more.size()}, 0);
      auto b = decode(which, marked.data(), static_cast<int32_t>(marked.size()), whole, more, {more.size()}, 0);
      EXPECT_EQ(a, b) << name_of(which) << ", FF " << std::hex << int{second};
    }
  }
  // A segment of one byte: its only byte is read, the next one is not.
  {
    const uint8_t bytes[2] = {0x7F, 0x00};
    auto one = exact_copy(bytes, 1);
    MqDecoder d1, d2;
    mq_decoder_begin(d1, one.get());
    mq_decoder_begin(d2, bytes);
    const uint32_t seg[1] = {1};
    const uint32_t* c1 = seg;
    const uint32_t* c2 = seg;
    int32_t left1 = 1, left2 = 2;
    mq_start_segment(d1, c1, left1);
    mq_start_segment(d2, c2, left2);
    EXPECT_EQ(d2.next, bytes + 1);
    EXPECT_EQ(d1.c, d2.c);
    EXPECT_EQ(left2, 1);
  }
  // A segment read only in part: the next starts after its full length.
  {
    Coded r = encode(ds, ends, 1000);  // contexts reset at each codeword's end
    auto copy = exact_copy(r.bytes.data(), r.bytes.size());
    MqDecoder d;
    mq_decoder_begin(d, copy.get());
    const uint32_t* cursor = r.segments.data();
    int32_t bytes_left = static_cast<int32_t>(r.bytes.size());
    mq_start_segment(d, cursor, bytes_left);
    for (size_t i = 0; i < 10; i++) EXPECT_EQ(mq_decode(d, ds[i].cx), ds[i].bit);
    mq_reset_contexts(d);
    mq_start_segment(d, cursor, bytes_left);
    size_t wrong = 0;
    for (size_t i = 1000; i < 2000; i++) wrong += mq_decode(d, ds[i].cx) != ds[i].bit;
    EXPECT_EQ(wrong, 0u);
  }
  // A segment of length 0 reads like one full of 0xFF.
  {
    const std::vector<uint8_t> ffs(12, 0xFF);
    auto empty = exact_copy(ffs.data(), 0);
    std::vector<uint32_t> none = {0}, twelve = {12};
    for (Decoder which : kDecoders) {
      auto a = decode(which, empty.get(), 0, none, ds, {ds.size()}, 0);
      auto b = decode(which, ffs.data(), 12, twelve, ds, {ds.size()}, 0);
      EXPECT_EQ(a, b) << name_of(which);
    }
  }
}

TEST(MqEncoder, ByteOutCases) {
  struct Case {
    const char* what;
    uint32_t b, c;
    int32_t byteouts;
    int32_t written;  // -1 none
    uint32_t new_b, new_c;
    int32_t ct;
  };
  const Case cases[] = {
      {"first call writes nothing", 0x00, 0x3FFF800, 0, -1, 0x7F, 0x7F800, 8},
      {"plain byte", 0x12, 0x5ABCDEF, 1, 0x12, 0xB5, 0x3CDEF, 8},
      {"after 0xFF seven bits", 0xFF, 0x7ABCDEF, 1, 0xFF, 0x7A, 0xBCDEF, 7},
      {"carry", 0x12, 0x8ABCDEF, 1, 0x13, 0x15, 0x3CDEF, 8},
      {"carry makes 0xFF", 0xFE, 0x8F12345, 1, 0xFF, 0x0F, 0x12345, 7},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    MqEncoder e{};
    e.b = t.b;
    e.c = t.c;
    e.byteouts = t.byteouts;
    e.next = out;
    e.start = out;
    e.end = out + sizeof out;
    mq_byteout(e);
    EXPECT_EQ(e.bytes, t.written < 0 ? 0 : 1);
    EXPECT_EQ(out[0], t.written < 0 ? 0xAA : t.written);
    EXPECT_EQ(e.b, t.new_b);
    EXPECT_EQ(e.c, t.new_c);
    EXPECT_EQ(e.ct, t.ct);
  }
}

TEST(MqRaw, BitsPackStuffAndPad) {
  struct Case {
    const char* what;
    std::vector<uint32_t> bits;
    std::vector<uint8_t> bytes;
  };
  const std::vector<uint32_t> ones(15, 1);
  const Case cases[] = {
      {"nothing", {}, {}},
      {"partial byte padded 0101", {1, 0, 1}, {0xAA}},
      {"a final 0xFF is dropped", {1, 1, 1, 1, 1, 1, 1, 1}, {}},
      {"after 0xFF the top bit is stuffed", {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0xFF, 0x55}},
      {"full stuffed byte", ones, {0xFF, 0x7F}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    uint8_t out[8];
    MqEncoder e;
    mq_encoder_begin(e, out, sizeof out);
    mq_raw_begin(e);
    for (uint32_t bit : t.bits) mq_raw_put(e, bit);
    mq_raw_flush(e);
    EXPECT_EQ(std::vector<uint8_t>(out, out + e.bytes), t.bytes);

    auto copy = exact_copy(out, static_cast<size_t>(e.bytes));
    MqDecoder d;
    mq_decoder_begin(d, copy.get());
    const uint32_t seg[1] = {static_cast<uint32_t>(e.bytes)};
    const uint32_t* cursor = seg;
    int32_t left = e.bytes;
    mq_start_raw_segment(d, cursor, left);
    for (size_t i = 0; i < t.bits.size(); i++) EXPECT_EQ(mq_raw_bit(d), t.bits[i]) << i;
  }
}

// Selective bypass without termination on each pass: passes 0-9 are one MQ
// segment, then raw significance + refinement, MQ cleanup, and so on.
TEST(MqDecoder, BypassSwitchAtPassBoundaries) {
  const int32_t kPasses = 17;
  const int32_t want_raw[kPasses] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1};
  std::mt19937 rng(5);
  std::vector<std::vector<Decision>> passes(kPasses);
  for (int32_t p = 0; p < kPasses; p++) {
    const bool raw = p >= 10 && (p - 9) % 3 != 0;
    const size_t n = rng() % 600;
    for (size_t i = 0; i < n; i++) {
      // Raw passes get long runs of ones so that 0xFF bytes appear.
      const uint32_t bit = raw ? ((i / 40) % 2 ? 1u : rng() & 1u) : (rng() % 10 == 0);
      passes[p].push_back({static_cast<int32_t>(rng() % kMqContextCount), bit});
    }
  }
  passes[13].clear();  // a raw segment with nothing in it

  std::vector<uint8_t> buf(8 * 600 * kPasses);
  std::vector<uint32_t> segments;
  MqEncoder e;
  mq_encoder_begin(e, buf.data(), static_cast<uint32_t>(buf.size()));
  int32_t seg_start = 0;
  auto close = [&](bool raw) {
    if (raw) {
      mq_raw_flush(e);
    } else {
      mq_flush(e);
    }
    segments.push_back(static_cast<uint32_t>(e.bytes - seg_start));
    seg_start = e.bytes;
  };
  for (int32_t p = 0; p < kPasses; p++) {
    const bool raw = want_raw[p] != 0;
    if (p > 0 && raw != (want_raw[p - 1] != 0)) {
      close(!raw);
      if (raw) {
        mq_raw_begin(e);
      } else {
        mq_encoder_restart(e);
      }
    }
    for (const auto& dc : passes[p]) {
      if (raw) {
        mq_raw_put(e, dc.bit);
      } else {
        mq_encode(e, dc.cx, dc.bit);
      }
    }
  }
  close(want_raw[kPasses - 1] != 0);
  ASSERT_EQ(segments.size(), 6u);
  EXPECT_NE(std::find(buf.begin(), buf.begin() + e.bytes, 0xFF), buf.begin() + e.bytes);

  auto copy = exact_copy(buf.data(), static_cast<size_t>(e.bytes));
  MqDecoder d;
  mq_decoder_begin(d, copy.get());
  const uint32_t* cursor = segments.data();
  int32_t bytes_left = e.bytes;
  for (int32_t p = 0; p < kPasses; p++) {
    SCOPED_TRACE(p);
    const int32_t raw = mq_switch_at_pass(d, cursor, p, bytes_left);
    ASSERT_EQ(raw, want_raw[p]);
    size_t wrong = 0;
    for (const auto& dc : passes[p]) wrong += (raw ? mq_raw_bit(d) : mq_decode(d, dc.cx)) != dc.bit;
    EXPECT_EQ(wrong, 0u);
  }
  EXPECT_EQ(cursor, segments.data() + segments.size());
  EXPECT_EQ(bytes_left, 0);
}

// Predictable termination: every codeword decodes, and after its last
// decision the decoder's code register holds nothing of the interval above
// the lower end the encoder pinned (Chigh below 0x8000), which is what lets
// a decoder check it. The ordinary flush pins nothing of the kind.
TEST(MqEncoder, PredictableTermination) {
  std::mt19937 rng(61);
  uint32_t above_normal = 0;
  for (uint32_t trial = 0; trial < 3000; ++trial) {
    const auto ds = random_decisions(trial, rng() % 300);
    for (bool predictable : {true, false}) {
      std::vector<uint8_t> buf(2 * ds.size() + 16);
      MqEncoder e;
      mq_encoder_begin(e, buf.data(), static_cast<uint32_t>(buf.size()));
      for (const auto& d : ds) mq_encode(e, d.cx, d.bit);
      if (predictable) {
        mq_flush_predictable(e);
      } else {
        mq_flush(e);
      }
      ASSERT_EQ(e.next - buf.data(), e.bytes);
      if (e.bytes >= 1) {
        EXPECT_NE(buf[size_t(e.bytes) - 1], 0xFF);
      }
      auto copy = exact_copy(buf.data(), static_cast<size_t>(e.bytes));
      const std::vector<uint32_t> seg = {static_cast<uint32_t>(e.bytes)};
      MqDecoder d;
      mq_decoder_begin(d, copy.get());
      const uint32_t* cursor = seg.data();
      int32_t left = e.bytes;
      mq_start_segment(d, cursor, left);
      size_t wrong = 0;
      for (const auto& x : ds) wrong += mq_decode(d, x.cx) != x.bit;
      ASSERT_EQ(wrong, 0u) << trial << (predictable ? " predictable" : " ordinary");
      if (predictable) {
        EXPECT_LT(d.c >> 16, 0x8000u) << trial;
      } else {
        above_normal += (d.c >> 16) >= 0x8000u;
      }
    }
  }
  EXPECT_GT(above_normal, 300u);
}

// Output beyond the area is dropped and flagged, never written; what fits
// is the unbounded codeword's beginning.
TEST(MqEncoder, BoundedOutput) {
  const auto ds = random_decisions(12, 5000);
  std::vector<uint8_t> whole(12000);
  MqEncoder e;
  mq_encoder_begin(e, whole.data(), static_cast<uint32_t>(whole.size()));
  for (const auto& d : ds) mq_encode(e, d.cx, d.bit);
  mq_flush(e);
  ASSERT_EQ(e.overflow, 0u);
  const int32_t total = e.bytes;
  for (uint32_t capacity : {0u, 1u, 100u, static_cast<uint32_t>(total) - 1}) {
    SCOPED_TRACE(capacity);
    std::vector<uint8_t> part(capacity + 8, 0xA5);
    mq_encoder_begin(e, part.data(), capacity);
    for (const auto& d : ds) mq_encode(e, d.cx, d.bit);
    mq_flush(e);
    EXPECT_EQ(e.overflow, 1u);
    EXPECT_EQ(e.next, part.data() + capacity);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + capacity, whole.begin()));
    EXPECT_EQ(std::count(part.begin() + capacity, part.end(), 0xA5), 8);
  }
}

}  // namespace
}  // namespace kestrove
