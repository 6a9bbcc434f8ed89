// The encoder's matrix: reversible streams over depths, signs, component
// counts, sub-sampling, offsets, tiles, levels, tiny shapes, progression
// orders, layers, markers, precincts, code-block sizes, style switches and
// regions, each decoded back to the exact image by our decoder and, up to 16
// bits, by both peers; irreversible streams whose peer decodes stay within
// one of ours; targets that are never exceeded, down to the smallest one
// accepted; failing writes, lines and allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "encode_support.h"
#include "interop_support.h"
#include "peer_support.h"

namespace kestrove {
namespace {

using interop::ImageSpec;
using interop::Plane;
using test::Encoded;
using test::Prop;

constexpr uint32_t kReset = 2, kTerminate = 4, kCausal = 8, kPredictable = 16, kSegmentation = 32;

struct PrecinctSet {
  uint32_t width_exponent, height_exponent;
  int32_t tile = -1, component = -1, resolution = -1;
};

struct Region {
  uint32_t x, y, width, height;
};

struct Case {
  std::string name;
  ImageSpec image;
  std::vector<Prop> props;
  std::vector<PrecinctSet> precincts = {};
  std::vector<Region> regions = {};
  int32_t enhance = -1;  // JP2_Compress_SetROI_Enhance when not -1
  // Which peers decode it (depth 16 and less): where one cannot, the case
  // says why.
  enum Peers : uint8_t { both, opj_only, none } peers = both;
};

// grk_decompress misreads images and tiles whose vertical origin is not a
// multiple of 2^levels when they are only a few rows high: it gets the rows
// of opj_compress's own stream of a 9x7 image at offset (0, 4) with three
// levels wrong too, which opj_decompress and our decoder give back exactly.
constexpr Case::Peers kGrkMisreadsOrigins = Case::opj_only;
// grk_decompress refuses code-blocks of more than 25 coded bit-planes (a
// region's shift adds to them), opj_decompress those of more than 30.
constexpr Case::Peers kGrkTooManyPlanes = Case::opj_only;
constexpr Case::Peers kPeersTooManyPlanes = Case::none;

uint32_t prop_value(const Case& c, int32_t property, uint32_t otherwise) {
  uint32_t v = otherwise;
  for (const Prop& p : c.props)
    if (p.property == property && p.tile == -1) v = static_cast<uint32_t>(p.value);
  return v;
}

uint64_t raw_bytes(const ImageSpec& s) {
  uint64_t n = 0;
  for (const Plane& p : interop::make_image(s)) n += uint64_t{p.width} * p.height * ((p.depth + 7) / 8);
  return n;
}

// A bare codestream unless the case asks for a JP2 file; the image's offset
// first. Layers without a target share half the raw size
// (about 2.5 times that with the last layer's allowance), less the minimum
// of 100 + 30 j bytes that every layer takes first: on small images with
// many layers that is less than the lossless stream. Reversible cases with
// layers therefore get a target well above any lossless size.
std::vector<Prop> props_of(const Case& c) {
  std::vector<Prop> p = {{JP2_PROP_FILE_FORMAT, 0}};
  if (c.image.x0) p.push_back({JP2_PROP_IMAGE_OFFSET_X, c.image.x0});
  if (c.image.y0) p.push_back({JP2_PROP_IMAGE_OFFSET_Y, c.image.y0});
  p.insert(p.end(), c.props.begin(), c.props.end());
  if (prop_value(c, JP2_PROP_LAYERS, 1) > 1 && prop_value(c, JP2_PROP_TARGET_SIZE, 0) == 0 &&
      prop_value(c, JP2_PROP_REVERSIBLE, 1) == 1)
    p.push_back({JP2_PROP_TARGET_SIZE, static_cast<uintptr_t>(64 * raw_bytes(c.image) + 65536)});
  return p;
}

test::HandleSetup setup_of(const Case& c) {
  return [&c](JP2_Compress_Handle h) -> int32_t {
    for (const PrecinctSet& p : c.precincts)
      if (int32_t st =
              JP2_Compress_SetPrecinct(h, p.width_exponent, p.height_exponent, p.tile, p.component, p.resolution))
        return st;
    for (const Region& r : c.regions)
      if (int32_t st = JP2_Compress_SetROI(h, r.x, r.y, r.width, r.height)) return st;
    if (c.enhance >= 0) return JP2_Compress_SetROI_Enhance(h, static_cast<uint32_t>(c.enhance));
    return 0;
  };
}

Encoded encode_case(const Case& c, const std::vector<Plane>& planes) {
  return test::encode(planes, props_of(c), -1, setup_of(c));
}

std::string encode_problems(const Encoded& e) {
  std::string s;
  if (e.status) s += e.failed_call + " returned " + std::to_string(e.status) + "; ";
  if (e.stray_lines) s += "lines asked for outside the image; ";
  if (e.writes_out_of_order) s += "writes not at consecutive offsets; ";
  if (e.leaked_blocks) s += std::to_string(e.leaked_blocks) + " blocks not released; ";
  return s;
}

std::string same_planes(const std::vector<Plane>& want, const std::vector<Plane>& got) {
  const interop::Difference d = interop::compare(want, got);
  return d.shape.empty() && d.mismatches == 0 ? "" : interop::describe(d);
}

// ---------------------------------------------------------------------------
// The reversible matrix.

std::string n(const char* what, uint64_t v) { return what + std::to_string(v); }

std::vector<Case> reversible_cases() {
  std::vector<Case> v;
  // Depth and sign, with one to five components.
  const uint32_t depths[] = {1, 4, 8, 12, 16, 28};
  for (uint32_t i = 0; i < 6; ++i)
    for (bool s : {false, true}) {
      const uint32_t comps = 1 + (2 * i + s) % 5;
      v.push_back({n("depth ", depths[i]) + (s ? " signed, " : " unsigned, ") + n("components ", comps),
                   {29 + 3 * i, 21 + 2u * s, comps, depths[i], s},
                   {}});
    }
  // The component transform at every depth that leaves it room.
  for (auto [depth, s, comps] : {std::tuple{1u, false, 3u},
                                 {8u, false, 3u},
                                 {12u, true, 4u},
                                 {16u, false, 3u},
                                 {16u, true, 5u},
                                 {28u, false, 3u}})
    v.push_back({n("colour, depth ", depth) + (s ? " signed" : "") + n(", components ", comps),
                 {31, 26, comps, depth, s},
                 {{JP2_PROP_COLOUR_TYPE, 20}}});
  // Levels 0 to 8 on one image, beyond that on tiny ones.
  for (uint32_t l = 0; l <= 8; ++l) v.push_back({n("levels ", l), {45, 33, 2, 12}, {{JP2_PROP_LEVELS, l}}});
  v.push_back({"1x1, no levels", {1, 1}, {{JP2_PROP_LEVELS, 0}}});
  v.push_back({"1x1, 16 levels", {1, 1, 3, 16, true}, {{JP2_PROP_LEVELS, 16}}});
  v.push_back({"1x1 at an offset, empty resolutions", {1, 1, 1, 8, false, "", 1, 1}, {{JP2_PROP_LEVELS, 5}}});
  v.push_back({"2x3, 12 levels", {2, 3, 2, 8}, {{JP2_PROP_LEVELS, 12}}});
  v.push_back({"1x50", {1, 50, 1, 12}, {{JP2_PROP_LEVELS, 6}}});
  v.push_back({"50x1", {50, 1, 2, 8, true}, {{JP2_PROP_LEVELS, 6}}});
  v.push_back({"1x70, 10 levels, tiles", {1, 70, 1, 8}, {{JP2_PROP_LEVELS, 10}, {JP2_PROP_TILE_HEIGHT, 16}}});
  v.push_back({"70x1 at an offset, 9 levels", {70, 1, 1, 8, false, "", 3, 0}, {{JP2_PROP_LEVELS, 9}}});
  // Sub-sampling (three components never 1x1:2x2:2x2 nor 2x1 chroma: the
  // peers turn those into RGB). With an image offset the sizes are chosen
  // to fit the factors without it too: the sizes are set first, and an
  // offset set on a grid that had to grow to fit them is scaled with it.
  v.push_back({"sub-sampled 1x1:2x2", {41, 29, 2, 8, false, "1x1:2x2"}, {}});
  v.push_back({"sub-sampled 1x1:1x2:3x1", {38, 27, 3, 8, false, "1x1:1x2:3x1"}, {}});
  v.push_back({"sub-sampled 1x1:2x2:2x2:1x1", {33, 31, 4, 12, true, "1x1:2x2:2x2:1x1"}, {}});
  v.push_back({"sub-sampled 3x2:1x1:2x3:4x4:1x1", {43, 37, 5, 4, false, "3x2:1x1:2x3:4x4:1x1"}, {}});
  v.push_back({"sub-sampled 3x5", {47, 41, 1, 16, false, "3x5"}, {}});
  v.push_back({"sub-sampled 2x2:1x1 at an offset", {37, 26, 2, 8, false, "2x2:1x1", 2, 4}, {}});
  v.push_back({"sub-sampled 1x1:2x2:4x2, PCRL", {40, 40, 3, 8, false, "1x1:2x2:4x2"}, {{JP2_PROP_PROGRESSION, 3}}});
  v.push_back({"sub-sampled 1x1:4x4, RPCL, offsets and tiles",
               {45, 39, 2, 8, false, "1x1:4x4", 8, 4},
               {{JP2_PROP_PROGRESSION, 2}, {JP2_PROP_TILE_WIDTH, 16}, {JP2_PROP_TILE_HEIGHT, 16}}});
  v.push_back({"tiles with empty tile-components, RPCL, layers",
               {10, 8, 2, 8, false, "1x1:4x4"},
               {{JP2_PROP_TILE_WIDTH, 3}, {JP2_PROP_TILE_HEIGHT, 2}, {JP2_PROP_PROGRESSION, 2}, {JP2_PROP_LAYERS, 3}}});
  // Many components: above 256 the component indices of COC and QCC take
  // two bytes.
  v.push_back({"257 components, coding per component",
               {3, 2, 257, 8},
               {{JP2_PROP_LEVELS, 1, -1, 256},
                {JP2_PROP_LEVELS, 0, -1, 3},
                {JP2_PROP_CODEBLOCK_STYLE, kTerminate, -1, 255},
                {JP2_PROP_GUARD_BITS, 3, -1, 100}},
               {{1, 1, -1, 256, -1}}});
  // Offsets and many tiles.
  v.push_back({"7x5 tiles",
               {63, 35, 2, 8},
               {{JP2_PROP_TILE_WIDTH, 9}, {JP2_PROP_TILE_HEIGHT, 7}},
               {},
               {},
               -1,
               kGrkMisreadsOrigins});
  v.push_back(
      {"7x5 tiles with image and tile offsets",
       {70, 33, 3, 8, false, "", 13, 7},
       {{JP2_PROP_TILE_WIDTH, 12}, {JP2_PROP_TILE_HEIGHT, 8}, {JP2_PROP_TILE_OFFSET_X, 5}, {JP2_PROP_TILE_OFFSET_Y, 3}},
       {},
       {},
       -1,
       kGrkMisreadsOrigins});
  v.push_back({"first tile one sample wide and high",
               {40, 30, 1, 8, false, "", 15, 9},
               {{JP2_PROP_TILE_WIDTH, 16}, {JP2_PROP_TILE_HEIGHT, 10}},
               {},
               {},
               -1,
               kGrkMisreadsOrigins});
  v.push_back({"tiles one row high", {50, 20, 1, 8}, {{JP2_PROP_TILE_HEIGHT, 1}}});
  v.push_back({"tiles, offsets and sub-sampling",
               {41, 27, 2, 8, false, "1x1:2x2", 4, 2},
               {{JP2_PROP_TILE_WIDTH, 10},
                {JP2_PROP_TILE_HEIGHT, 10},
                {JP2_PROP_TILE_OFFSET_X, 2},
                {JP2_PROP_TILE_OFFSET_Y, 1}},
               {},
               {},
               -1,
               kGrkMisreadsOrigins});
  v.push_back({"levels, code-blocks and guard bits per tile",
               {64, 64, 2, 8},
               {{JP2_PROP_TILE_WIDTH, 32},
                {JP2_PROP_TILE_HEIGHT, 32},
                {JP2_PROP_LEVELS, 0, 0},
                {JP2_PROP_LEVELS, 1, 1},
                {JP2_PROP_LEVELS, 6, 3},
                {JP2_PROP_CODEBLOCK_WIDTH, 4, 2},
                {JP2_PROP_CODEBLOCK_HEIGHT, 8, 1, 1},
                {JP2_PROP_GUARD_BITS, 4, 3, 0}}});
  v.push_back({"guard bits 1", {33, 25, 1, 8}, {{JP2_PROP_GUARD_BITS, 1}}});
  v.push_back({"guard bits 7", {33, 25, 1, 16}, {{JP2_PROP_GUARD_BITS, 7}}});
  // Every progression order with layers, markers, precincts and levels that
  // differ per component; once on one tile, once on four with sub-sampling.
  const uint32_t layers_a[] = {1, 3, 6, 13, 31}, layers_b[] = {2, 5, 8, 20, 31};
  for (uint32_t order = 0; order < 5; ++order) {
    v.push_back({n("order ", order) + n(", layers ", layers_a[order]) + n(", markers ", order % 4),
                 {37, 29, 3, 8},
                 {{JP2_PROP_PROGRESSION, order},
                  {JP2_PROP_LAYERS, layers_a[order]},
                  {JP2_PROP_MARKERS, order % 4},
                  {JP2_PROP_LEVELS, 3, -1, 1},
                  {JP2_PROP_LEVELS, 1, -1, 2}},
                 {{4, 4}}});
    v.push_back({n("order ", order) + n(", 4 tiles, layers ", layers_b[order]) + ", SOP and EPH",
                 {50, 44, 2, 12, true, "1x1:2x2"},
                 {{JP2_PROP_PROGRESSION, order},
                  {JP2_PROP_LAYERS, layers_b[order]},
                  {JP2_PROP_MARKERS, 3},
                  {JP2_PROP_TILE_WIDTH, 25},
                  {JP2_PROP_TILE_HEIGHT, 22},
                  {JP2_PROP_LEVELS, 2, 1},
                  {JP2_PROP_LEVELS, 4, -1, 1},
                  {JP2_PROP_CODEBLOCK_WIDTH, 8},
                  {JP2_PROP_CODEBLOCK_HEIGHT, 8}},
                 {{3, 2, -1, -1, -1}, {2, 2, -1, 1, 0}, {1, 1, 2, 0, -1}}});
  }
  // Precincts.
  v.push_back({"precincts of one sample at resolution 0, two above",
               {16, 12, 1, 8},
               {{JP2_PROP_LEVELS, 2}},
               {{1, 1}, {0, 0, -1, -1, 0}}});
  v.push_back({"precincts smaller than code-blocks, layers",
               {40, 36, 1, 8},
               {{JP2_PROP_LAYERS, 3}, {JP2_PROP_CODEBLOCK_WIDTH, 32}, {JP2_PROP_CODEBLOCK_HEIGHT, 32}},
               {{2, 3}, {5, 4, -1, -1, 3}}});
  v.push_back({"precincts at an offset, per tile",
               {48, 40, 2, 8, false, "", 11, 5},
               {{JP2_PROP_TILE_WIDTH, 24}, {JP2_PROP_TILE_HEIGHT, 20}, {JP2_PROP_TILE_OFFSET_X, 3}},
               {{3, 3}, {2, 4, 1, -1, -1}, {4, 2, 2, 1, -1}},
               {},
               -1,
               kGrkMisreadsOrigins});
  // Code-block sizes.
  for (auto [w, h, iw, ih, levels] : {std::tuple{4u, 4u, 37u, 29u, 5u},
                                      {1024u, 4u, 1100u, 9u, 1u},
                                      {4u, 1024u, 9u, 1100u, 1u},
                                      {64u, 64u, 130u, 70u, 5u},
                                      {32u, 128u, 70u, 260u, 2u},
                                      {128u, 32u, 140u, 66u, 3u}})
    v.push_back({n("code-blocks ", w) + n("x", h),
                 {iw, ih, 1, 8},
                 // The smaller side first: the exponents may never add up to more than 12.
                 {{w < h ? JP2_PROP_CODEBLOCK_WIDTH : JP2_PROP_CODEBLOCK_HEIGHT, std::min(w, h)},
                  {w < h ? JP2_PROP_CODEBLOCK_HEIGHT : JP2_PROP_CODEBLOCK_WIDTH, std::max(w, h)},
                  {JP2_PROP_LEVELS, levels}}});
  v.push_back({"code-blocks per component, 8x512 and 16x16",
               {50, 600, 2, 8},
               {{JP2_PROP_LEVELS, 1},
                {JP2_PROP_CODEBLOCK_WIDTH, 8, -1, 0},
                {JP2_PROP_CODEBLOCK_HEIGHT, 512, -1, 0},
                {JP2_PROP_CODEBLOCK_WIDTH, 16, -1, 1},
                {JP2_PROP_CODEBLOCK_HEIGHT, 16, -1, 1}}});
  // Style switches, alone and together, with layers.
  const uint32_t styles[] = {kReset,
                             kTerminate,
                             kCausal,
                             kPredictable,
                             kSegmentation,
                             kReset | kTerminate,
                             kCausal | kSegmentation,
                             kTerminate | kPredictable,
                             kReset | kCausal | kPredictable | kSegmentation,
                             kReset | kTerminate | kCausal | kPredictable | kSegmentation};
  for (uint32_t i = 0; i < 10; ++i)
    v.push_back({n("style ", styles[i]) + n(", layers ", 1 + i % 4),
                 {40, 36, 1 + i % 2, 8},
                 {{JP2_PROP_CODEBLOCK_STYLE, styles[i]},
                  {JP2_PROP_LAYERS, 1 + i % 4},
                  {JP2_PROP_CODEBLOCK_WIDTH, 16},
                  {JP2_PROP_CODEBLOCK_HEIGHT, 16}}});
  v.push_back({"style per component",
               {40, 36, 2, 12},
               {{JP2_PROP_CODEBLOCK_STYLE, kTerminate | kPredictable, -1, 0},
                {JP2_PROP_CODEBLOCK_STYLE, kCausal | kReset, -1, 1},
                {JP2_PROP_LAYERS, 2}}});
  // Regions of interest.
  v.push_back({"region in the middle", {48, 40, 1, 8}, {}, {}, {{250, 250, 500, 500}}});
  v.push_back({"two regions, colour, 12 bits",
               {48, 40, 3, 12},
               {{JP2_PROP_COLOUR_TYPE, 20}},
               {},
               {{0, 0, 300, 200}, {600, 500, 300, 400}},
               -1,
               kGrkTooManyPlanes});
  v.push_back({"region at the corner, signed", {45, 39, 1, 8, true}, {}, {}, {{900, 900, 100, 100}}});
  v.push_back({"region over everything", {30, 30, 2, 8}, {}, {}, {{0, 0, 0, 0}}});
  v.push_back({"region, 4 tiles, layers, SOP and EPH",
               {64, 48, 2, 8},
               {{JP2_PROP_TILE_WIDTH, 32}, {JP2_PROP_TILE_HEIGHT, 24}, {JP2_PROP_LAYERS, 4}, {JP2_PROP_MARKERS, 3}},
               {},
               {{100, 300, 400, 300}}});
  v.push_back({"region, sub-sampled", {48, 40, 2, 8, false, "1x1:2x2"}, {}, {}, {{500, 0, 500, 500}}});
  v.push_back({"region, enhancement 0, layers", {48, 40, 1, 8}, {{JP2_PROP_LAYERS, 3}}, {}, {{200, 200, 300, 300}}, 0});
  // The largest shift a region may take (15: the region keeps its Mb planes
  // above the shift within 31) at the largest depth it allows.
  v.push_back({"region, 12 bits, shift 15", {40, 40, 1, 12}, {}, {}, {{300, 300, 400, 400}}, -1, kGrkTooManyPlanes});
  v.push_back({"region, 14 bits, no levels",
               {40, 40, 1, 14, true},
               {{JP2_PROP_LEVELS, 0}},
               {},
               {{0, 0, 500, 1000}},
               -1,
               kPeersTooManyPlanes});
  // Output through a buffer of one byte, and a JP2 file.
  v.push_back({"output buffer of one byte", {20, 20, 1, 8}, {{JP2_PROP_OUTPUT_BUFFER, 1}, {JP2_PROP_LAYERS, 2}}});
  v.push_back({"JP2 file, colour", {33, 21, 3, 8}, {{JP2_PROP_FILE_FORMAT, 1}, {JP2_PROP_COLOUR_TYPE, 20}}});
  return v;
}

TEST(CompressMatrix, ReversibleStreamsDecodeToTheImage) {
  const std::vector<Case> cases = reversible_cases();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    const Encoded e = encode_case(c, planes);
    EXPECT_EQ(encode_problems(e), "");
    if (e.status) continue;
    const interop::Decoded d = interop::decode(e.bytes, 0);
    EXPECT_TRUE(interop::clean(d)) << interop::describe(d);
    EXPECT_EQ(same_planes(planes, d.planes), "");
  }
  std::printf("%zu reversible cases\n", cases.size());
}

// A region shifts a tile-component's coefficients by its bands' largest Mb
// (guard bits + exponent - 1), and the region then needs 2 Mb of the 31
// planes a coefficient has: Mb at most 15. Reversible: the exponent is the
// depth plus the band's gain bits (2 for HH), so 12 bits is the deepest (in
// the matrix above) and 13 gives 16. Irreversible 9/7 at 12 bits: the LL
// band of five levels (energy weight about 33.9) has a relative step of
// 2^-12 / 33.9, about 2^-17.1, exponent 18 and Mb 19.
TEST(CompressMatrix, RegionsBeyondTheLargestShiftAreRefused) {
  const std::vector<Case> cases = {
      {"5/3, 13 bits", {20, 20, 1, 13}, {}, {}, {{0, 0, 500, 500}}},
      {"9/7, 12 bits", {20, 20, 1, 12}, {{JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_QUANTISATION, 2}}, {}, {{0, 0, 500, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = encode_case(c, interop::make_image(c.image));
    EXPECT_EQ(e.status, JP2_ERR_ROI_SHIFT);
    EXPECT_EQ(e.failed_call, "JP2_Compress_Image");
    EXPECT_TRUE(e.bytes.empty());
    EXPECT_EQ(e.leaked_blocks, 0);
  }
}

// ---------------------------------------------------------------------------
// The peers as independent decoders.

bool is_jp2(const std::vector<uint8_t>& b) { return b.size() > 4 && b[0] == 0 && b[3] == 12; }

// Decodes the stream with opj_decompress or grk_decompress into planes.
std::string peer_decode(const char* tool, const interop::fs::path& stream, const interop::fs::path& dir,
                        size_t components, std::vector<Plane>* planes) {
  const std::string stem = std::string(tool).substr(0, 3);
  const std::string cmd =
      std::string(tool) + " -i " + interop::quoted(stream) + " -o " + interop::quoted(dir / (stem + ".pgx"));
  const interop::fs::path log = dir / (stem + ".log");
  if (!interop::run(cmd, log)) return std::string(tool) + " failed: " + interop::read_text(log);
  planes->resize(components);
  for (size_t c = 0; c < components; ++c) {
    const interop::fs::path p = dir / (stem + "_" + std::to_string(c) + ".pgx");
    if (!interop::read_pgx(p, &(*planes)[c])) return "cannot read " + p.string() + ": " + interop::read_text(log);
  }
  return "";
}

// Writes the stream for the peers; every peer's decode goes to `check`. The
// case directory stays where a peer disagrees.
template <class Check>
void through_peers(const std::string& name, const std::vector<uint8_t>& bytes, size_t components, Case::Peers peers,
                   Check&& check) {
  std::string dir_name = "matrix_" + name;
  for (char& ch : dir_name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  const interop::fs::path dir = interop::case_dir(dir_name);
  const interop::fs::path stream = dir / (is_jp2(bytes) ? "ours.jp2" : "ours.j2k");
  ASSERT_TRUE(interop::write_file(stream, bytes));
  bool ok = true;
  for (const char* tool : {"opj_decompress", "grk_decompress"}) {
    if (peers == Case::opj_only && tool[0] == 'g') continue;
    SCOPED_TRACE(tool);
    std::vector<Plane> got;
    const std::string failed = peer_decode(tool, stream, dir, components, &got);
    EXPECT_EQ(failed, "");
    if (!failed.empty() || !check(got)) ok = false;
  }
  std::error_code ec;
  if (ok) interop::fs::remove_all(dir, ec);
}

// Half the reversible cases each, so that two runs share the work.
void peers_reproduce_the_image(uint32_t half) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_decompress", "grk_decompress"}));
  const std::vector<Case> cases = reversible_cases();
  uint32_t both = 0, opj = 0;
  for (size_t i = half; i < cases.size(); i += 2) {
    const Case& c = cases[i];
    if (c.image.depth > 16 || c.peers == Case::none) continue;
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    const Encoded e = encode_case(c, planes);
    EXPECT_EQ(encode_problems(e), "");
    if (e.status) continue;
    through_peers(c.name, e.bytes, planes.size(), c.peers, [&](const std::vector<Plane>& got) {
      const std::string diff = same_planes(planes, got);
      EXPECT_EQ(diff, "");
      return diff.empty();
    });
    ++(c.peers == Case::both ? both : opj);
  }
  std::printf("%u streams decoded exactly by both peers, %u by opj_decompress alone\n", both, opj);
}

PEER_TEST(CompressMatrixPeers, ReproduceTheImageFirstHalf) { peers_reproduce_the_image(0); }
PEER_TEST(CompressMatrixPeers, ReproduceTheImageSecondHalf) { peers_reproduce_the_image(1); }

// Irreversible streams: 9/7 with and without a target, 8, 12 and 16 bits.
std::vector<Case> irreversible_cases() {
  const std::vector<Prop> i97 = {{JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_QUANTISATION, 2}};
  auto with = [&](std::vector<Prop> more) {
    std::vector<Prop> p = i97;
    p.insert(p.end(), more.begin(), more.end());
    return p;
  };
  return {
      {"9/7 colour, 8 bits", {48, 40, 3, 8}, with({{JP2_PROP_COLOUR_TYPE, 20}})},
      {"9/7 colour, 8 bits, target, 3 layers",
       {48, 40, 3, 8},
       with({{JP2_PROP_COLOUR_TYPE, 20}, {JP2_PROP_TARGET_SIZE, 48 * 40 * 3 / 8}, {JP2_PROP_LAYERS, 3}})},
      {"9/7 derived, 12 bits, target",
       {45, 37, 1, 12},
       {{JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_QUANTISATION, 1}, {JP2_PROP_TARGET_SIZE, 45 * 37 * 2 / 6}}},
      {"9/7, 12 bits signed, 3 components", {41, 35, 3, 12, true}, with({})},
      {"9/7, 16 bits, 2 components", {40, 33, 2, 16}, with({})},
      {"9/7, 16 bits signed, 4 tiles, target",
       {50, 40, 1, 16, true},
       with({{JP2_PROP_TILE_WIDTH, 25}, {JP2_PROP_TILE_HEIGHT, 20}, {JP2_PROP_TARGET_SIZE, 50 * 40 * 2 / 5}})},
      {"9/7, 8 bits, region, target, SOP and EPH",
       {48, 40, 1, 8},
       with({{JP2_PROP_TARGET_SIZE, 48 * 40 / 6}, {JP2_PROP_MARKERS, 3}}),
       {},
       {{250, 250, 500, 500}},
       -1,
       kGrkTooManyPlanes},
      {"9/7, 8 bits, offsets, tiles, precincts",
       {50, 40, 2, 8, false, "", 5, 3},
       with({{JP2_PROP_TILE_WIDTH, 24}, {JP2_PROP_TILE_HEIGHT, 24}, {JP2_PROP_LAYERS, 2}}),
       {{3, 3}}},
  };
}

double psnr(const std::vector<Plane>& want, const std::vector<Plane>& got) {
  const interop::Difference d = interop::compare(want, got);
  if (!d.shape.empty()) return 0;
  const double peak = std::ldexp(1.0, static_cast<int>(d.depth)) - 1;
  return d.mse == 0 ? 99.0 : 10 * std::log10(peak * peak / d.mse);
}

TEST(CompressMatrix, IrreversibleStreamsDecode) {
  for (const Case& c : irreversible_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    const Encoded e = encode_case(c, planes);
    EXPECT_EQ(encode_problems(e), "");
    if (e.status) continue;
    const interop::Decoded d = interop::decode(e.bytes, 0);
    EXPECT_TRUE(interop::clean(d)) << interop::describe(d);
    // Half the test image is full-range noise: a low bar that a wrong
    // transform, quantisation or sign still fails.
    EXPECT_GT(psnr(planes, d.planes), 12.0);
  }
}

// Within one of our decode. Above 12 bits the peers round less exactly
// (their decodes of opj_compress's own 16-bit 9/7 streams are up to 2 off
// the source where ours is within 1), and with a region the truncated
// coefficients are reconstructed a little differently: there ours must be no
// further from the source than theirs.
PEER_TEST(CompressMatrixPeers, IrreversibleDecodesAgreeWithOurs) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_decompress", "grk_decompress"}));
  for (const Case& c : irreversible_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    const Encoded e = encode_case(c, planes);
    EXPECT_EQ(encode_problems(e), "");
    if (e.status) continue;
    const interop::Decoded ours = interop::decode(e.bytes, 0);
    ASSERT_TRUE(interop::clean(ours)) << interop::describe(ours);
    const double our_mse = interop::compare(planes, ours.planes).mse;
    through_peers(c.name, e.bytes, planes.size(), c.peers, [&](const std::vector<Plane>& got) {
      // The peer's decode is the reference (a negative value one nearer to
      // zero in ours is our decoder's rounding).
      const interop::Difference d = interop::compare(got, ours.planes);
      std::printf("%s: %s\n", c.name.c_str(), interop::describe(d).c_str());
      if (c.image.depth <= 12 && c.regions.empty()) {
        const std::string why = interop::outside_lossy_bounds(d);
        EXPECT_EQ(why, "") << interop::describe(d);
        return why.empty();
      }
      const interop::Difference theirs = interop::compare(planes, got);
      EXPECT_TRUE(theirs.shape.empty() && our_mse <= theirs.mse * 1.01 + 0.01)
          << "MSE against the source: ours " << our_mse << ", the peer's " << theirs.mse;
      return theirs.shape.empty() && our_mse <= theirs.mse * 1.01 + 0.01;
    });
  }
}

// ---------------------------------------------------------------------------
// Targets: never exceeded, from the smallest one accepted up to where the
// whole stream fits.

std::vector<Case> target_cases() {
  const std::vector<Prop> i97 = {{JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_QUANTISATION, 2}};
  return {
      {"5/3, one tile, one layer", {64, 48, 3, 8}, {{JP2_PROP_COLOUR_TYPE, 20}}},
      {"5/3, one tile, 6 layers, SOP and EPH", {64, 48, 1, 12}, {{JP2_PROP_LAYERS, 6}, {JP2_PROP_MARKERS, 3}}},
      {"5/3, 4 tiles, 3 layers, region",
       {64, 48, 2, 8},
       {{JP2_PROP_TILE_WIDTH, 32}, {JP2_PROP_TILE_HEIGHT, 24}, {JP2_PROP_LAYERS, 3}},
       {},
       {{100, 100, 300, 500}}},
      {"9/7, one tile, one layer, region", {64, 48, 1, 8}, i97, {}, {{500, 250, 500, 500}}, -1, kGrkTooManyPlanes},
      {"9/7, one tile, 4 layers, region, SOP and EPH",
       {64, 48, 3, 8},
       {{JP2_PROP_REVERSIBLE, 0},
        {JP2_PROP_QUANTISATION, 2},
        {JP2_PROP_COLOUR_TYPE, 20},
        {JP2_PROP_LAYERS, 4},
        {JP2_PROP_MARKERS, 3}},
       {},
       {{0, 0, 400, 400}},
       -1,
       kGrkTooManyPlanes},
      {"9/7, 6 tiles, 5 layers, SOP and EPH",
       {66, 50, 1, 8},
       {{JP2_PROP_REVERSIBLE, 0},
        {JP2_PROP_QUANTISATION, 2},
        {JP2_PROP_TILE_WIDTH, 22},
        {JP2_PROP_TILE_HEIGHT, 25},
        {JP2_PROP_LAYERS, 5},
        {JP2_PROP_MARKERS, 3}}},
      {"9/7, 16 tiles, one layer, 12 bits, JP2 file",
       {64, 64, 1, 12},
       {{JP2_PROP_REVERSIBLE, 0},
        {JP2_PROP_QUANTISATION, 2},
        {JP2_PROP_TILE_WIDTH, 16},
        {JP2_PROP_TILE_HEIGHT, 16},
        {JP2_PROP_FILE_FORMAT, 1}}},
      {"5/3, 4 tiles, 2 layers, regions, SOP and EPH, precincts",
       {60, 44, 1, 8},
       {{JP2_PROP_TILE_WIDTH, 30}, {JP2_PROP_TILE_HEIGHT, 22}, {JP2_PROP_LAYERS, 2}, {JP2_PROP_MARKERS, 3}},
       {{3, 3}},
       {{0, 0, 200, 200}, {700, 600, 300, 400}}},
  };
}

Encoded encode_with_target(const Case& c, const std::vector<Plane>& planes, uint32_t target) {
  std::vector<Prop> props = {{JP2_PROP_FILE_FORMAT, 0}};
  props.insert(props.end(), c.props.begin(), c.props.end());
  props.push_back({JP2_PROP_TARGET_SIZE, target});
  return test::encode(planes, props, -1, setup_of(c));
}

// The smallest target accepted: the status says too small below it.
uint32_t smallest_target(const Case& c, const std::vector<Plane>& planes) {
  uint32_t lo = 1, hi = 1u << 20;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const Encoded e = encode_with_target(c, planes, mid);
    if (e.status == JP2_ERR_TARGET_TOO_SMALL) {
      EXPECT_TRUE(e.bytes.empty());
      EXPECT_EQ(e.leaked_blocks, 0);
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The stream with every pass in: a target far above the raw size.
Encoded whole_stream(const Case& c, const std::vector<Plane>& planes) {
  return encode_with_target(c, planes, static_cast<uint32_t>(8 * raw_bytes(c.image) + 65536));
}

TEST(CompressMatrix, TargetsAreNeverExceeded) {
  for (const Case& c : target_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    const uint32_t smallest = smallest_target(c, planes);
    EXPECT_EQ(encode_with_target(c, planes, smallest - 1).status, JP2_ERR_TARGET_TOO_SMALL);
    const Encoded whole = whole_stream(c, planes);
    ASSERT_EQ(encode_problems(whole), "");
    const uint32_t full = static_cast<uint32_t>(whole.bytes.size());
    if (prop_value(c, JP2_PROP_REVERSIBLE, 1) == 1) {
      const interop::Decoded d = interop::decode(whole.bytes, 0);
      EXPECT_TRUE(interop::clean(d)) << interop::describe(d);
      EXPECT_EQ(same_planes(planes, d.planes), "") << "with every pass in";
    }
    std::string ratios;
    std::vector<uint32_t> targets = {smallest, smallest + 1, smallest + 7};
    for (uint32_t k = 1; k <= 8; ++k)
      targets.push_back(smallest + static_cast<uint32_t>(uint64_t{full - smallest} * k / 8));
    targets.push_back(full + full / 10);
    for (uint32_t target : targets) {
      SCOPED_TRACE(n("target ", target));
      const Encoded e = encode_with_target(c, planes, target);
      EXPECT_EQ(encode_problems(e), "");
      if (e.status) continue;
      EXPECT_LE(e.bytes.size(), target);
      const interop::Decoded d = interop::decode(e.bytes, 0);
      EXPECT_TRUE(interop::clean(d)) << interop::describe(d);
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, " %u:%.3f", target, static_cast<double>(e.bytes.size()) / target);
      ratios += ratio;
    }
    std::printf("%s: smallest target %u, whole stream %u bytes; target:output/target%s\n", c.name.c_str(), smallest,
                full, ratios.c_str());
  }
}

// The peers read the streams made for a target: a 9/7 one within one of
// our decode; a truncated 5/3 one, or one with regions, whose truncated
// coefficients decoders reconstruct a little differently, about as near to
// the source (MSE within 10%) as ours.
PEER_TEST(CompressMatrixPeers, TargetStreamsDecode) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_decompress", "grk_decompress"}));
  for (const Case& c : target_cases()) {
    const std::vector<Plane> planes = interop::make_image(c.image);
    const uint64_t smallest = smallest_target(c, planes), full = whole_stream(c, planes).bytes.size();
    for (uint64_t target : {smallest, smallest + (full - smallest) / 8, (smallest + full) / 2}) {
      SCOPED_TRACE(c.name + n(", target ", target));
      const Encoded e = encode_with_target(c, planes, static_cast<uint32_t>(target));
      EXPECT_EQ(encode_problems(e), "");
      if (e.status) continue;
      const interop::Decoded ours = interop::decode(e.bytes, 0);
      ASSERT_TRUE(interop::clean(ours)) << interop::describe(ours);
      const double our_mse = interop::compare(planes, ours.planes).mse;
      const bool exact_peer = prop_value(c, JP2_PROP_REVERSIBLE, 1) == 0 && c.regions.empty();
      through_peers(c.name + n(" ", target), e.bytes, planes.size(), c.peers, [&](const std::vector<Plane>& got) {
        if (exact_peer) {
          const interop::Difference d = interop::compare(got, ours.planes);
          std::printf("%s, target %llu: %s\n", c.name.c_str(), static_cast<unsigned long long>(target),
                      interop::describe(d).c_str());
          EXPECT_EQ(interop::outside_lossy_bounds(d), "") << interop::describe(d);
          return interop::outside_lossy_bounds(d).empty();
        }
        const interop::Difference theirs = interop::compare(planes, got);
        std::printf("%s, target %llu: MSE ours %.2f, the peer's %.2f\n", c.name.c_str(),
                    static_cast<unsigned long long>(target), our_mse, theirs.mse);
        const bool near = theirs.shape.empty() && std::abs(our_mse - theirs.mse) <= 0.1 * theirs.mse + 0.01;
        EXPECT_TRUE(near) << "MSE against the source: ours " << our_mse << ", the peer's " << theirs.mse;
        return near;
      });
    }
  }
}

// ---------------------------------------------------------------------------
// Damage and limits.

// One encode driven step by step: Start, the properties, Image, then End as
// often as it fails (at most three times).
struct Steps {
  int32_t image = 0;
  std::vector<int32_t> ends;
  int live_after_first_end = 0;
  int leaked = 0;
  Encoded out;
  uint64_t writes_in_image = 0, writes = 0;
};

Steps run(const std::vector<Plane>& planes, const std::vector<Prop>& props, int32_t fail_at_write, int32_t fail_at_line,
          test::CountingAllocator& a, const test::HandleSetup& setup = {}) {
  Steps r;
  test::EncodeJob job{&planes, &r.out};
  job.fail_at_write = fail_at_write;
  job.fail_at_line_call = fail_at_line;
  JP2_Compress_Handle h = nullptr;
  r.image = JP2_Compress_Start(&h, test::CountingAllocator::alloc, a.user(), test::CountingAllocator::release, a.user(),
                               static_cast<int32_t>(planes.size()));
  if (r.image) {
    r.leaked = a.live();
    return r;
  }
  for (size_t c = 0; c < planes.size(); ++c) {
    const auto ci = static_cast<int32_t>(c);
    JP2_Compress_SetProp(h, JP2_PROP_WIDTH, planes[c].width, -1, ci);
    JP2_Compress_SetProp(h, JP2_PROP_HEIGHT, planes[c].height, -1, ci);
    JP2_Compress_SetProp(h, JP2_PROP_BIT_DEPTH, planes[c].depth, -1, ci);
    JP2_Compress_SetProp(h, JP2_PROP_SIGNED, planes[c].is_signed, -1, ci);
  }
  JP2_Compress_SetProp(h, JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&test::EncodeJob::line), -1, -1);
  JP2_Compress_SetProp(h, JP2_PROP_INPUT_PARAM, reinterpret_cast<uintptr_t>(&job), -1, -1);
  JP2_Compress_SetProp(h, JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&test::EncodeJob::write), -1, -1);
  JP2_Compress_SetProp(h, JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&job), -1, -1);
  for (const Prop& p : props) {
    if (int32_t st = JP2_Compress_SetProp(h, p.property, p.value, p.tile, p.component)) r.image = st;
  }
  if (!r.image && setup) r.image = setup(h);
  if (!r.image) r.image = JP2_Compress_Image(h);
  r.writes_in_image = static_cast<uint64_t>(job.write_calls);
  for (int i = 0; i < 3; ++i) {
    r.ends.push_back(JP2_Compress_End(h));
    if (i == 0) r.live_after_first_end = a.live();
    if (r.ends.back() != 7) break;
    job.fail_at_write = -1;  // the caller's medium works again
  }
  r.writes = static_cast<uint64_t>(job.write_calls);
  r.out.bytes = job.written;
  r.leaked = a.live();
  return r;
}

// Four tiles, three layers, a small output buffer (many writes) and a JP2
// file (the boxes are written first).
const std::vector<Prop>& damage_props() {
  static const std::vector<Prop> props = {
      {JP2_PROP_FILE_FORMAT, 1}, {JP2_PROP_TILE_WIDTH, 32},     {JP2_PROP_TILE_HEIGHT, 16},     {JP2_PROP_LAYERS, 3},
      {JP2_PROP_MARKERS, 3},     {JP2_PROP_OUTPUT_BUFFER, 256}, {JP2_PROP_TARGET_SIZE, 1 << 20}};
  return props;
}

TEST(CompressMatrix, FailingWritesComeBackAndEndCanBeCalledAgain) {
  const std::vector<Plane> planes = interop::make_image(ImageSpec{64, 32, 2, 8, false, "1x1:2x2"});
  test::CountingAllocator clean_a;
  const Steps clean = run(planes, damage_props(), -1, -1, clean_a);
  ASSERT_EQ(clean.image, 0);
  ASSERT_EQ(clean.ends, std::vector<int32_t>{0});
  // The last buffered bytes go out in End, in one write.
  ASSERT_EQ(clean.writes, clean.writes_in_image + 1);
  ASSERT_GT(clean.writes_in_image, 4u);
  std::printf("%llu writes, each failing in turn\n", static_cast<unsigned long long>(clean.writes));
  const interop::Decoded whole = interop::decode(clean.out.bytes, 0);
  ASSERT_TRUE(interop::clean(whole)) << interop::describe(whole);
  ASSERT_EQ(same_planes(planes, whole.planes), "");
  for (uint64_t k = 0; k < clean.writes; ++k) {
    SCOPED_TRACE(n("write ", k) + " fails");
    test::CountingAllocator a;
    const Steps r = run(planes, damage_props(), static_cast<int32_t>(k), -1, a);
    EXPECT_EQ(r.leaked, 0);
    if (k < clean.writes_in_image) {
      // Image returns the callback's status; End has nothing left to write.
      EXPECT_EQ(r.image, 7);
      EXPECT_EQ(r.ends, std::vector<int32_t>{0});
      EXPECT_EQ(r.writes, k + 1) << "no write after the failing one";
    } else {
      // End's own flush fails: its status, with the handle still live; the
      // second End delivers the same bytes and the file is whole.
      EXPECT_EQ(r.image, 0);
      EXPECT_EQ(r.ends, (std::vector<int32_t>{7, 0}));
      EXPECT_GT(r.live_after_first_end, 0);
      EXPECT_EQ(r.out.bytes, clean.out.bytes);
      EXPECT_EQ(r.out.writes_out_of_order, 0u);
    }
  }
}

TEST(CompressMatrix, LineFailureInALaterTileEndsWithItsStatus) {
  // 2 x 2 tiles of 32 x 16: per tile 16 lines of component 0 and 8 of the
  // half-size component 1, tiles in index order.
  const std::vector<Plane> planes = interop::make_image(ImageSpec{64, 32, 2, 8, false, "1x1:2x2"});
  constexpr uint64_t kPerTile = 16 + 8;
  test::CountingAllocator clean_a;
  const Steps clean = run(planes, damage_props(), -1, -1, clean_a);
  ASSERT_EQ(clean.image, 0);
  EXPECT_EQ(clean.out.line_calls, 4 * kPerTile);
  EXPECT_EQ(clean.out.stray_lines, 0u);
  for (uint64_t call : {kPerTile, 2 * kPerTile - 1, 3 * kPerTile + 5, 4 * kPerTile - 1}) {
    SCOPED_TRACE(n("line call ", call) + " fails");
    test::CountingAllocator a;
    const Steps r = run(planes, damage_props(), -1, static_cast<int32_t>(call), a);
    EXPECT_EQ(r.image, 5);
    EXPECT_EQ(r.ends, std::vector<int32_t>{0});
    EXPECT_EQ(r.out.line_calls, call + 1) << "no line asked for after the failing one";
    EXPECT_EQ(r.leaked, 0);
    EXPECT_EQ(r.out.writes_out_of_order, 0u);
    // What was written is the start of the whole file.
    ASSERT_LE(r.out.bytes.size(), clean.out.bytes.size());
    EXPECT_TRUE(std::equal(r.out.bytes.begin(), r.out.bytes.end(), clean.out.bytes.begin()));
  }
}

TEST(CompressMatrix, AllocationFailureAnywhereLeavesNothing) {
  // Four tiles, three layers, a target (the allocator's list and the
  // trimming), termination on each pass (per-pass lengths), a region.
  const std::vector<Plane> planes = interop::make_image(ImageSpec{40, 30, 3, 8});
  const std::vector<Prop> props = {{JP2_PROP_FILE_FORMAT, 0},    {JP2_PROP_TILE_WIDTH, 20},
                                   {JP2_PROP_TILE_HEIGHT, 15},   {JP2_PROP_LAYERS, 3},
                                   {JP2_PROP_MARKERS, 3},        {JP2_PROP_LEVELS, 3},
                                   {JP2_PROP_TARGET_SIZE, 6000}, {JP2_PROP_CODEBLOCK_STYLE, kTerminate}};
  const test::HandleSetup setup = [](JP2_Compress_Handle h) {
    if (int32_t st = JP2_Compress_SetPrecinct(h, 3, 3, -1, -1, -1)) return st;
    return JP2_Compress_SetROI(h, 200, 300, 400, 400);
  };
  // Blocks at odd addresses: every carved record is aligned by the codec.
  const int failing = test::fail_each_allocation(
      [&](test::CountingAllocator& a) {
        const Steps r = run(planes, props, -1, -1, a, setup);
        if (r.ends.empty()) return r.image;  // Start failed: no handle
        EXPECT_EQ(r.ends.size(), 1u);
        return r.image ? r.image : r.ends.back();
      },
      true);
  std::printf("%d allocations, each failing in turn\n", failing);
  EXPECT_GT(failing, 10);
}

}  // namespace
}  // namespace kestrove
