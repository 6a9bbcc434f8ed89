// A tile-part that ends inside its last contribution: the contribution is
// cut to the bytes the tile-part holds and flagged, and its layer is
// dropped from the code-block; one that ends exactly at the contribution's
// end keeps it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "table_support.h"

namespace kestrove {
namespace {

TEST(TilePartEnd, LastContributionOverrunsByZeroOneOrTwoBytes) {
  // One 8 x 8 code-block without transform, reversible, a segment per pass:
  // K = 7 planes (Mb = G + eps - 1 = 2 + 6 - 1), 19 passes. Layer 0 takes
  // the first 10 (through the cleanup pass of plane 3), layer 1 the rest.
  std::mt19937 rng(12);
  std::vector<int32_t> v(64);
  for (int32_t& x : v) x = static_cast<int32_t>(rng() % 201) - 100;
  v[0] = 127;
  test::BandBlock bb;
  bb.block = test::encode_block(v, 8, 8, kLL, -1, true);
  ASSERT_EQ(bb.block.planes, 7);
  ASSERT_EQ(bb.block.passes, 19);
  bb.layer_passes = {10, 9};
  uint32_t layer1 = 0;
  for (size_t i = 10; i < 19; ++i) layer1 += bb.block.segments[i];
  ASSERT_GT(layer1, 2u);

  // Samples when layer 1 is dropped: every magnitude known down to plane 3,
  // plus 3/8 of 2^3; magnitudes below 8 are still zero.
  std::vector<int32_t> all(64), first(64);
  for (size_t i = 0; i < 64; ++i) {
    const int32_t m = std::abs(v[i]);
    all[i] = v[i] + 128;
    const int32_t known = m >= 8 ? (m & ~7) | 3 : 0;
    first[i] = (v[i] < 0 ? -known : known) + 128;
  }

  for (uint32_t over : {0u, 1u, 2u}) {
    SCOPED_TRACE(over);
    test::Stream s;
    s.width = s.height = 8;
    s.block_exponent = 3;
    s.layers = 2;
    s.code_block_style = 0x04;
    s.qcd.u8(2 << 5).u8(6 << 3);
    s.bands = {bb};
    s.cut = over;
    const std::vector<uint8_t> stream = test::build_stream(s);

    test::PacketView view(stream);
    ASSERT_EQ(view.status, 0);
    CodeBlock& cb = view.component().resolutions[0].precincts[0].bands[0].blocks[0];
    const CodeBlockLayer* layers = block_layers(view.records(), cb);
    EXPECT_EQ(int{layers[0].truncated}, 0);
    EXPECT_EQ(layers[0].passes, 10);
    EXPECT_EQ(int{layers[1].truncated}, over > 0 ? 1 : 0);
    EXPECT_EQ(layers[1].passes, 9);
    EXPECT_EQ(layers[1].bytes, layer1 - over);
    uint8_t* area = nullptr;
    void* raw = nullptr;
    PacketContext pc = packet_context(*view.handle);
    ASSERT_EQ(gather_code_blocks(pc, 0, &area, &raw), 0);
    EXPECT_EQ(cb.passes, over > 0 ? 10 : 19);
    EXPECT_EQ(mem_release(view.handle->alloc, raw), 0);

    EXPECT_EQ(test::decode_samples(stream, 8, 8), over > 0 ? first : all);
  }
}

}  // namespace
}  // namespace kestrove
