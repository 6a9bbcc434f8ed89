#include <gtest/gtest.h>

#include <numeric>

#include "syntax/input_stream.h"
#include "test_support.h"

namespace kestrove {
namespace {

using test::MemoryInput;

// Input bytes whose value encodes their offset, so misplaced copies show.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  return v;
}

struct Stream {
  MemoryInput in;
  test::CountingAllocator ca;
  Allocator a = make_allocator(test::CountingAllocator::alloc, ca.user(), test::CountingAllocator::release, ca.user());
  InputStream s{};

  explicit Stream(size_t n) {
    in.bytes = pattern(n);
    s.read = MemoryInput::read;
    s.read_user = in.user();
    std::vector<uint8_t> first(kCacheBlockBytes);
    int32_t got = MemoryInput::read(first.data(), 0, kCacheBlockBytes, in.user());
    EXPECT_EQ(input_first_block(s, a, first.data(), static_cast<uint32_t>(got)), 0);
    in.calls = 0;
  }
  ~Stream() {
    EXPECT_EQ(release_cache(s, a), 0);
    EXPECT_EQ(ca.live(), 0);
  }
};

TEST(InputStream, ValuesStraddlingCacheBlocksAreAssembled) {
  Stream st(3 * kCacheBlockBytes + 100);
  ASSERT_EQ(fill_cache(st.s, st.a), 0);
  EXPECT_EQ(st.s.block_count, 4);
  const auto& b = st.in.bytes;
  st.in.calls = 0;
  for (uint32_t off : {65534u, 65535u, 131070u, 131071u}) {
    uint32_t v = 0;
    ASSERT_EQ(read_u32(st.s, off, &v), 0);
    EXPECT_EQ(v, (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) | b[off + 3]);
    ASSERT_EQ(read_u16(st.s, off, &v), 0);
    EXPECT_EQ(v, (uint32_t{b[off]} << 8) | b[off + 1]);
  }
  // A copy across three blocks.
  std::vector<uint8_t> out(2 * kCacheBlockBytes + 10);
  ASSERT_EQ(read_at(st.s, out.data(), 65530, static_cast<uint32_t>(out.size())), 0);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), b.begin() + 65530));
  EXPECT_EQ(st.in.calls, 0);  // all from the cache
}

TEST(InputStream, ShortfallWithAndWithoutTheCache) {
  Stream st(1000);
  uint8_t buf[16];
  uint32_t got = 99;
  // Cache enabled and complete: served from the cache, shortfall without a call.
  EXPECT_EQ(read_at(st.s, buf, 990, 16, &got), JP2_ERR_SHORT_DATA);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(buf[9], st.in.bytes[999]);
  EXPECT_EQ(buf[10], 0);  // the missing tail is cleared
  EXPECT_EQ(st.in.calls, 0);
  uint32_t v = 0;
  EXPECT_EQ(read_u16(st.s, 999, &v), JP2_ERR_SHORT_DATA);
  EXPECT_EQ(read_u32(st.s, 1000, &v), JP2_ERR_SHORT_DATA);
  // Cache disabled: the callback is asked and its count decides.
  st.in.calls = 0;
  st.s.cache_enabled = 0;
  EXPECT_EQ(read_at(st.s, buf, 990, 16, &got), JP2_ERR_SHORT_DATA);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(st.in.calls, 1);
  EXPECT_EQ(read_at(st.s, buf, 0, 16), 0);
  EXPECT_EQ(st.in.calls, 2);
}

TEST(InputStream, ReadRunningPastTheFirstBlockFetchesTheRest) {
  // Only the first block is cached: a value straddling offset 65,536 reads.
  Stream st(kCacheBlockBytes + 50);
  uint32_t v = 0;
  ASSERT_EQ(read_u32(st.s, 65534, &v), 0);
  const auto& b = st.in.bytes;
  EXPECT_EQ(v, (uint32_t{b[65534]} << 24) | (uint32_t{b[65535]} << 16) | (uint32_t{b[65536]} << 8) | b[65537]);
  EXPECT_EQ(st.in.calls, 1);
  EXPECT_EQ(read_u32(st.s, 65534 + 50, &v), JP2_ERR_SHORT_DATA);
}

TEST(InputStream, FillCacheBlockCounts) {
  struct Case {
    size_t size;
    int blocks;
  } cases[] = {{0, 1}, {10, 1}, {65536, 2}, {65537, 2}, {131072, 3}, {200000, 4}};
  for (const Case& c : cases) {
    Stream st(c.size);
    ASSERT_EQ(fill_cache(st.s, st.a), 0) << c.size;
    EXPECT_EQ(st.s.block_count, c.blocks) << c.size;
    EXPECT_EQ(st.s.cached, c.size);
    // Filling again changes nothing.
    ASSERT_EQ(fill_cache(st.s, st.a), 0);
    EXPECT_EQ(st.s.block_count, c.blocks);
    if (c.size) {
      uint8_t last = 0;
      ASSERT_EQ(read_at(st.s, &last, static_cast<uint32_t>(c.size - 1), 1), 0);
      EXPECT_EQ(last, st.in.bytes.back());
    }
  }
}

TEST(InputStream, FillCacheFailsCleanlyWhenMemoryRunsOut) {
  Stream st(3 * kCacheBlockBytes);
  st.ca.fail_at = st.ca.calls + 2;
  EXPECT_EQ(fill_cache(st.s, st.a), JP2_ERR_MEMORY);
  EXPECT_EQ(st.s.block_count, 2);  // the chained block stays, for release
}

// A read callback that claims more than it was asked for, or a negative count.
int32_t lying_read(unsigned char* dst, uint32_t, uint32_t count, uintptr_t claim) {
  std::fill(dst, dst + count, 0x5A);
  return static_cast<int32_t>(claim);
}

TEST(InputStream, CallbackResultsAreClampedAndOffsetsDoNotWrap) {
  for (int32_t claim : {-5, 1 << 30}) {
    InputStream s{};
    s.read = lying_read;
    s.read_user = static_cast<uintptr_t>(claim);
    uint8_t buf[8];
    uint32_t got = 0;
    int32_t status = read_at(s, buf, 0, 8, &got);
    EXPECT_EQ(got, claim < 0 ? 0u : 8u);
    EXPECT_EQ(status, claim < 0 ? JP2_ERR_SHORT_DATA : 0);
    // The last addressable bytes: only one byte exists at 2^32 - 1.
    EXPECT_EQ(read_at(s, buf, 0xFFFFFFFFu, 8, &got), JP2_ERR_SHORT_DATA);
    EXPECT_LE(got, 1u);
  }
  InputStream none{};
  uint8_t b;
  EXPECT_EQ(read_at(none, &b, 0, 1), JP2_ERR_NO_READ);
}

}  // namespace
}  // namespace kestrove
