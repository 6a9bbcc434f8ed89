#include <gtest/gtest.h>

#include "api/decoder.h"
#include "test_support.h"

extern "C" int c_header_probe(void);

namespace kestrove {
namespace {

using test::CountingAllocator;
using test::MemoryInput;

TEST(Handle, PublicHeaderWorksFromC) { EXPECT_EQ(c_header_probe(), 0); }

TEST(Handle, CreatedHandleIsAligned) {
  // Blocks at odd addresses: the handle and the arrays carved from it are
  // still aligned for any record.
  CountingAllocator ca;
  ca.odd = true;
  MemoryInput in;
  test::Decoder d;
  ASSERT_EQ(d.open(in, 3, &ca), 0);
  DecoderHandle* h = d.h;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 16, 0u);
  for (const void* p :
       {static_cast<const void*>(h->image.components.width), static_cast<const void*>(h->image.components.out_height),
        static_cast<const void*>(h->main.depth), static_cast<const void*>(h->info.y_subsampling),
        static_cast<const void*>(h->input.first)})
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
}

TEST(Handle, ComponentCountLimits) {
  DecoderHandle* h = reinterpret_cast<DecoderHandle*>(1);
  EXPECT_EQ(decoder_create(nullptr, 0, nullptr, 0, MemoryInput::read, 0, 0, &h), JP2_ERR_COMPONENTS);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(decoder_create(nullptr, 0, nullptr, 0, MemoryInput::read, 0, 16385, &h), JP2_ERR_COMPONENTS);
  ASSERT_EQ(decoder_create(nullptr, 0, nullptr, 0, MemoryInput::read, 0, 16384, &h), 0);
  EXPECT_EQ(JP2_Decompress_End(h), 0);
}

TEST(Handle, EveryAllocationFailureIsReportedAndLeaksNothing) {
  // Creation and the first cache block, failing at each allocation in turn.
  MemoryInput in;
  in.bytes.assign(100, 0);
  const int failures = test::fail_each_allocation([&](CountingAllocator& ca) {
    test::Decoder d;
    const int32_t st = d.open(in, 2, &ca);
    if (d.h) {
      EXPECT_EQ(JP2_Decompress_End(d.h), 0);
      d.h = nullptr;
    }
    return st;
  });
  EXPECT_GE(failures, 2);  // the handle and the cache block
}

TEST(Handle, EndInvalidatesAndChecksDirection) {
  CountingAllocator ca;
  ca.keep = true;  // the released handle stays readable for the check below
  MemoryInput in;
  test::Decoder d;
  ASSERT_EQ(d.open(in, 1, &ca), 0);
  JP2_Decompress_Handle h = d.h;
  d.h = nullptr;
  EXPECT_EQ(JP2_Decompress_End(h), 0);
  EXPECT_EQ(ca.live(), 0);
  // A record carrying the other direction's validity value.
  struct {
    uint32_t magic = kCompressMagic;
    uint8_t rest[64] = {};
  } encoder;
  const JP2_Decompress_Handle other = reinterpret_cast<JP2_Decompress_Handle>(&encoder);
  // Every exported function refuses a released handle, a null one and one of
  // the other direction.
  for (JP2_Decompress_Handle bad : {h, static_cast<JP2_Decompress_Handle>(nullptr), other}) {
    uintptr_t value = 0;
    uint32_t a = 0, b = 0;
    JP2_Image_Info* info = nullptr;
    EXPECT_EQ(JP2_Decompress_SetProp(bad, JP2_PROP_BYTE_ORDER, 1), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Decompress_GetProp(bad, JP2_PROP_WIDTH, &value, 0, 0), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Decompress_GetInformation(bad, &info), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Decompress_GetResolution(bad, &a, &b, nullptr, 0, 0), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Decompress_GetPrecinct(bad, &a, &b, 0, 0, 0), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Decompress_Image(bad), JP2_ERR_HANDLE);
    EXPECT_EQ(JP2_Decompress_End(bad), JP2_ERR_HANDLE);
  }
}

TEST(Handle, FailingReleaseStopsEndAndARetryFinishes) {
  MemoryInput in;
  in.bytes.assign(3 * kCacheBlockBytes, 1);
  const int failures = test::fail_each_release([&](CountingAllocator& ca) {
    test::Decoder d;
    EXPECT_EQ(d.open(in, 1, &ca), 0);
    EXPECT_EQ(fill_cache(d.h->input, d.h->alloc), 0);
    const int32_t st = JP2_Decompress_End(d.h);
    if (st) {
      EXPECT_EQ(JP2_Decompress_End(d.h), 0);  // still live: a retry finishes
    }
    d.h = nullptr;
    return st;
  });
  EXPECT_EQ(failures, 5);  // four cache blocks, then the handle
}

}  // namespace
}  // namespace kestrove
