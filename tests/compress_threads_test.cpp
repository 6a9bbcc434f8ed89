// The encoder with worker threads: for every stream the bytes, the line
// requests, the writes and the allocations must be those of one thread, call
// for call (threads only add the workers' own blocks), with every callback on
// the caller's thread; allocation failures and a failing line callback come
// back from JP2_Compress_Image with nothing left allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "encode_support.h"
#include "interop_support.h"

namespace kestrove {
namespace {

using interop::Plane;
using test::CountingAllocator;
using test::Prop;

// One line request, write, allocation or release, as the callback saw it.
struct Call {
  char kind;  // 'L' line, 'W' write, 'A' allocation, 'F' release
  uint32_t a, b, c, d;
  bool operator==(const Call&) const = default;
};

struct Encoding {
  int32_t status = 0;
  std::vector<uint8_t> bytes;
  std::vector<Call> calls;
  uint64_t foreign_calls = 0;  // callbacks on a thread other than the caller's
  int leaked = 0;
};

struct Recorder {
  Encoding* run;
  const std::vector<Plane>* planes;
  std::thread::id caller;
  CountingAllocator* counter;
  int64_t fail_at_line = -1;
  uint64_t lines = 0;

  void note_thread() {
    if (std::this_thread::get_id() != caller) run->foreign_calls++;
  }
  static int32_t line(unsigned char* buffer, int32_t component, uint32_t line_number, uint32_t first_column,
                      uint32_t samples, uintptr_t user) {
    auto* r = reinterpret_cast<Recorder*>(user);
    r->note_thread();
    r->run->calls.push_back({'L', static_cast<uint32_t>(component), line_number, first_column, samples});
    if (r->fail_at_line >= 0 && r->lines++ == static_cast<uint64_t>(r->fail_at_line)) return 5;
    const Plane& p = (*r->planes)[static_cast<size_t>(component)];
    const uint32_t bytes = p.depth <= 8 ? 1 : p.depth <= 16 ? 2 : 4;
    for (uint32_t i = 0; i < samples; ++i) {
      const uint32_t v = static_cast<uint32_t>(p.samples[size_t{line_number} * p.width + first_column + i]);
      for (uint32_t k = 0; k < bytes; ++k) buffer[size_t{i} * bytes + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return 0;
  }
  static int32_t write(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
    auto* r = reinterpret_cast<Recorder*>(user);
    r->note_thread();
    r->run->calls.push_back({'W', offset, count, 0, 0});
    if (r->run->bytes.size() < uint64_t{offset} + count) r->run->bytes.resize(uint64_t{offset} + count);
    std::copy(src, src + count, r->run->bytes.begin() + offset);
    return 0;
  }
  static void* alloc(uint32_t size, uintptr_t user) {
    auto* r = reinterpret_cast<Recorder*>(user);
    r->note_thread();
    r->run->calls.push_back({'A', size, 0, 0, 0});
    return CountingAllocator::alloc(size, r->counter->user());
  }
  static int32_t release(void* block, uintptr_t user) {
    auto* r = reinterpret_cast<Recorder*>(user);
    r->note_thread();
    r->run->calls.push_back({'F', 0, 0, 0, 0});
    return CountingAllocator::release(block, r->counter->user());
  }
};

struct Region {
  uint32_t x, y, width, height;
};

struct StreamCase {
  const char* name;
  interop::ImageSpec image;
  std::vector<Prop> props;
  std::vector<Region> regions = {};
};

// Encodes with `threads`; allocations through `a`.
Encoding encode_with(const StreamCase& c, const std::vector<Plane>& planes, uintptr_t threads, CountingAllocator& a,
                int64_t fail_at_line = -1) {
  Encoding run;
  Recorder rec{&run, &planes, std::this_thread::get_id(), &a, fail_at_line};
  const uintptr_t user = reinterpret_cast<uintptr_t>(&rec);
  JP2_Compress_Handle h = nullptr;
  int32_t st = JP2_Compress_Start(&h, Recorder::alloc, user, Recorder::release, user,
                                  static_cast<int32_t>(planes.size()));
  std::vector<Prop> all;
  for (size_t k = 0; k < planes.size(); ++k) {
    const auto ci = static_cast<int32_t>(k);
    all.push_back({JP2_PROP_WIDTH, planes[k].width, -1, ci});
    all.push_back({JP2_PROP_HEIGHT, planes[k].height, -1, ci});
    all.push_back({JP2_PROP_BIT_DEPTH, planes[k].depth, -1, ci});
    all.push_back({JP2_PROP_SIGNED, planes[k].is_signed ? 1u : 0u, -1, ci});
  }
  all.push_back({JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&Recorder::line)});
  all.push_back({JP2_PROP_INPUT_PARAM, user});
  all.push_back({JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&Recorder::write)});
  all.push_back({JP2_PROP_OUTPUT_PARAM, user});
  all.push_back({JP2_PROP_THREADS, threads});
  all.insert(all.end(), c.props.begin(), c.props.end());
  for (const Prop& p : all)
    if (!st) st = JP2_Compress_SetProp(h, p.property, p.value, p.tile, p.component);
  for (const Region& r : c.regions)
    if (!st) st = JP2_Compress_SetROI(h, r.x, r.y, r.width, r.height);
  if (!st) st = JP2_Compress_Image(h);
  if (h)
    if (int32_t e = JP2_Compress_End(h); !st) st = e;
  run.status = st;
  run.leaked = a.live();
  return run;
}

// Index of the first call of `many` that one thread does not make in that
// place, or many.size(): the calls of `one` must all come, in order, and
// what comes besides may only be allocations and releases (the workers'
// blocks).
size_t first_foreign_call(const std::vector<Call>& one, const std::vector<Call>& many) {
  size_t j = 0;
  for (size_t i = 0; i < many.size(); ++i) {
    if (j < one.size() && many[i] == one[j]) {
      ++j;
    } else if (many[i].kind != 'A' && many[i].kind != 'F') {
      return i;
    }
  }
  return j == one.size() ? many.size() : many.size() + 1 + j;
}

uint32_t raw_size(const std::vector<Plane>& planes) {
  uint64_t n = 0;
  for (const Plane& p : planes) n += uint64_t{p.width} * p.height * ((p.depth + 7) / 8);
  return static_cast<uint32_t>(n);
}

constexpr interop::ImageSpec rgb(uint32_t w, uint32_t h) { return {.width = w, .height = h, .components = 3}; }
constexpr interop::ImageSpec grey(uint32_t w, uint32_t h) { return {.width = w, .height = h}; }

const Prop kRgb{JP2_PROP_COLOUR_TYPE, 20};
constexpr uint32_t kReset = 2, kTerminate = 4, kCausal = 8, kSegmentation = 32;
// A target of a tenth of the raw size, filled in per case.
constexpr uintptr_t kTenth = ~uintptr_t{0};

// clang-format off
const StreamCase kStreams[] = {
  {"lossless", rgb(333, 250), {kRgb}},
  {"lossy_1_to_10", rgb(333, 250), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_TARGET_SIZE, kTenth}}},
  {"layers", rgb(300, 220), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_LAYERS, 5},
                             {JP2_PROP_TARGET_SIZE, kTenth}}},
  {"tiles", rgb(301, 203), {kRgb, {JP2_PROP_TILE_WIDTH, 128}, {JP2_PROP_TILE_HEIGHT, 96},
                            {JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}}},
  {"reset", grey(310, 190), {{JP2_PROP_CODEBLOCK_STYLE, kReset}, {JP2_PROP_CODEBLOCK_WIDTH, 16},
                             {JP2_PROP_CODEBLOCK_HEIGHT, 16}}},
  {"terminate", grey(310, 190), {{JP2_PROP_CODEBLOCK_STYLE, kTerminate}, {JP2_PROP_REVERSIBLE, 0},
                                 {JP2_PROP_TARGET_SIZE, kTenth}, {JP2_PROP_CODEBLOCK_WIDTH, 16},
                                 {JP2_PROP_CODEBLOCK_HEIGHT, 16}}},
  {"causal", grey(310, 190), {{JP2_PROP_CODEBLOCK_STYLE, kCausal}, {JP2_PROP_CODEBLOCK_WIDTH, 32},
                              {JP2_PROP_CODEBLOCK_HEIGHT, 8}}},
  {"segmentation", grey(310, 190), {{JP2_PROP_CODEBLOCK_STYLE, kSegmentation}, {JP2_PROP_CODEBLOCK_WIDTH, 8},
                                    {JP2_PROP_CODEBLOCK_HEIGHT, 32}}},
  {"all_styles", grey(310, 190), {{JP2_PROP_CODEBLOCK_STYLE, 62}, {JP2_PROP_LAYERS, 3},
                                  {JP2_PROP_TARGET_SIZE, kTenth}}},
  {"roi", rgb(320, 240), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_TARGET_SIZE, kTenth}}, {{200, 300, 400, 300}}},
  {"roi_lossless", grey(260, 200), {{JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}},
   {{100, 100, 300, 500}, {600, 50, 200, 200}}},
  // Blocks of 4 x 4: one hand-over holds several rows of blocks of a band.
  {"small_blocks", grey(400, 150), {{JP2_PROP_CODEBLOCK_WIDTH, 4}, {JP2_PROP_CODEBLOCK_HEIGHT, 4}}},
  {"small_blocks_lossy", rgb(270, 130), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_CODEBLOCK_WIDTH, 8},
                                         {JP2_PROP_CODEBLOCK_HEIGHT, 4}, {JP2_PROP_TARGET_SIZE, kTenth}}},
  // Thousands of blocks: later ones are coded only down to the slope the
  // earlier ones show the target cannot reach.
  {"many_blocks_lossy", rgb(320, 256), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_CODEBLOCK_WIDTH, 8},
                                        {JP2_PROP_CODEBLOCK_HEIGHT, 8}, {JP2_PROP_TARGET_SIZE, kTenth},
                                        {JP2_PROP_CODEBLOCK_STYLE, kTerminate | kSegmentation}}},
  {"depth_16", {.width = 220, .height = 180, .components = 1, .depth = 16}, {{JP2_PROP_CODEBLOCK_WIDTH, 32},
                                                                             {JP2_PROP_CODEBLOCK_HEIGHT, 32}}},
  {"depth_16_signed_lossy", {.width = 220, .height = 180, .components = 2, .depth = 16, .is_signed = true},
   {{JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_TARGET_SIZE, kTenth}}},
  {"five_components", {.width = 200, .height = 160, .components = 5},
   {kRgb, {JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}}},
  // The components of the transform hand strips over together, on the pool;
  // tiles whose first row is not on a strip boundary start with phantom rows.
  {"tiles_lossy", rgb(301, 203), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_TILE_WIDTH, 128},
                                  {JP2_PROP_TILE_HEIGHT, 75}, {JP2_PROP_TARGET_SIZE, kTenth}}},
  {"tiles_offset", rgb(283, 197), {kRgb, {JP2_PROP_IMAGE_OFFSET_X, 7}, {JP2_PROP_IMAGE_OFFSET_Y, 5},
                                   {JP2_PROP_TILE_WIDTH, 100}, {JP2_PROP_TILE_HEIGHT, 90},
                                   {JP2_PROP_TILE_OFFSET_X, 3}, {JP2_PROP_TILE_OFFSET_Y, 2}}},
  // Without the component transform each component goes alone.
  {"rgb_separate", {.width = 251, .height = 187, .components = 3}, {}},
  {"rgb_separate_lossy", {.width = 251, .height = 187, .components = 3},
   {{JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_TARGET_SIZE, kTenth}}},
  // Other levels per component: strips of 32, 8 and 2 rows, handed over on
  // different lines, two or three of them at once on some.
  {"levels_apart", rgb(237, 171), {kRgb, {JP2_PROP_LEVELS, 3, -1, 1}, {JP2_PROP_LEVELS, 1, -1, 2},
                                   {JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}}},
  {"levels_apart_lossy", rgb(237, 171), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_LEVELS, 2, -1, 0},
                                         {JP2_PROP_LEVELS, 4, -1, 2}, {JP2_PROP_TARGET_SIZE, kTenth}}},
  // No levels: every line is a hand-over; tall blocks over few rows.
  {"mct_no_levels", rgb(150, 90), {kRgb, {JP2_PROP_LEVELS, 0}, {JP2_PROP_CODEBLOCK_WIDTH, 32},
                                   {JP2_PROP_CODEBLOCK_HEIGHT, 8}}},
  // Blocks of 4 rows: a strip's rows span several rows of blocks in the
  // upper bands, which are then taken on the caller's thread.
  {"mct_small_blocks", rgb(190, 141), {kRgb, {JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 4}}},
  {"roi_mct_lossless", rgb(200, 150), {kRgb, {JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}},
   {{100, 100, 300, 500}}},
};
// clang-format on

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// The case with its tenths worked out for its image.
StreamCase resolved(const StreamCase& c, const std::vector<Plane>& planes) {
  StreamCase r = c;
  for (Prop& p : r.props)
    if (p.value == kTenth) p.value = raw_size(planes) / 10;
  return r;
}

class ThreadedEncode : public testing::TestWithParam<StreamCase> {};

TEST_P(ThreadedEncode, SameBytesAndCallsForEveryThreadCount) {
  const std::vector<Plane> planes = interop::make_image(GetParam().image);
  const StreamCase c = resolved(GetParam(), planes);
  CountingAllocator a1;
  const Encoding one = encode_with(c, planes, 1, a1);
  ASSERT_EQ(one.status, 0);
  ASSERT_GT(one.bytes.size(), 100u);
  EXPECT_EQ(one.leaked, 0);
  for (uintptr_t threads : {2, 3, 4, 15, 0}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    CountingAllocator a;
    const Encoding many = encode_with(c, planes, threads, a);
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.leaked, 0);
    EXPECT_EQ(many.foreign_calls, 0u) << "callbacks only on the caller's thread";
    EXPECT_TRUE(many.bytes == one.bytes) << "output differs from the one-thread stream";
    EXPECT_EQ(first_foreign_call(one.calls, many.calls), many.calls.size()) << "calls differ from one thread's";
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ThreadedEncode, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// Every allocation failing in turn, with four threads: the call reports it
// and nothing stays allocated; the run that fails nothing gives the bytes of
// one thread.
TEST(ThreadedEncodeFailures, EachAllocationFailureReportedByTheCall) {
  const StreamCase base{"failures", rgb(150, 110),
                        {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_LAYERS, 2}, {JP2_PROP_TARGET_SIZE, kTenth},
                         {JP2_PROP_CODEBLOCK_WIDTH, 8}, {JP2_PROP_CODEBLOCK_HEIGHT, 8}}};
  const std::vector<Plane> planes = interop::make_image(base.image);
  const StreamCase c = resolved(base, planes);
  CountingAllocator a1;
  const Encoding one = encode_with(c, planes, 1, a1);
  ASSERT_EQ(one.status, 0);
  std::vector<uint8_t> last;
  const int failures = test::fail_each_allocation([&](CountingAllocator& a) {
    const Encoding r = encode_with(c, planes, 4, a);
    EXPECT_EQ(r.foreign_calls, 0u);
    last = r.bytes;
    return r.status;
  });
  EXPECT_GT(failures, 10);
  EXPECT_TRUE(last == one.bytes);
}

// A line callback failing part-way stops the call with its status, after the
// calls one thread makes; no worker is left coding into released memory. The
// points: the first calls, and around the lines that complete strips (rows
// 63 and 95 of the 5/3, 127 and 159 of the 9/7; three calls a row). With
// small blocks every strip completes blocks; with the usual 64 x 64 most do
// not, and the lines after them are asked for while the strips are
// transformed.
TEST(ThreadedEncodeFailures, LineCallbackFailingMidImage) {
  // clang-format off
  const StreamCase cases[] = {
    {"stop", rgb(256, 200), {kRgb, {JP2_PROP_CODEBLOCK_WIDTH, 8}, {JP2_PROP_CODEBLOCK_HEIGHT, 8}}},
    {"stop_lossy", rgb(256, 200), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_CODEBLOCK_WIDTH, 16},
                                   {JP2_PROP_CODEBLOCK_HEIGHT, 16}}},
    {"stop_ahead", rgb(256, 200), {kRgb}},
    {"stop_ahead_lossy", rgb(256, 200), {kRgb, {JP2_PROP_REVERSIBLE, 0}}},
  };
  // clang-format on
  for (const StreamCase& c : cases) {
    const std::vector<Plane> planes = interop::make_image(c.image);
    for (int64_t at : {0, 1, 95, 96, 189, 190, 191, 192, 287, 288, 383, 384, 479, 480, 599}) {
      CountingAllocator a1;
      const Encoding one = encode_with(c, planes, 1, a1, at);
      EXPECT_EQ(one.status, 5);
      for (uintptr_t threads : {2, 4, 15}) {
        SCOPED_TRACE(std::string(c.name) + ": line call " + std::to_string(at) + " fails, " + std::to_string(threads) +
                     " threads");
        CountingAllocator a;
        const Encoding r = encode_with(c, planes, threads, a, at);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.leaked, 0);
        EXPECT_EQ(r.foreign_calls, 0u);
        const auto lines = std::count_if(r.calls.begin(), r.calls.end(), [](const Call& k) { return k.kind == 'L'; });
        EXPECT_EQ(lines, at + 1) << "no line asked for after the failing one";
        EXPECT_EQ(first_foreign_call(one.calls, r.calls), r.calls.size()) << "calls differ from one thread's";
        EXPECT_TRUE(r.bytes == one.bytes);
      }
    }
  }
}

}  // namespace
}  // namespace kestrove
