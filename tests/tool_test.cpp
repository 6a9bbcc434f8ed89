// The command-line tool's pieces that need no codec: output formats and
// their refusals, Netpbm and PGX files byte for byte, the row window that
// turns tile-by-tile lines into rows, PNG sample scaling, the encode
// command's options and target sizes, the PNM and PGX readers, PSNR, status
// names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tools/encode_options.h"
#include "../tools/image_readers.h"
#include "../tools/image_writers.h"
#include "../tools/row_window.h"
#include "../tools/status_names.h"
#include "jp2_codec.h"
#include "peer_support.h"

namespace kestrove::tool {
namespace {

using Bytes = std::vector<uint8_t>;

// The length comes from the std::string, so a literal passed in ends at its first zero byte.
// Samples that may contain zeros are therefore appended as Bytes with the operator below and not
// written into the text.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes the left side by value, so a temporary header is moved in, extended in place and returned
// without another copy.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Binary mode keeps line-ending bytes as they are, which byte-for-byte comparison needs. A file
// that cannot be opened gives an empty vector, so the comparison in the test fails instead of
// something throwing here.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh path in this process's own temporary folder (test runs at the
// same time share the system's), removed at the end of the test.
struct TempPath {
  std::string path;
  // Further files to delete with this one, for tests whose single path leads to several files,
  // such as one PGX file per component.
  std::vector<std::string> extra;
  // Only works while a test is running, because current_test_info() is null outside one. Suite and
  // test name keep paths of different tests apart. The given name stays at the end, so its
  // extension survives, and the code that picks a reader or a format by extension depends on that.
  // No file is created here.
  explicit TempPath(const std::string& name) {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    path = (interop::work_root() / (std::string(t->test_suite_name()) + "_" + t->name() + "_" + name)).string();
  }
  // Results of the removals are ignored, since a test may never have created the file. As a
  // destructor it also runs when a failed ASSERT leaves the test early.
  ~TempPath() {
    std::remove(path.c_str());
    for (const std::string& p : extra) std::remove(p.c_str());
  }
};

ComponentDesc comp(uint32_t w, uint32_t h, uint32_t depth, bool is_signed = false) {
  return ComponentDesc{w, h, depth, is_signed};
}

// Upper and lower case count the same, and only a dot in the last path element starts an
// extension: "dir.png/out" has its dot in the folder name and "png" has no dot, so both give none.
TEST(ToolFormat, ChosenByExtension) {
  const struct {
    const char* path;
    Format format;
  } cases[] = {
      {"out.pgm", Format::pgm}, {"OUT.PPM", Format::ppm}, {"a/b.pnm", Format::pnm},      {"x.pgx", Format::pgx},
      {"x.Png", Format::png},   {"x.jp2", Format::none},  {"dir.png/out", Format::none}, {"png", Format::none},
  };
  for (const auto& c : cases) EXPECT_EQ(format_for_path(c.path), c.format) << c.path;
}

// check_format returns an empty string when the format can hold the image and otherwise the whole
// sentence shown to the user, compared here word for word. Size and depth are measured against
// component 0, and the formats suggested depend on the image: a three-component image refused as
// PGM is pointed to .ppm, a signed one to .pgx alone.
TEST(ToolFormat, RefusalsSayWhyAndNameTheFormatsThatCan) {
  const ImageDesc grey8 = {comp(4, 2, 8)};
  const ImageDesc rgb8 = {comp(4, 2, 8), comp(4, 2, 8), comp(4, 2, 8)};
  const struct {
    Format format;
    ImageDesc image;
    const char* message;  // empty: accepted
  } cases[] = {
      {Format::pgm, grey8, ""},
      {Format::pnm, {comp(4, 2, 16), comp(4, 2, 16), comp(4, 2, 16)}, ""},
      {Format::png, {comp(4, 2, 12), comp(4, 2, 12), comp(4, 2, 12), comp(4, 2, 12)}, ""},
      {Format::pgx, {comp(4, 2, 32, true), comp(2, 1, 5), comp(4, 2, 1)}, ""},
      {Format::pgm,
       {comp(4, 2, 8, true)},
       "PGM cannot hold signed samples (component 0 is signed); write .pgx instead"},
      {Format::png,
       {comp(4, 2, 8), comp(2, 1, 8), comp(2, 1, 8)},
       "PNG needs components of one size; component 1 is 2 x 1, component 0 is 4 x 2; write .pgx instead"},
      {Format::ppm,
       {comp(4, 2, 8), comp(4, 2, 8), comp(4, 2, 12)},
       "PPM needs components of one bit depth; component 2 has 12 bits, component 0 has 8; write .pgx "
       "instead"},
      {Format::pgm, {comp(4, 2, 20)}, "PGM holds 1 to 16 bits per sample; the image has 20; write .pgx instead"},
      {Format::pgm, rgb8, "PGM holds one grey component; the image has 3; write .ppm, .png or .pgx instead"},
      {Format::ppm, grey8, "PPM holds three (RGB) components; the image has 1; write .pgm, .png or .pgx instead"},
      {Format::pnm,
       {comp(4, 2, 8), comp(4, 2, 8)},
       "PNM holds one (grey) or three (RGB) components; the image has 2; write .png or .pgx instead"},
      {Format::png, ImageDesc(5, comp(4, 2, 8)),
       "PNG holds 1 to 4 components (grey, grey+alpha, RGB, RGBA); the image has 5; write .pgx instead"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_format(c.format, c.image), c.message) << format_name(c.format) << " " << c.image.size();
}

// The number goes in front of the last extension, which is rewritten in lower case even when the
// input had .PGX. The dot in the folder "a.b" is left alone.
TEST(ToolFormat, PgxFileNamesCarryTheComponent) {
  EXPECT_EQ(pgx_component_path("dir/out.pgx", 0), "dir/out_0.pgx");
  EXPECT_EQ(pgx_component_path("a.b/OUT.PGX", 12), "a.b/OUT_12.pgx");
}

// Collects the rows a window writes; can be told to fail.
struct RowRecorder final : RowSink {
  // write_row receives a bare pointer, so the length of a row has to be fixed beforehand: width x
  // components x bytes per sample.
  size_t row_bytes;
  std::vector<Bytes> rows;
  bool fail = false;
  explicit RowRecorder(size_t bytes) : row_bytes(bytes) {}
  // Follows the convention used throughout these tests: an empty string is success, anything else
  // is the error text. The row is copied, so what was recorded does not depend on the caller's
  // buffer after the call.
  std::string write_row(const uint8_t* row) override {
    if (fail) return "out.ppm: write failed";
    rows.emplace_back(row, row + row_bytes);
    return "";
  }
};

// Delivers an image the way the decoder does: tile by tile in index order,
// within a tile row by row, each row component by component. Tile edges are
// given as column and row boundaries. Sample (c, y, x) is 0x100*c + 0x10*y + x
// in `bytes` big-endian bytes.
template <typename Put>
std::string deliver_tiles(const std::vector<uint32_t>& columns, const std::vector<uint32_t>& rows, uint32_t components,
                          uint32_t bytes, Put put) {
  // The edge lists hold one entry more than there are tiles, hence the + 1 in the conditions:
  // columns {0, 3, 6, 7} describe tiles of width 3, 3 and 1. All rows of one tile go out before
  // the tile to its right begins.
  for (size_t q = 0; q + 1 < rows.size(); ++q)
    for (size_t p = 0; p + 1 < columns.size(); ++p)
      for (uint32_t y = rows[q]; y < rows[q + 1]; ++y)
        for (uint32_t c = 0; c < components; ++c) {
          Bytes line;
          for (uint32_t x = columns[p]; x < columns[p + 1]; ++x) {
            // Each of component, row and column has its own hex digit as long as rows and columns
            // stay below 16, so a misplaced sample can be recognised by its value. Component 2,
            // row 1, column 3 is 0x213, sent as 02 13 in two bytes or as 13 in one.
            uint32_t v = 0x100 * c + 0x10 * y + x;
            // Counts down from bytes - 1 to 0, most significant byte first. Testing before the
            // decrement ends the loop correctly although b is unsigned.
            for (uint32_t b = bytes; b-- > 0;) line.push_back(static_cast<uint8_t>(v >> (8 * b)));
          }
          // The line passed on covers one component within one tile: its first column, its sample
          // count and a buffer that is gone after this iteration, so the receiver must use the
          // samples during the call.
          std::string why = put(static_cast<int32_t>(c), y, columns[p], columns[p + 1] - columns[p], line.data());
          // The first refusal ends the delivery and reaches the caller unchanged.
          if (!why.empty()) return why;
        }
  return "";
}

// Checks that lines arriving per component and per tile leave the window as whole rows with the
// components interleaved, top to bottom, and that no more rows are held at once than one row of
// tiles needs.
TEST(ToolRowWindow, TileOrderBecomesRowOrderWithinOneTileRow) {
  const struct {
    std::vector<uint32_t> columns, rows;
    uint32_t components, bytes, tile_height;
  } cases[] = {
      {{0, 3, 6, 7}, {0, 2, 4, 5}, 3, 2, 2},  // 3 x 3 tiles, the last row and column narrower
      {{0, 1, 4, 7}, {0, 1, 4, 5}, 1, 1, 3},  // tile grid offset: first tile row and column of one
      {{0, 7}, {0, 5}, 2, 1, 5},              // one tile: rows complete one at a time
  };
  for (const auto& c : cases) {
    const uint32_t width = c.columns.back(), height = c.rows.back();
    // The sink must expect exactly the row the window assembles. For the first case that is 7
    // columns x 3 components x 2 bytes = 42 bytes.
    RowRecorder sink(size_t{width} * c.components * c.bytes);
    RowWindow window(width, height, c.components, c.bytes, c.tile_height, sink);
    ASSERT_EQ(deliver_tiles(c.columns, c.rows, c.components, c.bytes,
                            [&](int32_t comp, uint32_t y, uint32_t x, uint32_t n, const uint8_t* s) {
                              return window.put(comp, y, x, n, s);
                            }),
              "");
    // Called after the last line; it reports an error if any row was still incomplete, so an empty
    // string confirms that the whole image was written.
    EXPECT_EQ(window.finish(), "");
    ASSERT_EQ(sink.rows.size(), height);
    for (uint32_t y = 0; y < height; ++y) {
      // Built in output order, column first and then component, whereas deliver_tiles sends a line
      // per component. Equality thus proves the interleaving as well as the order of the rows.
      Bytes expected;
      for (uint32_t x = 0; x < width; ++x)
        for (uint32_t comp = 0; comp < c.components; ++comp)
          for (uint32_t b = c.bytes; b-- > 0;)
            expected.push_back(static_cast<uint8_t>((0x100 * comp + 0x10 * y + x) >> (8 * b)));
      EXPECT_EQ(sink.rows[y], expected) << "row " << y;
    }
    // A single tile never holds more than the row being filled.
    EXPECT_EQ(window.peak_rows(), c.columns.size() == 2 ? 1u : c.tile_height);
  }
}

// Each case offers one bad line to a window that already has some rows, and finish() afterwards
// shows that the refused line did not change the count of complete rows.
TEST(ToolRowWindow, RefusesLinesOutsideTheImageOrTheWindow) {
  // The values do not matter here, only positions and counts do.
  const uint8_t samples[16] = {};
  const struct {
    int32_t component;
    uint32_t row, first_column, count;
    const char* message;
  } cases[] = {
      {-1, 0, 0, 1, "line for component -1, but the image has 2"},
      {2, 0, 0, 1, "line for component 2, but the image has 2"},
      {0, 6, 0, 1, "line 6 is outside the image (height 6)"},
      {0, 0, 3, 3, "columns 3 to 5 of line 0 are outside the image (width 5)"},
      {0, 0, 6, 0, "columns 6 to 5 of line 0 are outside the image (width 5)"},
      {0, 3, 0, 1, "line 3 arrived while row 1 is incomplete, more than 2 rows (one row of tiles) apart"},
      {0, 0, 0, 5, "line 0 of component 0 arrived after that row was written"},
      {1, 1, 0, 5, "row 1 of component 1 received more samples than it holds"},
  };
  // Every case gets its own window and sink, since the refusals depend on which rows are already
  // complete.
  for (const auto& c : cases) {
    // 5 columns x 2 components x 1 byte make a row of 10 bytes.
    RowRecorder sink(10);
    RowWindow window(5, 6, 2, 1, 2, sink);
    // Row 0 complete and written, row 1 full for component 1 only.
    ASSERT_EQ(window.put(0, 0, 0, 5, samples), "");
    ASSERT_EQ(window.put(1, 0, 0, 5, samples), "");
    // Row 1 now has 5 of its 10 samples and stays the oldest incomplete row. With a tile height of
    // 2 the window reaches over rows 1 and 2, so row 3 is refused, row 0 counts as already
    // written, and another five samples for component 1 of row 1 are too many.
    ASSERT_EQ(window.put(1, 1, 0, 5, samples), "");
    // The last column in the messages is first + count - 1: 3 + 3 - 1 = 5, one past the last valid
    // column 4. An empty line starting at column 6 is refused too and reads "6 to 5".
    EXPECT_EQ(window.put(c.component, c.row, c.first_column, c.count, samples), c.message);
    EXPECT_EQ(window.finish(), "only 1 of 6 rows were complete");
  }
  // In a 1 x 1 image with one component the first sample completes the row, so the sink's failure
  // comes back from that same put().
  RowRecorder failing(1);
  failing.fail = true;
  RowWindow window(1, 1, 1, 1, 1, failing);
  EXPECT_EQ(window.put(0, 0, 0, 1, samples), "out.ppm: write failed");
}

// Sends images through the window into a real file and compares every byte. One component gives P5
// and three give P6; maxval is 2^depth - 1, and depths above 8 bits take two bytes per sample.
TEST(ToolPnm, HeaderAndSamplesAsNetpbmStoresThem) {
  const struct {
    ImageDesc image;
    Bytes expected;
  } cases[] = {
      // 8-bit grey 3 x 2: samples 0x10*y + x.
      {{comp(3, 2, 8)}, bytes_of("P5\n3 2\n255\n") + Bytes{0x00, 0x01, 0x02, 0x10, 0x11, 0x12}},
      // 1-bit grey 2 x 1 keeps its values, maxval 1.
      {{comp(2, 1, 1)}, bytes_of("P5\n2 1\n1\n") + Bytes{0x00, 0x01}},
      // 12-bit RGB 3 x 1: interleaved, two big-endian bytes, maxval 4095.
      {{comp(3, 1, 12), comp(3, 1, 12), comp(3, 1, 12)},
       bytes_of("P6\n3 1\n4095\n") + Bytes{0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x01, 0x01, 0x02, 0x01, 0x00,
                                           0x02, 0x01, 0x02, 0x02, 0x02}},
      // 16-bit grey, maxval 65535.
      {{comp(3, 1, 16)}, bytes_of("P5\n3 1\n65535\n") + Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    TempPath out("out.pnm");
    const ComponentDesc& d = c.image[0];
    // The window, the generated lines and the writer must agree on the bytes per sample, so the
    // number is derived once from the depth.
    const uint32_t bytes = container_bytes(d.depth), n = static_cast<uint32_t>(c.image.size());
    {
      // The writer is the window's sink and has to be open before rows arrive. finish() then
      // confirms that all rows went through, and close() completes the file before it is read back
      // below.
      PnmWriter pnm;
      ASSERT_EQ(pnm.open(out.path, c.image), "");
      RowWindow window(d.width, d.height, n, bytes, d.height, pnm);
      // Every row number becomes a boundary, so the tiles are one row high. The window is given
      // the full image height as its tile height, which is more than these tiles need.
      std::vector<uint32_t> rows;
      for (uint32_t y = 0; y <= d.height; ++y) rows.push_back(y);
      // Tiles two columns wide.
      std::vector<uint32_t> columns = {0, 2};
      // A 2-pixel-wide image already ends at the boundary 2; adding it again would describe a tile
      // of no columns.
      if (d.width > 2) columns.push_back(d.width);
      ASSERT_EQ(deliver_tiles(columns, rows, n, bytes,
                              [&](int32_t comp, uint32_t y, uint32_t x, uint32_t count, const uint8_t* s) {
                                return window.put(comp, y, x, count, s);
                              }),
                "");
      ASSERT_EQ(window.finish(), "");
      ASSERT_EQ(pnm.close(), "");
    }
    EXPECT_EQ(read_file(out.path), c.expected) << d.depth << " bits";
  }
}

// Unlike the row window, this writer takes lines in any order, because each line's place in its
// component's file follows from row, first column and bytes per sample. Components may differ in
// size, depth and sign.
TEST(ToolPgx, OneBigEndianFilePerComponentWrittenAtLineOffsets) {
  TempPath out("out.pgx");
  const ImageDesc image = {comp(3, 2, 8), comp(3, 2, 12, true), comp(2, 1, 20)};
  // The list serves twice: it registers the component files for deletion before any of them
  // exists, and it is the expected value of paths().
  for (uint32_t c = 0; c < image.size(); ++c) out.extra.push_back(pgx_component_path(out.path, c));
  PgxWriter pgx;
  ASSERT_EQ(pgx.open(out.path, image), "");
  EXPECT_EQ(pgx.paths(), out.extra);
  // Bottom row first and each row right piece first: every line lands at its offset.
  const uint8_t u8[] = {0x12, 0x00, 0xFF, 0x7F, 0x80, 0x01};
  // Signed samples are sign-extended to the full two bytes: -2048 in 12 bits is 0x800 and is
  // stored as F8 00, -2 as FF FE.
  const uint8_t s12[] = {0xF8, 0x00, 0x07, 0xFF, 0xFF, 0xFF,
                         0x00, 0x00, 0x00, 0x01, 0xFF, 0xFE};  // -2048 2047 -1 0 1 -2
  // 20 bits need a four-byte container: the largest value, 2^20 - 1, is 00 0F FF FF.
  const uint8_t u20[] = {0x00, 0x0F, 0xFF, 0xFF, 0x00, 0x01, 0x23, 0x45};
  for (uint32_t y = 2; y-- > 0;) {
    // The source offset is row x bytes per row + first column x bytes per sample. For row 1 and
    // column 2 of the 8-bit component that is 3 + 2 = 5, the last byte; the 12-bit component has 6
    // bytes per row and 2 per sample.
    ASSERT_EQ(pgx.put(0, y, 2, 1, u8 + 3 * y + 2), "");
    ASSERT_EQ(pgx.put(0, y, 0, 2, u8 + 3 * y), "");
    ASSERT_EQ(pgx.put(1, y, 1, 2, s12 + 6 * y + 2), "");
    ASSERT_EQ(pgx.put(1, y, 0, 1, s12 + 6 * y), "");
  }
  ASSERT_EQ(pgx.put(2, 0, 0, 2, u20), "");
  // Must succeed before the files are read: it checks that every component received all its
  // samples.
  ASSERT_EQ(pgx.close(), "");
  EXPECT_EQ(read_file(out.extra[0]), bytes_of("PG ML + 8 3 2\n") + Bytes(u8, u8 + 6));
  EXPECT_EQ(read_file(out.extra[1]), bytes_of("PG ML - 12 3 2\n") + Bytes(s12, s12 + 12));
  EXPECT_EQ(read_file(out.extra[2]), bytes_of("PG ML + 20 2 1\n") + Bytes(u20, u20 + 8));
}

// Range errors are reported by the line that causes them, while missing samples can only be
// noticed at close().
TEST(ToolPgx, RefusesLinesOutsideTheImageAndIncompleteComponents) {
  TempPath out("out.pgx");
  const ImageDesc image = {comp(3, 2, 8), comp(3, 2, 8)};
  for (uint32_t c = 0; c < image.size(); ++c) out.extra.push_back(pgx_component_path(out.path, c));
  PgxWriter pgx;
  ASSERT_EQ(pgx.open(out.path, image), "");
  const uint8_t samples[6] = {};
  EXPECT_EQ(pgx.put(2, 0, 0, 1, samples), "line for component 2, but the image has 2");
  EXPECT_EQ(pgx.put(0, 2, 0, 1, samples), "component 0: line 2 is outside the image (height 2)");
  // Columns 1 to 1 + 3 - 1 = 3 are asked for, but the last column of a 3-pixel row is 2.
  EXPECT_EQ(pgx.put(1, 0, 1, 3, samples), "component 1: columns 1 to 3 of line 0 are outside the image (width 3)");
  ASSERT_EQ(pgx.put(0, 0, 0, 3, samples), "");
  ASSERT_EQ(pgx.put(0, 1, 0, 3, samples), "");
  // Component 0 already holds its 3 x 2 = 6 samples, so even a line at a valid position is
  // refused.
  EXPECT_EQ(pgx.put(0, 1, 0, 3, samples), "component 0: more samples delivered than the image holds");
  // Only the bottom row of component 1 is sent, which leaves it at 3 of 6 samples when close()
  // counts.
  ASSERT_EQ(pgx.put(1, 1, 0, 3, samples), "");
  EXPECT_EQ(pgx.close(), "component 1: only 3 of 6 samples delivered");
}

// The parent folder does not exist and the writer does not create it. Only the start of the
// message is compared, with rfind at position 0 as a prefix test, and the rest is left open.
TEST(ToolOutput, UnwritablePathIsNamed) {
  const std::string path = (std::filesystem::temp_directory_path() / "kestrove_no_such_dir" / "out.ppm").string();
  PnmWriter pnm;
  std::string why = pnm.open(path, {comp(1, 1, 8)});
  EXPECT_EQ(why.rfind(path + ": cannot create", 0), 0u) << why;
}

// A sample v of d bits becomes v x max / (2^d - 1), rounded to the nearest, where max is 255 for
// depths up to 8 and 65535 above. In 4 bits, 7 x 255 / 15 = 119. Depths of 8 and 16 pass through
// unchanged.
TEST(ToolPng, SamplesScaleToEightOrSixteenBitsRounded) {
  const struct {
    uint32_t depth;
    Bytes in, out;
  } cases[] = {
      {8, {0x00, 0x7F, 0xFF}, {0x00, 0x7F, 0xFF}},
      {1, {0, 1}, {0, 255}},
      {4, {0, 7, 8, 15}, {0, 119, 136, 255}},
      {3, {3, 4}, {109, 146}},  // 109.3 down, 145.7 up
      {16, {0x12, 0x34, 0xFF, 0xFF}, {0x12, 0x34, 0xFF, 0xFF}},
      // 12 bits: 1 -> 16.0, 2048 -> 32775.5 rounds up to 32776, 4095 -> 65535.
      {12, {0x00, 0x01, 0x08, 0x00, 0x0F, 0xFF}, {0x00, 0x10, 0x80, 0x08, 0xFF, 0xFF}},
      {10, {0x02, 0x00}, {0x80, 0x20}},  // 512 -> 32799.5 rounds up to 32800
  };
  for (const auto& c : cases) {
    // Input bytes are not samples: six bytes of 12-bit input are three samples of two bytes each.
    size_t samples = c.in.size() / container_bytes(c.depth);
    // Filled with 0xAA so that a byte png_row leaves unwritten shows up as a mismatch.
    Bytes out(c.out.size(), 0xAA);
    png_row(c.in.data(), out.data(), samples, c.depth);
    EXPECT_EQ(out, c.out) << c.depth << " bits";
  }
}

// ---- The encode command's options

// The parsed options as one line, every field that was set.
std::string summary(const EncodeOptions& o) {
  // Indexed by the numeric value of RateMode, so the order here must match the order of the
  // enumerators.
  static const char* const kModes[] = {"lossless", "rate", "size", "quality"};
  std::string s = o.in + " -> " + o.out + " " + kModes[static_cast<int>(o.mode)];
  // In lossless mode the value has no meaning and is left out.
  if (o.mode != RateMode::lossless) s += " " + std::to_string(o.value);
  // Prints an option only when it was given, so an explicit --levels=0 appears as "levels=0" while
  // a missing one leaves no trace.
  auto number = [&](const char* name, const std::optional<uint32_t>& v) {
    if (v) s += std::string(" ") + name + "=" + std::to_string(*v);
  };
  auto extent = [&](const char* name, const Extent& e) {
    s += std::string(" ") + name + "=" + std::to_string(e.width) + "x" + std::to_string(e.height);
  };
  number("layers", o.layers);
  number("levels", o.levels);
  number("progression", o.progression);
  number("style", o.style);
  number("quantisation", o.quantisation);
  number("guard", o.guard_bits);
  number("dpi", o.resolution);
  if (o.tile) extent("tile", *o.tile);
  if (o.codeblock) extent("block", *o.codeblock);
  // Precincts, and the regions after them, are printed in the order in which they were given, so
  // the comparison also covers the order.
  for (const Extent& e : o.precincts) extent("precinct", e);
  for (const Region& r : o.regions)
    s += " roi=" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
         std::to_string(r.height);
  if (o.sop) s += " sop";
  if (o.eph) s += " eph";
  if (o.no_mct) s += " no-mct";
  // Threads is a plain number and not an optional, so 0 looks the same as not given; that is why
  // --threads=0 leaves nothing in the expected line.
  if (o.threads) s += " threads=" + std::to_string(o.threads);
  return s;
}

// Options may stand before, between or after the two paths, and take their value as the next
// argument or after "=". A repeated option keeps the last value, but two different modes exclude
// one another. After an option that needs a value the next argument is taken even if it starts
// with a dash, so "--size -3" complains about the value. 4294967296 is 2^32, one more than 32 bits
// hold.
TEST(ToolEncodeOptions, ParsedOrRefusedWithTheReason) {
  const struct {
    std::vector<std::string> args;
    const char* expected;  // the summary, or the usage error
  } cases[] = {
      {{"a.ppm", "b.jp2"}, "a.ppm -> b.jp2 lossless"},
      {{"--rate", "10", "a.png", "b.j2k"}, "a.png -> b.j2k rate 10"},
      {{"a.pgx", "--size=5000", "b.jpc"}, "a.pgx -> b.jpc size 5000"},
      {{"a.pgm", "b.j2c", "--quality", "100", "--quality=80"}, "a.pgm -> b.j2c quality 80"},
      {{"a",       "b",           "--layers",     "3",     "--levels=0",   "--progression", "CPRL",
        "--style", "62",          "--guard-bits", "3",     "--resolution", "300",           "--tile",
        "256x128", "--codeblock", "32X16",        "--sop", "--eph",        "--no-mct"},
       "a -> b lossless layers=3 levels=0 progression=4 style=62 guard=3 dpi=300 tile=256x128 block=32x16 sop eph "
       "no-mct"},
      {{"a", "b", "--precincts", "256x256,128x64", "--roi", "0,0,1000,1000", "--roi=10,20,30,40"},
       "a -> b lossless precinct=256x256 precinct=128x64 roi=0,0,1000,1000 roi=10,20,30,40"},
      {{"a", "b", "--rate", "20", "--quantisation", "derived"}, "a -> b rate 20 quantisation=1"},
      {{"a", "b", "--lossless", "--quantisation", "none"}, "a -> b lossless quantisation=0"},
      {{"a", "b", "--threads", "8"}, "a -> b lossless threads=8"},
      {{"a", "b", "--threads=256", "--threads=0"}, "a -> b lossless"},
      // Refusals.
      {{"a.ppm"}, "encode needs IN and OUT"},
      {{"a", "b", "c"}, "encode needs IN and OUT"},
      {{"a", "b", "--rate"}, "--rate needs a value"},
      {{"a", "b", "--rate", "0"}, "--rate needs a ratio N of 1 or more, not '0'"},
      {{"a", "b", "--rate", "1.5"}, "--rate needs a ratio N of 1 or more, not '1.5'"},
      {{"a", "b", "--quality", "101"}, "--quality needs a quality from 1 to 100, not '101'"},
      {{"a", "b", "--size", "-3"}, "--size needs a size in bytes, not '-3'"},
      {{"a", "b", "--size", "4294967296"}, "--size needs a size in bytes, not '4294967296'"},
      {{"a", "b", "--rate", "10", "--size", "100"}, "--rate and --size exclude one another"},
      {{"a", "b", "--lossless", "--quality", "50"}, "--lossless and --quality exclude one another"},
      {{"a", "b", "--progression", "lrcp"}, "--progression needs LRCP, RLCP, RPCL, PCRL or CPRL, not 'lrcp'"},
      {{"a", "b", "--tile", "64"}, "--tile needs WxH, not '64'"},
      {{"a", "b", "--tile", "0x64"}, "--tile needs WxH, not '0x64'"},
      {{"a", "b", "--codeblock", "48x32"}, "--codeblock needs WxH, both powers of two, not '48x32'"},
      {{"a", "b", "--precincts", "64x64,"}, "--precincts needs WxH[,WxH...], powers of two, not '64x64,'"},
      {{"a", "b", "--roi", "1,2,3"}, "--roi needs x,y,w,h in thousandths of the image (0 to 1000), not '1,2,3'"},
      {{"a", "b", "--roi", "0,0,1001,5"},
       "--roi needs x,y,w,h in thousandths of the image (0 to 1000), not '0,0,1001,5'"},
      {{"a", "b", "--quantisation", "scalar"}, "--quantisation needs none, derived or expounded, not 'scalar'"},
      {{"a", "b", "--quantisation", "expounded"},
       "--quantisation expounded needs a lossy mode (--rate, --size or --quality)"},
      {{"a", "b", "--rate", "5", "--quantisation", "none"}, "--quantisation none goes with --lossless only"},
      {{"a", "b", "--sop=1"}, "--sop takes no value"},
      {{"a", "b", "--threads", "257"}, "--threads needs a number from 0 to 256, not '257'"},
      {{"a", "b", "--threads", "-1"}, "--threads needs a number from 0 to 256, not '-1'"},
      {{"a", "b", "--fast"}, "unknown option '--fast'"},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so nothing set by an earlier case can leak into the summary.
    EncodeOptions o;
    std::string why = parse_encode_options(c.args, o);
    // One expected string serves both outcomes: the refusal if there is one, otherwise the summary
    // of what was parsed.
    EXPECT_EQ(why.empty() ? summary(o) : why, c.expected) << testing::PrintToString(c.args);
  }
}

// The raw size R adds up, for each component, (width x depth) >> 3 bytes per row times its height.
// Rate mode divides R by the value, quality mode by 501 - 5 x quality, both rounding up. Quality
// 80 thus divides by 101 and quality 100 by 1. Results of rate mode below 400 are raised to 400;
// size mode returns its value as it is.
TEST(ToolEncodeOptions, TargetSizeOfEachModeWorkedByHand) {
  const ImageDesc rgb1000 = ImageDesc(3, comp(1000, 1000, 8));
  const ImageDesc rome = ImageDesc(3, comp(640, 480, 8));
  const ImageDesc grey100 = {comp(100, 100, 8)};
  const struct {
    RateMode mode;
    uint32_t value;
    ImageDesc image;
    uint32_t target;
    const char* why;
  } cases[] = {
      {RateMode::rate, 10, rgb1000, 300000, "R = 3000000, / 10"},
      {RateMode::quality, 80, rgb1000, 29703, "3000000 / (501 - 400) = 29702.97, up"},
      {RateMode::rate, 10, rome, 92160, "R = 921600, / 10"},
      {RateMode::quality, 1, rome, 1859, "921600 / 496 = 1858.06, up"},
      {RateMode::quality, 100, rome, 921600, "divisor 1: the raw size"},
      {RateMode::rate, 999, grey100, 400, "10000 / 999 = 10.01 -> 11, below the floor of 400"},
      {RateMode::size, 5000, grey100, 5000, "unchanged"},
      {RateMode::size, 100, grey100, 100, "no floor in size mode"},
      {RateMode::lossless, 0, grey100, 0, "no target"},
      {RateMode::rate, 7, {comp(1001, 1000, 12)}, 214429, "(12012 >> 3) = 1501 a row, 1501000 / 7 = 214428.57, up"},
      {RateMode::rate, 1, {comp(7, 4000, 1)}, 400, "(7 x 1) >> 3 = 0 bytes a row"},
      {RateMode::rate,
       3,
       {comp(100, 100, 8), comp(50, 50, 8), comp(50, 50, 8)},
       5000,
       "sub-sampled: 10000 + 2500 + 2500 = 15000, / 3"},
      {RateMode::rate, 2, {comp(65536, 65536, 8)}, 400, "R = 2^32 wraps to 0 in 32 bits"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_size(c.mode, c.value, c.image), c.target) << c.why;
  // raw_bytes counts in 64 bits and keeps the full 2^32 for the same image whose target above
  // comes from a wrapped R. The shifted 1 needs the wide type too, since shifting a 32-bit one by
  // 32 is undefined.
  EXPECT_EQ(raw_bytes({comp(65536, 65536, 8)}), uint64_t{1} << 32);
}

// Sizes arrive highest resolution first, but the result is base-2 exponents with resolution 0
// first, one for each of levels + 1 resolutions. Once the list runs out, the last size is halved
// for each lower resolution, but not below exponent 1: 4 x 2 is {2, 1}, and the three below it are
// {1, 1}. A given 1 x 1 keeps exponent 0, surplus sizes are dropped, and an empty list stays
// empty.
TEST(ToolEncodeOptions, PrecinctsHighestResolutionFirstThenHalved) {
  const struct {
    std::vector<Extent> sizes;
    uint32_t levels;
    std::vector<Extent> exponents;  // resolution 0 (lowest) first
  } cases[] = {
      {{{256, 256}, {128, 128}}, 3, {{5, 5}, {6, 6}, {7, 7}, {8, 8}}},
      {{{64, 32}}, 2, {{4, 3}, {5, 4}, {6, 5}}},
      {{{4, 2}}, 3, {{1, 1}, {1, 1}, {1, 1}, {2, 1}}},
      {{{1024, 1024}, {512, 512}, {256, 256}, {128, 128}}, 1, {{9, 9}, {10, 10}}},
      {{{1, 1}}, 0, {{0, 0}}},
      {{}, 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(precinct_exponents(c.sizes, c.levels), c.exponents) << c.levels;
}

// ---- Input images

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every component's rows as read, one vector per component.
std::vector<Bytes> all_samples(SourceImage& image) {
  std::vector<Bytes> planes;
  for (uint32_t c = 0; c < image.desc.size(); ++c) {
    const ComponentDesc& d = image.desc[c];
    // Widening the width to size_t first keeps the product from being computed in 32 bits.
    Bytes plane(size_t{d.width} * d.height * container_bytes(d.depth));
    const size_t row = size_t{d.width} * container_bytes(d.depth);
    // Each row is read at full width into its own place in the plane. A failed read is recorded
    // without stopping, and the rows it missed remain zero.
    for (uint32_t y = 0; y < d.height; ++y) EXPECT_EQ(image.read(c, y, 0, d.width, plane.data() + y * row), "");
    planes.push_back(plane);
  }
  return planes;
}

// Whatever the file's layout, read() delivers one component at a time in big-endian containers, so
// interleaved pixels are separated and LM samples are swapped.
TEST(ToolReaders, PnmAndPgxSamplesComeOutBigEndianPerComponent) {
  TempPath a("a.ppm"), b("b.pgm"), c("c.pgx"), d("d.pgx");
  // The depth is the smallest that can hold maxval: 1000 fits in 10 bits (up to 1023), hence two
  // bytes per sample. The first pixel is 1000, 1, 512 and the second 7, 258, 772. The header also
  // shows that a comment line is skipped.
  write_file(a.path, bytes_of("P6\n# two pixels\n2 1 1000\n") +
                         Bytes{0x03, 0xE8, 0x00, 0x01, 0x02, 0x00, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04});
  // Any single whitespace character may end the header, here a tab; the samples begin right after
  // it.
  write_file(b.path, bytes_of("P5 3 2\n255\t") + Bytes{1, 2, 3, 4, 5, 6});
  // Little-endian signed 12 bits: -2048 and 2047 stored low byte first.
  write_file(c.path, bytes_of("PG LM - 12 2 1\n") + Bytes{0x00, 0xF8, 0xFF, 0x07});
  // The sign may stand directly in front of the depth, without a space.
  write_file(d.path, bytes_of("PG ML +20 1 2\n") + Bytes{0x00, 0x0F, 0xFF, 0xFF, 0x00, 0x01, 0x23, 0x45});
  const struct {
    std::string path;
    ImageDesc desc;
    std::vector<Bytes> planes;
  } cases[] = {
      {a.path,
       ImageDesc(3, comp(2, 1, 10)),
       {{0x03, 0xE8, 0x00, 0x07}, {0x00, 0x01, 0x01, 0x02}, {0x02, 0x00, 0x03, 0x04}}},
      {b.path, {comp(3, 2, 8)}, {{1, 2, 3, 4, 5, 6}}},
      {c.path, {comp(2, 1, 12, true)}, {{0xF8, 0x00, 0x07, 0xFF}}},
      {d.path, {comp(1, 2, 20)}, {{0x00, 0x0F, 0xFF, 0xFF, 0x00, 0x01, 0x23, 0x45}}},
  };
  for (const auto& k : cases) {
    SourceImage image;
    // The last letter is enough to choose the reader here: .pgx ends in x, .ppm and .pgm in m.
    bool pgx = k.path.back() == 'x';
    ASSERT_EQ(pgx ? open_pgx(k.path, image) : open_pnm(k.path, image), "") << k.path;
    // An ASSERT, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(image.desc.size(), k.desc.size()) << k.path;
    for (size_t i = 0; i < k.desc.size(); ++i) {
      EXPECT_EQ(image.desc[i].width, k.desc[i].width) << k.path;
      EXPECT_EQ(image.desc[i].height, k.desc[i].height) << k.path;
      EXPECT_EQ(image.desc[i].depth, k.desc[i].depth) << k.path;
      EXPECT_EQ(image.desc[i].is_signed, k.desc[i].is_signed) << k.path;
    }
    EXPECT_EQ(all_samples(image), k.planes) << k.path;
  }
  // A piece from inside a row.
  SourceImage image;
  ASSERT_EQ(open_pnm(b.path, image), "");
  uint8_t piece[2] = {};
  // The arguments are component, row, first column, count and destination. Row 1 holds 4, 5, 6, so
  // two samples from column 1 are 5 and 6.
  ASSERT_EQ(image.read(0, 1, 1, 2, piece), "");
  EXPECT_EQ(Bytes(piece, piece + 2), (Bytes{5, 6}));
  // Two samples from column 2 would end at column 3, outside a width of 3.
  EXPECT_EQ(image.read(0, 1, 2, 2, piece), b.path + ": component 0: line 1, columns 2 to 3 are outside the image");
}

// A name that does not exist itself stands for its numbered files, starting at _0. A name ending
// in _0, or an existing plain file, brings in the _1 file if there is one. A name ending in _1 is
// read alone.
TEST(ToolReaders, PgxComponentFilesAreFoundFromEitherName) {
  TempPath stem("set.pgx"), lone("lone.pgx"), first("pair.pgx");
  // Cuts off the four characters of ".pgx" before adding the component number, matching the names
  // that pgx_component_path makes.
  const std::string set0 = stem.path.substr(0, stem.path.size() - 4) + "_0.pgx";
  const std::string set1 = stem.path.substr(0, stem.path.size() - 4) + "_1.pgx";
  const std::string pair1 = first.path.substr(0, first.path.size() - 4) + "_1.pgx";
  // All the numbered files hang on one TempPath for removal. set.pgx itself is never written, as
  // its absence is what the first case tests.
  stem.extra = {set0, set1, pair1};
  // Parentheses make eight bytes of value 7, one for each sample of 4 x 2; the braces in the lines
  // below list the bytes themselves.
  write_file(set0, bytes_of("PG ML + 8 4 2\n") + Bytes(8, 7));
  write_file(set1, bytes_of("PG ML - 16 2 1\n") + Bytes{0xFF, 0xFE, 0x00, 0x02});
  write_file(lone.path, bytes_of("PG ML + 8 1 1\n") + Bytes{9});
  write_file(first.path, bytes_of("PG ML + 8 1 1\n") + Bytes{1});
  write_file(pair1, bytes_of("PG ML + 8 1 1\n") + Bytes{2});
  const struct {
    std::string in;
    std::vector<std::string> paths;
  } cases[] = {
      {stem.path, {set0, set1}},                  // set.pgx does not exist
      {set0, {set0, set1}},      {set1, {set1}},  // another component file is read alone
      {lone.path, {lone.path}},  {first.path, {first.path, pair1}},
  };
  for (const auto& c : cases) EXPECT_EQ(pgx_input_paths(c.in), c.paths) << c.in;
  SourceImage image;
  ASSERT_EQ(open_pgx(stem.path, image), "");
  ASSERT_EQ(image.desc.size(), 2u);
  // The second component keeps its own size and sign, although the first one is 4 x 2 and
  // unsigned.
  EXPECT_EQ(image.desc[1].width, 2u);
  EXPECT_TRUE(image.desc[1].is_signed);
  // An image read from several files is named by the first and the last of them.
  EXPECT_EQ(image.name, set0 + " .. " + set1);
  EXPECT_EQ(all_samples(image), (std::vector<Bytes>{Bytes(8, 7), Bytes{0xFF, 0xFE, 0x00, 0x02}}));
}

// The size check uses the bytes the header asks for: 2 x 2 RGB pixels at 8 bits need 12, and three
// samples of 9 bits need 6 because each takes a two-byte container. "P5 1 1" ends before maxval,
// and the fourth number in extra.pgx is one too many for a PGX header.
TEST(ToolReaders, BadFilesAreRefusedWithTheFileAndTheReason) {
  const struct {
    const char* name;
    Bytes bytes;
    const char* reason;  // after "<path>: "
  } cases[] = {
      {"text.ppm", bytes_of("hello\n"), "not a binary PGM or PPM file (P5 or P6)"},
      {"ascii.pgm", bytes_of("P2 1 1 255\n7\n"), "not a binary PGM or PPM file (P5 or P6)"},
      {"short.ppm", bytes_of("P6 2 2 255\n") + Bytes(11), "truncated: 11 bytes of samples, 2 x 2 needs 12"},
      {"deep.pgm", bytes_of("P5 1 1 65536\n") + Bytes(2), "PNM maxval 65536 is not 1 to 65535"},
      {"empty.pgm", bytes_of("P5 0 1 255\n"), "PNM image of no samples"},
      {"cut.pgm", bytes_of("P5 1 1"), "malformed PNM header"},
      {"text.pgx", bytes_of("hello\n"), "not a PGX file (\"PG ML|LM +|- depth width height\")"},
      {"order.pgx", bytes_of("PG MM + 8 1 1\n") + Bytes(1), "PGX byte order is neither ML nor LM"},
      {"deep.pgx", bytes_of("PG ML + 33 1 1\n") + Bytes(4), "PGX depth 33 is not 1 to 32"},
      {"extra.pgx", bytes_of("PG ML + 8 1 1 1\n") + Bytes(1), "malformed PGX header"},
      {"short.pgx", bytes_of("PG ML + 9 3 1\n") + Bytes(5), "truncated: 5 bytes of samples, 3 x 1 needs 6"},
  };
  for (const auto& c : cases) {
    TempPath file(c.name);
    write_file(file.path, c.bytes);
    SourceImage image;
    std::string why = file.path.back() == 'x' ? open_pgx(file.path, image) : open_pnm(file.path, image);
    EXPECT_EQ(why, file.path + ": " + c.reason);
  }
  SourceImage image;
  TempPath missing("missing.ppm");
  // The file was never created, so opening must fail. What follows the prefix is the reason for
  // the failure and is not compared.
  EXPECT_EQ(open_pnm(missing.path, image).rfind(missing.path + ": cannot open: ", 0), 0u);
}

// PSNR is 10 log10(peak² / mean squared difference), with a peak of 255 for these 8-bit images,
// whose square is 65025. The file format plays no part: a PGM and a PGX file with the same samples
// compare as equal.
TEST(ToolCompare, PsnrAgainstThePeakOfTheDeepestComponent) {
  TempPath a("a.pgm"), b("b.pgm"), c("c.pgx");
  write_file(a.path, bytes_of("P5 2 1 255\n") + Bytes{10, 20});
  write_file(b.path, bytes_of("P5 2 1 255\n") + Bytes{10, 22});
  write_file(c.path, bytes_of("PG ML + 8 2 1\n") + Bytes{10, 20});
  SourceImage x, y, z;
  ASSERT_EQ(open_pnm(a.path, x), "");
  ASSERT_EQ(open_pnm(b.path, y), "");
  ASSERT_EQ(open_pgx(c.path, z), "");
  Comparison r;
  ASSERT_EQ(compare_images(x, y, r), "");
  // Squared differences 0 and 4: mean 2; 10 log10(65025 / 2) = 10 x 4.51205 dB.
  EXPECT_NEAR(r.psnr, 45.1205, 0.0001);
  // The largest absolute difference of a single sample, 22 - 20, before any squaring.
  EXPECT_EQ(r.max_difference, 2u);
  EXPECT_EQ(r.samples, 2u);
  ASSERT_EQ(compare_images(x, z, r), "");
  // Equal images have a mean squared difference of zero, which is reported as infinite PSNR.
  EXPECT_TRUE(std::isinf(r.psnr));
}

TEST(ToolStatus, EveryCodeHasItsHeaderName) {
// The # operator takes the argument exactly as it is spelled, even if it is itself a macro, so the
// expected name cannot drift from the code it stands next to.
#define KESTROVE_STATUS(code) \
  { code, #code }
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {
      KESTROVE_STATUS(JP2_ERR_MEMORY),           KESTROVE_STATUS(JP2_ERR_SHORT_DATA),
      KESTROVE_STATUS(JP2_ERR_BUFFER_FULL),      KESTROVE_STATUS(JP2_ERR_HANDLE),
      KESTROVE_STATUS(JP2_ERR_NULL_ARGUMENT),    KESTROVE_STATUS(JP2_ERR_COMPONENTS),
      KESTROVE_STATUS(JP2_ERR_COMPONENT_INDEX),  KESTROVE_STATUS(JP2_ERR_VALUE),
      KESTROVE_STATUS(JP2_ERR_PROPERTY),         KESTROVE_STATUS(JP2_ERR_NO_WIDTH),
      KESTROVE_STATUS(JP2_ERR_NO_HEIGHT),        KESTROVE_STATUS(JP2_ERR_BIT_DEPTH),
      KESTROVE_STATUS(JP2_ERR_OFFSETS),          KESTROVE_STATUS(JP2_ERR_COLOUR_TYPE),
      KESTROVE_STATUS(JP2_ERR_MCT_COMPONENTS),   KESTROVE_STATUS(JP2_ERR_TILE_INDEX),
      KESTROVE_STATUS(JP2_ERR_RESOLUTION_INDEX), KESTROVE_STATUS(JP2_ERR_MCT_TRANSFORM),
      KESTROVE_STATUS(JP2_ERR_SYNTAX),           KESTROVE_STATUS(JP2_ERR_NOT_PER_COMPONENT),
      KESTROVE_STATUS(JP2_ERR_NOT_PER_TILE),     KESTROVE_STATUS(JP2_ERR_READ_ONLY),
      KESTROVE_STATUS(JP2_ERR_DECOMPRESS_ONLY),  KESTROVE_STATUS(JP2_ERR_COMPRESS_ONLY),
      KESTROVE_STATUS(JP2_ERR_DEPTH_RANGE),      KESTROVE_STATUS(JP2_ERR_NO_INPUT),
      KESTROVE_STATUS(JP2_ERR_NO_OUTPUT),        KESTROVE_STATUS(JP2_ERR_NO_READ),
      KESTROVE_STATUS(JP2_ERR_GEOMETRY),         KESTROVE_STATUS(JP2_ERR_TARGET_TOO_SMALL),
      KESTROVE_STATUS(JP2_ERR_SUBSAMPLING),      KESTROVE_STATUS(JP2_ERR_UNSUPPORTED),
      KESTROVE_STATUS(JP2_ERR_QUANTISATION),     KESTROVE_STATUS(JP2_ERR_PRECINCT),
      KESTROVE_STATUS(JP2_ERR_ROI_SHIFT),        KESTROVE_STATUS(JP2_ERR_SCALE),
      KESTROVE_STATUS(JP2_ERR_RESOLUTION_VALUE), KESTROVE_STATUS(JP2_ERR_RESOLUTION_UNIT),
      KESTROVE_STATUS(JP2_ERR_RESOLUTION_KIND),  KESTROVE_STATUS(JP2_ERR_ROI_COUNT),
      KESTROVE_STATUS(JP2_ERR_PACKET_HEADER),    KESTROVE_STATUS(JP2_ERR_CANCELLED),
      KESTROVE_STATUS(JP2_ERR_INTERNAL),         KESTROVE_STATUS(JP2_ERR_RES_BOX),
  };
#undef KESTROVE_STATUS
  for (const auto& c : cases) {
    const StatusName* s = find_status(c.code);
    // An ASSERT, because the pointer is dereferenced in the next two lines.
    ASSERT_NE(s, nullptr) << c.name;
    // Compares the characters; comparing the pointers would only test whether both are the same
    // string object.
    EXPECT_STREQ(s->name, c.name);
    EXPECT_STRNE(s->description, "");
  }
  EXPECT_EQ(describe_status(JP2_ERR_SYNTAX), "JP2_ERR_SYNTAX: malformed codestream");
  // For a code without an entry the lookup gives null, and describe_status falls back to the bare
  // number, so it can be called with any status.
  EXPECT_EQ(find_status(-23), nullptr);
  EXPECT_EQ(describe_status(-23), "status -23");
}

// Two beginnings are accepted: the complete 12-byte JP2 signature box, or the SOC marker FF 4F
// followed at once by SIZ, FF 51. Bytes after either are not judged. Eleven bytes of the signature
// or SOC alone are not enough.
TEST(ToolStatus, OnlyJp2FilesAndCodestreamsStartLikeJpeg2000) {
  const Bytes signature = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  Bytes longer = signature, changed = signature;
  longer.insert(longer.end(), {0, 0, 0, 20, 'f'});
  // Index 10 is the 0x87 near the end of the signature, so a check that looked only at the box
  // length and type would miss the change.
  changed[10] = 0x88;
  const struct {
    const char* what;
    Bytes bytes;
    bool expected;
  } cases[] = {
      {"JP2 signature box", signature, true},
      {"JP2 signature box and more", longer, true},
      {"signature cut short", Bytes(signature.begin(), signature.begin() + 11), false},
      {"signature with one byte changed", changed, false},
      {"SOC then SIZ", {0xFF, 0x4F, 0xFF, 0x51, 0, 47}, true},
      {"SOC alone", {0xFF, 0x4F}, false},
      {"SOC then COD", {0xFF, 0x4F, 0xFF, 0x52, 0, 12}, false},
      {"PNG signature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}, false},
      {"text", {'T', 'h', 'i', 's', ' ', 'i', 's', ' ', 't', 'e', 'x', 't'}, false},
      {"empty", {}, false},
  };
  // For the empty case data() may be null, so the length has to be looked at before any byte is
  // read.
  for (const auto& c : cases) EXPECT_EQ(starts_like_jpeg2000(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

}  // namespace
}  // namespace kestrove::tool
