/*
 * Checks the packet-header coding layer in both directions: bit stuffing, tag trees, pass counts,
 * Lblock increases and segment lengths. A test writes codewords into a Buffer, aligns it, then
 * reopens the written bytes through reader() and expects the same values and the same byte count
 * back. Expected bits are built as strings of '0' and '1', apart from the code under test, so that
 * a mistake shared by writer and reader still shows. Tree holds the storage of one tag tree, whose
 * state must last over the layers of a round trip while its bit pointer moves to a new Buffer for
 * each packet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "packets/header_bits.h"
#include "packets/tag_tree.h"

namespace kestrove {
namespace {

// A header buffer with guard bytes behind its capacity.
struct Buffer {
  static constexpr uint8_t kGuard = 0xEE;
  std::vector<uint8_t> bytes;
  // The bytes that the bit coder may use; the eight bytes behind them are there to catch overruns.
  int32_t capacity;
  HeaderBits bits{};

  // The coder is started on the vector's own storage, so bytes must be sized first and not resized
  // afterwards.
  explicit Buffer(int32_t cap) : bytes(static_cast<size_t>(cap) + 8, kGuard), capacity(cap) {
    bits_start(bits, bytes.data(), cap, kBitsWrite);
  }
  Buffer(std::vector<uint8_t> content, int32_t cap) : bytes(std::move(content)), capacity(cap) {
    // Content longer than cap keeps its extra bytes where guards would stand. A test that passes a
    // capacity one byte short thus leaves the true next byte in place, and a reader that ran past
    // cap would decode it and be noticed.
    bytes.resize(static_cast<size_t>(cap) + 8, kGuard);
    bits_start(bits, bytes.data(), cap, kBitsRead);
  }
  // Takes whole bytes up to count, so a partly filled last byte is left out until bits_align has
  // closed it.
  std::vector<uint8_t> written() const { return {bytes.begin(), bytes.begin() + bits.count}; }
  bool guards_intact() const {
    for (size_t i = static_cast<size_t>(capacity); i < bytes.size(); ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  // A reader over what was written.
  Buffer reader() const { return Buffer(written(), bits.count); }
};

std::string read_bits(HeaderBits& b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint8_t bit = bits_read(b);
    // Showing the no-bit result as 'x' lets one string state both the bits and the exact point
    // where reading stops.
    s += bit == kNoBit ? 'x' : static_cast<char>('0' + bit);
  }
  return s;
}

void write_string(HeaderBits& b, const std::string& s) {
  for (char c : s) bits_write(b, c == '1');
}

// The lowest n bits of v, highest first: binary(5, 4) is "0101", and n = 0 gives an empty string.
std::string binary(uint32_t v, uint32_t n) {
  std::string s;
  while (n--) s += ((v >> n) & 1) ? '1' : '0';
  return s;
}

// ---- Header bits ----

TEST(HeaderBits, WriterStuffsAfterFFAndAligns) {
  struct Case {
    const char* name;
    std::string bits;
    // After 0xFF the next byte carries 7 payload bits below a 0. Nine 1 bits give 0xFF and then 0
    // 1 000000 = 0x40; sixteen give 0xFF, 0 1111111 = 0x7F and 1 0000000 = 0x80.
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"ends on a byte boundary", "10101010", {0xAA}},
      {"partial byte is zero-padded", "101", {0xA0}},
      {"last whole byte 0xFF gets a stuffed byte", "11111111", {0xFF, 0x00}},
      {"bit after 0xFF goes below the stuffed 0", "111111111", {0xFF, 0x40}},
      {"sixteen ones", std::string(16, '1'), {0xFF, 0x7F, 0x80}},
      {"0xFF in the middle", "00000000" + std::string(8, '1') + "1010", {0x00, 0xFF, 0x50}},
      {"nothing written", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out(16);
    write_string(out.bits, c.bits);
    EXPECT_EQ(bits_align(out.bits), 0);
    EXPECT_EQ(out.written(), c.bytes);
    EXPECT_EQ(bits_align(out.bits), 0);  // a second align adds nothing
    EXPECT_EQ(out.bits.count, static_cast<int32_t>(c.bytes.size()));
  }
}

TEST(HeaderBits, RandomBitStringsRoundTrip) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    // Mostly ones, so that 0xFF bytes are common.
    std::bernoulli_distribution one(trial % 2 ? 0.9 : 0.5);
    // At most 399 bits. Even if all are 1, two bytes hold 15 of them, so the output stays far
    // below the 128 bytes of the buffer.
    std::string bits(rng() % 400, '0');
    for (char& c : bits) c = one(rng) ? '1' : '0';
    Buffer out(128);
    // Written in chunks of 0 to 32 bits through bits_write_n.
    for (size_t i = 0; i < bits.size();) {
      size_t n = std::min<size_t>(rng() % 33, bits.size() - i);
      // The leading "0" lets stoull parse an empty chunk, which it would otherwise reject with an
      // exception. It also covers writing zero bits, which must succeed and change nothing.
      ASSERT_EQ(bits_write_n(out.bits, static_cast<uint32_t>(std::stoull("0" + bits.substr(i, n), nullptr, 2)),
                             static_cast<uint32_t>(n)),
                0);
      i += n;
    }
    ASSERT_EQ(bits_align(out.bits), 0);
    std::vector<uint8_t> w = out.written();
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == 0xFF) {
        ASSERT_EQ(w[i + 1] & 0x80, 0) << "byte " << i + 1 << " lacks its stuffed 0";
      }
    }
    if (!w.empty()) {
      // A header may not end in 0xFF, so aligning after such a byte must add the stuffed 0x00.
      EXPECT_NE(w.back(), 0xFF);
    }
    Buffer in = out.reader();
    EXPECT_EQ(read_bits(in.bits, bits.size()), bits);
    EXPECT_EQ(bits_align(in.bits), 0);
    // Equal counts show that the reader's align also steps over a trailing stuffed byte. Without
    // that, whatever follows the header would be read one byte too early.
    EXPECT_EQ(in.bits.count, out.bits.count);
  }
}

TEST(HeaderBits, ReaderGivesNoBitPastDataOrOnBadStuffing) {
  struct Case {
    const char* name;
    // The eighth bit of an 0xFF is withheld when the stuffed 0 after it is missing or is 1, hence
    // seven 1 bits and then 'x'. With {0xFF, 0x7F} the stuffing is good and 8 + 7 = 15 bits come
    // out.
    std::vector<uint8_t> bytes;
    std::string expect;  // 'x' for the no-bit result
  };
  const Case cases[] = {
      {"past the capacity", {0xA5}, "10100101xx"},
      {"empty buffer", {}, "x"},
      {"0xFF as the last byte: its stuffed bit is missing", {0xFF}, "1111111xx"},
      {"a run of 0xFF bytes: stuffed bit 1", {0xFF, 0xFF, 0xFF}, "1111111x"},
      {"stuffed 0 is skipped", {0xFF, 0x7F}, std::string(15, '1') + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer in(c.bytes, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(read_bits(in.bits, c.expect.size()), c.expect);
  }
}

TEST(HeaderBits, ReaderAlignTakesStuffedByteOfPartialFF) {
  // Three bits read from a byte that another writer padded with 1 bits.
  Buffer padded({0xFF, 0x00, 0xAB}, 3);
  read_bits(padded.bits, 3);
  EXPECT_EQ(bits_align(padded.bits), 0);
  // Though only three bits were read, the byte is 0xFF, so align must skip it and the 0x00 behind
  // it. The next eight bits are then 0xAB.
  EXPECT_EQ(padded.bits.count, 2);
  EXPECT_EQ(read_bits(padded.bits, 8), "10101011");

  Buffer plain({0xF0, 0xAB}, 2);
  read_bits(plain.bits, 3);
  EXPECT_EQ(bits_align(plain.bits), 0);
  // 0xF0 needs no stuffed byte, so align moves on by just the one byte.
  EXPECT_EQ(plain.bits.count, 1);
}

TEST(HeaderBits, WriterStopsAtCapacity) {
  Buffer two(2);
  EXPECT_EQ(bits_write_n(two.bits, 0xABCD, 16), 0);
  // Both bytes are full after 16 bits, so the 17th fails. The failure must repeat on later calls
  // and leave the written bytes as they were.
  EXPECT_EQ(bits_write(two.bits, 1), JP2_ERR_BUFFER_FULL);
  EXPECT_EQ(bits_write_n(two.bits, 0, 5), JP2_ERR_BUFFER_FULL);
  EXPECT_EQ(two.written(), (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_TRUE(two.guards_intact());

  // The stuffed bit after a final 0xFF has no room.
  Buffer one(1);
  // Seven 1 bits fit. The eighth completes 0xFF and needs a further byte for its stuffed bit, so
  // that write reports a full buffer although the 0xFF itself is counted.
  EXPECT_EQ(bits_write_n(one.bits, 0x7F, 7), 0);
  EXPECT_EQ(bits_write(one.bits, 1), JP2_ERR_BUFFER_FULL);
  EXPECT_EQ(one.bits.count, 1);
  EXPECT_EQ(bits_align(one.bits), 0);
  EXPECT_TRUE(one.guards_intact());

  Buffer none(0);
  EXPECT_EQ(bits_write(none.bits, 0), JP2_ERR_BUFFER_FULL);
  EXPECT_EQ(bits_align(none.bits), 0);
  EXPECT_TRUE(none.guards_intact());
}

// ---- Tag trees ----

// Tree storage sized the way the geometry code plans it.
struct Tree {
  // The tree works on pointers into these three vectors, so they must keep their size and outlive
  // the use of t.
  std::vector<TagTreeLevel> levels;
  std::vector<int32_t> nodes;
  std::vector<int32_t> leaves;
  TagTree t{};

  Tree(uint32_t w, uint32_t h, std::vector<int32_t> leaf_values, HeaderBits* bits, TagTreeKind kind)
      : leaves(std::move(leaf_values)) {
    TagTreeSize size = tag_tree_size(w, h);
    levels.resize(size.levels);
    nodes.resize(size.nodes);
    // A reader passes no leaf values and gets w * h entries to decode into; a writer's list
    // already has this size.
    leaves.resize(static_cast<size_t>(w) * h);
    tag_tree_start(t, nodes.data(), levels.data(), leaves.data(), w, h, bits, kind);
  }
};

TEST(TagTree, ShapeMatchesRepeatedHalving) {
  const uint32_t sizes[][2] = {{0, 0},  {1, 1},  {3, 2},  {1, 7},   {7, 1},  {2, 1},    {4, 4}, {5, 5},
                               {17, 9}, {9, 17}, {33, 1}, {64, 64}, {65, 2}, {8193, 3}, {0, 5}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
    uint32_t w = s[0], h = s[1], levels = 1;
    // Each level halves both sides, rounding up, until both are at most 1. For 3x2 the levels are
    // 3x2, 2x1 and 1x1, so 6 + 2 + 1 = 9 nodes in 3 levels. An empty 0x5 grid still passes through
    // heights 5, 3, 2 and 1: 4 levels with no nodes.
    uint64_t nodes = uint64_t{w} * h;
    while (w > 1 || h > 1) {
      w = (w + 1) / 2;
      h = (h + 1) / 2;
      nodes += uint64_t{w} * h;
      ++levels;
    }
    TagTreeSize size = tag_tree_size(s[0], s[1]);
    EXPECT_EQ(size.levels, levels);
    EXPECT_EQ(size.nodes, nodes);
  }
  EXPECT_EQ(tag_tree_size(1, 1).levels, 1u);
  EXPECT_EQ(tag_tree_size(1, 1).nodes, 1u);
  EXPECT_EQ(tag_tree_size(3, 2).levels, 3u);
  EXPECT_EQ(tag_tree_size(3, 2).nodes, 9u);

  Tree tree(17, 9, {}, nullptr, kTagReadInclusion);
  const TagTreeLevel& root = tree.t.level[tree.t.levels - 1];
  EXPECT_EQ(root.width, 1u);
  EXPECT_EQ(root.height, 1u);
  // The levels are stored from the leaves up, so the root is the last node.
  EXPECT_EQ(root.first + 1, tree.nodes.size());
}

TEST(TagTree, SingleBlockCodes) {
  // Inclusion: one 0 bit per layer before the first, then a 1; zero
  // bit-planes v: v 0 bits and a 1.
  for (int32_t first : {0, 1, 3, 5}) {
    SCOPED_TRACE(first);
    // With five layers, a first layer of 5 is never reached and gives a 0 bit in each packet.
    const int32_t layers = 5;
    Tree incl(1, 1, {first}, nullptr, kTagWriteInclusion);
    Tree zero(1, 1, {first + 2}, nullptr, kTagWriteZeroPlanes);
    for (int32_t l = 0; l < layers; ++l) {
      Buffer out(4);
      // Both trees write into the same packet, so the plane code follows right after the inclusion
      // bit. The buffer is new for each layer while the trees keep what they have already coded.
      incl.t.bits = zero.t.bits = &out.bits;
      if (!tag_tree_included(incl.t, 0, 0)) {
        EXPECT_EQ(tag_tree_encode_layer(incl.t, 0, 0), 0);
        if (tag_tree_included(incl.t, 0, 0)) {
          EXPECT_EQ(tag_tree_encode_full(zero.t, 0, 0), 0);
        }
      }
      // For first = 1 the packets are "0", then "1" + "000" + "1", then nothing once the block is
      // included.
      std::string expect = l < first ? "0" : l == first ? "1" + std::string(first + 2, '0') + "1" : "";
      // position starts at 7 and falls with each bit, so this is the number of bits written
      // without aligning. It holds because none of these codes fills a byte with 0xFF, which would
      // add a stuffed bit.
      int32_t bits = (7 - out.bits.position) + 8 * out.bits.count;
      Buffer in = out;
      // The copied bit state still refers to the storage of `out` and is in write mode, so it has
      // to be started again on the copy.
      bits_start(in.bits, in.bytes.data(), 4, kBitsRead);
      EXPECT_EQ(read_bits(in.bits, static_cast<size_t>(bits)), expect) << "layer " << l;
    }
    EXPECT_EQ(incl.leaves[0], first);  // the writer leaves its leaves alone
  }
}

TEST(TagTree, ReaderCatchesUpAfterEmptyPackets) {
  // Packets of earlier layers were empty, so the tree was not read there.
  struct Case {
    // The layer of the first packet that is not empty. One decode call must then settle all layers
    // up to it: "001" at layer 2 says no to layers 0 and 1 and yes to layer 2.
    int32_t layer;
    std::string bits;
    bool included;
  };
  const Case cases[] = {{1, "01", true}, {1, "00", false}, {2, "001", true}, {2, "1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    Buffer out(4);
    write_string(out.bits, c.bits);
    bits_align(out.bits);
    Buffer in = out.reader();
    Tree incl(1, 1, {}, &in.bits, kTagReadInclusion);
    EXPECT_EQ(tag_tree_decode_layer(incl.t, 0, 0, c.layer), 0);
    EXPECT_EQ(tag_tree_included(incl.t, 0, 0), c.included);
    // The leaf takes the layer being decoded, not the number of 0 bits: a lone "1" read at layer 2
    // is expected to give 2. A block not yet included stays at -1.
    EXPECT_EQ(incl.leaves[0], c.included ? c.layer : -1);
    EXPECT_EQ(read_bits(in.bits, 1), "0");  // exactly the codeword was taken
  }
}

TEST(TagTree, TwoBlocksCodeAsWorkedByHand) {
  // First layers {1, 0}, missing bit-planes {3, 2}. Layer 0: root 1, block 0
  // not yet 0, block 1 included 1, its planes: root 2 as 001, leaf +0 as 1.
  // Layer 1: block 0 included 1, its planes +1 as 01.
  const std::vector<uint8_t> expect[] = {{0xA6}, {0xA0}};
  Tree incl(2, 1, {1, 0}, nullptr, kTagWriteInclusion);
  Tree zero(2, 1, {3, 2}, nullptr, kTagWriteZeroPlanes);
  Tree rincl(2, 1, {}, nullptr, kTagReadInclusion);
  Tree rzero(2, 1, {}, nullptr, kTagReadZeroPlanes);
  for (int32_t l = 0; l < 2; ++l) {
    Buffer out(4);
    incl.t.bits = zero.t.bits = &out.bits;
    for (uint32_t x = 0; x < 2; ++x) {
      // An included block has no further inclusion code, so the writer must not call the tree for
      // it again.
      if (tag_tree_included(incl.t, x, 0)) continue;
      tag_tree_encode_layer(incl.t, x, 0);
      if (tag_tree_included(incl.t, x, 0)) tag_tree_encode_full(zero.t, x, 0);
    }
    bits_align(out.bits);
    // Layer 0 is 1, 0, 1, 001, 1, which pads to 10100110 = 0xA6. Layer 1 is 1, 01, which pads to
    // 10100000 = 0xA0.
    EXPECT_EQ(out.written(), expect[l]) << "layer " << l;

    Buffer in = out.reader();
    rincl.t.bits = rzero.t.bits = &in.bits;
    for (uint32_t x = 0; x < 2; ++x) {
      // Decoding is called here even for a block that is already in; it must succeed and keep the
      // leaf. The earlier state is kept so that the planes are decoded once, in the packet where
      // the block first appears.
      bool before = tag_tree_included(rincl.t, x, 0);
      ASSERT_EQ(tag_tree_decode_layer(rincl.t, x, 0, l), 0);
      if (!before && tag_tree_included(rincl.t, x, 0)) {
        ASSERT_EQ(tag_tree_decode_full(rzero.t, x, 0), 0);
      }
    }
  }
  EXPECT_EQ(rincl.leaves, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(rzero.leaves, (std::vector<int32_t>{3, 2}));
}

// Writes `layers` packets the way the packet writer does and reads them back
// the way the packet parser does; a random flag bit per already-included
// block stands for its contribution bit.
void round_trip(uint32_t w, uint32_t h, int32_t layers, const std::vector<int32_t>& first,
                const std::vector<int32_t>& planes, std::mt19937& rng) {
  // The four trees live across all layers, because each packet codes just what earlier ones left
  // open.
  Tree wi(w, h, first, nullptr, kTagWriteInclusion);
  Tree wz(w, h, planes, nullptr, kTagWriteZeroPlanes);
  Tree ri(w, h, {}, nullptr, kTagReadInclusion);
  Tree rz(w, h, {}, nullptr, kTagReadZeroPlanes);
  for (int32_t l = 0; l < layers; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    Buffer out(4096);
    wi.t.bits = wz.t.bits = &out.bits;
    std::vector<uint32_t> flags;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        if (tag_tree_included(wi.t, x, y)) {
          flags.push_back(rng() & 1);
          // The flag bits lie between tree codes, so a tree reader that takes one bit too many or
          // too few shifts all that follows and fails here or at a later block.
          ASSERT_EQ(bits_write(out.bits, flags.back()), 0);
          continue;
        }
        ASSERT_EQ(tag_tree_encode_layer(wi.t, x, y), 0);
        if (tag_tree_included(wi.t, x, y)) {
          ASSERT_EQ(tag_tree_encode_full(wz.t, x, y), 0);
        }
      }
    }
    ASSERT_EQ(bits_align(out.bits), 0);

    Buffer in = out.reader();
    ri.t.bits = rz.t.bits = &in.bits;
    size_t flag = 0;
    // The reader must visit blocks in the writer's order: bits of a shared parent node are sent
    // with the first block that needs them.
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        size_t i = static_cast<size_t>(y) * w + x;
        if (tag_tree_included(ri.t, x, y)) {
          ASSERT_EQ(bits_read(in.bits), flags[flag++]);
          continue;
        }
        ASSERT_EQ(tag_tree_decode_layer(ri.t, x, y, l), 0);
        bool included = first[i] <= l;
        ASSERT_EQ(tag_tree_included(ri.t, x, y), included) << "block " << x << "," << y;
        if (!included) {
          ASSERT_EQ(ri.leaves[i], -1);
          continue;
        }
        ASSERT_EQ(ri.leaves[i], first[i]);
        ASSERT_EQ(tag_tree_decode_full(rz.t, x, y), 0);
        ASSERT_EQ(rz.leaves[i], planes[i]);
      }
    }
    // Each flag written was also read, so both sides agreed on which blocks were already included.
    EXPECT_EQ(flag, flags.size());
    ASSERT_EQ(bits_align(in.bits), 0);
    EXPECT_EQ(in.bits.count, out.bits.count);
  }
  // Encoding must treat the leaf values as input and leave them unchanged.
  EXPECT_EQ(wi.leaves, first);
  EXPECT_EQ(wz.leaves, planes);
}

TEST(TagTree, RandomGridsRoundTripOverLayers) {
  const uint32_t sizes[][2] = {{1, 1}, {1, 9},  {9, 1},  {3, 2},  {2, 3},  {4, 4},
                               {5, 7}, {17, 9}, {9, 17}, {33, 3}, {64, 1}, {16, 16}};
  std::mt19937 rng(2024);
  for (const auto& s : sizes) {
    for (int trial = 0; trial < 12; ++trial) {
      SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]) + " trial " + std::to_string(trial));
      int32_t layers = 1 + static_cast<int32_t>(rng() % 6);
      // Narrow ranges make whole subtrees share values; wide ones spread them.
      int32_t spread = trial % 3 == 0 ? 1 : layers;
      std::vector<int32_t> first(static_cast<size_t>(s[0]) * s[1]), planes(first.size());
      for (size_t i = 0; i < first.size(); ++i) {
        // With spread 1 the values are 0 or 1; otherwise they run from 0 to layers, where the top
        // value lies beyond the last packet.
        first[i] = static_cast<int32_t>(rng() % (spread + 1));  // `layers`: never included
        planes[i] = static_cast<int32_t>(rng() % (trial % 2 ? 3 : 40));
      }
      // A failed ASSERT inside round_trip ends that call alone, and the loop goes on with the next
      // grid.
      round_trip(s[0], s[1], layers, first, planes, rng);
    }
  }
}

TEST(TagTree, TruncatedCodesAreDamaged) {
  // Inclusion: the root's 0 bits run out before the layer is decided.
  Buffer zeros(std::vector<uint8_t>{0x00}, 1);
  Tree incl(3, 2, {}, &zeros.bits, kTagReadInclusion);
  // Leaves a single 0 bit, while deciding layer 3 at the root takes four 0 bits or an earlier 1.
  read_bits(zeros.bits, 7);
  EXPECT_EQ(tag_tree_decode_layer(incl.t, 0, 0, 3), JP2_ERR_PACKET_HEADER);

  // Zero bit-planes: no terminating 1 bit.
  Buffer more({0x00, 0x00}, 2);
  Tree zero(3, 2, {}, &more.bits, kTagReadZeroPlanes);
  EXPECT_EQ(tag_tree_decode_full(zero.t, 2, 1), JP2_ERR_PACKET_HEADER);
  // Block (2, 1) of the 3x2 grid is leaf 1 * 3 + 2 = 5. A failed decode must not leave a half-read
  // value there.
  EXPECT_EQ(zero.leaves[5], -1);
}

// ---- Contribution codewords ----

// The pass-count code as tabled: 1, 2, 3-5, 6-36, 37-164.
std::string pass_code(uint32_t n) {
  if (n == 1) return "0";
  if (n == 2) return "10";
  // The two bits take the values 0 to 2; 3 ("11") is the escape to the next range. Five passes
  // give "11" + "10".
  if (n <= 5) return "11" + binary(n - 3, 2);
  if (n <= 36) return "1111" + binary(n - 6, 5);
  // Nine 1 bits are the "1111" prefix plus the unused five-bit value 31. 164 gives 164 - 37 = 127,
  // so sixteen 1 bits in all.
  return "111111111" + binary(n - 37, 7);
}

TEST(PassCount, EveryCodableCountRoundTrips) {
  for (uint32_t n = 1; n <= kMaxContributionPasses; ++n) {
    SCOPED_TRACE(n);
    Buffer out(8);
    ASSERT_EQ(write_pass_count(out.bits, n), 0);
    ASSERT_EQ(bits_write(out.bits, 1), 0);  // a marker after the codeword
    bits_align(out.bits);
    Buffer raw = out.reader();
    EXPECT_EQ(read_bits(raw.bits, pass_code(n).size() + 1), pass_code(n) + "1");
    Buffer in = out.reader();
    uint32_t got = 0;
    ASSERT_EQ(read_pass_count(in.bits, &got), 0);
    EXPECT_EQ(got, n);
    // Finding the marker next proves that the reader took the codeword and not a bit more.
    EXPECT_EQ(bits_read(in.bits), 1);
  }
  Buffer most(8);
  write_pass_count(most.bits, 164);
  bits_align(most.bits);
  EXPECT_EQ(most.written(), (std::vector<uint8_t>{0xFF, 0x7F, 0x80}));  // sixteen 1 bits, stuffed
}

TEST(PassCount, OutOfRangeAndTruncated) {
  for (uint32_t n : {0u, 165u, 1000u}) {
    Buffer out(8);
    EXPECT_EQ(write_pass_count(out.bits, n), JP2_ERR_VALUE);
    // A refused count must leave the writer at its starting state, with no part of a code written.
    EXPECT_EQ(out.bits.count, 0);
    EXPECT_EQ(out.bits.position, 7);
  }
  for (uint32_t n : {2u, 5u, 36u, 164u}) {
    Buffer out(8);
    write_pass_count(out.bits, n);
    bits_align(out.bits);
    std::vector<uint8_t> w = out.written();
    // The last byte always holds part of the codeword here. For 36 the nine bits 111111110 become
    // 0xFF 0x00, and the cut leaves the 0xFF without its stuffed bit.
    Buffer cut(w, static_cast<int32_t>(w.size()) - 1);
    uint32_t got = 0;
    EXPECT_EQ(read_pass_count(cut.bits, &got), JP2_ERR_PACKET_HEADER) << n;
  }
}

TEST(Lblock, IncreaseRoundTripsAndIsBounded) {
  // 29 is the largest increase from 3 that is accepted, as it brings Lblock to 32.
  for (uint32_t k : {0u, 1u, 6u, 29u}) {
    Buffer out(8);
    EXPECT_EQ(write_lblock_increase(out.bits, k), 0);
    bits_align(out.bits);
    Buffer raw = out.reader();
    EXPECT_EQ(read_bits(raw.bits, k + 1), std::string(k, '1') + "0");
    Buffer in = out.reader();
    int32_t lblock = 3;
    EXPECT_EQ(read_lblock_increase(in.bits, &lblock), 0);
    EXPECT_EQ(lblock, 3 + static_cast<int32_t>(k));
  }
  Buffer out(8);
  write_lblock_increase(out.bits, 3);
  bits_align(out.bits);
  Buffer in = out.reader();
  int32_t lblock = 30;
  EXPECT_EQ(read_lblock_increase(in.bits, &lblock), JP2_ERR_PACKET_HEADER);  // 33 bits of length
  Buffer ones(std::vector<uint8_t>{0xF0}, 1);
  lblock = 3;
  EXPECT_EQ(read_lblock_increase(ones.bits, &lblock), 0);
  // lblock is 7 after the call before, and the 15 readable 1 bits would raise it to 22, below the
  // limit of 32. The error thus comes from the missing 0 and not from the bound.
  Buffer cut({0xFF, 0x7F}, 2);
  EXPECT_EQ(read_lblock_increase(cut.bits, &lblock), JP2_ERR_PACKET_HEADER);  // no ending 0
}

TEST(Segments, SplitByStyle) {
  struct Case {
    const char* name;
    uint8_t bypass, terminate;
    uint32_t received, passes;
    // In bypass mode passes 0 to 9 form segment 0; then a pair of passes and a single cleanup pass
    // take turns. Passes 8 to 13 thus split into 8-9, 10-11, 12 and 13, where the last is the
    // start of a pair that a later layer may continue.
    std::vector<std::pair<uint32_t, uint32_t>> segments;  // passes, index
  };
  const Case cases[] = {
      {"plain: one segment", 0, 0, 7, 20, {{20, 0}}},
      {"bypass, passes 8 to 13", 1, 0, 8, 6, {{2, 0}, {2, 1}, {1, 2}, {1, 3}}},
      {"bypass, first ten and a raw pair", 1, 0, 0, 12, {{10, 0}, {2, 1}}},
      {"bypass, within the first ten", 1, 0, 3, 2, {{2, 0}}},
      {"bypass, significance pass alone", 1, 0, 10, 1, {{1, 1}}},
      {"bypass, refinement continues segment 1", 1, 0, 11, 1, {{1, 1}}},
      {"bypass, from a cleanup pass", 1, 0, 12, 4, {{1, 2}, {2, 3}, {1, 4}}},
      {"bypass, refinement continues segment 3", 1, 0, 14, 2, {{1, 3}, {1, 4}}},
      {"terminate: one per pass", 0, 1, 5, 3, {{1, 5}, {1, 6}, {1, 7}}},
      {"terminate wins over bypass", 1, 1, 8, 3, {{1, 8}, {1, 9}, {1, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One entry per pass is enough room, since termination on each pass gives the most segments.
    Segment out[kMaxContributionPasses];
    uint32_t n = split_segments(c.bypass, c.terminate, c.received, c.passes, out);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (uint32_t i = 0; i < n; ++i) got.emplace_back(out[i].passes, out[i].index);
    EXPECT_EQ(got, c.segments);
  }
  // Selective bypass never needs more table entries than there are passes:
  // the last decodable pass lies in segment 54.
  Segment last[1];
  split_segments(1, 0, kMaxCodeBlockPasses - 1, 1, last);
  // Segment 54 closes the 27th group of three after the first ten passes: 10 + 27 * 3 = 91 passes.
  EXPECT_EQ(last[0].index, 54u);
}

uint32_t bit_length(uint32_t v) {
  uint32_t n = 0;
  for (; v; v >>= 1) ++n;
  return n;
}

TEST(Segments, LengthsRoundTripAndRaiseLblock) {
  struct Case {
    const char* name;
    uint8_t bypass, terminate;
    uint32_t received;
    std::vector<uint32_t> lengths;  // one per pass for terminate, else per segment
    uint32_t passes;
  };
  const Case cases[] = {
      {"terminate: Lblock fits the longest pass", 0, 1, 0, {3, 300, 5}, 3},
      {"plain: field grows with log2 of the passes", 0, 0, 4, {1000}, 9},
      {"plain, zero bytes", 0, 0, 0, {0}, 1},
      {"bypass, passes 8 to 13", 1, 0, 8, {70000, 5, 0, 1}, 6},
      {"terminate, large", 0, 1, 30, {0xFFFFFF, 1, 2, 3}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment segs[kMaxContributionPasses];
    uint32_t n = split_segments(c.bypass, c.terminate, c.received, c.passes, segs);
    ASSERT_EQ(n, c.lengths.size());
    int32_t expect_lblock = 3;
    for (uint32_t i = 0; i < n; ++i) {
      // A length field has Lblock + floor(log2(passes)) bits. 1000 needs 10 bits, and nine passes
      // supply 3 of them, so Lblock must be 7; 300 in one pass needs 9. One Lblock serves the
      // whole contribution, so the largest need counts, and it never falls below its starting 3.
      int32_t need =
          static_cast<int32_t>(bit_length(c.lengths[i])) - static_cast<int32_t>(bit_length(segs[i].passes) - 1);
      expect_lblock = std::max(expect_lblock, need);
    }

    Buffer out(64);
    int32_t lblock = 3;
    ASSERT_EQ(write_segment_lengths(out.bits, &lblock, segs, c.lengths.data(), n), 0);
    EXPECT_EQ(lblock, expect_lblock);
    ASSERT_EQ(bits_write(out.bits, 1), 0);  // marker
    bits_align(out.bits);

    Buffer in = out.reader();
    int32_t rlblock = 3;
    // The writer sends the increase and the lengths in one call; the reader takes them in two, and
    // the increase must come first because it sets the field widths.
    ASSERT_EQ(read_lblock_increase(in.bits, &rlblock), 0);
    EXPECT_EQ(rlblock, expect_lblock);
    uint32_t table[kMaxSegments] = {};
    // Lengths are added to the table, not stored over it, as a segment may continue from an
    // earlier layer.
    table[segs[0].index] = 11;  // an earlier layer's part of the first segment
    uint32_t layer_bytes = 0;
    ASSERT_EQ(read_segment_lengths(in.bits, rlblock, segs, n, table, &layer_bytes), 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(table[segs[i].index], c.lengths[i] + (i == 0 ? 11u : 0u)) << "segment " << i;
      sum += c.lengths[i];
    }
    EXPECT_EQ(layer_bytes, sum);
    EXPECT_EQ(bits_read(in.bits), 1);
  }
}

TEST(Segments, BadContributionsLeaveTheTableAlone) {
  constexpr uint32_t kGuard = 0xDEADBEEF;
  struct Case {
    const char* name;
    uint8_t bypass, terminate;
    uint32_t received, passes;
    int32_t lblock;
    // 0x04 at six bits per field gives a first length of 1 and then two bits of the second, so the
    // first must not reach the table either. The five-byte case yields 8 + 7 + 8 + 7 + 2 = 32 one
    // bits, and 0xFFFFFFFF no longer fits once added to the 7 already in the table.
    std::vector<uint8_t> bytes;
    int32_t status;
  };
  const Case cases[] = {
      {"terminate, last table entry", 0, 1, kMaxSegments - 2, 2, 3, {0x21, 0x00}, 0},
      {"terminate, one past the table", 0, 1, kMaxSegments - 1, 2, 3, {0x21, 0x00}, JP2_ERR_PACKET_HEADER},
      {"bypass, far beyond the table", 1, 0, 200, 3, 3, {0x00, 0x00}, JP2_ERR_PACKET_HEADER},
      {"length cut short", 0, 0, 0, 1, 9, {0xFF}, JP2_ERR_PACKET_HEADER},
      {"second length cut short", 0, 1, 0, 2, 6, {0x04}, JP2_ERR_PACKET_HEADER},
      {"sum beyond 32 bits", 0, 0, 0, 1, 32, {0xFF, 0x7F, 0xFF, 0x7F, 0xFF}, JP2_ERR_PACKET_HEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment segs[kMaxContributionPasses];
    uint32_t n = split_segments(c.bypass, c.terminate, c.received, c.passes, segs);
    // The four entries behind the table hold the guard value, so the comparison at the end also
    // catches a write past the last segment.
    std::vector<uint32_t> table(kMaxSegments + 4, kGuard);
    for (uint32_t i = 0; i < kMaxSegments; ++i) table[i] = 7;
    std::vector<uint32_t> before = table;
    uint32_t layer_bytes = 5;
    Buffer in(c.bytes, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(read_segment_lengths(in.bits, c.lblock, segs, n, table.data(), &layer_bytes), c.status);
    if (c.status == 0) {
      // 3-bit lengths 001 and 000 into the last two entries.
      EXPECT_EQ(table[kMaxSegments - 2], 8u);
      EXPECT_EQ(table[kMaxSegments - 1], 7u);
      EXPECT_EQ(layer_bytes, 6u);
      before[kMaxSegments - 2] = 8;
    } else {
      // A contribution is taken as a whole or not at all: after an error the byte total and the
      // table are as before.
      EXPECT_EQ(layer_bytes, 5u);
    }
    EXPECT_EQ(table, before);
  }
}

}  // namespace
}  // namespace kestrove
