// JP2_Compress_Image: our decoder is the first judge (reversible streams
// give the image back exactly, lossy ones keep their target), the peers the
// second; the checks come back in their order, before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

std::string same_image(const std::vector<Plane>& want, const interop::Decoded& got) {
  if (!interop::clean(got)) return interop::describe(got);
  if (got.planes.size() != want.size()) return "component count differs";
  for (size_t c = 0; c < want.size(); ++c) {
    if (got.planes[c].width != want[c].width || got.planes[c].height != want[c].height)
      return "size of component " + std::to_string(c) + " differs";
    if (got.planes[c].samples != want[c].samples) return "samples of component " + std::to_string(c) + " differ";
  }
  return "";
}

double psnr(const std::vector<Plane>& want, const interop::Decoded& got) {
  double se = 0, n = 0, peak = 0;
  for (size_t c = 0; c < want.size() && c < got.planes.size(); ++c) {
    peak = std::max(peak, std::ldexp(1.0, static_cast<int>(want[c].depth)) - 1);
    for (size_t i = 0; i < want[c].samples.size() && i < got.planes[c].samples.size(); ++i) {
      const double d = static_cast<double>(want[c].samples[i]) - got.planes[c].samples[i];
      se += d * d;
      n += 1;
    }
  }
  return se == 0 ? 99.0 : 10 * std::log10(peak * peak / (se / n));
}

std::string encode_problems(const Encoded& e) {
  std::string s;
  if (e.status) s += e.failed_call + " returned " + std::to_string(e.status) + "; ";
  if (e.stray_lines) s += "lines asked for outside the image; ";
  if (e.writes_out_of_order) s += "writes not at consecutive offsets; ";
  if (e.leaked_blocks) s += std::to_string(e.leaked_blocks) + " blocks not released; ";
  return s;
}

struct Lossless {
  const char* name;
  ImageSpec image;
  std::vector<Prop> props;
};

const std::vector<Lossless>& lossless_cases() {
  static const std::vector<Lossless> cases = {
      {"grey 8-bit", {64, 48}, {}},
      {"rgb with the component transform", {61, 37, 3}, {{JP2_PROP_COLOUR_TYPE, 20}}},
      {"16-bit", {40, 33, 1, 16}, {}},
      {"signed 12-bit", {35, 29, 1, 12, true}, {}},
      // Not 1x1:2x2:2x2: the peers take three components sampled so for
      // YCbCr and convert them to RGB on output.
      {"sub-sampled", {48, 40, 3, 8, false, "1x1:2x2:1x2"}, {}},
      {"one component sub-sampled", {45, 37, 1, 8, false, "2x3"}, {}},
      {"tiles with offsets",
       {70, 50, 2, 8, false, "", 5, 3},
       {{JP2_PROP_IMAGE_OFFSET_X, 5},
        {JP2_PROP_IMAGE_OFFSET_Y, 3},
        {JP2_PROP_TILE_WIDTH, 32},
        {JP2_PROP_TILE_HEIGHT, 24},
        {JP2_PROP_TILE_OFFSET_X, 1},
        {JP2_PROP_TILE_OFFSET_Y, 2}}},
      {"no levels", {23, 17}, {{JP2_PROP_LEVELS, 0}}},
      {"one level, small blocks",
       {40, 40},
       {{JP2_PROP_LEVELS, 1}, {JP2_PROP_CODEBLOCK_WIDTH, 8}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}}},
      {"RLCP", {50, 30, 3}, {{JP2_PROP_PROGRESSION, 1}}},
      {"RPCL", {50, 30, 3}, {{JP2_PROP_PROGRESSION, 2}}},
      {"PCRL", {50, 30, 3}, {{JP2_PROP_PROGRESSION, 3}}},
      {"CPRL", {50, 30, 3}, {{JP2_PROP_PROGRESSION, 4}}},
      {"SOP and EPH", {45, 45, 3}, {{JP2_PROP_MARKERS, 3}}},
      {"three layers, no target", {64, 64}, {{JP2_PROP_LAYERS, 3}}},
      {"every style switch the encoder has", {48, 48}, {{JP2_PROP_CODEBLOCK_STYLE, 2 | 4 | 8 | 16 | 32}}},
      {"JP2 file", {33, 21, 3}, {{JP2_PROP_FILE_FORMAT, 1}, {JP2_PROP_COLOUR_TYPE, 20}}},
      {"layers and termination on each pass", {40, 40}, {{JP2_PROP_LAYERS, 4}, {JP2_PROP_CODEBLOCK_STYLE, 4}}},
      // One patch of full-range noise codes to more than the raw size, more
      // than budgets drawn from it allow; the last layer still takes it all.
      {"layers on noise, no target", {8, 8}, {{JP2_PROP_LAYERS, 2}}},
  };
  return cases;
}

TEST(CompressImage, ReversibleStreamsDecodeToTheImage) {
  for (const Lossless& c : lossless_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    std::vector<Prop> props = {{JP2_PROP_FILE_FORMAT, 0}};
    props.insert(props.end(), c.props.begin(), c.props.end());
    const Encoded e = test::encode(planes, props);
    ASSERT_EQ(encode_problems(e), "");
    EXPECT_EQ(same_image(planes, interop::decode(e.bytes, 0)), "");
  }
}

PEER_TEST(CompressImage, PeersDecodeOurReversibleStreams) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_decompress"}));
  for (const Lossless& c : lossless_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    std::vector<Prop> props = {{JP2_PROP_FILE_FORMAT, 0}};
    props.insert(props.end(), c.props.begin(), c.props.end());
    const Encoded e = test::encode(planes, props);
    ASSERT_EQ(encode_problems(e), "");
    const bool jp2 = e.bytes.size() > 4 && e.bytes[0] == 0 && e.bytes[3] == 12;
    const interop::fs::path dir = interop::case_dir(std::string("ours_") + c.name);
    const interop::fs::path stream = dir / (jp2 ? "ours.jp2" : "ours.j2k");
    ASSERT_TRUE(interop::write_file(stream, e.bytes));
    std::string message;
    ASSERT_TRUE(interop::reference_decode(stream, dir, &message)) << message;
    std::vector<Plane> ref;
    ASSERT_TRUE(interop::read_reference(dir, planes.size(), &ref, &message)) << message;
    for (size_t k = 0; k < planes.size(); ++k) EXPECT_EQ(ref[k].samples, planes[k].samples) << "component " << k;
  }
}

Encoded encode_lossy(const std::vector<Plane>& planes, uint32_t target, uint32_t layers) {
  return test::encode(planes, {{JP2_PROP_FILE_FORMAT, 0},
                               {JP2_PROP_COLOUR_TYPE, 20},
                               {JP2_PROP_REVERSIBLE, 0},
                               {JP2_PROP_QUANTISATION, 2},
                               {JP2_PROP_LAYERS, layers},
                               {JP2_PROP_TARGET_SIZE, target}});
}

TEST(CompressImage, LossyStreamsKeepTheirTarget) {
  const ImageSpec spec{96, 80, 3, 8, false, "", 0, 0, true};
  const std::vector<Plane> planes = interop::make_image(spec);
  const uint32_t raw = 96 * 80 * 3;
  for (uint32_t ratio : {4u, 10u, 30u}) {
    for (uint32_t layers : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "1:" << ratio << ", " << layers << " layer(s)");
      const uint32_t target = raw / ratio;
      const Encoded e = encode_lossy(planes, target, layers);
      ASSERT_EQ(encode_problems(e), "");
      EXPECT_LE(e.bytes.size(), target);
      // Most of the budget is used.
      EXPECT_GT(e.bytes.size(), target * 8 / 10);
      const interop::Decoded d = interop::decode(e.bytes, 0);
      ASSERT_TRUE(interop::clean(d)) << interop::describe(d);
      // The test image is half noise: a low bar that still fails on a wrong
      // transform or quantisation.
      EXPECT_GT(psnr(planes, d), ratio <= 4 ? 20.0 : 12.0);
    }
  }
}

// The irreversible path's floating domain holds samples scaled by 2^S,
// S = 32 - G - depth; where the guard bits leave no room (S < 0) it scales
// down, as the decoder scales back up. Without a target the stream is all
// but lossless: far above 100 dB, where a domain off by 2^-S clips.
TEST(CompressImage, IrreversibleDeepSamplesWithManyGuardBits) {
  struct Case {
    uint32_t depth, guard_bits;
    bool is_signed;
  };
  const Case cases[] = {{24, 2, false}, {26, 7, false}, {28, 5, false}, {28, 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, " << c.guard_bits << " guard bits");
    const std::vector<Plane> planes = interop::make_image(ImageSpec{40, 33, 1, c.depth, c.is_signed});
    const Encoded e = test::encode(planes, {{JP2_PROP_FILE_FORMAT, 0},
                                            {JP2_PROP_REVERSIBLE, 0},
                                            {JP2_PROP_LEVELS, 1},
                                            {JP2_PROP_GUARD_BITS, c.guard_bits}});
    ASSERT_EQ(encode_problems(e), "");
    const interop::Decoded d = interop::decode(e.bytes, 0);
    ASSERT_TRUE(interop::clean(d)) << interop::describe(d);
    EXPECT_GT(psnr(planes, d), 100.0);
  }
}

// A smooth grey image: gradients and soft waves, which coarse coding keeps
// well above the level of its mean alone.
std::vector<Plane> smooth_image(uint32_t w, uint32_t h) {
  Plane p;
  p.width = w;
  p.height = h;
  p.depth = 8;
  p.samples.resize(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p.samples[size_t{y} * w + x] =
          static_cast<int32_t>(128 + 60 * std::sin(x * 0.07) * std::cos(y * 0.05) + 0.4 * (static_cast<double>(x) - y));
  return {p};
}

// Encodes with the properties and one region of interest (thousandths).
Encoded encode_with_region(const std::vector<Plane>& planes, const std::vector<Prop>& props, uint32_t x, uint32_t y,
                           uint32_t w, uint32_t h) {
  Encoded e;
  test::CountingAllocator a;
  test::EncodeJob job{&planes, &e};
  JP2_Compress_Handle handle = nullptr;
  e.status = JP2_Compress_Start(&handle, test::CountingAllocator::alloc, a.user(), test::CountingAllocator::release,
                                a.user(), static_cast<int32_t>(planes.size()));
  std::vector<Prop> all = {{JP2_PROP_WIDTH, planes[0].width},
                           {JP2_PROP_HEIGHT, planes[0].height},
                           {JP2_PROP_BIT_DEPTH, planes[0].depth},
                           {JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&test::EncodeJob::line)},
                           {JP2_PROP_INPUT_PARAM, reinterpret_cast<uintptr_t>(&job)},
                           {JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&test::EncodeJob::write)},
                           {JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&job)}};
  all.insert(all.end(), props.begin(), props.end());
  for (const Prop& p : all)
    if (!e.status) e.status = JP2_Compress_SetProp(handle, p.property, p.value, p.tile, p.component);
  if (!e.status) e.status = JP2_Compress_SetROI(handle, x, y, w, h);
  if (!e.status) e.status = JP2_Compress_Image(handle);
  if (handle) {
    const int32_t end = JP2_Compress_End(handle);
    if (!e.status) e.status = end;
  }
  e.bytes = job.written;
  e.leaked_blocks = a.live();
  return e;
}

// PSNR over the samples of component 0 in [x0, x1) x [y0, y1).
double psnr_in(const Plane& want, const interop::Decoded& got, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  double se = 0, n = 0;
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) {
      const size_t i = size_t{y} * want.width + x;
      const double d = static_cast<double>(want.samples[i]) - got.planes[0].samples[i];
      se += d * d;
      n += 1;
    }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (se / n));
}

// A photograph that codes small (itself decoded from a lossy file) with
// modest targets: the steps leave passes to truncate, so that the stream
// takes its target, or, where every pass fits, holds the image at the
// finest steps, not at what coarse steps would leave of it (with steps
// growing with the ratio to twice the base: 54% of the target at 1:10,
// 54.4 dB).
TEST(CompressImage, CompressibleImagesSpendTheirTarget) {
  std::ifstream f(std::filesystem::path(__FILE__).parent_path() / "data" / "rome.jp2", std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  const interop::Decoded photo = interop::decode(file, 0);
  ASSERT_TRUE(interop::clean(photo)) << interop::describe(photo);
  ASSERT_EQ(photo.planes.size(), 3u);
  const uint32_t raw = photo.planes[0].width * photo.planes[0].height * 3;
  for (uint32_t ratio : {10u, 20u}) {
    SCOPED_TRACE(testing::Message() << "1:" << ratio);
    const Encoded e = encode_lossy(photo.planes, raw / ratio, 1);
    ASSERT_EQ(encode_problems(e), "");
    EXPECT_LE(e.bytes.size(), raw / ratio);
    const interop::Decoded d = interop::decode(e.bytes, 0);
    ASSERT_TRUE(interop::clean(d)) << interop::describe(d);
    const double db = psnr(photo.planes, d);
    EXPECT_TRUE(e.bytes.size() > raw / ratio * 97 / 100 || db > 58.0) << e.bytes.size() << " bytes, " << db << " dB";
  }
}

// Tiles and a region of interest: the target holds, the region comes out
// best, and no part of the background starves, wherever the region lies
// (its tiles borrow from the tiles after them what its planes need beyond
// their share).
TEST(CompressImage, RegionOfInterestAcrossTiles) {
  const std::vector<Plane> planes = smooth_image(192, 128);
  struct Case {
    uint32_t ratio;
    uint32_t x, y, w, h;  // thousandths
  };
  const Case cases[] = {{20, 0, 0, 300, 400}, {20, 400, 300, 300, 400}, {30, 0, 500, 250, 400}, {25, 600, 0, 300, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "1:" << c.ratio << " region " << c.x << "," << c.y);
    const uint32_t target = 192 * 128 / c.ratio;
    const Encoded e = encode_with_region(planes,
                                         {{JP2_PROP_FILE_FORMAT, 0},
                                          {JP2_PROP_REVERSIBLE, 0},
                                          {JP2_PROP_TILE_WIDTH, 64},
                                          {JP2_PROP_TILE_HEIGHT, 64},
                                          {JP2_PROP_LEVELS, 3},
                                          {JP2_PROP_TARGET_SIZE, target}},
                                         c.x, c.y, c.w, c.h);
    ASSERT_EQ(encode_problems(e), "");
    EXPECT_LE(e.bytes.size(), target);
    const interop::Decoded d = interop::decode(e.bytes, 0);
    ASSERT_TRUE(interop::clean(d)) << interop::describe(d);
    const uint32_t x0 = 192 * c.x / 1000, y0 = 128 * c.y / 1000, x1 = 192 * (c.x + c.w) / 1000,
                   y1 = 128 * (c.y + c.h) / 1000;
    const double region = psnr_in(planes[0], d, x0, y0, x1, y1);
    // The tile farthest from the region, and the worst 32 x 32 square.
    const uint32_t fx = x0 < 96 ? 128 : 0, fy = y0 < 64 ? 64 : 0;
    const double far = psnr_in(planes[0], d, fx, fy, fx + 64, fy + 64);
    double worst = 99.0;
    for (uint32_t y = 0; y < 128; y += 32)
      for (uint32_t x = 0; x < 192; x += 32) worst = std::min(worst, psnr_in(planes[0], d, x, y, x + 32, y + 32));
    EXPECT_GT(region, far);
    // One tile of the same image keeps every square above 55 dB; before
    // the region's part was weighed apart from the rest, one square or more
    // fell to 11 to 15 dB.
    EXPECT_GT(worst, 35.0);
  }
}

// At the same size our lossy streams are about as good as the peer's.
PEER_TEST(CompressImage, LossyQualityMatchesThePeerAtTheSameSize) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_compress"}));
  const ImageSpec spec{96, 80, 3, 8, false, "", 0, 0, true};
  const std::vector<Plane> planes = interop::make_image(spec);
  for (uint32_t ratio : {4u, 10u, 30u}) {
    SCOPED_TRACE(testing::Message() << "1:" << ratio);
    const interop::fs::path dir = interop::case_dir("lossy_vs_peer_" + std::to_string(ratio));
    std::string message;
    const interop::fs::path peer =
        interop::encode(interop::Encoder::opj, ("-I -r " + std::to_string(ratio)).c_str(), spec, ".j2k", dir, &message);
    ASSERT_FALSE(peer.empty()) << message;
    const std::vector<uint8_t> peer_bytes = interop::read_file(peer);
    const interop::Decoded theirs = interop::decode(peer_bytes, 0);
    ASSERT_TRUE(interop::clean(theirs)) << interop::describe(theirs);
    const Encoded e = encode_lossy(planes, static_cast<uint32_t>(peer_bytes.size()), 1);
    ASSERT_EQ(encode_problems(e), "");
    const interop::Decoded ours = interop::decode(e.bytes, 0);
    ASSERT_TRUE(interop::clean(ours)) << interop::describe(ours);
    const double ours_db = psnr(planes, ours), theirs_db = psnr(planes, theirs);
    std::printf("1:%u: ours %zu bytes %.2f dB, opj_compress %zu bytes %.2f dB\n", ratio, e.bytes.size(), ours_db,
                peer_bytes.size(), theirs_db);
    EXPECT_LE(e.bytes.size(), peer_bytes.size());
    EXPECT_GT(ours_db, theirs_db - 1.0);
  }
}

// Predictable termination (style bit 4), alone and with the switches that
// end more codewords: our decoder and both peers decode whole streams to
// the source (reversible), and lossy streams with layers and a target
// alike, within the rounding two lossy decoders may differ by.
PEER_TEST(CompressImage, PredictableTerminationDecodesEverywhere) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_decompress", "grk_decompress"}));
  const ImageSpec spec{61, 45, 3};
  const std::vector<Plane> planes = interop::make_image(spec);
  for (uint32_t style : {16u, 16u | 4u, 16u | 2u | 32u, 16u | 4u | 8u}) {
    for (bool lossy : {false, true}) {
      SCOPED_TRACE(testing::Message() << "style " << style << (lossy ? ", 9/7 at 1:8 in 3 layers" : ", 5/3"));
      std::vector<Prop> props = {{JP2_PROP_FILE_FORMAT, 0},
                                 {JP2_PROP_CODEBLOCK_STYLE, style},
                                 {JP2_PROP_COLOUR_TYPE, 20},
                                 {JP2_PROP_LEVELS, 3}};
      if (lossy) {
        props.push_back({JP2_PROP_REVERSIBLE, 0});
        props.push_back({JP2_PROP_LAYERS, 3});
        props.push_back({JP2_PROP_TARGET_SIZE, 61 * 45 * 3 / 8});
      }
      const Encoded e = test::encode(planes, props);
      ASSERT_EQ(encode_problems(e), "");
      const interop::Decoded ours = interop::decode(e.bytes, 0);
      ASSERT_TRUE(interop::clean(ours)) << interop::describe(ours);
      const interop::fs::path dir =
          interop::case_dir("predictable_" + std::to_string(style) + (lossy ? "_lossy" : "_reversible"));
      ASSERT_TRUE(interop::write_file(dir / "ours.j2k", e.bytes));
      for (const char* peer : {"opj_decompress", "grk_decompress"}) {
        SCOPED_TRACE(peer);
        const std::string cmd =
            std::string(peer) + " -i " + interop::quoted(dir / "ours.j2k") + " -o " + interop::quoted(dir / "peer.pgx");
        ASSERT_TRUE(interop::run(cmd, dir / "decoder.log")) << interop::read_text(dir / "decoder.log");
        std::vector<Plane> theirs;
        std::string message;
        ASSERT_TRUE(interop::read_reference(dir, planes.size(), &theirs, &message)) << message;
        if (lossy) {
          EXPECT_EQ(interop::outside_lossy_bounds(interop::compare(theirs, ours.planes)), "");
        } else {
          for (size_t c = 0; c < planes.size(); ++c)
            EXPECT_EQ(theirs[c].samples, planes[c].samples) << "component " << c;
        }
      }
      if (!lossy) {
        EXPECT_EQ(same_image(planes, ours), "");
      }
    }
  }
}

// The stream with the component transform switched on in its COD (the
// encoder writes none for grey), or empty where the COD is not found.
std::vector<uint8_t> transform_switched_on(std::vector<uint8_t> bytes) {
  size_t cod = 2;
  while (cod + 4 < bytes.size() && !(bytes[cod] == 0xFF && bytes[cod + 1] == 0x52))
    cod += 2 + (size_t{bytes[cod + 2]} << 8 | bytes[cod + 3]);
  if (cod + 8 >= bytes.size() || bytes[cod + 8] != 0) return {};  // Lcod, Scod, order, layers: then the transform
  bytes[cod + 8] = 1;
  return bytes;
}

// A stream coded without the component transform, switched over to it by
// hand, with component 0 on 2 levels and 1 and 2 on 5: the decoder applies
// the inverse transform to the stored components, worked out here from the
// source (the stored values are its samples minus 128).
TEST(CompressImage, ComponentTransformOverOtherLevelsIsDecodedWithIt) {
  const std::vector<Plane> rgb = interop::make_image(ImageSpec{37, 29, 3});
  const Encoded e = test::encode(rgb, {{JP2_PROP_FILE_FORMAT, 0}, {JP2_PROP_LEVELS, 2, -1, 0}});
  ASSERT_EQ(e.status, 0);
  EXPECT_EQ(same_image(rgb, interop::decode(e.bytes, 0)), "");
  const std::vector<uint8_t> switched = transform_switched_on(e.bytes);
  ASSERT_FALSE(switched.empty());
  std::vector<Plane> expected = rgb;
  for (size_t i = 0; i < rgb[0].samples.size(); ++i) {
    const int32_t y = rgb[0].samples[i] - 128, cb = rgb[1].samples[i] - 128, cr = rgb[2].samples[i] - 128;
    const int32_t g = y - static_cast<int32_t>(std::floor((cb + cr) / 4.0));
    const int32_t out[3] = {cr + g, g, cb + g};
    for (size_t k = 0; k < 3; ++k) expected[k].samples[i] = std::clamp(out[k] + 128, 0, 255);
  }
  const interop::Decoded d = interop::decode(switched, 0);
  ASSERT_TRUE(interop::clean(d)) << interop::describe(d);
  EXPECT_EQ(same_image(expected, d), "");
}

// Under the component transform components 0 to 2 need the same wavelet and
// size: streams switched over to it by hand without are refused.
TEST(CompressImage, ComponentTransformOverOtherWaveletsOrSizesIsRefused) {
  const std::vector<Plane> rgb = interop::make_image(ImageSpec{32, 32, 3});
  const std::vector<Plane> sub = interop::make_image(ImageSpec{32, 32, 3, 8, false, "1x1:2x2:1x1"});
  struct Case {
    const char* name;
    const std::vector<Plane>* planes;
    std::vector<Prop> props;
    int32_t status;
  } cases[] = {
      {"9/7 on component 1", &rgb, {{JP2_PROP_REVERSIBLE, 0, -1, 1}}, JP2_ERR_UNSUPPORTED},
      {"component 1 sub-sampled", &sub, {}, JP2_ERR_MCT_COMPONENTS},  // already by the header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Prop> props = {{JP2_PROP_FILE_FORMAT, 0}};
    props.insert(props.end(), c.props.begin(), c.props.end());
    const Encoded e = test::encode(*c.planes, props);
    ASSERT_EQ(e.status, 0);
    ASSERT_TRUE(interop::clean(interop::decode(e.bytes, 0)));
    const std::vector<uint8_t> switched = transform_switched_on(e.bytes);
    ASSERT_FALSE(switched.empty());
    const interop::Decoded d = interop::decode(switched, 0);
    EXPECT_EQ(d.status, c.status) << d.failed_call;
    EXPECT_EQ(d.leaked_blocks, 0);
  }
}

// Colour with other levels on components 0, 1 and 2 (set per component),
// tiles, odd sizes, image offsets, a fourth component, narrow tall images
// that run the strip machines into their steady state.
struct LevelsCase {
  const char* name;
  ImageSpec image;
  uint32_t levels[3];
  bool lossy;
  std::vector<Prop> extra;
};

const std::vector<LevelsCase>& levels_cases() {
  static const std::vector<LevelsCase> cases = {
      {"5/3 levels 5, 3, 1", {61, 45, 3}, {5, 3, 1}, false, {}},
      {"5/3 levels 0, 2, 4 in tiles", {77, 53, 3}, {0, 2, 4}, false,
       {{JP2_PROP_TILE_WIDTH, 32}, {JP2_PROP_TILE_HEIGHT, 24}}},
      {"5/3 levels 1, 1, 3 in tiles, offset", {.width = 50, .height = 41, .components = 3, .x0 = 3, .y0 = 5},
       {1, 1, 3}, false, {{JP2_PROP_TILE_WIDTH, 40}, {JP2_PROP_TILE_HEIGHT, 40}}},
      {"5/3 levels 5, 0, 2, tall, fourth component on 1", {23, 301, 4}, {5, 0, 2}, false,
       {{JP2_PROP_LEVELS, 1, -1, 3}}},
      {"9/7 levels 5, 3, 1", {61, 45, 3}, {5, 3, 1}, true, {}},
      {"9/7 levels 0, 2, 4 in tiles", {77, 53, 3}, {0, 2, 4}, true,
       {{JP2_PROP_TILE_WIDTH, 32}, {JP2_PROP_TILE_HEIGHT, 24}}},
      {"9/7 levels 4, 1, 0, tall, offset", {.width = 19, .height = 203, .components = 3, .y0 = 7}, {4, 1, 0}, true,
       {}},
  };
  return cases;
}

Encoded encode_levels(const LevelsCase& c, const std::vector<Plane>& planes) {
  std::vector<Prop> props = {{JP2_PROP_FILE_FORMAT, 0}, {JP2_PROP_COLOUR_TYPE, 20}};
  if (c.lossy) props.push_back({JP2_PROP_REVERSIBLE, 0});
  for (int32_t k = 0; k < 3; ++k) props.push_back({JP2_PROP_LEVELS, c.levels[k], -1, k});
  props.insert(props.end(), c.extra.begin(), c.extra.end());
  return test::encode(planes, props);
}

// Our decoder on 1 and 4 threads: the source back for the 5/3, the same
// samples on every thread count, close to the source for the 9/7 (without
// the inverse component transform the colours would be far off).
TEST(CompressImage, ComponentTransformWithOtherLevelsRoundTrips) {
  for (const LevelsCase& c : levels_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    const Encoded e = encode_levels(c, planes);
    ASSERT_EQ(encode_problems(e), "");
    const uint8_t coc[2] = {0xFF, 0x53};
    EXPECT_NE(std::search(e.bytes.begin(), e.bytes.end(), coc, coc + 2), e.bytes.end()) << "no COC written";
    const interop::Decoded one = interop::decode(e.bytes, 0, 1);
    ASSERT_TRUE(interop::clean(one)) << interop::describe(one);
    const interop::Decoded four = interop::decode(e.bytes, 0, 4);
    ASSERT_TRUE(interop::clean(four)) << interop::describe(four);
    for (size_t k = 0; k < planes.size(); ++k)
      EXPECT_EQ(four.planes[k].samples, one.planes[k].samples) << "component " << k;
    if (c.lossy) {
      EXPECT_GT(psnr(planes, one), 40.0);
    } else {
      EXPECT_EQ(same_image(planes, one), "");
    }
  }
}

// The peers as independent decoders of the same streams: the source back
// for the 5/3, our decode within lossy rounding for the 9/7.
PEER_TEST(CompressImage, PeersDecodeComponentTransformWithOtherLevels) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_decompress", "grk_decompress"}));
  int index = 0;
  for (const LevelsCase& c : levels_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Plane> planes = interop::make_image(c.image);
    const Encoded e = encode_levels(c, planes);
    ASSERT_EQ(encode_problems(e), "");
    const interop::Decoded ours = interop::decode(e.bytes, 0);
    ASSERT_TRUE(interop::clean(ours)) << interop::describe(ours);
    const interop::fs::path dir = interop::case_dir("mct_levels_" + std::to_string(index++));
    ASSERT_TRUE(interop::write_file(dir / "ours.j2k", e.bytes));
    for (const char* peer : {"grk_decompress", "opj_decompress"}) {
      SCOPED_TRACE(peer);
      const std::string cmd =
          std::string(peer) + " -i " + interop::quoted(dir / "ours.j2k") + " -o " + interop::quoted(dir / "peer.pgx");
      if (!interop::run(cmd, dir / "decoder.log")) {
        // opj_decompress refuses the inverse transform over components with
        // other levels ("Tiles don't all have the same dimension"); the
        // stream is checked against the source above and by grk_decompress.
        const std::string log = interop::read_text(dir / "decoder.log");
        EXPECT_TRUE(std::string(peer) == "opj_decompress" && log.find("Skip the MCT step") != std::string::npos)
            << log;
        continue;
      }
      std::vector<Plane> theirs;
      std::string message;
      ASSERT_TRUE(interop::read_reference(dir, planes.size(), &theirs, &message)) << message;
      if (c.lossy) {
        EXPECT_EQ(interop::outside_lossy_bounds(interop::compare(theirs, ours.planes)), "");
      } else {
        for (size_t k = 0; k < planes.size(); ++k)
          EXPECT_EQ(theirs[k].samples, planes[k].samples) << "component " << k;
      }
    }
  }
}

TEST(CompressImage, ChecksComeFirstAndInOrder) {
  const std::vector<Plane> grey = interop::make_image(ImageSpec{32, 32});
  const std::vector<Plane> two = interop::make_image(ImageSpec{32, 32, 2});
  const std::vector<Plane> rgb = interop::make_image(ImageSpec{32, 32, 3});
  const std::vector<Plane> sub3 = interop::make_image(ImageSpec{36, 36, 2, 8, false, "1x1:3x3"});
  struct Case {
    const char* name;
    const std::vector<Plane>* planes;
    std::vector<Prop> props;
    int32_t status;
  } cases[] = {
      {"no input callback", &grey, {{JP2_PROP_INPUT_CALLBACK, 0}, {JP2_PROP_OUTPUT_CALLBACK, 0}}, JP2_ERR_NO_INPUT},
      {"no write callback", &grey, {{JP2_PROP_OUTPUT_CALLBACK, 0}}, JP2_ERR_NO_OUTPUT},
      {"target too small", &grey, {{JP2_PROP_TARGET_SIZE, 100}}, JP2_ERR_TARGET_TOO_SMALL},
      {"colour with two components", &two, {{JP2_PROP_COLOUR_TYPE, 20}}, JP2_ERR_COMPONENTS},
      {"colour with the 9/7 on component 1 only", &rgb, {{JP2_PROP_COLOUR_TYPE, 20}, {JP2_PROP_REVERSIBLE, 0, -1, 1}},
       JP2_ERR_MCT_TRANSFORM},
      {"RPCL with sub-sampling 3", &sub3, {{JP2_PROP_PROGRESSION, 2}}, JP2_ERR_SUBSAMPLING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = test::encode(*c.planes, c.props);
    EXPECT_EQ(e.status, c.status) << e.failed_call;
    EXPECT_EQ(e.failed_call, "JP2_Compress_Image");
    EXPECT_TRUE(e.bytes.empty());
    EXPECT_EQ(e.leaked_blocks, 0);
  }
}

TEST(CompressImage, LimitsOfTheDataAreRefused) {
  // Black: the LL band holds -128 after the level shift, 8 magnitude bits,
  // where no guard bits leave it Mb = 7.
  std::vector<Plane> black = interop::make_image(ImageSpec{64, 64});
  std::fill(black[0].samples.begin(), black[0].samples.end(), 0);
  EXPECT_EQ(test::encode(black, {{JP2_PROP_GUARD_BITS, 0}}).status, JP2_ERR_VALUE);
  EXPECT_EQ(test::encode(black, {{JP2_PROP_GUARD_BITS, 1}}).status, 0);
  // A region shifted by the largest Mb must leave the region's planes room
  // in 31: 16-bit samples do not.
  const std::vector<Plane> deep = interop::make_image(ImageSpec{32, 32, 1, 16});
  auto region = [](JP2_Compress_Handle h) { return JP2_Compress_SetROI(h, 100, 100, 500, 500); };
  EXPECT_EQ(test::encode(deep, {}, -1, region).status, JP2_ERR_ROI_SHIFT);
  const std::vector<Plane> grey = interop::make_image(ImageSpec{32, 32});
  const Encoded e = test::encode(grey, {{JP2_PROP_FILE_FORMAT, 0}}, -1, region);
  ASSERT_EQ(e.status, 0);
  EXPECT_EQ(same_image(grey, interop::decode(e.bytes, 0)), "");
  // The shift is the largest Mb: 7 with no levels and no guard bits. Mid-grey
  // (0 after the level shift) under a region in the corner and black (-128)
  // around it: the background's 128 reaches 2^7 and would read back as the
  // region's, so it is refused; one guard bit more makes room.
  std::vector<Plane> corner = black;
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 24; ++x) corner[0].samples[size_t{y} * 64 + x] = 128;
  auto small_region = [](JP2_Compress_Handle h) { return JP2_Compress_SetROI(h, 0, 0, 250, 250); };
  const std::vector<Prop> no_levels = {{JP2_PROP_FILE_FORMAT, 0}, {JP2_PROP_LEVELS, 0}};
  std::vector<Prop> props = no_levels;
  props.push_back({JP2_PROP_GUARD_BITS, 0});
  EXPECT_EQ(test::encode(corner, props, -1, small_region).status, JP2_ERR_VALUE);
  props.back().value = 1;
  const Encoded roomy = test::encode(corner, props, -1, small_region);
  ASSERT_EQ(roomy.status, 0);
  EXPECT_EQ(same_image(corner, interop::decode(roomy.bytes, 0)), "");
}

TEST(CompressImage, LineFailureEndsWithItsStatusAfterEarlierTiles) {
  // Two tiles side by side, 16 rows each: the line calls of tile 0 come
  // first, so call 20 falls in tile 1.
  const std::vector<Plane> grey = interop::make_image(ImageSpec{32, 16});
  const Encoded e = test::encode(grey, {{JP2_PROP_FILE_FORMAT, 0}, {JP2_PROP_TILE_WIDTH, 16}}, 20);
  EXPECT_EQ(e.status, 5);
  EXPECT_EQ(e.leaked_blocks, 0);
  // The main header and tile 0's tile-part reached the output: SOC first,
  // then an SOT for tile 0.
  ASSERT_GT(e.bytes.size(), 4u);
  EXPECT_EQ(e.bytes[0], 0xFF);
  EXPECT_EQ(e.bytes[1], 0x4F);
  bool tile0 = false;
  for (size_t i = 0; i + 6 < e.bytes.size(); ++i)
    if (e.bytes[i] == 0xFF && e.bytes[i + 1] == 0x90 && e.bytes[i + 4] == 0 && e.bytes[i + 5] == 0) tile0 = true;
  EXPECT_TRUE(tile0);
}

TEST(CompressImage, AllocationFailureAnywhereIsReportedAndLeaksNothing) {
  const std::vector<Plane> rgb = interop::make_image(ImageSpec{40, 24, 3});
  const int failing = test::fail_each_allocation([&](test::CountingAllocator& a) {
    Encoded e;
    test::EncodeJob job{&rgb, &e};
    JP2_Compress_Handle h = nullptr;
    int32_t st =
        JP2_Compress_Start(&h, test::CountingAllocator::alloc, a.user(), test::CountingAllocator::release, a.user(), 3);
    if (st) return st;
    for (int32_t c = 0; c < 3; ++c) {
      JP2_Compress_SetProp(h, JP2_PROP_WIDTH, 40, -1, c);
      JP2_Compress_SetProp(h, JP2_PROP_HEIGHT, 24, -1, c);
      JP2_Compress_SetProp(h, JP2_PROP_BIT_DEPTH, 8, -1, c);
    }
    JP2_Compress_SetProp(h, JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&test::EncodeJob::line), -1, -1);
    JP2_Compress_SetProp(h, JP2_PROP_INPUT_PARAM, reinterpret_cast<uintptr_t>(&job), -1, -1);
    JP2_Compress_SetProp(h, JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&test::EncodeJob::write), -1, -1);
    JP2_Compress_SetProp(h, JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&job), -1, -1);
    JP2_Compress_SetProp(h, JP2_PROP_LAYERS, 2, -1, -1);
    st = JP2_Compress_Image(h);
    if (int32_t end = JP2_Compress_End(h); !st) st = end;
    return st;
  });
  EXPECT_GT(failing, 5);
}

}  // namespace
}  // namespace kestrove
