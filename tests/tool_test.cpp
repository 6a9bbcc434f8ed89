// The command-line tool's pieces that need no decoder: output formats and
// their refusals, Netpbm and PGX files byte for byte, the row window that
// turns tile-by-tile lines into rows, PNG sample scaling, status names.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tools/image_writers.h"
#include "../tools/row_window.h"
#include "../tools/status_names.h"
#include "jp2_codec.h"
#include "peer_support.h"

namespace kestrove::tool {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh path in this process's own temporary folder (test runs at the
// same time share the system's), removed at the end of the test.
struct TempPath {
  std::string path;
  std::vector<std::string> extra;
  explicit TempPath(const std::string &name) {
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    path = (interop::work_root() / (std::string(t->test_suite_name()) + "_" + t->name() + "_" + name)).string();
  }
  ~TempPath() {
    std::remove(path.c_str());
    for (const std::string &p : extra) std::remove(p.c_str());
  }
};

ComponentDesc comp(uint32_t w, uint32_t h, uint32_t depth, bool is_signed = false) {
  return ComponentDesc{w, h, depth, is_signed};
}

TEST(ToolFormat, ChosenByExtension) {
  const struct {
    const char *path;
    Format format;
  } cases[] = {
      {"out.pgm", Format::pgm},      {"OUT.PPM", Format::ppm}, {"a/b.pnm", Format::pnm},
      {"x.pgx", Format::pgx},        {"x.Png", Format::png},   {"x.jp2", Format::none},
      {"dir.png/out", Format::none}, {"png", Format::none},
  };
  for (const auto &c : cases) EXPECT_EQ(format_for_path(c.path), c.format) << c.path;
}

TEST(ToolFormat, RefusalsSayWhyAndNameTheFormatsThatCan) {
  const ImageDesc grey8 = {comp(4, 2, 8)};
  const ImageDesc rgb8 = {comp(4, 2, 8), comp(4, 2, 8), comp(4, 2, 8)};
  const struct {
    Format format;
    ImageDesc image;
    const char *message;  // empty: accepted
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
      {Format::pgm,
       {comp(4, 2, 20)},
       "PGM holds 1 to 16 bits per sample; the image has 20; write .pgx instead"},
      {Format::pgm, rgb8, "PGM holds one grey component; the image has 3; write .ppm, .png or .pgx instead"},
      {Format::ppm, grey8,
       "PPM holds three (RGB) components; the image has 1; write .pgm, .png or .pgx instead"},
      {Format::pnm,
       {comp(4, 2, 8), comp(4, 2, 8)},
       "PNM holds one (grey) or three (RGB) components; the image has 2; write .png or .pgx instead"},
      {Format::png, ImageDesc(5, comp(4, 2, 8)),
       "PNG holds 1 to 4 components (grey, grey+alpha, RGB, RGBA); the image has 5; write .pgx instead"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(check_format(c.format, c.image), c.message) << format_name(c.format) << " " << c.image.size();
}

TEST(ToolFormat, PgxFileNamesCarryTheComponent) {
  EXPECT_EQ(pgx_component_path("dir/out.pgx", 0), "dir/out_0.pgx");
  EXPECT_EQ(pgx_component_path("a.b/OUT.PGX", 12), "a.b/OUT_12.pgx");
}

// Collects the rows a window writes; can be told to fail.
struct RowRecorder final : RowSink {
  size_t row_bytes;
  std::vector<Bytes> rows;
  bool fail = false;
  explicit RowRecorder(size_t bytes) : row_bytes(bytes) {}
  std::string write_row(const uint8_t *row) override {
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
std::string deliver_tiles(const std::vector<uint32_t> &columns, const std::vector<uint32_t> &rows,
                          uint32_t components, uint32_t bytes, Put put) {
  for (size_t q = 0; q + 1 < rows.size(); ++q)
    for (size_t p = 0; p + 1 < columns.size(); ++p)
      for (uint32_t y = rows[q]; y < rows[q + 1]; ++y)
        for (uint32_t c = 0; c < components; ++c) {
          Bytes line;
          for (uint32_t x = columns[p]; x < columns[p + 1]; ++x) {
            uint32_t v = 0x100 * c + 0x10 * y + x;
            for (uint32_t b = bytes; b-- > 0;) line.push_back(static_cast<uint8_t>(v >> (8 * b)));
          }
          std::string why =
              put(static_cast<int32_t>(c), y, columns[p], columns[p + 1] - columns[p], line.data());
          if (!why.empty()) return why;
        }
  return "";
}

TEST(ToolRowWindow, TileOrderBecomesRowOrderWithinOneTileRow) {
  const struct {
    std::vector<uint32_t> columns, rows;
    uint32_t components, bytes, tile_height;
  } cases[] = {
      {{0, 3, 6, 7}, {0, 2, 4, 5}, 3, 2, 2},  // 3 x 3 tiles, the last row and column narrower
      {{0, 1, 4, 7}, {0, 1, 4, 5}, 1, 1, 3},  // tile grid offset: first tile row and column of one
      {{0, 7}, {0, 5}, 2, 1, 5},              // one tile: rows complete one at a time
  };
  for (const auto &c : cases) {
    const uint32_t width = c.columns.back(), height = c.rows.back();
    RowRecorder sink(size_t{width} * c.components * c.bytes);
    RowWindow window(width, height, c.components, c.bytes, c.tile_height, sink);
    ASSERT_EQ(deliver_tiles(c.columns, c.rows, c.components, c.bytes,
                            [&](int32_t comp, uint32_t y, uint32_t x, uint32_t n, const uint8_t *s) {
                              return window.put(comp, y, x, n, s);
                            }),
              "");
    EXPECT_EQ(window.finish(), "");
    ASSERT_EQ(sink.rows.size(), height);
    for (uint32_t y = 0; y < height; ++y) {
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

TEST(ToolRowWindow, RefusesLinesOutsideTheImageOrTheWindow) {
  const uint8_t samples[16] = {};
  const struct {
    int32_t component;
    uint32_t row, first_column, count;
    const char *message;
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
  for (const auto &c : cases) {
    RowRecorder sink(10);
    RowWindow window(5, 6, 2, 1, 2, sink);
    // Row 0 complete and written, row 1 full for component 1 only.
    ASSERT_EQ(window.put(0, 0, 0, 5, samples), "");
    ASSERT_EQ(window.put(1, 0, 0, 5, samples), "");
    ASSERT_EQ(window.put(1, 1, 0, 5, samples), "");
    EXPECT_EQ(window.put(c.component, c.row, c.first_column, c.count, samples), c.message);
    EXPECT_EQ(window.finish(), "only 1 of 6 rows were complete");
  }
  RowRecorder failing(1);
  failing.fail = true;
  RowWindow window(1, 1, 1, 1, 1, failing);
  EXPECT_EQ(window.put(0, 0, 0, 1, samples), "out.ppm: write failed");
}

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
       bytes_of("P6\n3 1\n4095\n") + Bytes{0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x01, 0x01, 0x02,
                                           0x01, 0x00, 0x02, 0x01, 0x02, 0x02, 0x02}},
      // 16-bit grey, maxval 65535.
      {{comp(3, 1, 16)}, bytes_of("P5\n3 1\n65535\n") + Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0x02}},
  };
  for (const auto &c : cases) {
    TempPath out("out.pnm");
    const ComponentDesc &d = c.image[0];
    const uint32_t bytes = container_bytes(d.depth), n = static_cast<uint32_t>(c.image.size());
    {
      PnmWriter pnm;
      ASSERT_EQ(pnm.open(out.path, c.image), "");
      RowWindow window(d.width, d.height, n, bytes, d.height, pnm);
      std::vector<uint32_t> rows;
      for (uint32_t y = 0; y <= d.height; ++y) rows.push_back(y);
      // Tiles two columns wide.
      std::vector<uint32_t> columns = {0, 2};
      if (d.width > 2) columns.push_back(d.width);
      ASSERT_EQ(deliver_tiles(columns, rows, n, bytes,
                              [&](int32_t comp, uint32_t y, uint32_t x, uint32_t count, const uint8_t *s) {
                                return window.put(comp, y, x, count, s);
                              }),
                "");
      ASSERT_EQ(window.finish(), "");
      ASSERT_EQ(pnm.close(), "");
    }
    EXPECT_EQ(read_file(out.path), c.expected) << d.depth << " bits";
  }
}

TEST(ToolPgx, OneBigEndianFilePerComponentWrittenAtLineOffsets) {
  TempPath out("out.pgx");
  const ImageDesc image = {comp(3, 2, 8), comp(3, 2, 12, true), comp(2, 1, 20)};
  for (uint32_t c = 0; c < image.size(); ++c) out.extra.push_back(pgx_component_path(out.path, c));
  PgxWriter pgx;
  ASSERT_EQ(pgx.open(out.path, image), "");
  EXPECT_EQ(pgx.paths(), out.extra);
  // Bottom row first and each row right piece first: every line lands at its offset.
  const uint8_t u8[] = {0x12, 0x00, 0xFF, 0x7F, 0x80, 0x01};
  const uint8_t s12[] = {0xF8, 0x00, 0x07, 0xFF, 0xFF, 0xFF,
                         0x00, 0x00, 0x00, 0x01, 0xFF, 0xFE};  // -2048 2047 -1 0 1 -2
  const uint8_t u20[] = {0x00, 0x0F, 0xFF, 0xFF, 0x00, 0x01, 0x23, 0x45};
  for (uint32_t y = 2; y-- > 0;) {
    ASSERT_EQ(pgx.put(0, y, 2, 1, u8 + 3 * y + 2), "");
    ASSERT_EQ(pgx.put(0, y, 0, 2, u8 + 3 * y), "");
    ASSERT_EQ(pgx.put(1, y, 1, 2, s12 + 6 * y + 2), "");
    ASSERT_EQ(pgx.put(1, y, 0, 1, s12 + 6 * y), "");
  }
  ASSERT_EQ(pgx.put(2, 0, 0, 2, u20), "");
  ASSERT_EQ(pgx.close(), "");
  EXPECT_EQ(read_file(out.extra[0]), bytes_of("PG ML + 8 3 2\n") + Bytes(u8, u8 + 6));
  EXPECT_EQ(read_file(out.extra[1]), bytes_of("PG ML - 12 3 2\n") + Bytes(s12, s12 + 12));
  EXPECT_EQ(read_file(out.extra[2]), bytes_of("PG ML + 20 2 1\n") + Bytes(u20, u20 + 8));
}

TEST(ToolPgx, RefusesLinesOutsideTheImageAndIncompleteComponents) {
  TempPath out("out.pgx");
  const ImageDesc image = {comp(3, 2, 8), comp(3, 2, 8)};
  for (uint32_t c = 0; c < image.size(); ++c) out.extra.push_back(pgx_component_path(out.path, c));
  PgxWriter pgx;
  ASSERT_EQ(pgx.open(out.path, image), "");
  const uint8_t samples[6] = {};
  EXPECT_EQ(pgx.put(2, 0, 0, 1, samples), "line for component 2, but the image has 2");
  EXPECT_EQ(pgx.put(0, 2, 0, 1, samples), "component 0: line 2 is outside the image (height 2)");
  EXPECT_EQ(pgx.put(1, 0, 1, 3, samples),
            "component 1: columns 1 to 3 of line 0 are outside the image (width 3)");
  ASSERT_EQ(pgx.put(0, 0, 0, 3, samples), "");
  ASSERT_EQ(pgx.put(0, 1, 0, 3, samples), "");
  EXPECT_EQ(pgx.put(0, 1, 0, 3, samples), "component 0: more samples delivered than the image holds");
  ASSERT_EQ(pgx.put(1, 1, 0, 3, samples), "");
  EXPECT_EQ(pgx.close(), "component 1: only 3 of 6 samples delivered");
}

TEST(ToolOutput, UnwritablePathIsNamed) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "kestrove_no_such_dir" / "out.ppm").string();
  PnmWriter pnm;
  std::string why = pnm.open(path, {comp(1, 1, 8)});
  EXPECT_EQ(why.rfind(path + ": cannot create", 0), 0u) << why;
}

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
  for (const auto &c : cases) {
    size_t samples = c.in.size() / container_bytes(c.depth);
    Bytes out(c.out.size(), 0xAA);
    png_row(c.in.data(), out.data(), samples, c.depth);
    EXPECT_EQ(out, c.out) << c.depth << " bits";
  }
}

TEST(ToolStatus, EveryCodeHasItsHeaderName) {
#define KESTROVE_STATUS(code) \
  { code, #code }
  const struct {
    int32_t code;
    const char *name;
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
  for (const auto &c : cases) {
    const StatusName *s = find_status(c.code);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_STREQ(s->name, c.name);
    EXPECT_STRNE(s->description, "");
  }
  EXPECT_EQ(describe_status(JP2_ERR_SYNTAX), "JP2_ERR_SYNTAX: malformed codestream");
  EXPECT_EQ(find_status(-23), nullptr);
  EXPECT_EQ(describe_status(-23), "status -23");
}

}  // namespace
}  // namespace kestrove::tool
