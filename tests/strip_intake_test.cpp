// Code-block intake: a tile-component goes through the forward strip machine
// into the intake, and every coded block, decoded again, must hold exactly
// the coefficients of its cell (reversible path) or their quantisation
// (irreversible path), with every block of non-zero area coded once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "blocks/block_decoder.h"
#include "packets/geometry.h"
#include "transforms/strip_intake.h"

namespace kestrove {
namespace {

struct Shape {
  uint32_t w, h, x0, y0, nl, xcb, ycb, ppx;  // ppx: precinct exponent above resolution 0 (15 for none)
  bool reversible;
  uint8_t roi_shift;
  float step = 0.5f;        // irreversible path
  bool full_range = false;  // 31-bit noise: more bytes than the usual output area
};

// A tile-component with its subtree, as the encoder will hold it.
struct Fixture {
  ComponentCoding cc{};
  TileComponent tc{};
  void* raw = nullptr;
  Allocator a = make_allocator(nullptr, 0, nullptr, 0);

  explicit Fixture(const Shape& s) {
    cc.style.levels = static_cast<uint8_t>(s.nl);
    cc.style.transform = s.reversible ? 1 : 0;
    cc.style.xcb = static_cast<uint8_t>(s.xcb);
    cc.style.ycb = static_cast<uint8_t>(s.ycb);
    for (uint32_t r = 0; r <= kMaxLevels; ++r) cc.style.ppx[r] = cc.style.ppy[r] = static_cast<uint8_t>(s.ppx);
    tc.coding = &cc;
    tc.style = &cc.style;
    tc.quant = &cc.quant;
    tc.tcx0 = s.x0;
    tc.tcy0 = s.y0;
    tc.tcx1 = s.x0 + s.w;
    tc.tcy1 = s.y0 + s.h;
    tc.width = s.w;
    tc.height = s.h;
  }
  int32_t build() {
    return carve_block(
        a, [&](Carve& c) { layout_subtree(c, tc); }, &raw);
  }
  ~Fixture() { mem_release(a, raw); }
};

struct Run {
  const Shape* shape;
  uint32_t handovers = 0;
  StripRows last{};  // the latest hand-over
  RoiRect roi{};
  std::vector<float> full;  // every coefficient at its interleaved position
  std::map<const CodeBlock*, int> coded;
  uint32_t shifted = 0;  // blocks with planes above the region shift
  std::string fault;
  StripIntake* intake = nullptr;
  std::vector<uint8_t> area = std::vector<uint8_t>(block_work_bytes(64, 64));
  BlockWork work{};
  Run() { block_work_bind(work, area.data(), 64, 64); }
};

// Keeps a copy of every row handed over, then passes it to the intake.
int32_t capture(void* user, const StripRows& rows) {
  Run& run = *static_cast<Run*>(user);
  run.handovers++;
  run.last = rows;
  for (uint32_t i = 0; i < rows.count; ++i)
    for (uint32_t x = 0; x < rows.width; ++x) {
      const uint64_t at = uint64_t{i} * rows.width + x;
      run.full[(uint64_t{rows.first_line} + i) * rows.width + x] =
          rows.ints ? static_cast<float>(rows.ints[at]) : rows.floats[at];
    }
  return strip_intake_rows(*run.intake, rows);
}

int32_t check_block(void* user, const CodedBlock& b) {
  Run& run = *static_cast<Run*>(user);
  const Shape& s = *run.shape;
  const CodeBlock& cb = *b.block;
  run.coded[&cb]++;
  const BlockEncodeResult& r = *b.result;
  if (s.roi_shift && r.planes > s.roi_shift) run.shifted++;
  BlockInput in{};
  in.data = b.data;
  in.bytes = r.bytes;
  in.passes = r.passes;
  const uint32_t segments[kMaxSegments] = {r.bytes};
  in.segments = segments;
  in.coded_planes = r.planes - s.roi_shift;
  in.roi_shift = s.roi_shift;
  in.orientation = b.precinct_band->orientation;
  in.width = cb.width;
  in.height = cb.height;
  in.step = s.step;
  std::vector<int32_t> got(size_t{cb.width} * cb.height);
  const int32_t st = s.reversible ? decode_block_int(in, run.work, got.data())
                                  : decode_block_float(in, run.work, reinterpret_cast<float*>(got.data()));
  if (st) {
    run.fault = "decode failed";
    return 0;
  }
  const uint32_t o = b.precinct_band->orientation;
  const BandPhase phase = band_phase(s.nl, b.resolution, o);
  for (uint32_t y = 0; y < cb.height; ++y)
    for (uint32_t x = 0; x < cb.width; ++x) {
      const uint64_t ax = uint64_t{phase.step} * (cb.cx0 + x) + phase.col_phase - s.x0;
      const uint64_t ay = uint64_t{phase.step} * (cb.cy0 + y) + phase.row_phase - s.y0;
      const float want = run.full[ay * s.w + ax];
      const size_t i = size_t{y} * cb.width + x;
      const float have = s.reversible ? static_cast<float>(got[i]) : reinterpret_cast<float*>(got.data())[i];
      // Irreversible: the reconstruction within one step.
      if (s.reversible ? have != want : std::fabs(have - want) > s.step) run.fault = "coefficient differs";
    }
  if (s.roi_shift) {
    // Read without the down-shift, the region's coefficients (or, on the
    // irreversible path, their quantisation indices) come back exactly 2^s
    // times larger. The region reaches out by the longer synthesis filter's
    // half-length (2 taps for 5/3, 4 for 9/7) times the sample spacing of
    // the band's level.
    in.roi_shift = 0;
    in.coded_planes = r.planes;
    if (decode_block_int(in, run.work, got.data())) run.fault = "decode failed";
    const uint32_t level = s.nl == 0 ? 0 : b.resolution == 0 ? s.nl : s.nl - b.resolution + 1;
    const uint64_t reach = s.nl ? uint64_t{s.reversible ? 2u : 4u} << level : 0;
    const RoiRect& g = run.roi;
    for (uint32_t y = 0; y < cb.height; ++y)
      for (uint32_t x = 0; x < cb.width; ++x) {
        const uint64_t ax = uint64_t{phase.step} * (cb.cx0 + x) + phase.col_phase;
        const uint64_t ay = uint64_t{phase.step} * (cb.cy0 + y) + phase.row_phase;
        const float v = run.full[(ay - s.y0) * s.w + (ax - s.x0)];
        const int64_t value = s.reversible ? static_cast<int64_t>(v) : quantise_coefficient(v, s.step);
        const bool inside = ax + reach >= g.x0 && ax <= g.x1 + reach && ay + reach >= g.y0 && ay <= g.y1 + reach;
        const int64_t want = inside ? value * (int64_t{1} << s.roi_shift) : value;
        if (got[size_t{y} * cb.width + x] != want) run.fault = "region shift differs";
      }
  }
  return 0;
}

// With `in_place`, the lines between hand-overs are written in groups of
// up to three straight into the strips; every line checks what the strip
// machine and the intake foretell of it: the hand-over it makes, whether that
// completes a code-block, and how many lines come before the next one.
std::string run_shape(const Shape& s, uint32_t seed, bool in_place = false, std::vector<float>* rows_out = nullptr) {
  Fixture f(s);
  if (f.build()) return "no subtree";
  Run run;
  run.shape = &s;
  run.full.assign(size_t{s.w} * s.h, 0.0f);
  const uint32_t nbands = 3 * s.nl + 1;
  std::vector<BandCoding> bands(nbands, BandCoding{s.step, 1.0f});
  run.roi = RoiRect{s.x0 + s.w / 4, s.y0 + s.h / 4, s.x0 + s.w / 2, s.y0 + s.h / 2};
  IntakeSetup setup{&f.tc, bands.data(), s.roi_shift, 0, &run.roi, s.roi_shift ? 1u : 0u, check_block, &run, nullptr, nullptr};
  void* intake_raw = nullptr;
  if (setup_strip_intake(f.a, setup, &run.intake, &intake_raw)) return "no intake";
  StripEncoder* enc = nullptr;
  void* enc_raw = nullptr;
  const StripShape shape{s.w, s.h, s.x0, s.y0, s.nl, static_cast<uint8_t>(s.reversible)};
  if (setup_strip_encoder(f.a, shape, capture, &run, &enc, &enc_raw)) return "no strip encoder";
  std::mt19937 rng(seed);
  std::vector<int32_t> ints(s.w);
  std::vector<float> floats(s.w);
  int32_t st = 0;
  std::string foretold;
  uint32_t to_hand_over = strip_lines_to_hand_over(*enc);
  for (uint32_t y = 0; y < s.h && !st;) {
    const uint32_t ahead = in_place ? std::min(to_hand_over, 3u) : 0;
    const uint32_t lines = std::max(ahead, 1u);
    StripRows next{};
    const bool single = !ahead && strip_next_hand_over(*enc, &next);
    const bool quiet = single && strip_intake_quiet(*run.intake, next);
    const uint32_t free_after = strip_free_lines(*enc);
    const uint32_t handovers = run.handovers;
    const size_t blocks = run.coded.size();
    int32_t* ints_at = ahead && s.reversible ? strip_rows_ahead_53(*enc) : nullptr;
    float* floats_at = ahead && !s.reversible ? strip_rows_ahead_97(*enc) : nullptr;
    if (ahead && !ints_at && !floats_at) return "no rows ahead";
    for (uint32_t i = 0; i < lines; ++i) {
      for (uint32_t x = 0; x < s.w; ++x) {
        ints[x] = s.full_range ? static_cast<int32_t>(rng() & 0x7FFFFFFF) - 0x40000000
                               : static_cast<int32_t>(rng() % 256) - 128;
        floats[x] = static_cast<float>(ints[x]);
      }
      if (ints_at) std::copy(ints.begin(), ints.end(), ints_at + uint64_t{i} * s.w);
      if (floats_at) std::copy(floats.begin(), floats.end(), floats_at + uint64_t{i} * s.w);
    }
    if (ahead) {
      st = strip_rows_written(*enc, ahead);
    } else {
      st = s.reversible ? strip_encode_line_53(*enc, ints.data()) : strip_encode_line_97(*enc, floats.data());
    }
    y += lines;
    if (single &&
        (run.handovers != handovers + 1 || run.last.first_line != next.first_line || run.last.count != next.count))
      foretold = "hand-over differs from the one foretold";
    // Without a region, a hand-over foretold quiet codes no block and any
    // other codes some.
    if (single && !s.roi_shift && quiet != (run.coded.size() == blocks))
      foretold = "blocks coded against the foretelling";
    if (single && s.roi_shift && quiet) foretold = "a shifted region foretold quiet";
    if ((to_hand_over == 0) != (run.handovers != handovers)) foretold = "lines to the hand-over miscounted";
    const uint32_t now = strip_lines_to_hand_over(*enc);
    if (y < s.h && (ahead ? now != to_hand_over - ahead : now != free_after)) foretold = "free lines miscounted";
    to_hand_over = now;
  }
  release_strip_encoder(f.a, &enc_raw);
  mem_release(f.a, intake_raw);
  if (st) return "encoding failed";
  if (!foretold.empty()) return foretold;
  if (rows_out) *rows_out = run.full;
  if (!run.fault.empty()) return run.fault;
  // The region's blocks, and only they, carry planes above the shift.
  if (s.roi_shift && (run.shifted == 0 || run.shifted == run.coded.size())) return "region not shifted alone";
  // Every code-block of non-zero area, once.
  std::string missing;
  for_each_precinct(f.tc, [&](uint32_t, const Resolution& res, const Precinct& p) {
    for_each_block(res, p, [&](PrecinctBand&, CodeBlock& cb, uint32_t) {
      const int n = run.coded.count(&cb) ? run.coded[&cb] : 0;
      if ((cb.width && cb.height) ? n != 1 : n != 0) missing = "a code-block coded " + std::to_string(n) + " times";
      return 0;
    });
  });
  return missing;
}

TEST(StripIntake, EveryCodeBlockHoldsItsCoefficients) {
  const Shape shapes[] = {
      {17, 13, 0, 0, 0, 2, 2, 15, true, 0},    // no transform
      {64, 64, 0, 0, 3, 4, 4, 15, true, 0},    // blocks inside one precinct per resolution
      {45, 37, 3, 5, 2, 3, 2, 4, true, 0},     // odd origin, precincts split the bands
      {33, 70, 1, 2, 4, 2, 3, 3, true, 0},     // more levels than the small precincts hold blocks
      {40, 29, 7, 3, 3, 3, 3, 15, false, 0},   // 9/7
      {50, 50, 0, 1, 2, 3, 3, 15, true, 12},   // region of interest: s above every background magnitude
      {31, 23, 2, 2, 1, 2, 2, 15, false, 13},  // region on the irreversible path
      {90, 80, 0, 0, 4, 4, 4, 15, true, 12},   // the region's reach over four levels
      {90, 80, 3, 1, 4, 4, 4, 15, false, 14},  // the same on the irreversible path
      // Fine steps: shifted indices above 2^24, where single precision no
      // longer holds every integer.
      {40, 36, 0, 0, 2, 3, 3, 15, false, 13, 1.0f / 16},
      {1, 9, 0, 0, 2, 2, 2, 15, true, 0},                // one column
      {16, 16, 0, 0, 0, 4, 4, 15, true, 0, 0.5f, true},  // noise over 31 planes
  };
  uint32_t seed = 1;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " at " << s.x0 << "," << s.y0 << " NL " << s.nl
                                    << (s.reversible ? " 5/3" : " 9/7") << " s " << int{s.roi_shift});
    EXPECT_EQ(run_shape(s, seed++), "");
  }
}

// Lines written in place give the strips the lines fed one by one give.
TEST(StripIntake, LinesWrittenInPlaceAsIfFed) {
  const Shape shapes[] = {
      {64, 64, 0, 0, 3, 4, 4, 15, true, 0},  {45, 37, 3, 5, 2, 3, 2, 4, true, 0},
      {40, 29, 7, 3, 3, 3, 3, 15, false, 0}, {90, 80, 3, 1, 4, 4, 4, 15, false, 14},
      {33, 70, 1, 2, 4, 2, 3, 3, true, 0},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " at " << s.x0 << "," << s.y0 << " NL " << s.nl
                                    << (s.reversible ? " 5/3" : " 9/7"));
    std::vector<float> fed, written;
    EXPECT_EQ(run_shape(s, 7, false, &fed), "");
    EXPECT_EQ(run_shape(s, 7, true, &written), "");
    EXPECT_TRUE(fed == written);
  }
}

}  // namespace
}  // namespace kestrove
