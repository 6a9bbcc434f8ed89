// Saving through the plug-in's selectors into real files, read back with
// the codec. Settings come from scripting (played without the dialog) so
// that no window opens; the dialog has its own tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/save_target.h"
#include "tests/host/dialog_driver.h"
#include "tests/host/save_host.h"

namespace {

namespace kp = kestrove::plugin;
using host::DescriptorItem;
using host::HostImage;
using host::SaveHost;
using kp::fourcc;

using namespace host::scripted;

// Saves with scripted settings, played without the dialog.
int16_t scripted_save(SaveHost& h, std::vector<DescriptorItem> items, const std::string& file) {
  h.script(std::move(items), kp::kPlayDontDisplay);
  return h.save(file);
}

std::vector<uint32_t> plane_of(const HostImage& im, int p, uint32_t top = 0xFFFFFFFFu) {
  std::vector<uint32_t> v;
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) v.push_back(std::min<uint32_t>(im.at(p, x, y), top));
  return v;
}

TEST(SaveTarget, RatioAndSizeModes) {
  using kp::TargetMode;
  struct Case {
    uint32_t width, bits, components, height;
    TargetMode mode;
    uint32_t value, expected;
  };
  // Worked by hand: 3,000,000 raw bytes / 10; / (501 - 400) rounded up;
  // 10,000 / 999 below the floor; sizes as given; 3,000,000 / 496 rounded
  // up; quality 100 is 1:1; a bitmap narrower than 8 pixels has no raw
  // bytes and gets the floor; 187 bytes a row of 15-bit samples x 20 / 7.
  // clang-format off
  const Case cases[] = {
      {1000, 8, 3, 1000, TargetMode::kRate,    10,   300000},
      {1000, 8, 3, 1000, TargetMode::kQuality, 80,   29703},
      {100,  8, 1, 100,  TargetMode::kRate,    999,  400},
      {100,  8, 1, 100,  TargetMode::kSize,    5000, 5000},
      {1000, 8, 3, 1000, TargetMode::kQuality, 1,    6049},
      {1000, 8, 3, 1000, TargetMode::kQuality, 100,  3000000},
      {5,    1, 1, 5,    TargetMode::kRate,    10,   400},
      {100, 15, 1, 20,   TargetMode::kRate,    7,    535},
  };
  // clang-format on

  for (const Case& c : cases) {
    const uint32_t raw = kp::raw_size(c.width, c.bits, c.components, c.height);
    EXPECT_EQ(kp::save_target(raw, c.mode, c.value), c.expected) << c.width << "x" << c.height << " value " << c.value;
  }
}

TEST(SaveTarget, PreviewShareOfTheSize) {
  using kp::TargetMode;
  // 10,000 of 1,000,000 raw bytes take 1% of (100,120 - 120), plus 150.
  EXPECT_EQ(kp::preview_target(10000, 1000000, TargetMode::kSize, 100120), 1150u);
  // A small share is raised to the floor; an image without raw bytes (a
  // bitmap narrower than 8 pixels) gets the floor instead of a division by 0.
  EXPECT_EQ(kp::preview_target(100, 1000000, TargetMode::kSize, 5000), 400u);
  EXPECT_EQ(kp::preview_target(0, 0, TargetMode::kSize, 1000), 400u);
  EXPECT_EQ(kp::preview_target(30000, 3000000, TargetMode::kRate, 10), 3000u);
}

TEST(Write, LossyRgbMeetsItsTargetAndDecodes) {
  HostImage im = HostImage::make(256, 192, 3, 8, kp::kModeRGB, host::smooth_sample);
  struct Case {
    DescriptorItem value;
    uint32_t target;
  };
  // 147,456 raw bytes: 1:10 rounded up, quality 60 is 1:201, size as given.
  const Case cases[] = {{rate(10), 14746}, {quality(60), 734}, {size(30000), 30000}};
  int n = 0;
  for (const Case& c : cases) {
    SaveHost h(im);
    const std::string name = "save_lossy_" + std::to_string(n++) + ".jp2";
    ASSERT_EQ(scripted_save(h, {kLossy, c.value, kJp2}, name), 0) << name;
    const std::vector<uint8_t> file = h.file_bytes();
    EXPECT_LE(file.size(), c.target) << name;
    EXPECT_GT(file.size(), c.target * 8 / 10) << name;
    const host::Decoded d = host::decode(file);
    ASSERT_EQ(d.status, 0) << name;
    EXPECT_EQ(d.width, 256u);
    EXPECT_EQ(d.height, 192u);
    EXPECT_EQ(d.components, 3u);
    EXPECT_EQ(d.depth, 8u);
    EXPECT_EQ(d.transform, 0) << "lossy saves use the irreversible wavelet";
    EXPECT_EQ(d.h_res, 72u);
    EXPECT_EQ(d.v_res, 72u);
    if (c.target > 10000) {
      EXPECT_GT(host::psnr(d.planes[1], plane_of(im, 1)), 28.0) << name;
      host::write_reference(im, name + ".ref.ppm");
    }
  }
}

TEST(Write, LosslessIsReversibleAndExact) {
  HostImage im = HostImage::make(200, 120, 3, 8, kp::kModeRGB, host::smooth_sample);
  SaveHost h(im);
  ASSERT_EQ(scripted_save(h, {kLossless, kJp2}, "save_lossless_rgb.jp2"), 0);
  const std::vector<uint8_t> file = h.file_bytes();
  const uint8_t signature[12] = {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  ASSERT_GE(file.size(), 12u);
  EXPECT_TRUE(std::equal(signature, signature + 12, file.begin()));
  const host::Decoded d = host::decode(file);
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.transform, 1);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(d.planes[p], plane_of(im, p)) << "plane " << p;
  // Without a target the file is what the data needs: far above the
  // default 1:10.
  EXPECT_GT(file.size(), 200u * 120 * 3 / 10);
  host::write_reference(im, "save_lossless_rgb.jp2.ref.ppm");
}

TEST(Write, SixteenBitsAreWrittenAsFifteen) {
  const uint16_t values[] = {0, 1, 1000, 32767, 32768, 20000};
  HostImage im =
      HostImage::make(30, 20, 1, 16, kp::kModeGray16, [&](int, int x, int y) { return values[(x + y) % 6]; });
  SaveHost h(im);
  ASSERT_EQ(scripted_save(h, {kLossless, kJp2}, "save_lossless_gray16.jp2"), 0);
  const host::Decoded d = host::decode(h.file_bytes());
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.depth, 15u);
  EXPECT_EQ(d.planes[0], plane_of(im, 0, 32767));
  EXPECT_EQ(d.planes[0][4], 32767u) << "32768 at (4, 0) is cut to 32767";
  host::write_reference(im, "save_lossless_gray16.jp2.ref.pgm");
}

TEST(Write, LargeImagesAreTiled2048) {
  struct Case {
    int width, height;
    int32_t across, down, progress_total;
  };
  const Case cases[] = {{3000, 100, 2, 1, 2 * 100}, {100, 3000, 1, 2, 3000}};
  for (const Case& c : cases) {
    HostImage im = HostImage::make(c.width, c.height, 1, 8, kp::kModeGrayscale,
                                   [](int, int x, int y) { return static_cast<uint16_t>((x ^ y) & 0xFF); });
    SaveHost h(im);
    ASSERT_EQ(scripted_save(h, {kLossless, kJp2}, "save_tiled.jp2"), 0);
    const host::Decoded d = host::decode(h.file_bytes());
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.tiles_across, c.across) << c.width << "x" << c.height;
    EXPECT_EQ(d.tiles_down, c.down) << c.width << "x" << c.height;
    EXPECT_EQ(d.planes[0], plane_of(im, 0));
    EXPECT_EQ(h.last_progress_total, c.progress_total);
    EXPECT_EQ(h.progress_calls, c.progress_total);
    EXPECT_EQ(h.last_progress_done, c.progress_total - 1);
  }
}

TEST(Write, BitmapIsOneBitWhiteOne) {
  // 13 x 5, a width that is no multiple of 8; black (1 in the host) where
  // x + 2y is a multiple of 3.
  HostImage im = HostImage::make(13, 5, 1, 1, kp::kModeBitmap,
                                 [](int, int x, int y) { return static_cast<uint16_t>((x + 2 * y) % 3 == 0); });
  SaveHost h(im);
  ASSERT_EQ(scripted_save(h, {kLossless, kJp2}, "save_lossless_bitmap.jp2"), 0);
  const host::Decoded d = host::decode(h.file_bytes());
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.depth, 1u);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x)
      EXPECT_EQ(d.planes[0][static_cast<size_t>(y) * 13 + x], im.at(0, x, y) ? 0u : 1u) << x << "," << y;
  host::write_reference(im, "save_lossless_bitmap.jp2.ref.pgm");
}

TEST(Write, CodestreamOnlyStartsWithSocAndSiz) {
  HostImage im = HostImage::make(64, 64, 1, 8, kp::kModeGrayscale, host::smooth_sample);
  SaveHost h(im);
  ASSERT_EQ(scripted_save(h, {kLossy, rate(20), kCodestream}, "save_codestream.j2k"), 0);
  const std::vector<uint8_t> file = h.file_bytes();
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0x4F);
  EXPECT_EQ(file[2], 0xFF);
  EXPECT_EQ(file[3], 0x51);
  EXPECT_EQ(host::decode(file).status, 0);
  host::write_reference(im, "save_codestream.j2k.ref.pgm");
}

// The file opened read-only: every write fails. A small image is written
// whole by the encoder's last flush (in End); a larger one fails while it
// is encoded. Both report the failure, and no encoder memory stays behind.
TEST(Write, WriteFailuresAreReportedAndReleaseTheEncoder) {
  struct Case {
    int width, height;
    bool codestream;
  };
  const Case cases[] = {{8, 8, true}, {8, 8, false}, {300, 300, false}};
  for (const Case& c : cases) {
    HostImage im = HostImage::make(c.width, c.height, 1, 8, kp::kModeGrayscale, host::smooth_sample);
    SaveHost h(im);
    h.script({kLossless, c.codestream ? kCodestream : kJp2}, kp::kPlayDontDisplay);
    ASSERT_EQ(h.options(), 0);
    const long live = host::plugin_memory().live;
    host::DialogDriver boxes({});
    EXPECT_EQ(h.write("save_read_only.jp2", true), 300 + JP2_ERR_BUFFER_FULL) << c.width;
    EXPECT_EQ(host::plugin_memory().live, live) << c.width << ": encoder memory left behind";
    ASSERT_EQ(boxes.messages().size(), 1u);
    EXPECT_TRUE(host::is_compression_error(boxes.messages()[0])) << boxes.messages()[0];
  }
}

TEST(Write, HostFailureStopsTheEncoder) {
  HostImage im = HostImage::make(64, 64, 1, 8, kp::kModeGrayscale, host::smooth_sample);
  SaveHost h(im);
  h.script({kLossless, kJp2}, kp::kPlayDontDisplay);
  ASSERT_EQ(h.options(), 0);
  h.fail_advance_from = h.advance_calls + 10;
  const long live = host::plugin_memory().live;
  host::DialogDriver boxes({});
  EXPECT_EQ(h.write("save_host_failure.jp2"), 300 + JP2_ERR_SHORT_DATA);
  EXPECT_EQ(host::plugin_memory().live, live);
  ASSERT_EQ(boxes.messages().size(), 1u);
  EXPECT_TRUE(host::is_compression_error(boxes.messages()[0])) << boxes.messages()[0];
}

}  // namespace
