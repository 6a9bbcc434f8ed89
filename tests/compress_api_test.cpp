// The encoder's configuration interface: every property with its accepted
// and refused values, the selector rules, the reference grid and tile layout
// worked out from the component sizes, resolutions, precincts, regions of
// interest, handle checks, allocation failure and release in End.
//
// Expected grids were worked out by hand from the grid rule: the smallest
// grid end E at which every component of width w has a factor k up to 255
// with ceil(E / k) - ceil(XOsiz / k) = w, trying grid factors 1, 2, ... in
// turn; each case is also checked against that equation directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "api/encoder.h"
#include "jp2_codec.h"
#include "packets/geometry.h"
#include "test_support.h"

namespace kestrove {
namespace {

using test::CountingAllocator;
using test::MemoryInput;
using test::Sink;

// Drives the encoder's settings through the public C functions and then reads the results straight
// out of the handle's records. An Encoder owns one handle per case, prepare brings it to a known
// image and tile layout, and snapshot flattens the settings into a list of numbers, so that a
// refused call can be compared before and after. The grid tests recompute component widths with
// the rounding-up division below. The later tests count live blocks and make a chosen allocation
// or release fail, to check that the handle stays usable and that End gives everything back.
uint32_t cdiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// A compression handle, ended at scope end.
struct Encoder {
  // Null whenever there is nothing to end. A test that calls JP2_Compress_End itself and succeeds
  // must clear this, or the destructor would pass the released handle to End a second time.
  EncoderHandle* h = nullptr;

  // Without an allocator both callbacks are null, which Start accepts. With one, both callbacks
  // and both user values come from the same object, so that object must outlive this one: declare
  // the allocator first, since locals are destroyed in reverse order.
  int32_t start(int32_t components, CountingAllocator* a = nullptr) {
    JP2_Compress_Handle out = nullptr;
    int32_t st = JP2_Compress_Start(&out, a ? CountingAllocator::alloc : nullptr, a ? a->user() : 0,
                                    a ? CountingAllocator::release : nullptr, a ? a->user() : 0, components);
    // Stored even when Start fails, so that a test can check that a failed Start hands back null.
    h = out;
    return st;
  }
  // The selector defaults of -1 mean all tiles and all components, so a call with two arguments
  // sets the whole image.
  int32_t set(int32_t property, uintptr_t value, int32_t tile = -1, int32_t component = -1) {
    return JP2_Compress_SetProp(h, property, value, tile, component);
  }
  int32_t end() {
    int32_t st = JP2_Compress_End(h);
    // The handle is kept when End fails, because it is still live then: the test can call again,
    // or the destructor makes another attempt.
    if (st == 0) h = nullptr;
    return st;
  }
  ~Encoder() {
    if (h) JP2_Compress_End(h);
  }
};

// Indexes without a range check, so t must be below tile_count and c below the component count.
// The reference points into the current per-tile records and must not be kept across a change that
// lays the tiles out anew.
const ComponentCoding& tc(const EncoderHandle& h, uint32_t t, uint32_t c) { return h.main.tiles[t].components[c]; }

// Style bits as property 75 gives them.
uint32_t style_bits(const CodingStyle& cs) {
  // The order of the flags fixes the number: bypass is bit 0 and segmentation bit 5. Everything
  // but bypass gives 2 + 4 + 8 + 16 + 32 = 62, the highest value the property table accepts.
  return uint32_t{cs.bypass} | cs.reset << 1 | cs.terminate_each << 2 | cs.vertically_causal << 3 |
         cs.predictable << 4 | cs.segmentation << 5;
}

// Every parameter a caller can set, in one list: a refused change must leave
// it as it was.
std::vector<uint64_t> snapshot(const EncoderHandle& h) {
  std::vector<uint64_t> s;
  // Appends to one flat list, so two snapshots are equal only if the same values stand in the same
  // order. The length varies with the number of components, tiles and regions, and a change in one
  // of those counts therefore shows up as well.
  auto put = [&](std::initializer_list<uint64_t> v) { s.insert(s.end(), v); };
  const MainHeader& m = h.main;
  const EncoderCoding& k = h.coding;
  const EncoderParams& p = h.params;
  // The address of the tile records is part of the list: a refused change that moved the tiles to
  // a new block would be noticed even if the contents were equal.
  put({m.xsiz, m.ysiz, m.xosiz, m.yosiz, m.xtsiz, m.ytsiz, m.xtosiz, m.ytosiz, m.tiles_across, m.tiles_down,
       m.tile_count, reinterpret_cast<uintptr_t>(m.tiles)});
  for (uint32_t c = 0; c < m.csiz; ++c)
    put({static_cast<uint64_t>(m.depth[c]), m.xrsiz[c], m.yrsiz[c], k.width[c], k.height[c], k.is_signed[c]});
  put({k.target_size, static_cast<uint64_t>(k.rate_mode), static_cast<uint64_t>(k.byte_order),
       static_cast<uint64_t>(k.colour_type)});
  for (const JP2_Resolution_Box* r : {&k.capture, &k.display})
    put({r->vertical_numerator, r->vertical_denominator, static_cast<uint64_t>(r->vertical_exponent),
         r->horizontal_numerator, r->horizontal_denominator, static_cast<uint64_t>(r->horizontal_exponent)});
  put({static_cast<uint64_t>(p.file_format), p.roi_count, p.roi_enhance});
  // Only the entries below roi_count are read; what lies in the unused slots does not count as a
  // setting.
  for (uint32_t i = 0; i < p.roi_count; ++i) put({p.roi[i].x, p.roi[i].y, p.roi[i].width, p.roi[i].height});
  put({h.output.capacity, reinterpret_cast<uintptr_t>(h.output.write), h.output.write_user,
       reinterpret_cast<uintptr_t>(h.input.callback), h.input.user});
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    const TileCoding& tile = m.tiles[t];
    put({tile.progression, tile.layers, tile.sop, tile.eph});
    for (uint32_t c = 0; c < m.csiz; ++c) {
      const CodingStyle& cs = tile.components[c].style;
      const Quantisation& q = tile.components[c].quant;
      put({cs.levels, cs.xcb, cs.ycb, cs.transform, style_bits(cs), cs.precincts_given, q.style, q.guard_bits});
      // Precinct exponents are taken up to kMaxLevels and not just up to the current level count,
      // because SetPrecinct may also set entries for resolutions that the present levels do not
      // reach.
      for (uint32_t r = 0; r <= kMaxLevels; ++r) put({cs.ppx[r], cs.ppy[r]});
    }
  }
  return s;
}

// These two callbacks serve only as addresses: the property table stores them through the callback
// properties and compares the pointer read back.
int32_t dummy_line(unsigned char*, int32_t, uint32_t, uint32_t, uint32_t, uintptr_t) { return 0; }
int32_t dummy_write(const unsigned char*, uint32_t, uint32_t, uintptr_t) { return 0; }

// ---------------------------------------------------------------------------
// The property table.

enum Setup {
  kFourTiles,   // three components 100 x 80, tiles 50 x 40: 2 x 2 tiles
  kOneTile,     // the same image in one tile
  kNoGeometry,  // nothing set
};

// Hands back the first nonzero status. Width and height must come before the tile sides, since a
// tile side set while the grid is unknown is refused with JP2_ERR_GEOMETRY; the kNoGeometry rows
// rely on exactly that.
int32_t prepare(Encoder& e, Setup setup) {
  if (int32_t st = e.start(3)) return st;
  if (setup == kNoGeometry) return 0;
  if (int32_t st = e.set(JP2_PROP_WIDTH, 100)) return st;
  if (int32_t st = e.set(JP2_PROP_HEIGHT, 80)) return st;
  if (setup == kOneTile) return 0;
  if (int32_t st = e.set(JP2_PROP_TILE_WIDTH, 50)) return st;
  return e.set(JP2_PROP_TILE_HEIGHT, 40);
}

using Field = uint64_t (*)(const EncoderHandle&);

// The member order is the order in which the table's braces are written: property, value, tile,
// component.
struct Step {
  int32_t property;
  // As wide as a pointer, because callback addresses and user data go through the same argument as
  // plain numbers.
  uintptr_t value;
  int32_t tile, component;
};

// One table entry: the call under test, the status it must give and, for an accepted call, what to
// read back. The trailing members have defaults, so a refused row usually needs no more than its
// step and status.
struct Row {
  Step step;
  int32_t status;
  // Null means that nothing is read back, so such an accepted row checks the status alone.
  Field field = nullptr;  // what an accepted change sets
  // Several fields are often packed into one decimal number. For property 1 with value 60, width
  // 60 times 1000 plus grid end 60 gives 60060; for property 6 with value 25, 4 tiles across times
  // 10 plus 8 tiles in total gives 48.
  uint64_t expected = 0;
  // Calls made first, each of which must succeed. They bring the handle to a state where the
  // tested call is allowed, or where its effect differs from the default.
  std::vector<Step> before = {};
  Setup setup = kFourTiles;
};

// The lambda captures nothing, which is what lets it convert to the plain function pointer Field.
// The expression can therefore use only h and globals. A comma outside parentheses would split the
// macro argument.
#define FIELD(expr) [](const EncoderHandle& h) -> uint64_t { return (expr); }

// Runs each row on a handle of its own, so rows can be added or reordered freely. Rows that give
// two wrong arguments at once pin the order of the checks: component 3 with tile 9 must report the
// component, and an unknown property with a tile selector must report the selector.
TEST(CompressApiProperties, EveryPropertyAcceptsAndRefuses) {
  const uintptr_t line = reinterpret_cast<uintptr_t>(&dummy_line), write = reinterpret_cast<uintptr_t>(&dummy_write);
  // Handles start out reversible, and in that state quantisation styles 1 and 2 are refused. Rows
  // that need them put this step first; it also moves the quantisation style from 0 to 2, as the
  // first row for property 71 shows.
  const Step irreversible{JP2_PROP_REVERSIBLE, 0, -1, -1};
  // clang-format off
  const Row rows[] = {
      // Component sizes: the grid follows (worked out in the grid tests).
      {{1, 60, -1, -1}, 0, FIELD(h.coding.width[2] * 1000 + h.main.xsiz), 60060},
      {{1, 0, -1, -1}, JP2_ERR_VALUE},
      {{1, 100, 0, -1}, JP2_ERR_NOT_PER_TILE},
      {{1, 100, -1, 3}, JP2_ERR_COMPONENT_INDEX},
      {{2, 40, -1, -1}, 0, FIELD(h.coding.height[1] * 1000 + h.main.ysiz), 40040},
      {{2, 0, -1, 1}, JP2_ERR_VALUE},
      {{3, 3, -1, -1}, 0},
      {{3, 3, -1, 2}, 0},
      {{3, 4, -1, -1}, JP2_ERR_VALUE},
      {{3, 0, -1, -1}, JP2_ERR_VALUE},
      {{4, 28, -1, 1}, 0, FIELD(h.main.depth[1]), 28},
      {{4, 0, -1, -1}, 0, FIELD(h.main.depth[2]), 0, {{4, 8, -1, -1}}},
      {{4, 29, -1, -1}, JP2_ERR_DEPTH_RANGE},
      {{5, 1, -1, 2}, 0, FIELD(h.coding.is_signed[2] * 10 + h.coding.is_signed[1]), 10},
      {{5, 2, -1, -1}, JP2_ERR_VALUE},
      // Tiles: 100 x 80 in tiles of 50 x 40.
      {{6, 0, -1, -1}, 0, FIELD(h.main.tiles_across * 10 + h.main.tile_count), 12},
      {{6, 25, -1, -1}, 0, FIELD(h.main.tiles_across * 10 + h.main.tile_count), 48},
      {{6, 25, -1, 0}, JP2_ERR_NOT_PER_COMPONENT},
      {{6, 25, -1, -1}, JP2_ERR_GEOMETRY, nullptr, 0, {}, kNoGeometry},
      {{7, 20, -1, -1}, 0, FIELD(h.main.tiles_down * 10 + h.main.tile_count), 48},
      {{7, 20, -1, -1}, JP2_ERR_GEOMETRY, nullptr, 0, {}, kNoGeometry},
      {{8, 1, -1, -1}, JP2_ERR_READ_ONLY},
      {{10, 100, -1, -1}, JP2_ERR_READ_ONLY},
      {{11, 80, -1, -1}, JP2_ERR_READ_ONLY},
      {{9, 0, -1, -1}, 0, FIELD(static_cast<uint64_t>(h.params.file_format)), 0},
      {{9, 2, -1, -1}, JP2_ERR_VALUE},
      {{9, 1, -1, 0}, JP2_ERR_NOT_PER_COMPONENT},
      // Offsets: the grid end moves with the image offset.
      {{12, 10, -1, -1}, 0, FIELD(h.main.xosiz * 1000 + h.main.xsiz), 10110},
      {{12, 10, -1, -1}, 0, FIELD(h.main.tiles_across), 3},
      {{12, 10, -1, -1}, JP2_ERR_GEOMETRY, nullptr, 0, {}, kNoGeometry},
      {{12, 10, -1, 2}, JP2_ERR_NOT_PER_COMPONENT},
      {{13, 7, -1, -1}, 0, FIELD(h.main.yosiz * 1000 + h.main.ysiz), 7087},
      {{13, 7, -1, -1}, JP2_ERR_GEOMETRY, nullptr, 0, {}, kNoGeometry},
      {{14, 10, -1, -1}, 0, FIELD(h.main.xtosiz * 10 + h.main.tiles_across), 102},
      {{14, 10, -1, -1}, JP2_ERR_GEOMETRY, nullptr, 0, {}, kNoGeometry},
      {{15, 5, -1, -1}, 0, FIELD(h.main.ytosiz * 10 + h.main.tiles_down), 52},
      {{15, 5, -1, -1}, JP2_ERR_GEOMETRY, nullptr, 0, {}, kNoGeometry},
      // Image-wide choices.
      {{20, 20, -1, -1}, 0, FIELD(static_cast<uint64_t>(h.coding.colour_type)), 20},
      {{20, 10, -1, -1}, 0, FIELD(static_cast<uint64_t>(h.coding.colour_type)), 10, {{20, 20, -1, -1}}},
      {{20, 0, -1, -1}, JP2_ERR_VALUE},
      {{20, 1, -1, -1}, JP2_ERR_VALUE},
      {{20, 21, -1, -1}, JP2_ERR_VALUE},
      {{20, 22, -1, -1}, JP2_ERR_VALUE},
      {{20, 23, -1, -1}, JP2_ERR_VALUE},
      {{21, 1, -1, -1}, 0, FIELD(static_cast<uint64_t>(h.coding.byte_order)), 1},
      {{21, 0, -1, -1}, 0, FIELD(static_cast<uint64_t>(h.coding.byte_order)), 0, {{21, 1, -1, -1}}},
      {{21, 2, -1, -1}, JP2_ERR_VALUE},
      {{22, 1, -1, -1}, 0, FIELD(h.output.capacity), 1},
      {{22, 0, -1, -1}, JP2_ERR_VALUE},
      {{22, 4096, -1, 1}, JP2_ERR_NOT_PER_COMPONENT},
      {{23, 2, -1, -1}, JP2_ERR_DECOMPRESS_ONLY},
      {{24, 2, -1, -1}, JP2_ERR_DECOMPRESS_ONLY},
      {{25, 0, -1, -1}, JP2_ERR_DECOMPRESS_ONLY},
      {{50, line, -1, -1}, JP2_ERR_DECOMPRESS_ONLY},
      {{51, 1, -1, -1}, JP2_ERR_DECOMPRESS_ONLY},
      {{52, 0, -1, -1}, JP2_ERR_DECOMPRESS_ONLY},
      {{53, 1, -1, -1}, JP2_ERR_DECOMPRESS_ONLY},
      // Callbacks and their user data.
      {{40, line, -1, -1}, 0, FIELD(reinterpret_cast<uintptr_t>(h.input.callback)), line},
      {{41, 0xBEEF, -1, -1}, 0, FIELD(h.input.user), 0xBEEF},
      {{42, write, -1, -1}, 0, FIELD(reinterpret_cast<uintptr_t>(h.output.write)), write},
      {{43, 0xCAFE, -1, -1}, 0, FIELD(h.output.write_user), 0xCAFE},
      {{40, line, -1, 0}, JP2_ERR_NOT_PER_COMPONENT},
      {{43, 1, -1, 2}, JP2_ERR_NOT_PER_COMPONENT},
      // Per tile, all tiles at once.
      {{60, 3, -1, -1}, 0, FIELD(h.main.tiles[3].sop * 10u + h.main.tiles[3].eph), 11},
      {{60, 2, -1, -1}, 0, FIELD(h.main.tiles[0].sop * 10u + h.main.tiles[0].eph), 1},
      {{60, 4, -1, -1}, JP2_ERR_VALUE},
      {{60, 1, 0, -1}, JP2_ERR_NOT_PER_TILE},
      {{60, 1, -1, 0}, JP2_ERR_NOT_PER_COMPONENT},
      {{61, 4, -1, -1}, 0, FIELD(h.main.tiles[2].progression), 4},
      {{61, 5, -1, -1}, JP2_ERR_VALUE},
      {{61, 1, 0, -1}, JP2_ERR_NOT_PER_TILE},
      {{61, 1, 4, -1}, JP2_ERR_TILE_INDEX},
      {{62, 31, -1, -1}, 0, FIELD(h.main.tiles[1].layers), 31},
      {{62, 5, -1, 1}, 0, FIELD(h.main.tiles[3].layers), 5},
      {{62, 0, -1, -1}, JP2_ERR_VALUE},
      {{62, 32, -1, -1}, JP2_ERR_UNSUPPORTED},
      {{62, 65535, -1, -1}, JP2_ERR_UNSUPPORTED},
      {{62, 65536, -1, -1}, JP2_ERR_VALUE},
      {{62, 5, -1, 3}, JP2_ERR_COMPONENT_INDEX},
      {{63, 5000, -1, -1}, 0, FIELD(h.coding.target_size * 10 + static_cast<uint64_t>(h.coding.rate_mode)), 50002},
      {{63, 0, -1, -1}, 0, FIELD(h.coding.target_size * 10 + static_cast<uint64_t>(h.coding.rate_mode)), 0,
       {{63, 5000, -1, -1}}},
      {{63, 1, -1, 1}, JP2_ERR_NOT_PER_COMPONENT},
      // Per tile-component.
      {{70, 7, 2, 1}, 0, FIELD(tc(h, 2, 1).quant.guard_bits), 7},
      {{70, 0, -1, -1}, 0, FIELD(tc(h, 3, 2).quant.guard_bits), 0},
      {{70, 8, -1, -1}, JP2_ERR_VALUE},
      {{70, 1, 3, -1}, JP2_ERR_TILE_INDEX, nullptr, 0, {}, kOneTile},
      {{70, 1, 4, -1}, JP2_ERR_TILE_INDEX},
      {{70, 1, -2, -1}, JP2_ERR_TILE_INDEX},
      {{70, 1, -1, -2}, JP2_ERR_COMPONENT_INDEX},
      {{70, 1, 9, 3}, JP2_ERR_COMPONENT_INDEX},  // the component is checked first
      {{71, 0, -1, -1}, 0, FIELD(tc(h, 1, 1).style.transform * 10u + tc(h, 1, 1).quant.style), 2},
      {{71, 1, -1, -1}, 0, FIELD(tc(h, 1, 1).style.transform * 10u + tc(h, 1, 1).quant.style), 10, {irreversible}},
      {{71, 0, -1, -1}, 0, FIELD(tc(h, 0, 2).quant.style), 1, {irreversible, {76, 1, -1, -1}}},
      {{71, 2, -1, -1}, JP2_ERR_VALUE},
      {{72, 16, -1, -1}, 0, FIELD(tc(h, 3, 0).style.levels), 16},
      {{72, 0, 1, 2}, 0, FIELD(tc(h, 1, 2).style.levels * 10u + tc(h, 1, 1).style.levels), 5},
      {{72, 17, -1, -1}, JP2_ERR_UNSUPPORTED},
      {{73, 4, -1, -1}, 0, FIELD(tc(h, 0, 0).style.xcb), 2},
      {{73, 256, -1, -1}, 0, FIELD(tc(h, 2, 2).style.xcb), 8, {{74, 16, -1, -1}}},
      {{73, 1024, -1, -1}, JP2_ERR_VALUE},
      {{73, 48, -1, -1}, JP2_ERR_VALUE},
      {{73, 2, -1, -1}, JP2_ERR_VALUE},
      {{73, 2048, -1, -1}, JP2_ERR_VALUE},
      {{74, 1024, -1, -1}, 0, FIELD(tc(h, 1, 0).style.ycb), 10, {{73, 4, -1, -1}}},
      {{74, 0, -1, -1}, JP2_ERR_VALUE},
      {{74, 128, -1, -1}, JP2_ERR_VALUE},  // 6 + 7 > 12
      {{75, 62, -1, -1}, 0, FIELD(style_bits(tc(h, 3, 1).style)), 62},
      {{75, 4, -1, 2}, 0, FIELD(style_bits(tc(h, 1, 2).style) * 10 + style_bits(tc(h, 1, 1).style)), 40},
      {{75, 1, -1, -1}, JP2_ERR_VALUE},  // selective bypass
      {{75, 63, -1, -1}, JP2_ERR_VALUE},
      {{75, 64, -1, -1}, JP2_ERR_VALUE},
      {{75, 2, 0, -1}, JP2_ERR_NOT_PER_TILE},
      {{76, 0, -1, -1}, 0, FIELD(tc(h, 0, 0).quant.style), 0},
      {{76, 1, -1, -1}, JP2_ERR_QUANTISATION},
      {{76, 2, -1, 1}, JP2_ERR_QUANTISATION},
      {{76, 0, -1, -1}, JP2_ERR_QUANTISATION, nullptr, 0, {irreversible}},
      {{76, 1, -1, -1}, 0, FIELD(tc(h, 3, 2).quant.style), 1, {irreversible}},
      {{76, 2, -1, -1}, 0, FIELD(tc(h, 3, 2).quant.style), 2, {irreversible, {76, 1, -1, -1}}},
      {{76, 3, -1, -1}, JP2_ERR_VALUE, nullptr, 0, {irreversible}},
      {{76, 2, 0, -1}, JP2_ERR_NOT_PER_TILE},
      // One reversible tile-component among irreversible ones refuses the
      // change for all of them.
      {{76, 1, -1, -1}, JP2_ERR_QUANTISATION, nullptr, 0, {irreversible, {71, 1, 3, 2}}},
      // Threads: stored for the whole image.
      {{80, 0, -1, -1}, 0, FIELD(h.params.threads), 0},
      {{80, 256, -1, -1}, 0, FIELD(h.params.threads), 256},
      {{80, 257, -1, -1}, JP2_ERR_VALUE},
      {{80, 2, 0, -1}, JP2_ERR_NOT_PER_TILE},
      {{80, 2, -1, 0}, JP2_ERR_NOT_PER_COMPONENT},
      // Unknown numbers, after the selector checks.
      {{0, 1, -1, -1}, JP2_ERR_PROPERTY},
      {{16, 1, -1, -1}, JP2_ERR_PROPERTY},
      {{64, 1, -1, -1}, JP2_ERR_PROPERTY},
      {{77, 1, -1, -1}, JP2_ERR_PROPERTY},
      {{-1, 1, -1, -1}, JP2_ERR_PROPERTY},
      {{64, 1, 0, -1}, JP2_ERR_NOT_PER_TILE},
  };
  // clang-format on
  for (const Row& row : rows) {
    const Step& s = row.step;
    SCOPED_TRACE(testing::Message() << "property " << s.property << " value " << s.value << " tile " << s.tile
                                    << " component " << s.component);
    Encoder e;
    ASSERT_EQ(prepare(e, row.setup), 0);
    // A preparatory call that fails stops the whole test, since the status of the tested call
    // would mean nothing from an unknown state.
    for (const Step& b : row.before) ASSERT_EQ(e.set(b.property, b.value, b.tile, b.component), 0);
    // Taken after the preparatory steps, so the comparison below covers the tested call alone.
    const std::vector<uint64_t> before = snapshot(*e.h);
    EXPECT_EQ(e.set(s.property, s.value, s.tile, s.component), row.status);
    if (row.status != 0) {
      EXPECT_EQ(snapshot(*e.h), before) << "a refused change leaves every parameter as it was";
    } else if (row.field) {
      EXPECT_EQ(row.field(*e.h), row.expected);
    }
  }
}

// Walks through the numbers from -3 to 140 and checks that those which are not encoder properties
// fall into one of two classes: known to the decoder only, or unknown altogether. A new property
// needs an entry in one of the lists, or this test fails for its number.
TEST(CompressApiProperties, EveryNumberHasItsClass) {
  Encoder e;
  ASSERT_EQ(prepare(e, kFourTiles), 0);
  const std::vector<int32_t> known = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 20, 21,
                                      22, 40, 41, 42, 43, 60, 61, 62, 63, 70, 71, 72, 73, 74, 75, 76, 80};
  const std::vector<int32_t> decompress_only = {23, 24, 25, 50, 51, 52, 53};
  for (int32_t p = -3; p <= 140; ++p) {
    const bool is_known = std::count(known.begin(), known.end(), p) > 0;
    const bool decoder_side = std::count(decompress_only.begin(), decompress_only.end(), p) > 0;
    if (is_known) continue;
    // One handle serves the whole loop, because each of these calls is expected to be refused. The
    // selectors stay at -1, so that no selector error can hide the property's own status.
    EXPECT_EQ(e.set(p, 1), decoder_side ? JP2_ERR_DECOMPRESS_ONLY : JP2_ERR_PROPERTY) << "property " << p;
  }
}

TEST(CompressApiProperties, CodeBlockSidesAreCheckedPerTileComponent) {
  // Heights 8 everywhere but 64 in tile 3, component 2: a width of 512 fits
  // every tile-component but that one, which refuses it and keeps its own.
  Encoder e;
  ASSERT_EQ(prepare(e, kFourTiles), 0);
  ASSERT_EQ(e.set(JP2_PROP_CODEBLOCK_HEIGHT, 8), 0);
  ASSERT_EQ(e.set(JP2_PROP_CODEBLOCK_HEIGHT, 64, 3, 2), 0);
  // The exponents may add up to at most 12: 512 is 2^9, and 9 + 3 fits while 9 + 6 = 15 does not.
  // The error is reported although the other tile-components have taken the new width, unlike
  // property 76, where one refusal leaves them all as they were.
  EXPECT_EQ(e.set(JP2_PROP_CODEBLOCK_WIDTH, 512), JP2_ERR_VALUE);
  EXPECT_EQ(tc(*e.h, 3, 2).style.xcb, 6);
  EXPECT_EQ(tc(*e.h, 0, 0).style.xcb, 9);
}

// ---------------------------------------------------------------------------
// Selectors.

TEST(CompressApiSelectors, AllOneOrTheSixteenBitComponent) {
  struct Case {
    int32_t tile, component;
    std::vector<std::pair<uint32_t, uint32_t>> changed;  // tile, component
  };
  const std::vector<std::pair<uint32_t, uint32_t>> all = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2},
                                                          {2, 0}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}};
  // The component selector is read as a 16-bit number, so 0xFFFF is -1 and selects all, and
  // 0x10002 keeps only its low half, 2. The tile selector is not varied in this way here.
  const Case cases[] = {
      {2, 1, {{2, 1}}},
      {-1, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {3, -1, {{3, 0}, {3, 1}, {3, 2}}},
      {-1, -1, all},
      {-1, 0xFFFF, all},       // -1 as a 16-bit number
      {0, 0x10002, {{0, 2}}},  // 2 as a 16-bit number
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "tile " << k.tile << " component " << k.component);
    Encoder e;
    ASSERT_EQ(prepare(e, kFourTiles), 0);
    // Six differs from the default of 2, so the loop below can tell from the value alone whether a
    // tile-component was selected.
    ASSERT_EQ(e.set(JP2_PROP_GUARD_BITS, 6, k.tile, k.component), 0);
    for (uint32_t t = 0; t < 4; ++t) {
      for (uint32_t c = 0; c < 3; ++c) {
        const bool selected = std::count(k.changed.begin(), k.changed.end(), std::make_pair(t, c)) > 0;
        EXPECT_EQ(tc(*e.h, t, c).quant.guard_bits, selected ? 6 : 2) << t << " " << c;
      }
    }
  }
}

// Depth and signedness belong to the image's components, not to tiles. A call for all components
// followed by one for a single component must change just that one: depths 8, 12, 8, and only the
// last component signed.
TEST(CompressApiSelectors, PerComponentImageProperties) {
  Encoder e;
  ASSERT_EQ(prepare(e, kOneTile), 0);
  ASSERT_EQ(e.set(JP2_PROP_BIT_DEPTH, 8), 0);
  ASSERT_EQ(e.set(JP2_PROP_BIT_DEPTH, 12, -1, 1), 0);
  ASSERT_EQ(e.set(JP2_PROP_SIGNED, 1, -1, 2), 0);
  const int8_t depth[] = {8, 12, 8};
  const uint32_t is_signed[] = {0, 0, 1};
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(e.h->main.depth[c], depth[c]);
    EXPECT_EQ(e.h->coding.is_signed[c], is_signed[c]);
  }
}

// ---------------------------------------------------------------------------
// The reference grid.

struct GridCase {
  std::vector<uint32_t> widths;  // set one component at a time
  uint32_t offset;               // image offset set afterwards (0: none)
  int32_t status;                // of the last change
  // Zero when the fit fails, which is how the handle marks an unknown grid.
  uint32_t end;                  // Xsiz
  std::vector<uint8_t> factors;  // XRsiz
};

// In the case of 5 and 2, factor 2 would give ceil(5 / 2) = 3, so factor 3 is needed: ceil(5 / 3)
// = 2. For 4 and 3 the grid end 7 works with factors 2 and 3, as ceil(7 / 2) = 4 and ceil(7 / 3) =
// 3. For 100, 120, 100 the end 596 gives ceil(596 / 6) = 100 and ceil(596 / 5) = 120.
TEST(CompressApiGrid, FactorsAndGridEndFitEveryWidth) {
  const GridCase cases[] = {
      {{100, 50}, 0, 0, 100, {1, 2}},
      {{3, 2}, 0, 0, 3, {1, 2}},
      {{5, 2}, 0, 0, 5, {1, 3}},
      // Grid factor 1 fails (4 and 3 cannot both be reached from 4); 2 works.
      {{4, 3}, 0, 0, 7, {2, 3}},
      {{100, 120, 100}, 0, 0, 596, {6, 5, 6}},
      {{100, 50}, 1, 0, 101, {1, 2}},
      {{7, 7, 7}, 3, 0, 10, {1, 1, 1}},
      // A factor of 1000 would be needed.
      {{1000, 1}, 0, JP2_ERR_GEOMETRY, 0, {}},
  };
  for (const GridCase& g : cases) {
    // Widths and heights follow the same rule independently of each other, so each case runs once
    // on either axis with the same expected numbers.
    for (int axis = 0; axis < 2; ++axis) {
      SCOPED_TRACE(testing::Message() << "first width " << g.widths[0] << " axis " << axis);
      Encoder e;
      const uint32_t n = static_cast<uint32_t>(g.widths.size());
      ASSERT_EQ(e.start(static_cast<int32_t>(n)), 0);
      // Overwritten by each call, so only the status of the last change is compared; the offset
      // counts as that change when there is one.
      int32_t st = 0;
      for (uint32_t c = 0; c < n; ++c)
        st = e.set(axis == 0 ? JP2_PROP_WIDTH : JP2_PROP_HEIGHT, g.widths[c], -1, static_cast<int32_t>(c));
      if (g.offset) st = e.set(axis == 0 ? JP2_PROP_IMAGE_OFFSET_X : JP2_PROP_IMAGE_OFFSET_Y, g.offset);
      EXPECT_EQ(st, g.status);
      const MainHeader& m = e.h->main;
      // Checked before failed cases are skipped, so a refused fit is also shown to leave the grid
      // end at 0.
      EXPECT_EQ(axis == 0 ? m.xsiz : m.ysiz, g.end);
      if (g.status) continue;
      const uint32_t origin = axis == 0 ? m.xosiz : m.yosiz;
      EXPECT_EQ(origin, g.offset);
      for (uint32_t c = 0; c < n; ++c) {
        const uint8_t k = axis == 0 ? m.xrsiz[c] : m.yrsiz[c];
        EXPECT_EQ(k, g.factors[c]) << c;
        // The samples up to the grid end less those before the image offset. With end 101, offset
        // 1 and factor 2 this is 51 - 1 = 50.
        EXPECT_EQ(cdiv(g.end, k) - cdiv(origin, k), g.widths[c]) << c;
      }
    }
  }
}

// Checks the equation and not the factors, so another fit that gives the right widths would pass
// too. For the first case it holds as ceil(310 / 3) - ceil(10 / 3) = 104 - 4 = 100 and 62 - 2 =
// 60.
TEST(CompressApiGrid, HardFitsAreFoundAndHoldForEveryWidth) {
  // 100 and 60 at offset 10 (the offset set last): factors 3 and 5, grid
  // end 310. 1, 17 and 18: factors 161, 10 and 9 at grid end 161
  // (ceil(161 / 10) = 17, ceil(161 / 9) = 18), beyond every multiple of 18.
  const struct {
    std::vector<uint32_t> widths;
    uint32_t offset;
  } cases[] = {{{100, 60}, 10}, {{1, 17, 18}, 0}, {{60, 100}, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.widths.size() << " widths from " << c.widths[0] << ", offset " << c.offset);
    Encoder e;
    const uint32_t n = static_cast<uint32_t>(c.widths.size());
    ASSERT_EQ(e.start(static_cast<int32_t>(n)), 0);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(e.set(JP2_PROP_WIDTH, c.widths[i], -1, static_cast<int32_t>(i)), 0);
    if (c.offset) {
      ASSERT_EQ(e.set(JP2_PROP_IMAGE_OFFSET_X, c.offset), 0);
    }
    const MainHeader& m = e.h->main;
    EXPECT_EQ(m.xosiz, c.offset);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(cdiv(m.xsiz, m.xrsiz[i]) - cdiv(m.xosiz, m.xrsiz[i]), c.widths[i]) << "component " << i;
    }
  }
}

TEST(CompressApiGrid, FailedFitLeavesTheGridUnknownUntilAWidthFits) {
  Encoder e;
  ASSERT_EQ(e.start(2), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 1000, -1, 0), 0);
  // A single sample across the grid needs a factor as large as the grid end, here at least 1000,
  // while factors stop at 255.
  EXPECT_EQ(e.set(JP2_PROP_WIDTH, 1, -1, 1), JP2_ERR_GEOMETRY);
  EXPECT_EQ(e.h->main.xsiz, 0u);
  EXPECT_EQ(e.h->coding.width[1], 1u);  // the width itself is kept
  // An unknown grid has no extent to divide into tiles, so the tile width is refused until a fit
  // succeeds.
  EXPECT_EQ(e.set(JP2_PROP_TILE_WIDTH, 10), JP2_ERR_GEOMETRY);
  // With 500 in place of 1 the grid is found again without setting the first width anew: end 1000
  // with factor 2, as ceil(1000 / 2) = 500.
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 500, -1, 1), 0);
  EXPECT_EQ(e.h->main.xsiz, 1000u);
  EXPECT_EQ(e.h->main.xrsiz[1], 2);
}

TEST(CompressApiGrid, SizeChangeScalesOffsetsAndTilesAndKeepsTheWidth) {
  // 100 wide at offset 10: grid end 110, tiles of 50. At 200 wide the grid
  // end would be 210, so offset and tile width scale by 210 / 110: offset
  // ceil(2100 / 110) = 20, tile width ceil(10500 / 110) = 96. The grid end
  // then follows the scaled offset: 220, still 200 samples wide.
  Encoder e;
  ASSERT_EQ(e.start(1), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 100), 0);
  ASSERT_EQ(e.set(JP2_PROP_HEIGHT, 10), 0);
  ASSERT_EQ(e.set(JP2_PROP_IMAGE_OFFSET_X, 10), 0);
  ASSERT_EQ(e.set(JP2_PROP_TILE_WIDTH, 50), 0);
  // The starting point has to hold first, because the scaled values below are derived from this
  // grid end of 110.
  ASSERT_EQ(e.h->main.xsiz, 110u);
  ASSERT_EQ(e.h->main.tiles_across, 3u);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 200), 0);
  const MainHeader& m = e.h->main;
  EXPECT_EQ(m.xosiz, 20u);
  EXPECT_EQ(m.xtsiz, 96u);
  EXPECT_EQ(m.xsiz, 220u);
  EXPECT_EQ(m.xsiz - m.xosiz, 200u);
  EXPECT_EQ(m.tiles_across, 3u);  // ceil(220 / 96)
}

// ---------------------------------------------------------------------------
// Tiles.

TEST(CompressApiTiles, SizeChangeAfterTilingRecountsTiles) {
  // 10 wide in tiles of 3: 4 tiles. At 7 wide the tile width scales to
  // ceil(3 * 7 / 10) = 3 and 3 tiles remain, keeping their values; at 100
  // wide it becomes ceil(3 * 100 / 7) = 43, still 3 tiles.
  CountingAllocator ca;
  // Declared after the allocator, so its destructor can still release blocks through it.
  Encoder e;
  ASSERT_EQ(e.start(1, &ca), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 10), 0);
  ASSERT_EQ(e.set(JP2_PROP_HEIGHT, 10), 0);
  ASSERT_EQ(e.set(JP2_PROP_TILE_WIDTH, 3), 0);
  ASSERT_EQ(e.h->main.tile_count, 4u);
  // Gives the four tiles guard bits 3, 4, 5 and 6: all different and none equal to the default 2,
  // so a tile that lost its values or took another's would be seen.
  for (int32_t t = 0; t < 4; ++t) ASSERT_EQ(e.set(JP2_PROP_GUARD_BITS, static_cast<uintptr_t>(t + 3), t), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 7), 0);
  EXPECT_EQ(e.h->main.xtsiz, 3u);
  // ceil(7 / 3) = 3, so the last of the four tiles is dropped and the first three must keep 3, 4
  // and 5.
  EXPECT_EQ(e.h->main.tile_count, 3u);
  for (uint32_t t = 0; t < 3; ++t) EXPECT_EQ(tc(*e.h, t, 0).quant.guard_bits, t + 3);
  EXPECT_EQ(ca.live(), 2);  // the handle and the per-tile block
  // Index 3 was valid before the width shrank; the tile selector is checked against the current
  // count.
  EXPECT_EQ(e.set(JP2_PROP_GUARD_BITS, 1, 3), JP2_ERR_TILE_INDEX);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 100), 0);
  EXPECT_EQ(e.h->main.xtsiz, 43u);
  // ceil(100 / 43) = 3, so growing the image adds no tiles, because the tile width grew with it.
  EXPECT_EQ(e.h->main.tile_count, 3u);
}

TEST(CompressApiTiles, NewTilesCopyTheLastAndOneTileReturnsToTheHandle) {
  CountingAllocator ca;
  Encoder e;
  ASSERT_EQ(e.start(2, &ca), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 100), 0);
  ASSERT_EQ(e.set(JP2_PROP_HEIGHT, 100), 0);
  // Set while there is a single tile. The value must survive each later layout, which the checks
  // on layers below confirm.
  ASSERT_EQ(e.set(JP2_PROP_LAYERS, 7), 0);
  ASSERT_EQ(e.set(JP2_PROP_TILE_WIDTH, 50), 0);  // 2 x 1 tiles
  ASSERT_EQ(e.h->main.tile_count, 2u);
  EXPECT_EQ(ca.live(), 2);
  // This and the next two calls make tile 1 differ from tile 0 in guard bits, levels and one
  // precinct entry, so that the source of a copied tile can be recognised.
  ASSERT_EQ(e.set(JP2_PROP_GUARD_BITS, 4, 1, 0), 0);
  ASSERT_EQ(e.set(JP2_PROP_LEVELS, 3, 1, 1), 0);
  ASSERT_EQ(JP2_Compress_SetPrecinct(e.h, 4, 5, 1, 1, 2), 0);
  ASSERT_EQ(e.set(JP2_PROP_TILE_HEIGHT, 50), 0);  // 2 x 2 tiles
  ASSERT_EQ(e.h->main.tile_count, 4u);
  EXPECT_EQ(ca.live(), 2);  // the old per-tile block went back
  for (uint32_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    // Tiles are copied by index and not by position. Going from 2 to 4 tiles, the new tiles 2 and
    // 3 both take the settings of tile 1, the last old one, although tile 2 lies below tile 0.
    const bool like_1 = t >= 1;
    EXPECT_EQ(e.h->main.tiles[t].layers, 7);
    EXPECT_EQ(tc(*e.h, t, 0).quant.guard_bits, like_1 ? 4 : 2);
    EXPECT_EQ(tc(*e.h, t, 1).quant.guard_bits, 2);
    EXPECT_EQ(tc(*e.h, t, 1).style.levels, like_1 ? 3 : 5);
    EXPECT_EQ(tc(*e.h, t, 1).style.ppx[2], like_1 ? 4 : 15);
    EXPECT_EQ(tc(*e.h, t, 1).style.ppy[2], like_1 ? 5 : 15);
    // Only resolution 2 was set, so its neighbour must still hold the default in every tile.
    EXPECT_EQ(tc(*e.h, t, 1).style.ppx[1], 15);
  }
  // Marks tile 0 just before the layout shrinks to one tile, so that the check at the end shows
  // whose values were kept.
  ASSERT_EQ(e.set(JP2_PROP_GUARD_BITS, 6, 0, 1), 0);
  // A tile side of 0 makes one tile span the image in that direction; with both at 0 a single tile
  // is left.
  ASSERT_EQ(e.set(JP2_PROP_TILE_WIDTH, 0), 0);
  ASSERT_EQ(e.set(JP2_PROP_TILE_HEIGHT, 0), 0);
  ASSERT_EQ(e.h->main.tile_count, 1u);
  // A single tile needs no block of its own: the records live inside the handle, the per-tile
  // block is released, and the handle is the only live allocation.
  EXPECT_EQ(e.h->main.tiles, &e.h->coding.single_tile);
  EXPECT_EQ(ca.live(), 1);
  EXPECT_EQ(tc(*e.h, 0, 1).quant.guard_bits, 6);  // tile 0's values
  EXPECT_EQ(e.h->main.tiles[0].layers, 7);
}

TEST(CompressApiTiles, MoreTilesThanATilePartCanNumberAreRefused) {
  // 1000 / 3 = 334 tiles each way: 111556, above 65535.
  Encoder e;
  ASSERT_EQ(e.start(1), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 1000), 0);
  ASSERT_EQ(e.set(JP2_PROP_HEIGHT, 1000), 0);
  // ceil(1000 / 3) = 334 tiles across and still one down, so this call alone stays within the
  // limit; the next one multiplies the count.
  ASSERT_EQ(e.set(JP2_PROP_TILE_WIDTH, 3), 0);
  EXPECT_EQ(e.h->main.tile_count, 334u);
  const std::vector<uint64_t> before = snapshot(*e.h);
  EXPECT_EQ(e.set(JP2_PROP_TILE_HEIGHT, 3), JP2_ERR_VALUE);
  EXPECT_EQ(snapshot(*e.h), before);
  // Only the product counts: 334 and 200 are each small enough, and one more step in tile height,
  // to 6, brings the total under 65535.
  EXPECT_EQ(e.set(JP2_PROP_TILE_HEIGHT, 5), JP2_ERR_VALUE);  // 334 x 200 = 66800
  EXPECT_EQ(snapshot(*e.h), before);
  EXPECT_EQ(e.set(JP2_PROP_TILE_HEIGHT, 6), 0);  // 334 x 167 = 55778
  EXPECT_EQ(e.h->main.tile_count, 55778u);
}

TEST(CompressApiTiles, GeometryBuildsFromTheHandleRecords) {
  // The tile grid JP2_Compress_Image builds comes straight from main.
  Encoder e;
  ASSERT_EQ(e.start(2), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 100, -1, 0), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 50, -1, 1), 0);
  ASSERT_EQ(e.set(JP2_PROP_HEIGHT, 60), 0);
  ASSERT_EQ(e.set(JP2_PROP_TILE_WIDTH, 64), 0);
  ASSERT_EQ(e.set(JP2_PROP_LEVELS, 2, 1, 1), 0);
  EncoderHandle& h = *e.h;
  // The grid is allocated through the handle's own allocator and stored in its parameters, where
  // End finds and releases it, so the test does not free it.
  ASSERT_EQ(build_tile_grid(h.alloc, h.main, h.params.grid, nullptr), 0);
  ASSERT_EQ(h.params.grid.count, 2u);
  const Tile& right = h.params.grid.tiles[1];
  EXPECT_EQ(right.tx0, 64u);
  EXPECT_EQ(right.tx1, 100u);
  // Component 1 is half as wide, so its grid factor is 2 and the right tile, 64 to 100 on the
  // grid, covers samples 32 to 50.
  EXPECT_EQ(right.components[1].tcx0, 32u);
  EXPECT_EQ(right.components[1].tcx1, 50u);
  // The grid refers to the style set for this tile and component: the two levels given above
  // appear here, while component 0 of the same tile keeps the default of 5.
  EXPECT_EQ(right.components[1].style->levels, 2);
  EXPECT_EQ(right.components[0].style->levels, 5);
}

// ---------------------------------------------------------------------------
// Resolutions, precincts, regions of interest.

TEST(CompressApiResolution, UnitsKindsAndOrderOfChecks) {
  // Each row tells both what is stored and which check comes first. The rows with several bad
  // arguments fix the order value, unit, kind, so a reordering of the checks would change their
  // status.
  struct Case {
    uint32_t vertical, horizontal;
    bool with_box;
    int32_t unit, kind, status;
    JP2_Resolution_Box want;  // vn, vd, ve, hn, hd, he
  };
  // Vertical and horizontal parts differ, so mixing up the two directions would show.
  const JP2_Resolution_Box box{11811, 1, 0, 5000, 3, -2};
  // Units 0 and 1 store the given number over 254 and differ only in the exponent: 300 becomes 300
  // / 254 times 10^4, about 11811, for unit 0 and times 10^2 for unit 1. Unit 2 stores the number
  // as it is, over 1.
  const Case cases[] = {
      {300, 200, false, 0, 0, 0, {300, 254, 4, 200, 254, 4}},
      {300, 200, false, 1, 1, 0, {300, 254, 2, 200, 254, 2}},
      {3000, 2000, false, 2, 0, 0, {3000, 1, 0, 2000, 1, 0}},
      {65535, 1, false, 2, 1, 0, {65535, 1, 0, 1, 1, 0}},
      {0, 0, true, 9, 1, 0, box},  // the box as it is; unit and values unused
      {0, 200, false, 0, 0, JP2_ERR_RESOLUTION_VALUE, {}},
      {300, 0, false, 0, 0, JP2_ERR_RESOLUTION_VALUE, {}},
      {65536, 1, false, 2, 0, JP2_ERR_RESOLUTION_VALUE, {}},  // numerators are 16-bit
      {300, 200, false, 3, 0, JP2_ERR_RESOLUTION_UNIT, {}},
      {300, 200, false, 0, 2, JP2_ERR_RESOLUTION_KIND, {}},
      {300, 200, true, 0, -1, JP2_ERR_RESOLUTION_KIND, {}},
      {0, 0, false, 3, 2, JP2_ERR_RESOLUTION_VALUE, {}},  // value, then unit, then kind
      {1, 1, false, 3, 2, JP2_ERR_RESOLUTION_UNIT, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.vertical << " " << k.horizontal << " unit " << k.unit << " kind " << k.kind);
    Encoder e;
    ASSERT_EQ(e.start(1), 0);
    EXPECT_EQ(JP2_Compress_SetResolution(e.h, k.vertical, k.horizontal, k.with_box ? &box : nullptr, k.unit, k.kind),
              k.status);
    const JP2_Resolution_Box zero{};
    // Kind 1 goes to the display box, and the remaining kinds look at the capture box. For a
    // refused kind it makes no difference which is chosen, since both must still be zero.
    const JP2_Resolution_Box& set = k.kind == 1 ? e.h->coding.display : e.h->coding.capture;
    const JP2_Resolution_Box& other = k.kind == 1 ? e.h->coding.capture : e.h->coding.display;
    // A refused call must leave the box as Start made it, with all members zero.
    const JP2_Resolution_Box& want = k.status ? zero : k.want;
    EXPECT_EQ(set.vertical_numerator, want.vertical_numerator);
    EXPECT_EQ(set.vertical_denominator, want.vertical_denominator);
    EXPECT_EQ(set.vertical_exponent, want.vertical_exponent);
    EXPECT_EQ(set.horizontal_numerator, want.horizontal_numerator);
    EXPECT_EQ(set.horizontal_denominator, want.horizontal_denominator);
    EXPECT_EQ(set.horizontal_exponent, want.horizontal_exponent);
    // The box of the other kind must not be touched by the call.
    EXPECT_EQ(other.vertical_numerator, 0);
    EXPECT_EQ(other.vertical_denominator, 0);
  }
}

// An exponent of 0 is accepted for resolution 0 only, so 0, 0 with resolution -1 is refused,
// because that selects the higher resolutions too. The top exponent is 15. Resolution 32 is
// accepted and 33 is not, whatever number of levels the tile uses.
TEST(CompressApiPrecinct, LimitsAndSelectedEntries) {
  struct Case {
    uint32_t w, h;
    int32_t tile, component, resolution, status;
  };
  const Case cases[] = {
      {0, 0, -1, -1, 0, 0},
      {0, 0, -1, -1, -1, JP2_ERR_PRECINCT},
      {5, 0, -1, -1, 1, JP2_ERR_PRECINCT},
      {16, 5, -1, -1, 0, JP2_ERR_PRECINCT},
      {5, 16, 0, 0, 3, JP2_ERR_PRECINCT},
      {15, 15, -1, -1, 32, 0},
      {7, 8, -1, -1, -1, 0},
      {7, 8, 2, 1, 5, 0},
      {7, 8, -1, 0x10002, 5, 0},  // component 2 as a 16-bit number
      {15, 15, -1, -1, 33, JP2_ERR_RESOLUTION_INDEX},
      {15, 15, -1, -1, -2, JP2_ERR_RESOLUTION_INDEX},
      {15, 15, -1, 3, 0, JP2_ERR_COMPONENT_INDEX},
      {15, 15, -1, -2, 0, JP2_ERR_COMPONENT_INDEX},
      {15, 15, 4, -1, 0, JP2_ERR_TILE_INDEX},
      {15, 15, -2, -1, 0, JP2_ERR_TILE_INDEX},
      {16, 5, 9, 9, 40, JP2_ERR_PRECINCT},  // exponents are checked first
      {5, 5, 9, 9, 40, JP2_ERR_RESOLUTION_INDEX},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << " " << k.h << " tile " << k.tile << " component " << k.component
                                    << " resolution " << k.resolution);
    Encoder e;
    ASSERT_EQ(prepare(e, kFourTiles), 0);
    const std::vector<uint64_t> before = snapshot(*e.h);
    EXPECT_EQ(JP2_Compress_SetPrecinct(e.h, k.w, k.h, k.tile, k.component, k.resolution), k.status);
    if (k.status) {
      EXPECT_EQ(snapshot(*e.h), before);
      continue;
    }
    // Repeats the encoder's reading of the selector, so that 0x10002 is looked for at component 2
    // and -1 stays -1.
    const int32_t comp = static_cast<int16_t>(k.component);
    for (uint32_t t = 0; t < 4; ++t) {
      for (uint32_t c = 0; c < 3; ++c) {
        const bool tile_hit = k.tile < 0 || static_cast<uint32_t>(k.tile) == t;
        const bool comp_hit = comp == -1 || static_cast<uint32_t>(comp) == c;
        // Looks at every entry and not just the selected one: those outside the selection must
        // still hold the default of 15.
        for (uint32_t r = 0; r <= kMaxLevels; ++r) {
          const bool hit = tile_hit && comp_hit && (k.resolution < 0 || static_cast<uint32_t>(k.resolution) == r);
          const CodingStyle& cs = tc(*e.h, t, c).style;
          ASSERT_EQ(cs.ppx[r], hit ? k.w : 15u) << t << " " << c << " " << r;
          ASSERT_EQ(cs.ppy[r], hit ? k.h : 15u) << t << " " << c << " " << r;
        }
      }
    }
  }
}

// No image size has been set here, so the rectangles are clipped to a fixed scale of 0 to 1000 and
// not to pixels. A width or height of 0 means up to the far edge: at x 100, y 300 it gives 900 by
// 700. A start beyond the edge is pulled back to 1000 and leaves a width of 0.
TEST(CompressApiRoi, RectanglesAreClippedAndCounted) {
  struct Case {
    uint32_t x, y, w, h;
    RegionOfInterest want;
  };
  const Case cases[] = {
      {900, 0, 500, 0, {900, 0, 100, 1000}},  {10, 20, 30, 40, {10, 20, 30, 40}},
      {100, 300, 0, 0, {100, 300, 900, 700}}, {1200, 50, 10, 2000, {1000, 50, 0, 950}},
      {0, 999, 1000, 1, {0, 999, 1000, 1}},   {0, 999, 1001, 2, {0, 999, 1000, 1}},
  };
  Encoder e;
  ASSERT_EQ(e.start(1), 0);
  uint32_t n = 0;
  for (const Case& k : cases) {
    ASSERT_EQ(JP2_Compress_SetROI(e.h, k.x, k.y, k.w, k.h), 0);
    // Regions are appended in call order. The counter has already moved on when the checks run, so
    // the number printed on a failure is one above the region's index.
    const RegionOfInterest& r = e.h->params.roi[n++];
    EXPECT_EQ(r.x, k.want.x) << n;
    EXPECT_EQ(r.y, k.want.y) << n;
    EXPECT_EQ(r.width, k.want.width) << n;
    EXPECT_EQ(r.height, k.want.height) << n;
  }
  // Fills the remaining slots, so that the next call is the seventeenth and meets the limit.
  while (n < 16) {
    ASSERT_EQ(JP2_Compress_SetROI(e.h, n, n, 1, 1), 0);
    ++n;
  }
  EXPECT_EQ(e.h->params.roi_count, 16u);
  const std::vector<uint64_t> before = snapshot(*e.h);
  EXPECT_EQ(JP2_Compress_SetROI(e.h, 1, 1, 1, 1), JP2_ERR_ROI_COUNT);
  EXPECT_EQ(snapshot(*e.h), before);

  // Values above 10 are stored as 10 without an error, even 0xFFFFFFFF, so the number is limited
  // before it is narrowed to its 8-bit field.
  const std::pair<uint32_t, uint8_t> enhance[] = {{40, 10}, {3, 3}, {0, 0}, {10, 10}, {11, 10}, {0xFFFFFFFF, 10}};
  for (const auto& [value, stored] : enhance) {
    EXPECT_EQ(JP2_Compress_SetROI_Enhance(e.h, value), 0);
    EXPECT_EQ(e.h->params.roi_enhance, stored) << value;
  }
}

// ---------------------------------------------------------------------------
// Handles.

TEST(CompressApiHandle, StartChecksAndDefaults) {
  // Starts as a non-null value, so the null found after a refused count must have been written by
  // Start.
  JP2_Compress_Handle h = reinterpret_cast<JP2_Compress_Handle>(1);
  EXPECT_EQ(JP2_Compress_Start(nullptr, nullptr, 0, nullptr, 0, 1), JP2_ERR_NULL_ARGUMENT);
  // 16385 is one above the largest accepted count. 65537 would be 1 if it were cut to 16 bits, so
  // it shows that the full number is checked.
  for (int32_t components : {0, -1, 16385, 65537}) {
    EXPECT_EQ(JP2_Compress_Start(&h, nullptr, 0, nullptr, 0, components), JP2_ERR_COMPONENTS) << components;
    EXPECT_EQ(h, nullptr);
  }
  ASSERT_EQ(JP2_Compress_Start(&h, nullptr, 0, nullptr, 0, 16384), 0);
  EXPECT_EQ(JP2_Compress_End(h), 0);

  CountingAllocator ca;
  ca.odd = true;
  Encoder e;
  ASSERT_EQ(e.start(3, &ca), 0);
  // Start makes one allocation and places the handle and its arrays inside it. Each of them must
  // still begin on a 16-byte boundary, which the loop below checks one by one.
  EXPECT_EQ(ca.allocations, 1);
  const EncoderHandle& k = *e.h;
  for (const void* p : {static_cast<const void*>(&k), static_cast<const void*>(k.coding.single_components),
                        static_cast<const void*>(k.coding.width), static_cast<const void*>(k.coding.height),
                        static_cast<const void*>(k.coding.is_signed), static_cast<const void*>(k.main.depth),
                        static_cast<const void*>(k.main.xrsiz), static_cast<const void*>(k.main.yrsiz)})
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  const uint16_t one = 1;
  // Looks at the first byte in memory of the number 1: it is 1 on a little-endian machine, giving
  // 0, and 0 on a big-endian one, giving 1. The expected default therefore follows the machine the
  // test runs on.
  const int32_t machine = *reinterpret_cast<const uint8_t*>(&one) == 1 ? 0 : 1;
  // Written as a number and not as kCompressMagic, so a change to the constant would be noticed
  // here.
  EXPECT_EQ(k.magic, 12345u);
  EXPECT_EQ(k.main.csiz, 3);
  // There is already one tile before any size is known, which is why per-tile properties can be
  // set right after Start.
  EXPECT_EQ(k.main.tile_count, 1u);
  EXPECT_EQ(k.main.xsiz, 0u);
  EXPECT_EQ(k.params.file_format, 1);
  EXPECT_EQ(k.coding.colour_type, 10);
  EXPECT_EQ(k.coding.byte_order, machine);
  EXPECT_EQ(k.coding.machine_byte_order, machine);
  EXPECT_EQ(k.coding.rate_mode, 0);
  EXPECT_EQ(k.output.capacity, 2048u);
  EXPECT_EQ(k.params.roi_count, 0u);
  EXPECT_EQ(k.params.roi_enhance, 10);
  EXPECT_EQ(k.main.tiles[0].layers, 1);
  EXPECT_EQ(k.main.tiles[0].progression, 0);
  for (uint32_t c = 0; c < 3; ++c) {
    const ComponentCoding& cc = tc(k, 0, c);
    EXPECT_EQ(cc.style.levels, 5);
    EXPECT_EQ(cc.style.xcb, 6);
    EXPECT_EQ(cc.style.ycb, 6);
    EXPECT_EQ(cc.style.transform, 1);
    EXPECT_EQ(style_bits(cc.style), 0u);
    EXPECT_EQ(cc.quant.style, 0);
    EXPECT_EQ(cc.quant.guard_bits, 2);
    // Packs both exponents into one comparison: 15 * 100 + 15 = 1515.
    for (uint32_t r = 0; r <= kMaxLevels; ++r) EXPECT_EQ(cc.style.ppx[r] * 100 + cc.style.ppy[r], 1515);
    EXPECT_EQ(k.coding.width[c] + k.coding.height[c] + k.coding.is_signed[c], 0u);
    EXPECT_EQ(k.main.depth[c], 0);
  }
}

TEST(CompressApiHandle, NullReleasedAndOtherDirectionAreRefused) {
  CountingAllocator ca;
  ca.keep = true;  // the released handle stays readable for the checks below
  Encoder e;
  ASSERT_EQ(e.start(1, &ca), 0);
  // Copied before end clears the wrapper's own pointer, so the released handle can still be passed
  // in below.
  JP2_Compress_Handle released = e.h;
  ASSERT_EQ(e.end(), 0);
  EXPECT_EQ(ca.live(), 0);
  MemoryInput in;
  test::Decoder d;
  ASSERT_EQ(d.open(in, 1), 0);
  const JP2_Compress_Handle decoder = reinterpret_cast<JP2_Compress_Handle>(d.h);
  // The three bad handles fail for different reasons: no address, a magic that End has cleared,
  // and the magic of the other direction. The arguments are otherwise plausible, so the handle
  // must be what is refused.
  for (JP2_Compress_Handle bad : {static_cast<JP2_Compress_Handle>(nullptr), released, decoder}) {
    EXPECT_EQ(JP2_Compress_SetProp(bad, JP2_PROP_WIDTH, 1, -1, -1), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Compress_SetResolution(bad, 1, 1, nullptr, 0, 0), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Compress_SetPrecinct(bad, 15, 15, -1, -1, -1), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Compress_SetROI(bad, 0, 0, 0, 0), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Compress_SetROI_Enhance(bad, 1), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Compress_End(bad), JP2_ERR_HANDLE);
  }
  EXPECT_EQ(d.h->magic, kDecompressMagic);  // untouched

  // A live compression handle given to every decompression function.
  Encoder live;
  ASSERT_EQ(live.start(1), 0);
  const JP2_Decompress_Handle other = reinterpret_cast<JP2_Decompress_Handle>(live.h);
  uintptr_t value = 0;
  uint32_t a = 0, b = 0;
  JP2_Image_Info* info = nullptr;
  EXPECT_EQ(JP2_Decompress_SetProp(other, JP2_PROP_BYTE_ORDER, 1), JP2_ERR_HANDLE);
  EXPECT_EQ(JP2_Decompress_GetProp(other, JP2_PROP_WIDTH, &value, 0, 0), JP2_ERR_HANDLE);
  EXPECT_EQ(JP2_Decompress_GetInformation(other, &info), JP2_ERR_HANDLE);
  EXPECT_EQ(JP2_Decompress_GetResolution(other, &a, &b, nullptr, 0, 0), JP2_ERR_HANDLE);
  EXPECT_EQ(JP2_Decompress_GetPrecinct(other, &a, &b, 0, 0, 0), JP2_ERR_HANDLE);
  EXPECT_EQ(JP2_Decompress_Image(other), JP2_ERR_HANDLE);
  // A refused End must release nothing: the handle is still live afterwards and is ended by its
  // own wrapper.
  EXPECT_EQ(JP2_Decompress_End(other), JP2_ERR_HANDLE);
  EXPECT_EQ(live.h->magic, kCompressMagic);
}

// ---------------------------------------------------------------------------
// Memory.

TEST(CompressApiMemory, EveryAllocationFailureIsReportedAndLeaksNothing) {
  // Start, then tile changes that lay the per-tile parameters out anew:
  // 1 -> 2 -> 8 -> 12 tiles, a size change that keeps 12 (tile width
  // scaled to 32), then 4 and 1.
  const Step script[] = {
      {JP2_PROP_WIDTH, 100, -1, -1},     {JP2_PROP_HEIGHT, 100, -1, -1},     {JP2_PROP_GUARD_BITS, 5, -1, 1},
      {JP2_PROP_TILE_WIDTH, 50, -1, -1}, {JP2_PROP_TILE_HEIGHT, 25, -1, -1}, {JP2_PROP_TILE_WIDTH, 40, -1, -1},
      {JP2_PROP_WIDTH, 80, -1, -1},      {JP2_PROP_TILE_WIDTH, 0, -1, -1},   {JP2_PROP_TILE_HEIGHT, 0, -1, -1},
  };
  // Run n makes the nth allocation fail, and the loop stops at the first run that gets through the
  // whole script. Each allocation the script makes is thus the failing one exactly once.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    CountingAllocator ca;
    ca.fail_at = n;
    Encoder e;
    int32_t st = e.start(2, &ca);
    // Only the very first allocation belongs to Start. When it fails there is no handle, so
    // nothing is left to end and the allocator must already be empty.
    if (st) {
      EXPECT_EQ(st, JP2_ERR_MEMORY);
      EXPECT_EQ(e.h, nullptr);
      EXPECT_EQ(ca.live(), 0);
      continue;
    }
    bool failed = false;
    for (const Step& s : script) {
      // Taken before each step, since it is not known in advance which step will meet the failure.
      const std::vector<uint64_t> before = snapshot(*e.h);
      st = e.set(s.property, s.value, s.tile, s.component);
      if (st) {
        EXPECT_EQ(st, JP2_ERR_MEMORY) << "property " << s.property;
        EXPECT_EQ(snapshot(*e.h), before);
        failed = true;
        break;
      }
    }
    // After a failed layout the handle still owns its old block, and an ordinary End must be able
    // to release all of it.
    EXPECT_EQ(e.end(), 0);
    EXPECT_EQ(ca.live(), 0);
    if (!failed) {
      // The four blocks are for 2, 8, 12 and 4 tiles. The size change keeps 12 and needs no new
      // block, and the return to one tile uses the records in the handle. That makes five
      // allocations, so run 6 is the first without a failure.
      EXPECT_EQ(n, 6);  // the handle and four per-tile blocks, then no failure
      break;
    }
  }
}

TEST(CompressApiMemory, FailingReleaseDuringRelayoutChangesNothing) {
  CountingAllocator ca;
  Encoder e;
  ASSERT_EQ(e.start(1, &ca), 0);
  ASSERT_EQ(e.set(JP2_PROP_WIDTH, 100), 0);
  ASSERT_EQ(e.set(JP2_PROP_HEIGHT, 100), 0);
  ASSERT_EQ(e.set(JP2_PROP_TILE_WIDTH, 50), 0);
  for (uintptr_t width : {25, 0}) {  // 2 -> 4 tiles (new block, old released), then 4 -> 1
    const std::vector<uint64_t> before = snapshot(*e.h);
    // Counts from the releases made so far, so it is the next one, that of the old per-tile block,
    // which fails.
    ca.fail_release_at = ca.releases + 1;
    // The status of the failing release reaches the caller unchanged.
    EXPECT_EQ(e.set(JP2_PROP_TILE_WIDTH, width), 77);
    EXPECT_EQ(snapshot(*e.h), before);
    // Still the handle and one per-tile block. When going from 2 to 4 tiles, the new block must
    // therefore have been given back after the old one could not be released.
    EXPECT_EQ(ca.live(), 2);
    // Only one release was set to fail, so the same call now goes through from the unchanged
    // state.
    ASSERT_EQ(e.set(JP2_PROP_TILE_WIDTH, width), 0);
  }
  EXPECT_EQ(e.h->main.tile_count, 1u);
  EXPECT_EQ(ca.live(), 1);
}

// ---------------------------------------------------------------------------
// End.

// A handle holding every kind of block End releases: the per-tile block,
// coded-data chunks, an image block, the tile grid.
void fill_blocks(EncoderHandle& h) {
  // The function returns void because the ASSERT macros need that. A failure here leaves only this
  // function, not the calling test, which is why the caller counts the live blocks afterwards.
  ASSERT_EQ(JP2_Compress_SetProp(&h, JP2_PROP_WIDTH, 64, -1, -1), 0);
  ASSERT_EQ(JP2_Compress_SetProp(&h, JP2_PROP_HEIGHT, 64, -1, -1), 0);
  ASSERT_EQ(JP2_Compress_SetProp(&h, JP2_PROP_TILE_WIDTH, 32, -1, -1), 0);
  const std::vector<uint8_t> bytes(5000);
  ASSERT_NE(store_coded_bytes(h.store, h.alloc, bytes.data(), 100), nullptr);
  // The 5000 bytes do not go into the chunk begun for the first 100, so the store must then hold
  // two chunks, each a block that End has to release.
  ASSERT_NE(store_coded_bytes(h.store, h.alloc, bytes.data(), 5000), nullptr);
  ASSERT_EQ(h.store.count, 2u);
  uint8_t* line = nullptr;
  ASSERT_EQ(carve_block(
                h.alloc, [&](Carve& c) { line = c.take<uint8_t>(64); }, &h.image_raw),
            0);
  // Points into the image block owned by image_raw, so it is not a block of its own to release.
  h.coding.line = line;
  ASSERT_EQ(build_tile_grid(h.alloc, h.main, h.params.grid, nullptr), 0);
}

TEST(CompressApiEnd, ReleasesEveryBlockAndRetriesAfterAFailingRelease) {
  // Run 0 has no failure, runs 1 to 6 fail at each of the six releases in turn, and run 7 asks for
  // a failure after the last one, so End must succeed as in run 0.
  for (int failing = 0; failing <= 7; ++failing) {
    SCOPED_TRACE(failing);
    CountingAllocator ca;
    Encoder e;
    ASSERT_EQ(e.start(2, &ca), 0);
    fill_blocks(*e.h);
    ASSERT_EQ(ca.live(), 6);  // handle, per-tile block, two chunks, image block, grid
    if (failing) ca.fail_release_at = failing;
    const int32_t st = JP2_Compress_End(e.h);
    if (failing && failing <= 6) {
      EXPECT_EQ(st, 77);
      EXPECT_EQ(e.h->magic, kCompressMagic);  // still live
      // If release k fails, the k - 1 before it have gone through: with k = 3, four of the six
      // blocks remain. The handle's own block has to come last, since its magic is still read
      // after each failure.
      EXPECT_EQ(ca.live(), 6 - (failing - 1));
      // The second call must carry on with the remaining blocks and not release again what is
      // already gone.
      EXPECT_EQ(JP2_Compress_End(e.h), 0);
    } else {
      EXPECT_EQ(st, 0);
    }
    // End was called directly and not through the wrapper, so the pointer is cleared by hand to
    // keep the destructor from ending the handle again.
    e.h = nullptr;
    EXPECT_EQ(ca.live(), 0);
  }
}

TEST(CompressApiEnd, FlushesTheLastBytesAndAFailedWriteCanBeRetried) {
  CountingAllocator ca;
  ca.keep = true;
  Encoder e;
  ASSERT_EQ(e.start(1, &ca), 0);
  // Bytes left in the output buffer as encoding leaves them.
  std::vector<uint8_t> buffer = {1, 2, 3, 4, 5, 0, 0, 0};
  OutputBuffer& o = e.h->output;
  // The buffer belongs to the test's vector and not to the allocator, so the handle stays the only
  // live block counted below.
  o.buffer = buffer.data();
  o.capacity = 8;
  o.base = 100;
  o.fill = 5;
  // The values have to agree with each other: base 100 plus fill 5 gives the highest position,
  // 105. With a capacity of 8 the buffer is not full, so these bytes are still waiting to be
  // written when End is called.
  o.highest = 105;
  // Without a write callback the bytes cannot go anywhere.
  EXPECT_EQ(JP2_Compress_End(e.h), JP2_ERR_NO_OUTPUT);
  EXPECT_EQ(ca.live(), 1);
  Sink sink;
  sink.fail_with = 9;
  ASSERT_EQ(e.set(JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&Sink::write)), 0);
  ASSERT_EQ(e.set(JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&sink)), 0);
  // The callback's own status comes back from End. The bytes must be written before anything is
  // released, or there would be nothing left to retry with; the live count and the magic confirm
  // that order.
  EXPECT_EQ(JP2_Compress_End(e.h), 9);
  EXPECT_EQ(ca.live(), 1);
  EXPECT_EQ(e.h->magic, kCompressMagic);
  sink.fail_with = 0;
  // Kept because end clears the wrapper's pointer, while the checks below still read the handle's
  // memory, which the allocator was told to keep.
  JP2_Compress_Handle h = e.h;
  EXPECT_EQ(e.end(), 0);
  EXPECT_EQ(ca.live(), 0);
  EXPECT_EQ(h->magic, 0u);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].offset, 100u);
  EXPECT_EQ(sink.calls[0].count, 5u);
  // The output is indexed by stream position, so the five bytes begin at 100, the base set above.
  EXPECT_EQ(std::vector<uint8_t>(sink.out.begin() + 100, sink.out.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(JP2_Compress_End(h), JP2_ERR_HANDLE);
}

}  // namespace
}  // namespace kestrove
