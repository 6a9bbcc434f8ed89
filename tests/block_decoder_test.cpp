// Code-block decoding: the context tables against the labelling tables of
// the standard, whole code-blocks made by an independent encoder (run as a
// black box) against the samples they were made from, truncated decoding and
// its reconstruction rule, ROI descaling, the edge cases of the input, and
// damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/decoder.h"
#include "blocks/block_decoder.h"
#include "packets/packet_decoder.h"
#include "peer_support.h"
#include "table_support.h"
#include "test_support.h"

namespace kestrove {
namespace {

// ---------------------------------------------------------------------------
// Context tables.

TEST(BlockTables, ZeroCodingLabels) {
  // Context = label + 1 of the standard's zero-coding table, worked out by
  // hand from the neighbour counts.
  struct Case {
    uint8_t kind;
    uint32_t neighbours;
    uint8_t context;
  };
  const Case cases[] = {
      {kZcHorizontal, kFlagW | kFlagE, 9},
      {kZcHorizontal, 0xFF, 9},
      {kZcHorizontal, kFlagW | kFlagN, 8},
      {kZcHorizontal, kFlagE | kFlagNW, 7},
      {kZcHorizontal, kFlagE, 6},
      {kZcHorizontal, kFlagN | kFlagS | kFlagSE, 5},
      {kZcHorizontal, kFlagS | kFlagNE | kFlagSW, 4},
      {kZcHorizontal, kFlagNW | kFlagSE, 3},
      {kZcHorizontal, kFlagSW, 2},
      {kZcHorizontal, 0, 1},
      {kZcVertical, kFlagN | kFlagS, 9},
      {kZcVertical, kFlagN | kFlagW | kFlagE, 8},
      {kZcVertical, kFlagS | kFlagSE, 7},
      {kZcVertical, kFlagN, 6},
      {kZcVertical, kFlagW | kFlagE, 5},
      {kZcVertical, kFlagE | kFlagNW, 4},
      {kZcVertical, kFlagNE | kFlagSE | kFlagSW, 3},
      {kZcVertical, kFlagNW, 2},
      {kZcVertical, 0, 1},
      {kZcDiagonal, kFlagNW | kFlagNE | kFlagSW, 9},
      {kZcDiagonal, kFlagNW | kFlagSE | kFlagW, 8},
      {kZcDiagonal, kFlagNE | kFlagSW, 7},
      {kZcDiagonal, kFlagNW | kFlagN | kFlagE, 6},
      {kZcDiagonal, kFlagSE | kFlagS, 5},
      {kZcDiagonal, kFlagNE, 4},
      {kZcDiagonal, kFlagW | kFlagE | kFlagN, 3},
      {kZcDiagonal, kFlagN, 2},
      {kZcDiagonal, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kZeroCoding.context[c.kind][c.neighbours], c.context)
        << "kind " << int{c.kind} << " neighbours 0x" << std::hex << c.neighbours;
}

TEST(BlockTables, SignContexts) {
  // Index bits: 1 vertical positive, 2 vertical negative, 4 horizontal
  // positive, 8 horizontal negative. Context = label + 1 of the standard's
  // sign table.
  struct Case {
    uint32_t index;
    uint32_t context;
    uint32_t flip;
  };
  const Case cases[] = {
      {0, 10, 0}, {4, 13, 0},  {5, 14, 0}, {6, 12, 0},  {1, 11, 0}, {2, 11, 1},  {8, 13, 1},  {10, 14, 1},
      {9, 12, 1}, {14, 11, 1}, {7, 13, 0}, {15, 10, 0}, {3, 10, 0}, {13, 11, 0}, {11, 13, 1}, {12, 10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kSignContexts.word[c.index] & 0xFF, c.context) << "index " << c.index;
    EXPECT_EQ(kSignContexts.word[c.index] >> 31, c.flip) << "index " << c.index;
  }
}

// ---------------------------------------------------------------------------
// Test images and the black-box encoder.

struct Image {
  uint32_t width = 0, height = 0, depth = 8;
  std::vector<int32_t> samples;  // unsigned samples, row-major
};

// Thirds side by side: mostly mid-grey (zero after the level shift, so
// run-length mode) with sparse impulses, a gradient, and noise. The values
// 2^k - 1 and 2^k around mid-grey appear in the first rows for ROI checks.
Image make_image(uint32_t width, uint32_t height, uint32_t depth, uint32_t seed) {
  Image img;
  img.width = width;
  img.height = height;
  img.depth = depth;
  img.samples.resize(size_t{width} * height);
  const int32_t mid = 1 << (depth - 1), top = (1 << depth) - 1;
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      int32_t v;
      if (x < width / 3) {
        v = (rng() % 23 == 0) ? static_cast<int32_t>(rng() % (1u << depth)) : mid;
      } else if (x < 2 * width / 3) {
        v = static_cast<int32_t>((x * 37 + y * 11) % (1u << depth));
      } else {
        v = static_cast<int32_t>(rng() % (1u << depth));
      }
      img.samples[size_t{y} * width + x] = std::clamp(v, 0, top);
    }
  }
  for (uint32_t k = 0; k + 1 < depth && k < width; ++k) {
    const int32_t m = 1 << k;
    img.samples[k] = mid + m;
    if (height > 1) img.samples[width + k] = mid - (m - 1);
  }
  return img;
}

std::filesystem::path temp_path(const std::string& tag, const char* ext) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::filesystem::temp_directory_path() /
         ("kestrove_block_" + std::string(info->name()) + "_" + tag + "_" + std::to_string(stamp) + ext);
}

// Writes the image as a PGM file and compresses it with `args`.
bool encode(const Image& img, const std::string& args, const std::string& tag, std::vector<uint8_t>* out) {
  const auto pgm = temp_path(tag, ".pgm"), j2k = temp_path(tag, ".j2k");
  {
    std::ofstream f(pgm, std::ios::binary);
    f << "P5\n" << img.width << " " << img.height << "\n" << ((1 << img.depth) - 1) << "\n";
    for (int32_t v : img.samples) {
      if (img.depth > 8) f.put(static_cast<char>(v >> 8));
      f.put(static_cast<char>(v & 0xFF));
    }
  }
  const std::string cmd = "opj_compress -i " + pgm.string() + " -o " + j2k.string() + " " + args + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(j2k, std::ios::binary);
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::filesystem::remove(pgm);
  std::filesystem::remove(j2k);
  return rc == 0 && !out->empty();
}

// Decodes a stream with the reference decoder: 8-bit grey samples.
bool reference_decode(const std::vector<uint8_t>& file, std::vector<int32_t>* samples) {
  const auto j2k = temp_path("ref", ".j2k"), pgm = temp_path("ref", ".pgm");
  {
    std::ofstream f(j2k, std::ios::binary);
    f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  const std::string cmd = "opj_decompress -i " + j2k.string() + " -o " + pgm.string() + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(pgm, std::ios::binary);
  std::string magic, line;
  uint32_t w = 0, h = 0, maxval = 0;
  f >> magic;
  f.get();
  while (f.peek() == '#') std::getline(f, line);
  f >> w >> h >> maxval;
  f.get();
  samples->clear();
  for (uint64_t i = 0; f && maxval == 255 && i < uint64_t{w} * h; ++i) samples->push_back(f.get());
  std::filesystem::remove(j2k);
  std::filesystem::remove(pgm);
  return rc == 0 && f && samples->size() == uint64_t{w} * h;
}

// Expected sub-band coefficients, row-major per orientation.
struct Band {
  uint32_t width = 0, height = 0;
  std::vector<int32_t> c;
  int32_t at(uint32_t x, uint32_t y) const { return c[size_t{y} * width + x]; }
};

// One level of the reversible 5/3 lifting on a line of n samples starting at
// an even position, with symmetric extension; low-pass to the front.
void lift_53(std::vector<int32_t>& x) {
  const int32_t n = static_cast<int32_t>(x.size());
  if (n < 2) return;
  auto at = [&](int32_t i) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    return x[static_cast<size_t>(i)];
  };
  for (int32_t i = 1; i < n; i += 2) x[static_cast<size_t>(i)] -= (at(i - 1) + at(i + 1)) >> 1;
  for (int32_t i = 0; i < n; i += 2) x[static_cast<size_t>(i)] += (at(i - 1) + at(i + 1) + 2) >> 2;
  std::vector<int32_t> y;
  for (int32_t i = 0; i < n; i += 2) y.push_back(x[static_cast<size_t>(i)]);
  for (int32_t i = 1; i < n; i += 2) y.push_back(x[static_cast<size_t>(i)]);
  x = y;
}

// Bands by orientation (LL, HL, LH, HH) of the level-shifted image after
// `levels` (0 or 1) transform levels: columns first, then rows.
std::vector<Band> expected_bands(const Image& img, uint32_t levels) {
  const uint32_t w = img.width, h = img.height;
  std::vector<int32_t> a(img.samples);
  for (int32_t& v : a) v -= 1 << (img.depth - 1);
  std::vector<Band> bands(4);
  if (levels == 0) {
    bands[kLL] = Band{w, h, a};
    return bands;
  }
  for (uint32_t x = 0; x < w; ++x) {
    std::vector<int32_t> col(h);
    for (uint32_t y = 0; y < h; ++y) col[y] = a[size_t{y} * w + x];
    lift_53(col);
    for (uint32_t y = 0; y < h; ++y) a[size_t{y} * w + x] = col[y];
  }
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<int32_t> row(a.begin() + y * w, a.begin() + (y + 1) * w);
    lift_53(row);
    std::copy(row.begin(), row.end(), a.begin() + y * w);
  }
  const uint32_t lw = (w + 1) / 2, lh = (h + 1) / 2;
  for (uint32_t o = 0; o < 4; ++o) {
    const bool hx = o == kHL || o == kHH, hy = o == kLH || o == kHH;
    Band& b = bands[o];
    b.width = hx ? w - lw : lw;
    b.height = hy ? h - lh : lh;
    for (uint32_t y = 0; y < b.height; ++y)
      for (uint32_t x = 0; x < b.width; ++x) b.c.push_back(a[size_t{y + (hy ? lh : 0)} * w + x + (hx ? lw : 0)]);
  }
  return bands;
}

// A code-block taken out of a decoded stream, with its own copies of the
// data (exactly its size, so that a read past it is caught) and segments.
struct Block {
  BlockInput in{};
  std::vector<uint8_t> data;
  std::vector<uint32_t> segments;
  std::vector<int32_t> expected;  // the coefficients it was made from
  uint32_t cx0 = 0, cy0 = 0;      // position in its band
  BlockInput input() const {
    BlockInput b = in;
    b.data = data.data();
    b.segments = segments.data();
    return b;
  }
};

// Parses a stream with the packet layer and collects the code-blocks of
// component 0 of tile 0, with the expected coefficients from `bands`.
bool collect_blocks(const std::vector<uint8_t>& file, const std::vector<Band>& bands, std::vector<Block>* out) {
  test::MemoryInput input;
  input.bytes = file;
  JP2_Decompress_Handle handle = nullptr;
  if (JP2_Decompress_Start(&handle, nullptr, 0, nullptr, 0, test::MemoryInput::read, input.user())) {
    if (handle) JP2_Decompress_End(handle);
    return false;
  }
  DecoderHandle* h = handle;
  uint8_t* area = nullptr;
  void* raw = nullptr;
  bool ok = fill_cache(h->input, h->alloc) == 0 && packet_pass(*h) == 0;
  PacketContext pc = packet_context(*h);
  ok = ok && gather_code_blocks(pc, 0, &area, &raw) == 0;
  if (ok) {
    const TileComponent& tc = h->grid.tiles[0].components[0];
    const CodingStyle& cs = *tc.style;
    const Quantisation& q = *tc.quant;
    for (uint32_t r = 0; r <= cs.levels; ++r) {
      const Resolution& res = tc.resolutions[r];
      for (uint32_t k = 0; k < res.npw * res.nph; ++k) {
        const Precinct& pr = res.precincts[k];
        for (uint32_t b = 0; b < res.band_count; ++b) {
          const PrecinctBand& pb = pr.bands[b];
          const Band& band = bands[pb.orientation];
          for (uint32_t n = 0; n < pb.ncbw * pb.ncbh; ++n) {
            const CodeBlock& cb = pb.blocks[n];
            if (!cb.width || !cb.height) continue;
            Block blk;
            blk.cx0 = cb.cx0;
            blk.cy0 = cb.cy0;
            blk.data.assign(cb.data, cb.data + cb.bytes);
            // The table holds one entry where the style allows one segment.
            blk.segments.assign(kMaxSegments, 0);
            const uint32_t* segments = block_segments(h->component_decode[0], cb);
            std::copy(segments, segments + segment_slots(cs), blk.segments.begin());
            blk.in.bytes = cb.bytes;
            blk.in.passes = cb.passes;
            blk.in.coded_planes = cb.coded_planes;
            blk.in.roi_shift = tc.coding->roi_shift;
            blk.in.orientation = pb.orientation;
            blk.in.bypass = cs.bypass;
            blk.in.reset = cs.reset;
            blk.in.terminate_each = cs.terminate_each;
            blk.in.vertically_causal = cs.vertically_causal;
            blk.in.predictable = cs.predictable;
            blk.in.segmentation = cs.segmentation;
            blk.in.width = cb.width;
            blk.in.height = cb.height;
            // Irreversible without levels: the step in sample units.
            blk.in.step = 1.0f;
            if (q.style != 0 && cs.levels == 0)
              blk.in.step = std::ldexp(1.0f + q.mantissas[0] / 2048.0f, std::abs(h->main.depth[0]) - q.exponents[0]);
            for (uint32_t y = 0; y < cb.height; ++y)
              for (uint32_t x = 0; x < cb.width; ++x) blk.expected.push_back(band.at(cb.cx0 + x, cb.cy0 + y));
            out->push_back(std::move(blk));
          }
        }
      }
    }
  }
  if (raw) mem_release(h->alloc, raw);
  JP2_Decompress_End(handle);
  return ok;
}

// The work area, sized for the largest code-block.
struct Work {
  std::vector<uint8_t> bytes;
  BlockWork w{};
  Work(uint32_t width = kMaxBlockSide, uint32_t height = kMaxBlockSide) {
    bytes.resize(block_work_bytes(width, height));
    EXPECT_EQ(block_work_bind(w, bytes.data(), width, height), 0);
  }
};

std::vector<int32_t> decode_int(const BlockInput& in, Work& work) {
  std::vector<int32_t> out(size_t{in.width} * in.height, 0x5A5A5A5A);
  EXPECT_EQ(decode_block_int(in, work.w, out.data()), 0);
  return out;
}

std::vector<float> decode_float(const BlockInput& in, Work& work) {
  std::vector<float> out(size_t{in.width} * in.height, 1234.5f);
  EXPECT_EQ(decode_block_float(in, work.w, out.data()), 0);
  return out;
}

// sign(v) * m
int32_t with_sign(int32_t v, int32_t m) { return v < 0 ? -m : m; }

// Encodes an image and returns its blocks; false (with a reason) on failure.
::testing::AssertionResult blocks_of(const Image& img, uint32_t levels, const std::string& args, const std::string& tag,
                                     std::vector<Block>* blocks) {
  std::vector<uint8_t> file;
  if (!encode(img, args, tag, &file)) return ::testing::AssertionFailure() << "encoder failed: " << args;
  if (!collect_blocks(file, expected_bands(img, levels), blocks))
    return ::testing::AssertionFailure() << "packet layer failed: " << args;
  if (blocks->empty()) return ::testing::AssertionFailure() << "no code-blocks: " << args;
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Lossless streams: every decoded coefficient equals its source.

PEER_TEST(BlockDecoderInterop, LosslessMatchesSource) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_compress"}));
  struct Case {
    const char* name;
    uint32_t width, height, depth, levels;
    const char* args;
    uint8_t BlockInput::*flag;  // a switch the stream uses: clearing it must break decoding
    uint8_t roi = 0;            // the ROI shift the stream signals
  };
  const Case cases[] = {
      {"plain", 64, 64, 8, 0, "-b 32,32", nullptr},
      {"bypass", 64, 64, 8, 0, "-b 32,32 -M 1", &BlockInput::bypass},
      {"reset", 64, 64, 8, 0, "-b 32,32 -M 2", &BlockInput::reset},
      {"terminate", 64, 64, 8, 0, "-b 32,32 -M 4", &BlockInput::terminate_each},
      {"causal", 64, 64, 8, 0, "-b 32,32 -M 8", &BlockInput::vertically_causal},
      {"predictable", 64, 64, 8, 0, "-b 32,32 -M 16", nullptr},
      {"segmentation", 64, 64, 8, 0, "-b 32,32 -M 32", &BlockInput::segmentation},
      {"bypass_terminate", 64, 64, 8, 0, "-b 32,32 -M 5", &BlockInput::bypass},
      {"all", 64, 64, 8, 0, "-b 32,32 -M 63", &BlockInput::terminate_each},
      {"wide_blocks", 37, 23, 8, 0, "-b 64,16", nullptr},
      {"tall_blocks", 37, 23, 8, 0, "-b 16,64 -M 63", nullptr},
      {"last_stripe_1", 37, 17, 8, 0, "-b 16,16 -M 8", nullptr},
      {"last_stripe_2", 37, 18, 8, 0, "-b 16,16", nullptr},
      {"last_stripe_3", 37, 19, 8, 0, "-b 16,16 -M 1", nullptr},
      {"deep", 40, 40, 12, 0, "-b 32,32", nullptr},
      {"deep_all", 40, 40, 12, 0, "-b 16,16 -M 63", nullptr},
      // The whole component is upshifted: every non-zero magnitude is ROI.
      {"roi", 40, 24, 8, 0, "-b 16,16 -ROI c=0,U=5", nullptr, 5},
      {"roi_deep", 40, 24, 12, 0, "-b 32,32 -M 63 -ROI c=0,U=3", nullptr, 3},
      // One transform level: the high-pass bands use the other two
      // zero-coding tables.
      {"bands", 64, 48, 8, 1, "-n 2 -b 16,16", nullptr},
      {"bands_all", 61, 45, 12, 1, "-n 2 -b 16,16 -M 63", nullptr},
  };
  Work work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> blocks;
    const std::string args = std::string(c.levels ? "" : "-n 1 ") + c.args;
    ASSERT_TRUE(
        blocks_of(make_image(c.width, c.height, c.depth, c.width * 7 + c.depth), c.levels, args, c.name, &blocks));
    uint32_t orientations = 0, broken = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      orientations |= 1u << b.in.orientation;
      ASSERT_EQ(b.in.roi_shift, c.roi);
      const std::vector<int32_t> got = decode_int(b.input(), work);
      ASSERT_EQ(got, b.expected) << "block " << i;
      // All planes decoded: the float path gives the midpoint, v +- 1/2.
      const std::vector<float> f = decode_float(b.input(), work);
      for (size_t k = 0; k < f.size(); ++k) {
        const int32_t v = b.expected[k];
        ASSERT_EQ(f[k], v == 0 ? 0.0f : static_cast<float>(v) + (v < 0 ? -0.5f : 0.5f)) << "block " << i;
      }
      if (c.flag) {
        BlockInput wrong = b.input();
        wrong.*c.flag = 0;
        if (decode_int(wrong, work) != b.expected) ++broken;
      }
    }
    if (c.levels) {
      EXPECT_EQ(orientations, 0xFu);
    }
    if (c.flag) {
      EXPECT_GT(broken, 0u) << "the switch under test makes no difference";
    }
  }
}

// ---------------------------------------------------------------------------
// Truncated decoding.

// Fewer passes than coded. With p the plane of the last pass run, a
// coefficient whose top bit is p has p decoded (or, when the cleanup pass of
// p did not run, may still be insignificant); one significant before has p
// decoded only if the refinement pass of p ran, else its last plane is
// p + 1. Reconstruction adds 3/8 of that last plane P to the magnitude
// known (integers) or gives (2q + P) * step / 2 (floats).
PEER_TEST(BlockDecoderInterop, TruncatedPasses) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_compress"}));
  struct Case {
    int32_t dropped;  // passes taken off the end
    int32_t plane;    // p
    int32_t earlier;  // P of coefficients significant before p
    bool complete;    // the last pass run is a cleanup pass
  };
  const Case cases[] = {
      {1, 0, 1, false},  // after the refinement pass of plane 0
      {2, 0, 2, false},  // after its significance pass
      {3, 1, 2, true},   // one plane early: adds 0
      {6, 2, 4, true},   // two planes early: adds 1
      {7, 2, 4, false}, {8, 2, 8, false}, {9, 3, 8, true},
  };
  const char* modes[] = {"-b 32,32", "-b 32,32 -M 63", "-b 32,32 -M 1"};
  Work work;
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    std::vector<Block> blocks;
    ASSERT_TRUE(blocks_of(make_image(64, 64, 8, 99), 0, std::string("-n 1 ") + mode, "t", &blocks));
    uint32_t unrefined = 0, tested = 0;
    for (const Block& b : blocks) {
      if (b.in.passes < 12) continue;
      ++tested;
      for (const Case& c : cases) {
        BlockInput in = b.input();
        in.passes -= c.dropped;
        in.step = 0.75f;
        const std::vector<int32_t> got = decode_int(in, work);
        const std::vector<float> f = decode_float(in, work);
        for (size_t k = 0; k < got.size(); ++k) {
          const int32_t v = b.expected[k], m = std::abs(v), top = 1 << c.plane;
          int32_t known = 0, plane = 0;
          if (m >= 2 * top) {
            known = m & ~(c.earlier - 1);
            plane = c.earlier;
            unrefined += c.earlier > top;
          } else if (m >= top && (c.complete || got[k] != 0)) {
            known = top;
            plane = top;
          }
          ASSERT_EQ(got[k], known ? with_sign(v, known | (plane >> 2) | (plane >> 3)) : 0)
              << "dropped " << c.dropped << " v " << v;
          const float doubled = known ? static_cast<float>(with_sign(v, 2 * known + plane)) : 0.0f;
          ASSERT_EQ(f[k], doubled * 0.375f) << "dropped " << c.dropped << " v " << v;
        }
      }
    }
    EXPECT_GT(tested, 0u);
    EXPECT_GT(unrefined, 0u);
  }
}

// A rate-limited stream holds prefixes of the lossless codewords: its blocks
// decode as the lossless blocks cut to the same passes.
PEER_TEST(BlockDecoderInterop, LossyStreamMatchesCutLossless) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_compress"}));
  const char* modes[] = {"-b 32,32", "-b 32,32 -M 4", "-b 16,16 -M 57"};
  const Image img = make_image(64, 64, 8, 5);
  Work work;
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    std::vector<Block> lossless, lossy;
    ASSERT_TRUE(blocks_of(img, 0, std::string("-n 1 ") + mode, "full", &lossless));
    ASSERT_TRUE(blocks_of(img, 0, std::string("-n 1 -r 6 ") + mode, "cut", &lossy));
    ASSERT_EQ(lossless.size(), lossy.size());
    uint32_t shorter = 0;
    for (size_t i = 0; i < lossy.size(); ++i) {
      ASSERT_LE(lossy[i].in.passes, lossless[i].in.passes);
      if (lossy[i].in.passes < lossless[i].in.passes) ++shorter;
      BlockInput cut = lossless[i].input();
      cut.passes = lossy[i].in.passes;
      EXPECT_EQ(decode_int(lossy[i].input(), work), decode_int(cut, work)) << "block " << i;
    }
    EXPECT_GT(shorter, 0u);
  }
}

// Irreversible streams without levels: the float path with the band's step
// gives, level shifted and rounded, the samples of the reference decoder.
PEER_TEST(BlockDecoderInterop, IrreversibleMatchesReferenceDecoder) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_compress", "opj_decompress"}));
  const char* modes[] = {"-I -r 5", "-I -r 3 -M 1", "-I -r 7 -M 63", "-I -q 40 -M 8", "-I -r 4 -M 4 -b 16,16"};
  const Image img = make_image(64, 64, 8, 5);
  Work work;
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    std::vector<uint8_t> file;
    std::vector<int32_t> reference;
    ASSERT_TRUE(encode(img, std::string("-n 1 -b 32,32 ") + mode, "irr", &file));
    ASSERT_TRUE(reference_decode(file, &reference));
    std::vector<Block> blocks;
    ASSERT_TRUE(collect_blocks(file, expected_bands(img, 0), &blocks));
    uint32_t compared = 0;
    for (const Block& b : blocks) {
      const BlockInput in = b.input();
      const std::vector<float> f = decode_float(in, work);
      for (uint32_t y = 0; y < in.height; ++y) {
        for (uint32_t x = 0; x < in.width; ++x) {
          const float v = f[y * in.width + x];
          const int32_t mine = std::clamp(static_cast<int32_t>(std::lround(v)) + 128, 0, 255);
          const int32_t ref = reference[(b.cy0 + y) * img.width + b.cx0 + x];
          // A value exactly between two integers may round either way.
          const bool tie = std::abs(v - std::trunc(v)) == 0.5f;
          ASSERT_LE(std::abs(mine - ref), tie ? 1 : 0) << "at " << b.cx0 + x << "," << b.cy0 + y << ": " << v;
          ++compared;
        }
      }
    }
    EXPECT_EQ(compared, img.width * img.height);
  }
}

// ROI descaling of background coefficients: a lossless block decoded as if
// its top s planes were the ROI shift runs the same planes; magnitudes from
// 2^s up are scaled down, those below are kept. On the float path the
// descaled value keeps its half step: 2(q >> s) + 1.
PEER_TEST(BlockDecoderInterop, RoiBackgroundKept) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_compress"}));
  std::vector<Block> blocks;
  ASSERT_TRUE(blocks_of(make_image(32, 32, 8, 3), 0, "-n 1 -b 32,32", "roi", &blocks));
  ASSERT_EQ(blocks.size(), 1u);
  Work work;
  for (uint8_t s : {1, 3, 5}) {
    BlockInput in = blocks[0].input();
    in.roi_shift = s;
    in.coded_planes -= s;
    const std::vector<int32_t> got = decode_int(in, work);
    const std::vector<float> f = decode_float(in, work);
    bool edge_low = false, edge_high = false;
    for (size_t k = 0; k < got.size(); ++k) {
      const int32_t v = blocks[0].expected[k], m = std::abs(v);
      const bool roi = m >= (1 << s);
      edge_low |= m == (1 << s) - 1;
      edge_high |= m == 1 << s;
      ASSERT_EQ(got[k], with_sign(v, roi ? m >> s : m)) << "s " << int{s} << " v " << v;
      const float doubled = m == 0 ? 0.0f : static_cast<float>(roi ? 2 * (m >> s) + 1 : 2 * m + 1);
      ASSERT_EQ(f[k], (v < 0 ? -doubled : doubled) * 0.5f) << "s " << int{s} << " v " << v;
    }
    EXPECT_TRUE(edge_low && edge_high) << "the image lacks 2^s - 1 or 2^s";
  }
}

// Data that ends where pass j's own segment begins (a codeword per pass, so
// every earlier pass is whole): pass j runs on fill bytes for one stripe and
// decoding stops there. Below the first stripe the block is what the first
// j passes give; with j a refinement or cleanup pass the plane, and with it
// the reconstruction, is the same.
PEER_TEST(BlockDecoderInterop, RunningOutStopsAtStripe) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_compress"}));
  std::vector<Block> blocks;
  ASSERT_TRUE(blocks_of(make_image(32, 32, 8, 21), 0, "-n 1 -b 32,32 -M 4", "out", &blocks));
  ASSERT_EQ(blocks.size(), 1u);
  const Block& b = blocks[0];
  Work work;
  uint32_t tried = 0;
  for (int32_t j : {2, 3, 5, 6, 9, 12}) {
    if (j >= b.in.passes || b.segments[static_cast<size_t>(j)] == 0) continue;
    ++tried;
    uint32_t kept = 0;
    for (int32_t i = 0; i < j; ++i) kept += b.segments[static_cast<size_t>(i)];
    const std::vector<uint8_t> data(b.data.begin(), b.data.begin() + kept);
    BlockInput cut = b.input();
    cut.data = data.data();
    cut.bytes = kept;
    BlockInput first = b.input();
    first.passes = j;
    const std::vector<int32_t> got = decode_int(cut, work), expect = decode_int(first, work);
    for (size_t k = 4 * 32; k < got.size(); ++k) ASSERT_EQ(got[k], expect[k]) << "j " << j << " at " << k;
  }
  EXPECT_GT(tried, 2u);
}

// The same checks without the encoder at hand (the Windows run): one block as
// the black-box encoder made it from make_image(16, 8, 8, 77) with
// "-n 1 -b 16,8 -M 63" (every switch; passes 10 on are raw).
struct StoredBlock {
  std::vector<uint8_t> data = {0x2D, 0x8D, 0x80, 0x59, 0x4B, 0x83, 0x79, 0x57, 0x18, 0x74, 0x97, 0x21, 0xE7, 0x90, 0x43,
                               0x4F, 0x09, 0x1A, 0x8F, 0x43, 0x82, 0xAE, 0x18, 0xF2, 0x8A, 0xCA, 0x6E, 0x73, 0x8B, 0x6B,
                               0x41, 0x24, 0xC7, 0xE4, 0x00, 0xF6, 0xA0, 0xCE, 0xD1, 0x68, 0xE0, 0x7A, 0x8D, 0x13, 0x20,
                               0x61, 0x9D, 0xAC, 0xC8, 0xB3, 0x4F, 0xC8, 0xA6, 0x7A, 0x05, 0xC8, 0xC7, 0x94, 0x21, 0x8B,
                               0x56, 0x1F, 0x83, 0xB4, 0xEE, 0x5B, 0xCA, 0x8C, 0xBE, 0xFF, 0x6C, 0xA3, 0x98, 0x60, 0x1C,
                               0x2C, 0xF6, 0xA4, 0x2D, 0x68, 0xF7, 0x12, 0x95, 0x5E, 0x93, 0xC5, 0x9F, 0x98, 0x60, 0x05,
                               0x2B, 0xAB, 0x1C, 0xF9, 0x69, 0x7F, 0x8F, 0x18, 0xED, 0x2B, 0x16, 0xD2, 0x8E, 0x98, 0x00,
                               0x0A, 0x2A, 0xCB, 0x4B, 0x56, 0x56, 0x1D, 0xF5, 0x2D, 0x2D, 0x28, 0x76, 0x99, 0x4B};
  std::vector<uint32_t> segments = {20, 10, 7, 1, 7, 10, 1, 4, 11, 1, 3, 11, 1, 3, 12, 1, 3, 12, 1};
  std::vector<int32_t> expected;  // the level-shifted samples

  StoredBlock() {
    for (int32_t v : make_image(16, 8, 8, 77).samples) expected.push_back(v - 128);
  }
  BlockInput input() const {
    BlockInput in{};
    in.data = data.data();
    in.bytes = static_cast<uint32_t>(data.size());
    in.passes = 19;
    in.segments = segments.data();
    in.coded_planes = 7;
    in.bypass = in.reset = in.terminate_each = in.vertically_causal = in.predictable = in.segmentation = 1;
    in.width = 16;
    in.height = 8;
    return in;
  }
};

TEST(BlockDecoder, StoredStreamAllSwitches) {
  const StoredBlock b;
  Work work(16, 8);
  EXPECT_EQ(decode_int(b.input(), work), b.expected);
}

// The last bit-plane each coefficient has decoded after the first `passes`
// passes (-1: still insignificant), from the pass rules alone: the cleanup
// pass of the top plane, then per plane a significance propagation pass
// (insignificant coefficients with a significant neighbour, in scan order,
// each becoming significant at once when its bit is 1), a refinement pass
// (every coefficient significant before the plane) and a cleanup pass (the
// others). Vertically causal: a row-3 coefficient does not see the stripe
// below.
std::vector<int32_t> last_planes(const std::vector<int32_t>& v, uint32_t w, uint32_t h, int32_t planes, int32_t passes,
                                 bool causal) {
  std::vector<int32_t> last(v.size(), -1), became(v.size(), -1);
  std::vector<uint8_t> visited(v.size());
  auto significant = [&](int64_t x, int64_t y) {
    return x >= 0 && y >= 0 && x < w && y < h && became[static_cast<size_t>(y * w + x)] >= 0;
  };
  auto has_neighbour = [&](uint32_t x, uint32_t y) {
    const bool below = !(causal && y % 4 == 3);
    for (int32_t dy = -1; dy <= 1; ++dy)
      for (int32_t dx = -1; dx <= 1; ++dx)
        if ((dx || dy) && (dy < 1 || below) && significant(int64_t{x} + dx, int64_t{y} + dy)) return true;
    return false;
  };
  auto scan = [&](auto&& fn) {
    for (uint32_t y0 = 0; y0 < h; y0 += 4)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t y = y0; y < std::min(y0 + 4, h); ++y) fn(x, y, y * w + x);
  };
  int32_t run = 0;
  for (int32_t p = planes - 1; p >= 0; --p) {
    for (int32_t kind = p == planes - 1 ? 2 : 0; kind <= 2; ++kind) {
      if (run++ == passes) return last;
      scan([&](uint32_t x, uint32_t y, size_t i) {
        const bool bit = (std::abs(v[i]) >> p) & 1;
        if (kind == 0 && became[i] < 0 && has_neighbour(x, y)) {
          visited[i] = 1;
          if (bit) became[i] = last[i] = p;
        } else if (kind == 1 && became[i] > p) {
          last[i] = p;
        } else if (kind == 2 && became[i] < 0 && !visited[i] && bit) {
          became[i] = last[i] = p;
        }
      });
    }
    std::fill(visited.begin(), visited.end(), 0);
  }
  return last;
}

// Every number of passes of the stored block: each coefficient is its
// magnitude known down to its last decoded plane P, plus 3/8 P on the
// integer path; (2q + P) * step / 2 on the float path.
TEST(BlockDecoder, StoredStreamTruncatedAtEveryPass) {
  const StoredBlock b;
  Work work(16, 8);
  uint32_t partial = 0;  // coefficients left with P >= 4, where 3/8 P is not P/2
  for (int32_t passes = 1; passes <= 19; ++passes) {
    SCOPED_TRACE(passes);
    BlockInput in = b.input();
    in.passes = passes;
    in.step = 0.75f;
    const std::vector<int32_t> last = last_planes(b.expected, 16, 8, 7, passes, true);
    const std::vector<int32_t> got = decode_int(in, work);
    const std::vector<float> f = decode_float(in, work);
    for (size_t k = 0; k < got.size(); ++k) {
      const int32_t v = b.expected[k];
      int32_t want = 0;
      float want_float = 0.0f;
      if (last[k] >= 0) {
        const int32_t plane = 1 << last[k], known = std::abs(v) & ~(plane - 1);
        partial += plane >= 4;
        want = with_sign(v, known | (plane >> 2) | (plane >> 3));
        want_float = static_cast<float>(with_sign(v, 2 * known + plane)) * 0.375f;
      }
      ASSERT_EQ(got[k], want) << "coefficient " << k << " of " << v;
      ASSERT_EQ(f[k], want_float) << "coefficient " << k << " of " << v;
    }
  }
  EXPECT_GT(partial, 100u);
}

// Code-blocks from the tests' own encoder (written from the pass rules, a
// codeword per block or per pass) decode to the values they were made from,
// in every orientation and with last stripes of one to four rows.
TEST(BlockDecoder, HandBuiltBlocksRoundTrip) {
  std::mt19937 rng(5);
  Work work(64, 64);
  for (int32_t iter = 0; iter < 200; ++iter) {
    const uint32_t w = 1 + rng() % 40, h = 1 + rng() % 23;
    const uint8_t orientation = static_cast<uint8_t>(rng() % 4);
    const int32_t top = static_cast<int32_t>(1 + rng() % 5000);
    std::vector<int32_t> v(size_t{w} * h);
    for (int32_t& x : v) x = rng() % 3 == 0 ? 0 : static_cast<int32_t>(rng() % (2u * top + 1)) - top;
    const bool terminate = rng() % 2 != 0;
    const test::EncodedBlock b = test::encode_block(v, w, h, orientation, -1, terminate);
    std::vector<uint32_t> segments(kMaxSegments, 0);
    std::copy(b.segments.begin(), b.segments.end(), segments.begin());
    BlockInput in{};
    in.data = b.data.data();
    in.bytes = static_cast<uint32_t>(b.data.size());
    in.passes = b.passes;
    in.segments = segments.data();
    in.coded_planes = b.planes;
    in.orientation = orientation;
    in.terminate_each = terminate;
    in.width = w;
    in.height = h;
    ASSERT_EQ(decode_int(in, work), v) << "iteration " << iter;
  }
}

// ---------------------------------------------------------------------------
// Edge cases of the input.

// Bit-plane counts: the planes decoded are K + s - 1 down to 0; decoding
// the same data as if it had d more planes gives the magnitudes shifted up
// by d with 3/8 of 2^d added. Outside 1..31 the block is zeros.
PEER_TEST(BlockDecoderInterop, PlaneCountRange) {
  KESTROVE_NEED_PEERS(interop::missing_tools({"opj_compress"}));
  std::vector<Block> blocks;
  ASSERT_TRUE(blocks_of(make_image(32, 32, 8, 11), 0, "-n 1 -b 32,32", "planes", &blocks));
  ASSERT_EQ(blocks.size(), 1u);
  const Block& b = blocks[0];
  const int32_t k = b.in.coded_planes;
  ASSERT_GE(k, 8);
  Work work;
  for (int32_t d : {1, 31 - k}) {
    BlockInput in = b.input();
    in.coded_planes = k + d;
    const std::vector<int32_t> got = decode_int(in, work);
    const int32_t plane = 1 << d, added = (plane >> 2) | (plane >> 3);
    for (size_t i = 0; i < got.size(); ++i) {
      const int32_t m = std::abs(b.expected[i]);
      ASSERT_EQ(got[i], m ? with_sign(b.expected[i], (m << d) | added) : 0) << "d " << d;
    }
  }
  struct Zero {
    int32_t planes;
    uint8_t shift;
  };
  const Zero zeros[] = {{0, 0}, {-3, 0}, {-3, 3}, {32, 0}, {20, 12}, {0x7FFFFFFF, 255}, {INT32_MIN, 255}};
  const std::vector<int32_t> none(b.expected.size(), 0);
  for (const Zero& z : zeros) {
    BlockInput in = b.input();
    in.coded_planes = z.planes;
    in.roi_shift = z.shift;
    EXPECT_EQ(decode_int(in, work), none) << z.planes << " + " << int{z.shift};
  }
  // K + s = 31 with a shift beyond 31 bits of K: decodes, and every
  // magnitude is background.
  BlockInput in = b.input();
  in.coded_planes = -9;
  in.roi_shift = 40;
  const std::vector<int32_t> got = decode_int(in, work);
  for (size_t i = 0; i < got.size(); ++i) {
    const int32_t m = std::abs(b.expected[i]);
    ASSERT_EQ(got[i], m ? with_sign(b.expected[i], (m << (31 - k)) | (3 << (28 - k))) : 0);
  }
}

TEST(BlockDecoder, NoPassesGiveZeros) {
  Work work(64, 64);
  for (int32_t passes : {0, -1, INT32_MIN}) {
    BlockInput in{};
    in.passes = passes;
    in.coded_planes = 8;
    in.width = 13;
    in.height = 7;
    in.step = 1.0f;
    // No data and no segment table: the coder must not be touched.
    EXPECT_EQ(decode_int(in, work), std::vector<int32_t>(13 * 7, 0));
    EXPECT_EQ(decode_float(in, work), std::vector<float>(13 * 7, 0.0f));
  }
}

// The first segment holds fewer than the two bytes its start reads and the
// block has less data than the segment: zeros.
TEST(BlockDecoder, DataMissingAtStartGivesZeros) {
  Work work(64, 64);
  for (uint32_t bytes : {0u, 1u}) {
    const std::vector<uint8_t> data(bytes, 0x3C);
    const std::vector<uint32_t> segments(kMaxSegments, 200);
    BlockInput in{};
    in.data = data.data();
    in.bytes = bytes;
    in.passes = 10;
    in.segments = segments.data();
    in.coded_planes = 8;
    in.width = 16;
    in.height = 16;
    EXPECT_EQ(decode_int(in, work), std::vector<int32_t>(16 * 16, 0)) << bytes;
  }
}

TEST(BlockDecoder, RejectsShapes) {
  Work small(16, 16);
  struct Case {
    uint32_t width, height;
    uint8_t orientation;
    bool valid;
  };
  const Case cases[] = {
      {0, 4, 0, false},
      {4, 0, 0, false},
      {1025, 1, 0, false},
      {65, 64, 0, false},
      {4, 4, 4, false},
      {32, 32, 0, false},
      {17, 16, 0, false},
      {16, 16, 3, true},
      // Wider than 16 but no more stripe columns than 16 x 16 takes.
      {25, 5, 0, true},
  };
  for (const Case& c : cases) {
    BlockInput in{};
    in.width = c.width;
    in.height = c.height;
    in.orientation = c.orientation;
    std::vector<int32_t> out(64 * 64 + 1, 7);
    std::vector<float> outf(64 * 64 + 1, 7.0f);
    const int32_t expect = c.valid ? 0 : JP2_ERR_VALUE;
    EXPECT_EQ(decode_block_int(in, small.w, out.data()), expect) << c.width << "x" << c.height;
    EXPECT_EQ(decode_block_float(in, small.w, outf.data()), expect) << c.width << "x" << c.height;
    if (!c.valid) {
      EXPECT_EQ(out[0], 7);
    }
  }
  BlockInput in{};
  in.width = in.height = 4;
  EXPECT_EQ(decode_block_int(in, small.w, nullptr), JP2_ERR_VALUE);
  // Work areas: each side 1..1024; a 1024 x 4 block fits one sized for it,
  // a 768 x 5 block does not.
  BlockWork w{};
  uint8_t byte = 0;
  EXPECT_EQ(block_work_bytes(0, 4), 0u);
  EXPECT_EQ(block_work_bytes(4, 1025), 0u);
  EXPECT_EQ(block_work_bind(w, &byte, 0, 4), JP2_ERR_VALUE);
  EXPECT_EQ(block_work_bind(w, nullptr, 4, 4), JP2_ERR_VALUE);
  Work wide(1024, 4);
  in.width = 1024;
  in.height = 4;
  std::vector<int32_t> out(4096);
  EXPECT_EQ(decode_block_int(in, wide.w, out.data()), 0);
  in.width = 768;
  in.height = 5;
  EXPECT_EQ(decode_block_int(in, wide.w, out.data()), JP2_ERR_VALUE);
}

// ---------------------------------------------------------------------------
// Damage: random data, pass counts, plane counts and segment tables never
// read outside what they are given (the sanitizer build checks).
TEST(BlockDecoder, RandomDataStaysInBounds) {
  std::mt19937 rng(2024);
  Work work(kMaxBlockSide, kMaxBlockSide);
  uint64_t nonzero = 0;
  for (int32_t iter = 0; iter < 3000; ++iter) {
    BlockInput in{};
    const uint32_t shapes[][2] = {{64, 64}, {32, 32}, {1, 1}, {7, 3}, {1024, 4}, {4, 1024}, {37, 23}, {16, 1}};
    const auto& shape = shapes[rng() % 8];
    in.width = shape[0];
    in.height = shape[1];
    in.orientation = static_cast<uint8_t>(rng() % 4);
    const uint32_t style = rng();
    in.bypass = style & 1;
    in.reset = (style >> 1) & 1;
    in.terminate_each = (style >> 2) & 1;
    in.vertically_causal = (style >> 3) & 1;
    in.predictable = (style >> 4) & 1;
    in.segmentation = (style >> 5) & 1;
    in.passes = static_cast<int32_t>(rng() % 110) - 5;
    in.coded_planes = static_cast<int32_t>(rng() % 40) - 4;
    in.roi_shift = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 40 : 0);
    std::vector<uint8_t> data(rng() % 600);
    for (uint8_t& v : data) v = static_cast<uint8_t>(rng() % 5 == 0 ? 0xFF : rng());
    in.data = data.data();
    in.bytes = static_cast<uint32_t>(data.size());
    // Exactly as many entries as the passes can start segments.
    std::vector<uint32_t> segments(static_cast<size_t>(std::clamp<int32_t>(in.passes, 0, kMaxSegments)));
    for (uint32_t& s : segments) s = rng() % 8 == 0 ? 0xFFFFFFFFu : rng() % 64;
    in.segments = segments.data();
    in.step = 0.5f;
    std::vector<int32_t> out(size_t{in.width} * in.height);
    std::vector<float> outf(out.size());
    ASSERT_EQ(decode_block_int(in, work.w, out.data()), 0);
    ASSERT_EQ(decode_block_float(in, work.w, outf.data()), 0);
    for (size_t k = 0; k < out.size(); ++k) {
      // Both paths see the same magnitudes.
      ASSERT_EQ(out[k] == 0, outf[k] == 0.0f);
      nonzero += out[k] != 0;
    }
  }
  EXPECT_GT(nonzero, 0u);
}

}  // namespace
}  // namespace kestrove
