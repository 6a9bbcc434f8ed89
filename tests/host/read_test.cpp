// Opening files as a host does: the image mode, size and resolution the
// plug-in describes, and every sample the host receives through
// advanceState, against the codec's own decode of the same file.
#include <gtest/gtest.h>

#include <climits>

#include "tests/host/host_fake.h"
#include "tests/host/host_images.h"

namespace host {
namespace {

// Encodes known planes, lets the plug-in read the file through a fake host, and checks the record,
// the samples received and the message boxes. Most expectations come from the codec's own decode
// of the same file, converted by expected_sample into what the host should hold; a few are worked
// by hand. Tests either call read_file for a complete read or send the selectors one by one, where
// read start must come before read continue. Others damage the file, make the host fail, or move
// and abandon the record between calls, and then check the status, the text shown and the locks
// left.
const std::wstring kUnsupported =
    L"This JPEG 2000 file contains features which can not be \n supported by the Kestrove.jp2 Plug-In in this "
    L"application. \n This is either a difference in width or height or sample depth\n between the color channels or "
    L"the image has signed sample values.";
const std::wstring kDecompressionError = L"An error has occured during Kestrove.jp2 decompression.";
const std::wstring kCompressionError = L"An error has occured during Kestrove.jp2 compression.";

// 8-bit value of a b-bit sample, rounded to nearest: j * 255 / (2^b - 1).
uint32_t widened(uint32_t j, uint32_t bits) {
  const uint32_t top = (1u << bits) - 1;
  // Adding half the divisor before dividing rounds to nearest without floating point. For 4 bits,
  // j = 8 gives (4080 + 15) / 30 = 136; for 7 bits, j = 64 gives (32640 + 127) / 254 = 129, where
  // the exact value is 128.5.
  return (510 * j + top) / (2 * top);
}

// What the host should hold for one sample of the reference decode.
uint32_t expected_sample(const Plane& p, int32_t v, bool bitmap) {
  // Bitmaps are inverted: the codec's 0 becomes a set bit.
  if (bitmap) return v == 0 ? 1 : 0;
  // Signed samples are moved up by half the range, so a signed 12-bit -2048 becomes 0 and 2047
  // becomes 4095.
  const uint32_t u = static_cast<uint32_t>(v + (p.is_signed ? 1 << (p.depth - 1) : 0));
  // Depths of 9 to 15 bits are not stretched to 16; the host learns their top value from maxValue
  // instead.
  return p.depth < 8 ? widened(u, p.depth) : u;
}

std::vector<Plane> planes_of(uint32_t n, uint32_t w, uint32_t h, uint32_t depth, bool is_signed) {
  std::vector<Plane> planes;
  // The plane number is the seed, so planes differ and a swapped pair would show up as wrong
  // samples.
  for (uint32_t c = 0; c < n; ++c) planes.push_back(pattern_plane(w, h, depth, is_signed, c));
  return planes;
}

struct ReadCase {
  const char* name;
  std::vector<Plane> planes;
  EncodeSettings settings;
  int16_t mode, depth;
  int32_t max_value;  // 16-bit modes only
};

// The table pairs each kind of file with the mode and depth the record must report. Three planes
// give an RGB mode when they were coded with the colour transform and grey without it, and extra
// planes are kept in the plane count either way.
TEST(Read, ImagesArriveAsTheCodecDecodesThem) {
  EncodeSettings rgb;
  rgb.colour = true;
  EncodeSettings stream;
  stream.jp2 = false;
  EncodeSettings tiled = rgb;
  tiled.tile_width = 16;
  tiled.tile_height = 9;
  EncodeSettings bitmap_tiles;
  bitmap_tiles.tile_width = 16;
  const ReadCase cases[] = {
      {"8-bit RGB JP2", planes_of(3, 37, 23, 8, false), rgb, kModeRGB, 8, 0},
      {"8-bit RGB in tiles", planes_of(3, 37, 23, 8, false), tiled, kModeRGB, 8, 0},
      {"8-bit grey codestream", planes_of(1, 29, 17, 8, false), stream, kModeGrayscale, 8, 0},
      {"three planes without colour transform", planes_of(3, 21, 11, 8, false), {}, kModeGrayscale, 8, 0},
      {"RGB and a fourth plane", planes_of(4, 14, 9, 8, false), rgb, kModeRGB, 8, 0},
      {"grey and a second plane", planes_of(2, 14, 9, 8, false), {}, kModeGrayscale, 8, 0},
      {"12-bit grey", planes_of(1, 33, 14, 12, false), stream, kModeGray16, 16, 4095},
      {"16-bit RGB", planes_of(3, 19, 13, 16, false), rgb, kModeRGB48, 16, 65535},
      {"9-bit grey", planes_of(1, 18, 7, 9, false), {}, kModeGray16, 16, 511},
      {"1-bit bitmap", planes_of(1, 45, 12, 1, false), stream, kModeBitmap, 1, 0},
      {"1-bit bitmap in tiles of 16", planes_of(1, 45, 12, 1, false), bitmap_tiles, kModeBitmap, 1, 0},
      {"1-bit three planes", planes_of(3, 20, 9, 1, false), {}, kModeGrayscale, 8, 0},
      {"4-bit grey", planes_of(1, 31, 10, 4, false), stream, kModeGrayscale, 8, 0},
      {"7-bit RGB", planes_of(3, 15, 10, 7, false), rgb, kModeRGB, 8, 0},
      {"signed 8-bit grey", planes_of(1, 26, 11, 8, true), {}, kModeGrayscale, 8, 0},
      {"signed 12-bit grey", planes_of(1, 26, 11, 12, true), {}, kModeGray16, 16, 4095},
      {"signed 4-bit grey", planes_of(1, 26, 11, 4, true), {}, kModeGrayscale, 8, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = encode(c.planes, c.settings);
    ASSERT_FALSE(file.empty());
    const Reference ref = decode_reference(file);
    ASSERT_EQ(ref.status, 0);
    // The reference is the source itself: every case is lossless.
    for (size_t p = 0; p < c.planes.size(); ++p) ASSERT_EQ(ref.planes[p].samples, c.planes[p].samples);

    FakeHost h;
    Answerer a;  // accepts the conversion note where it is shown
    DataFork f(file);
    h.use_file(f);
    // A marker value: 16-bit modes must replace it with the top sample value, and the other modes
    // must leave it alone.
    h.record.maxValue = -7;
    ASSERT_EQ(h.read_file(), 0);
    EXPECT_EQ(a.count_message_boxes(), 0);
    // Depths below 8 bring up one conversion note, and that includes the 1-bit bitmaps.
    EXPECT_EQ(a.count_notes(), c.planes[0].depth < 8 ? 1 : 0);
    EXPECT_EQ(h.record.imageMode, c.mode);
    EXPECT_EQ(h.record.depth, c.depth);
    EXPECT_EQ(h.record.planes, static_cast<int16_t>(c.planes.size()));
    EXPECT_EQ(h.record.imageSize.h, static_cast<int16_t>(c.planes[0].width));
    EXPECT_EQ(h.record.imageSize.v, static_cast<int16_t>(c.planes[0].height));
    EXPECT_EQ(h.record.maxValue, c.depth == 16 ? c.max_value : -7);
    EXPECT_EQ(h.record.data, nullptr);

    const Received& rv = h.received;
    EXPECT_EQ(rv.misplaced, 0);
    const uint32_t w = c.planes[0].width, ht = c.planes[0].height;
    const uint32_t tw = c.settings.tile_width ? c.settings.tile_width : w;
    // One advance is expected for each row of each tile column of each plane. At 37 x 23 with
    // tiles 16 wide, (37 + 15) / 16 = 3 columns, times 23 rows, times 3 planes, is 207. The tile
    // height does not enter, because it does not split a row.
    const int segments = static_cast<int>((w + tw - 1) / tw * ht * c.planes.size());
    EXPECT_EQ(rv.advances, segments);
    EXPECT_EQ(rv.progress_calls, segments);
    EXPECT_EQ(rv.progress_total, segments);
    EXPECT_EQ(rv.progress_out_of_order, 0);
    int wrong = 0;
    for (size_t p = 0; p < ref.planes.size(); ++p)
      for (uint32_t y = 0; y < ht; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const int32_t v = ref.planes[p].samples[size_t{y} * w + x];
          const uint32_t want = expected_sample(ref.planes[p], v, c.mode == kModeBitmap);
          // Counts each mismatch but prints the first three, so a badly wrong image does not flood
          // the log.
          if (rv.sample(static_cast<int>(p), static_cast<int>(x), static_cast<int>(y)) != want && wrong++ < 3)
            ADD_FAILURE() << "plane " << p << " at " << x << "," << y << ": got "
                          << rv.sample(static_cast<int>(p), static_cast<int>(x), static_cast<int>(y)) << " want "
                          << want;
        }
    EXPECT_EQ(wrong, 0);
    // With 45 columns the last byte is number 5 and holds 5 pixels, so the mask 0xFF >> 5 = 0x07
    // covers the 3 bits that must be 0.
    if (c.mode == kModeBitmap && w % 8) {
      // Bits past the row's end are clear.
      for (uint32_t y = 0; y < ht; ++y) EXPECT_EQ(rv.row(0, static_cast<int>(y))[w / 8] & (0xFF >> (w % 8)), 0);
    }
  }
}

// Hand-worked: 4-bit values widen to 17 j, so 0 -> 0, 1 -> 17, 15 -> 255; a
// 1-bit sample of 0 is a set (black) bit.
TEST(Read, WideningAndBitmapValuesWorkedByHand) {
  Plane four{4, 1, 4, false, {0, 1, 8, 15}};
  Plane one{10, 1, 1, false, {0, 1, 1, 0, 0, 0, 0, 1, 0, 1}};
  Plane signed8{3, 1, 8, true, {-128, 0, 127}};
  struct Case {
    Plane plane;
    std::vector<uint8_t> row;
  };
  const Case cases[] = {
      {four, {0, 17, 136, 255}},
      {one, {0x9E, 0x80}},  // 1001 1110, then 10 and zero padding
      {signed8, {0, 128, 255}},
  };
  for (const Case& c : cases) {
    FakeHost h;
    Answerer a;
    DataFork f(encode({c.plane}, EncodeSettings{false, false, 0, 0, 1, false, {}}));
    h.use_file(f);
    ASSERT_EQ(h.read_file(), 0);
    // Must pass before the row is copied below, or the copy could run past the received bytes.
    ASSERT_EQ(h.received.row_bytes(), c.row.size());
    EXPECT_EQ(std::vector<uint8_t>(h.received.row(0, 0), h.received.row(0, 0) + c.row.size()), c.row);
  }
}

// The codec itself accepts these files, as the check on the encoded bytes shows, so the refusal
// comes from the plug-in. Each gives status 265 and one box owned by the host's window.
TEST(Read, RefusedImagesGetStringThree) {
  struct Case {
    const char* name;
    std::vector<Plane> planes;
    EncodeSettings settings;
  };
  EncodeSettings tiles_of_12;
  // The second tile would begin at pixel 12, in the middle of a byte of the packed row.
  tiles_of_12.tile_width = 12;
  std::vector<Plane> mixed_depth = {pattern_plane(16, 8, 8, false, 0), pattern_plane(16, 8, 10, false, 1)};
  std::vector<Plane> mixed_sign = {pattern_plane(16, 8, 8, false, 0), pattern_plane(16, 8, 8, true, 1)};
  std::vector<Plane> mixed_size = {pattern_plane(16, 8, 8, false, 0), pattern_plane(8, 4, 8, false, 1)};
  // 32768 is one more than a signed 16-bit size can hold.
  const Case cases[] = {
      {"8 and 10 bits", mixed_depth, {}},
      {"unsigned and signed", mixed_sign, {}},
      {"planes of two sizes", mixed_size, {}},
      {"20 bits", {pattern_plane(9, 5, 20, false, 0)}, {}},
      {"wider than the host's 16-bit size", {pattern_plane(32768, 1, 8, false, 0)}, {}},
      {"bitmap tiles off a byte boundary", {pattern_plane(30, 6, 1, false, 0)}, tiles_of_12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = encode(c.planes, c.settings);
    ASSERT_FALSE(file.empty());
    FakeHost h;
    Answerer a;
    if (std::string(c.name) == "8 and 10 bits") a.screenshot_prefix = "unsupported_error_box";
    DataFork f(file);
    h.use_file(f);
    EXPECT_EQ(h.read_file(), 265);
    ASSERT_EQ(a.count_message_boxes(), 1);
    const SeenWindow& box = a.seen.back();
    EXPECT_EQ(box.text, kUnsupported);
    EXPECT_EQ(box.caption, L"Error");
    EXPECT_EQ(box.owner, h.owner);
    // LoadIconA gives the same shared handle for a system icon each time, so the handles can be
    // compared directly.
    EXPECT_EQ(box.icon, LoadIconA(nullptr, IDI_EXCLAMATION));
  }
}

// Damaged files end with a status and a message, never a crash; what the
// host was given stays inside the image.
TEST(Read, DamagedFilesFailWithTheDecompressionMessage) {
  EncodeSettings rgb;
  rgb.colour = true;
  const std::vector<uint8_t> good = encode(planes_of(3, 40, 30, 8, false), rgb);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Needs an encoded file of at least 60 bytes, which the 40 x 30 RGB image provides.
  std::vector<uint8_t> header_only(good.begin(), good.begin() + 60);
  std::vector<uint8_t> garbled = good;
  // Starts at byte 40, so the first bytes of the file stay as they were and the damage falls
  // further in.
  for (size_t i = 40; i < garbled.size(); i += 3) garbled[i] ^= 0x5A;
  std::vector<uint8_t> siz_only = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF};
  const Case cases[] = {
      {"first 60 bytes", header_only},
      {"every third byte flipped", garbled},
      {"a SIZ that ends at once", siz_only},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    Answerer a;
    if (std::string(c.name) == "empty") a.screenshot_prefix = "decompression_error_box";
    DataFork f(c.bytes);
    h.use_file(f);
    const int16_t r = h.read_file();
    // Checked whatever the status is: even a failed decode must not hand the host a rectangle
    // outside the image.
    EXPECT_EQ(h.received.misplaced, 0);
    if (r == 0) continue;  // a damaged body may still decode to an image
    if (r >= 200 && r != 249 && r != 265) {
      ASSERT_EQ(a.count_message_boxes(), 1);
      EXPECT_EQ(a.seen.back().text, kDecompressionError);
    } else {
      EXPECT_EQ(a.count_message_boxes(), 0);
    }
    if (std::string(c.name) != "every third byte flipped") {
      EXPECT_NE(r, 0);
    }
  }
}

TEST(Read, HostWithoutProgressProcStillReads) {
  FakeHost h;
  Answerer a;
  DataFork f(encode(planes_of(1, 20, 20, 8, false)));
  h.use_file(f);
  // Cleared after use_file, so that the record goes to the plug-in without the callback.
  h.record.progressProc = nullptr;
  EXPECT_EQ(h.read_file(), 0);
  EXPECT_EQ(h.received.advances, 20);
  // The last pixel, at 19 * 20 + 19 = 399, shows that the read went through to the end.
  EXPECT_EQ(h.received.sample(0, 19, 19), uint32_t(pattern_plane(20, 20, 8, false, 0).samples[399]));
}

TEST(Read, HostFailureInAdvanceStateStopsWithTheDecompressionMessage) {
  FakeHost h;
  Answerer a;
  DataFork f(encode(planes_of(1, 20, 20, 8, false)));
  h.use_file(f);
  // The count starts at 0, so the sixth call is the one that fails, which matches the 6 advances
  // expected below.
  h.advance_fail_at = 5;
  // A codec error reaches the host as 300 plus the codec's own code.
  EXPECT_EQ(h.read_file(), 300 + JP2_ERR_BUFFER_FULL);
  EXPECT_EQ(h.received.advances, 6);  // the decoder stops at the first failure
  ASSERT_EQ(a.count_message_boxes(), 1);
  EXPECT_EQ(a.seen.back().text, kDecompressionError);
}

// The record remembers the last prepare selector: a failure after write
// prepare is reported as a compression error.
TEST(Read, ErrorTextFollowsTheLastPrepareSelector) {
  struct Case {
    int16_t prepare;
    const std::wstring* text;
  };
  for (const Case& c :
       {Case{kSelectorReadPrepare, &kDecompressionError}, Case{kSelectorWritePrepare, &kCompressionError},
        Case{kSelectorOptionsPrepare, &kCompressionError}}) {
    FakeHost h;
    Answerer a;
    // Four bytes are too few for an image, so read start fails whichever prepare call came before;
    // the prepare selector alone decides the text.
    DataFork f({0xFF, 0x4F, 0xFF, 0x51});
    h.use_file(f);
    ASSERT_EQ(h.call(c.prepare), 0);
    EXPECT_GE(h.call(kSelectorReadStart), 200);
    ASSERT_EQ(a.count_message_boxes(), 1);
    EXPECT_EQ(a.seen.back().text, *c.text);
  }
}

TEST(Read, CaptureResolutionBecomesDotsPerInch) {
  struct Case {
    const char* name;
    bool has_box;
    JP2_Resolution_Box box;
    // In 16.16 fixed point, where 65536 is one dot per inch. The first three numbers of the box
    // are the vertical resolution and the last three the horizontal one, as the 299 and 84.67 case
    // shows.
    Fixed v_res, h_res;
  };
  const Case cases[] = {
      {"no resolution box", false, {}, 0, 0},
      // 2835 x 254 = 720090, / 10^4 = 72 (truncated) -> 72 << 16.
      {"72 dpi", true, {2835, 1, 0, 2835, 1, 0}, 4718592, 4718592},
      // 11811 x 254 / 10^4 = 299 -> 299 << 16; 100 x 254 = 25400 below
      // 65536: 25400 x 65536 / (3 x 100) = 5548714.
      {"299 and 84.67 dpi", true, {11811, 1, 0, 100, 3, 2}, 19595264, 5548714},
      // 3 x 10^6 per metre: 762 x 100 dpi, beyond 16.16: the largest value.
      {"too fine for 16.16", true, {3, 1, 6, 3, 1, 6}, INT_MAX, INT_MAX},
      {"exponent -128", true, {65535, 1, -128, 1, 65535, -128}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeSettings s;
    s.has_capture = c.has_box;
    // Set even for the case without a box; encode looks at it only when has_capture is true.
    s.capture = c.box;
    const std::vector<uint8_t> file = encode(planes_of(1, 8, 8, 8, false), s);
    ASSERT_FALSE(file.empty());
    FakeHost h;
    Answerer a;
    DataFork f(file);
    h.use_file(f);
    // Marker values, so that the expected 0 of a file without a resolution box proves that the
    // plug-in wrote the fields.
    h.record.imageVRes = h.record.imageHRes = -1;
    ASSERT_EQ(h.read_file(), 0);
    EXPECT_EQ(h.record.imageVRes, c.v_res);
    EXPECT_EQ(h.record.imageHRes, c.h_res);
  }
}

// The record holds the decoder's callbacks' user data between read start
// and read continue: a host that moves unlocked handles must not break it.
// The file is larger than what read start reads, so read continue reads
// through the callbacks too.
TEST(Read, RecordMayMoveBetweenCallsOfAHost) {
  FakeHost h;
  Answerer a;
  constexpr int kW = 200, kH = 160;
  // Noise hardly compresses, so the 96000 raw bytes stay above the size asserted below. A
  // patterned image could shrink until read start had already taken the whole file.
  const std::vector<Plane> planes = {noise_plane(kW, kH, 8, 1), noise_plane(kW, kH, 8, 2), noise_plane(kW, kH, 8, 3)};
  const std::vector<uint8_t> file = encode(planes);
  ASSERT_GT(file.size(), 65536u + 16384);
  DataFork f(file);
  h.use_file(f);
  // Turned on before the first call, so that the record can move from the moment it is made.
  handle_log().moving = true;
  ASSERT_EQ(h.call(kSelectorReadPrepare), 0);  // makes the record
  const int16_t r = h.read_file();
  // Switched off before the assertion, since a failed ASSERT would leave the shared log moving
  // handles in later tests.
  handle_log().moving = false;
  ASSERT_EQ(r, 0);
  int wrong = 0;
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) wrong += h.received.sample(p, x, y) != uint32_t(planes[p].samples[y * kW + x]);
  EXPECT_EQ(wrong, 0);
  // Equal numbers of locks and unlocks: a record left locked could not be moved by the host
  // afterwards.
  EXPECT_EQ(reinterpret_cast<FakeHandle*>(h.data)->locks, 0);
}

// A read the host abandons after read start leaves nothing open: the next
// read start or read finish ends the decoder.
TEST(Read, AbandonedReadIsEndedByTheNextCall) {
  FakeHost h;
  Answerer a;
  DataFork f(encode(planes_of(1, 16, 16, 8, false)));
  h.use_file(f);
  // Tries both ways out of an open read. The same host and file serve both rounds, so the second
  // also shows that a new read can start after an abandoned one.
  for (int16_t next : {kSelectorReadFinish, kSelectorReadStart}) {
    ASSERT_EQ(h.call(kSelectorReadStart), 0);
    EXPECT_EQ(reinterpret_cast<FakeHandle*>(h.data)->locks, 1);  // held for the open decoder
    EXPECT_EQ(h.call(next), 0);
    // Read start ends the old decoder but opens a new one, so a finish is still needed before the
    // lock count can return to 0.
    if (next == kSelectorReadStart) {
      EXPECT_EQ(h.call(kSelectorReadFinish), 0);
    }
    EXPECT_EQ(reinterpret_cast<FakeHandle*>(h.data)->locks, 0);
  }
  EXPECT_EQ(h.call(kSelectorReadContinue), kFormatBadParameters);  // nothing open to continue
}

TEST(Read, ImageResourcesOfTheHostAreDisposedAfterReading) {
  FakeHost h;
  Answerer a;
  DataFork f(encode(planes_of(1, 8, 8, 8, false)));
  h.use_file(f);
  ASSERT_EQ(h.call(kSelectorReadStart), 0);
  EXPECT_EQ(h.record.imageRsrcData, nullptr);  // cleared at start
  Handle resources = fake_new_handle(32);
  // The id is noted now because the handle is expected to be disposed of, and looking inside it
  // afterwards would read freed memory.
  const int resources_id = reinterpret_cast<FakeHandle*>(resources)->id;
  // Set between start and continue, because read start clears the field and would lose a handle
  // placed there earlier.
  h.record.imageRsrcData = resources;
  h.record.imageRsrcSize = 32;
  // The selectors are sent by hand here, so the test sets up the receiving buffer itself: 8 x 8
  // pixels in one 8-bit plane make 64 bytes.
  h.received = Received{8, 8, 1, 8, std::vector<uint8_t>(64)};
  ASSERT_EQ(h.call(kSelectorReadContinue), 0);
  EXPECT_EQ(h.record.imageRsrcData, nullptr);
  EXPECT_EQ(h.record.imageRsrcSize, 0);
  EXPECT_FALSE(handle_log().is_live(resources_id));
}

}  // namespace
}  // namespace host
