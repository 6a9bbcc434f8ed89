/*
 * Exercises the block allocator through callbacks that count calls and can fail on demand. A
 * caller lists its records in a lambda, carve_block places them all in one block, and the raw
 * pointer it fills is the only handle needed to release them. The growing-array test uses the same
 * kind of handle beside a separate data pointer. Each outcome is checked twice, by the returned
 * code and by the counters or the raw pointer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/memory.h"
#include "test_support.h"

namespace kestrove {
namespace {

using test::CountingAllocator;

// Both callbacks get the same user value, so one object sees allocations and releases alike. It
// must outlive the returned Allocator.
Allocator counting(CountingAllocator& a) {
  return make_allocator(CountingAllocator::alloc, a.user(), CountingAllocator::release, a.user());
}

TEST(Memory, CarvedRecordsAreAlignedWhateverTheBlockAddress) {
  for (bool odd : {false, true}) {
    CountingAllocator ca;
    // Makes the callback return an odd address, so the alignment checked below has to come from
    // the carving itself.
    ca.odd = odd;
    Allocator a = counting(ca);
    uint8_t* bytes = nullptr;
    double* values = nullptr;
    uint16_t* shorts = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(carve_block(
                  a,
                  [&](Carve& c) {
                    bytes = c.take<uint8_t>(3);
                    values = c.take<double>(5);
                    shorts = c.take<uint16_t>(7);
                  },
                  &raw),
              0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % 2, odd ? 1u : 0u);
    for (const void* p :
         {static_cast<const void*>(bytes), static_cast<const void*>(values), static_cast<const void*>(shorts)})
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // Sub-records follow each other at rounded offsets and are zero-filled.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(values) - bytes, 16);
    // Sizes round up to 16: 3 bytes take 16 and five doubles (40 bytes) take 48, so the shorts
    // begin at 64.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(shorts) - bytes, 16 + 48);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(shorts[i], 0);
    std::memset(shorts, 0xAB, 7 * sizeof(uint16_t));  // the whole last record is inside the block
    EXPECT_EQ(mem_release(a, raw), 0);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(ca.live(), 0);
  }
}

TEST(Memory, PlannedTotalsBeyondTheCallbackAreRefusedWithoutAllocating) {
  CountingAllocator ca;
  Allocator a = counting(ca);
  void* raw = nullptr;
  // With 8-byte elements, 2^32 passes 32 bits outright, 0xFFFFFFFF / 8 gives 0xFFFFFFF8, which
  // passes them only once rounded up to 16, and ~0 wraps even 64-bit multiplication.
  for (uint64_t count : {uint64_t{1} << 32, uint64_t{0xFFFFFFFF} / 8, ~uint64_t{0}}) {
    EXPECT_EQ(carve_block(
                  a, [&](Carve& c) { c.take<uint64_t>(count); }, &raw),
              JP2_ERR_MEMORY);
  }
  // Many moderate records whose sum passes 32 bits.
  EXPECT_EQ(carve_block(
                a,
                [&](Carve& c) {
                  // Five times 2^30 would wrap to a plausible 2^30 in a 32-bit sum.
                  for (int i = 0; i < 5; ++i) c.take<uint8_t>(1u << 30);
                },
                &raw),
            JP2_ERR_MEMORY);
  EXPECT_EQ(ca.allocations, 0);
}

TEST(Memory, AllocationFailureAndFailingReleaseAreReported) {
  CountingAllocator ca;
  ca.fail_at = 1;
  Allocator a = counting(ca);
  void* raw = nullptr;
  EXPECT_EQ(carve_block(
                a, [&](Carve& c) { c.take<int>(4); }, &raw),
            JP2_ERR_MEMORY);
  EXPECT_EQ(raw, nullptr);
  // This is the second allocation call, so fail_at = 1 no longer matches.
  ASSERT_EQ(carve_block(
                a, [&](Carve& c) { c.take<int>(4); }, &raw),
            0);
  ca.fail_release_at = 1;
  EXPECT_EQ(mem_release(a, raw), 77);
  EXPECT_NE(raw, nullptr);  // still held: a retry releases it once
  EXPECT_EQ(mem_release(a, raw), 0);
  EXPECT_EQ(mem_release(a, raw), 0);  // nothing left to release
  // Neither the failed attempt nor the call on a null pointer counts.
  EXPECT_EQ(ca.releases, 1);
}

TEST(Memory, DefaultsAreTheStandardLibrary) {
  // Without callbacks the user values 99 and 98 are dropped.
  Allocator a = make_allocator(nullptr, 99, nullptr, 98);
  EXPECT_EQ(a.alloc_user, 0u);
  EXPECT_EQ(a.release_user, 0u);
  void* raw = nullptr;
  int* p = nullptr;
  ASSERT_EQ(carve_block(
                a, [&](Carve& c) { p = c.take<int>(1000); }, &raw),
            0);
  p[999] = 1;
  EXPECT_EQ(mem_release(a, raw), 0);
}

TEST(Memory, GrowArrayKeepsElements) {
  CountingAllocator ca;
  Allocator a = counting(ca);
  void* raw = nullptr;
  void* data = nullptr;
  ASSERT_EQ(grow_array(a, raw, data, 0, 3, sizeof(uint32_t)), 0);
  auto* v = static_cast<uint32_t*>(data);
  v[0] = 7, v[1] = 8, v[2] = 9;
  ASSERT_EQ(grow_array(a, raw, data, 3, 10, sizeof(uint32_t)), 0);
  // Growing may move the elements, so the old pointer must be fetched again.
  v = static_cast<uint32_t*>(data);
  EXPECT_EQ(v[0], 7u);
  EXPECT_EQ(v[2], 9u);
  EXPECT_EQ(v[9], 0u);
  EXPECT_EQ(ca.live(), 1);
  // Counted from the calls so far, this makes the next allocation fail.
  ca.fail_at = ca.calls + 1;
  EXPECT_EQ(grow_array(a, raw, data, 10, 20, sizeof(uint32_t)), JP2_ERR_MEMORY);
  EXPECT_EQ(static_cast<uint32_t*>(data)[2], 9u);  // unchanged on failure
  EXPECT_EQ(mem_release(a, raw), 0);
  EXPECT_EQ(ca.live(), 0);
}

}  // namespace
}  // namespace kestrove
