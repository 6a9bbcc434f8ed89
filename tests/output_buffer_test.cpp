/*
 * Checks a write buffer that joins adjacent writes into larger calls, and a chunked store that
 * keeps copies of byte runs at fixed addresses. The buffer tests write through an Output, whose
 * sink records the offset and size of the calls that reach it, then flush and compare. The store
 * test adds runs of mixed sizes, compares the copies afterwards, makes an allocation fail and
 * releases the chunks, counting live allocations.
 */
#include <gtest/gtest.h>

#include <map>

#include "syntax/output_buffer.h"
#include "test_support.h"

namespace kestrove {
namespace {

using test::Output;
using test::Sink;

TEST(OutputBuffer, OutOfOrderWritesFlushAtTheirOffsets) {
  Output w(2048);
  std::vector<uint8_t> ten(10, 0xAA), four(4, 0xBB);
  ASSERT_EQ(write_at(w.o, ten.data(), 100, 10), 0);
  // Offset 0 does not continue the held run, which ends at 110, so the ten bytes go out before
  // these four are held.
  ASSERT_EQ(write_at(w.o, four.data(), 0, 4), 0);
  ASSERT_EQ(output_flush(w.o), 0);
  ASSERT_EQ(w.sink.calls.size(), 2u);
  EXPECT_EQ(w.sink.calls[0].offset, 100u);
  EXPECT_EQ(w.sink.calls[0].count, 10u);
  EXPECT_EQ(w.sink.calls[1].offset, 0u);
  EXPECT_EQ(w.sink.calls[1].count, 4u);
  EXPECT_EQ(w.o.highest, 110u);
  EXPECT_EQ(output_flush(w.o), 0);  // nothing held: no call
  EXPECT_EQ(w.sink.calls.size(), 2u);
}

TEST(OutputBuffer, LargeWritesGoOutInCapacitySizedCalls) {
  Output w(16);
  std::vector<uint8_t> src(50);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(write_at(w.o, src.data(), 0, 3), 0);
  ASSERT_EQ(write_at(w.o, src.data() + 3, 3, 47), 0);  // continues the buffered run
  ASSERT_EQ(output_flush(w.o), 0);
  std::vector<uint32_t> offsets, counts;
  for (auto& c : w.sink.calls) offsets.push_back(c.offset), counts.push_back(c.count);
  // 50 = 3 * 16 + 2: the 3 held bytes are topped up to 16 first, so calls start at multiples of
  // the capacity.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 16, 32, 48}));
  EXPECT_EQ(counts, (std::vector<uint32_t>{16, 16, 16, 2}));
  EXPECT_EQ(w.sink.out, src);
  EXPECT_EQ(w.o.highest, 50u);
}

TEST(OutputBuffer, BigEndianWritersAndFailures) {
  Output w(64);
  ASSERT_EQ(write_u16(w.o, 0xFF4F, 0), 0);
  ASSERT_EQ(write_u32(w.o, 0x01020304, 2), 0);
  ASSERT_EQ(output_flush(w.o), 0);
  EXPECT_EQ(w.sink.out, (std::vector<uint8_t>{0xFF, 0x4F, 1, 2, 3, 4}));

  w.sink.fail_with = 42;
  ASSERT_EQ(write_u16(w.o, 1, 6), 0);
  EXPECT_EQ(write_u16(w.o, 1, 100), 42);  // a jump flushes, and the status comes back
  w.o.write = nullptr;
  // Succeeds without a callback because the two bytes are merely held; the flush is what needs it.
  ASSERT_EQ(write_u16(w.o, 1, 200), 0);
  EXPECT_EQ(output_flush(w.o), JP2_ERR_NO_OUTPUT);
}

TEST(CodedStore, ChunksGrowAndEveryCopyStays) {
  test::CountingAllocator ca;
  ca.odd = true;  // the address list must still be usable
  Allocator a = make_allocator(test::CountingAllocator::alloc, ca.user(), test::CountingAllocator::release, ca.user());
  CodedStore s{};
  std::vector<std::pair<uint8_t*, std::vector<uint8_t>>> stored;
  for (uint32_t n : {5u, 40u, 7u, 300u, 1u, 3000u, 0u, 12u}) {
    std::vector<uint8_t> src(n, static_cast<uint8_t>(n));
    uint8_t* at = store_coded_bytes(s, a, src.data(), n);
    ASSERT_NE(at, nullptr);
    stored.emplace_back(at, src);
  }
  EXPECT_GE(s.count, 2u);
  EXPECT_LT(s.count, 8u);  // chunks are at least ten times the request
  // One allocation per chunk: the list of chunk addresses takes none of its own.
  EXPECT_EQ(ca.allocations, static_cast<int>(s.count));
  for (auto& [at, src] : stored) EXPECT_TRUE(std::equal(src.begin(), src.end(), at));
  ca.fail_at = ca.calls + 1;
  std::vector<uint8_t> big(1 << 20);
  EXPECT_EQ(store_coded_bytes(s, a, big.data(), static_cast<uint32_t>(big.size())), nullptr);
  EXPECT_EQ(release_coded_store(s, a), 0);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(ca.live(), 0);
}

}  // namespace
}  // namespace kestrove
