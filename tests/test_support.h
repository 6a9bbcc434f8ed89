// Shared fixtures: an in-memory input, an allocator that counts and can fail
// (with the loops that fail each allocation or release in turn), and a byte
// writer for building codestreams in the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "api/decoder.h"
#include "jp2_codec.h"
#include "syntax/output_buffer.h"

namespace kestrove::test {

// Input served from a vector; counts the callback's calls.
struct MemoryInput {
  std::vector<uint8_t> bytes;
  int calls = 0;

  static int32_t read(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
    auto* in = reinterpret_cast<MemoryInput*>(user);
    in->calls++;
    if (offset >= in->bytes.size()) return 0;
    uint64_t n = std::min<uint64_t>(count, in->bytes.size() - offset);
    std::copy(in->bytes.begin() + offset, in->bytes.begin() + offset + n, dst);
    return static_cast<int32_t>(n);
  }
  uintptr_t user() { return reinterpret_cast<uintptr_t>(this); }
};

// Counts allocations and releases; the n-th allocation request (1-based)
// fails when fail_at is n. With `odd`, every block is returned at an odd address so that
// alignment of carved records is exercised. With `keep`, released blocks are
// not freed until the allocator itself goes away (reading a released handle
// stays defined in the test).
struct CountingAllocator {
  int calls = 0;  // allocation requests, failed ones included
  int allocations = 0;
  int releases = 0;
  int fail_at = 0;
  int fail_release_at = 0;
  bool odd = false;
  bool keep = false;
  std::vector<void*> kept;

  ~CountingAllocator() {
    for (void* p : kept) std::free(p);
  }

  static void* alloc(uint32_t size, uintptr_t user) {
    auto* a = reinterpret_cast<CountingAllocator*>(user);
    if (++a->calls == a->fail_at) return nullptr;
    a->allocations++;
    auto* p = static_cast<uint8_t*>(std::malloc(size + 1));
    return a->odd ? p + 1 : p;
  }
  static int32_t release(void* block, uintptr_t user) {
    auto* a = reinterpret_cast<CountingAllocator*>(user);
    if (a->fail_release_at && a->releases + 1 == a->fail_release_at) {
      a->fail_release_at = 0;
      return 77;
    }
    a->releases++;
    auto* p = static_cast<uint8_t*>(block) - (a->odd ? 1 : 0);
    if (a->keep) {
      a->kept.push_back(p);
    } else {
      std::free(p);
    }
    return 0;
  }
  uintptr_t user() { return reinterpret_cast<uintptr_t>(this); }
  int live() const { return allocations - releases; }
};

// Allocation failure at every request in turn. attempt(a) runs an operation
// with allocator `a`, whose n-th request fails (n = 1, 2, ...), releases what
// it made and returns the operation's status. An attempt that reached its
// failing request must report JP2_ERR_MEMORY, every attempt must leave
// nothing allocated, and the first attempt that did not reach it ends the
// loop and must succeed. Returns the number of failing attempts. With `odd`
// every block comes at an odd address.
template <class Attempt>
int fail_each_allocation(Attempt&& attempt, bool odd = false, int limit = 100000) {
  for (int n = 1; n <= limit; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    CountingAllocator a;
    a.fail_at = n;
    a.odd = odd;
    const int32_t st = attempt(a);
    EXPECT_EQ(a.live(), 0);
    if (a.calls < n) {
      EXPECT_EQ(st, 0);
      return n - 1;
    }
    EXPECT_EQ(st, JP2_ERR_MEMORY);
  }
  ADD_FAILURE() << "allocations still fail after " << limit << " attempts";
  return limit;
}

// Release failure at every release in turn, as above: the n-th release
// returns 77, which the operation must pass on; the first attempt without a
// failed release ends the loop and must return 0. attempt(a) must leave
// nothing allocated in either case (retrying as a caller would).
template <class Attempt>
int fail_each_release(Attempt&& attempt, int limit = 100000) {
  for (int n = 1; n <= limit; ++n) {
    SCOPED_TRACE("release " + std::to_string(n) + " fails");
    CountingAllocator a;
    a.fail_release_at = n;
    const int32_t st = attempt(a);
    EXPECT_EQ(a.live(), 0);
    if (a.fail_release_at != 0) {  // not reached
      EXPECT_EQ(st, 0);
      return n - 1;
    }
    EXPECT_EQ(st, 77);
  }
  ADD_FAILURE() << "releases still fail after " << limit << " attempts";
  return limit;
}

// Records every write call and assembles the output; bytes no call wrote
// read as `gap`.
struct Sink {
  struct Call {
    uint32_t offset, count;
  };
  std::vector<Call> calls;
  std::vector<uint8_t> out;
  int32_t fail_with = 0;
  uint8_t gap = 0;

  static int32_t write(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
    auto* s = reinterpret_cast<Sink*>(user);
    if (s->fail_with) return s->fail_with;
    s->calls.push_back({offset, count});
    if (s->out.size() < offset + count) s->out.resize(offset + count, s->gap);
    std::copy(src, src + count, s->out.begin() + offset);
    return 0;
  }
};

// An output buffer of the given capacity writing into a Sink.
struct Output {
  Sink sink;
  std::vector<uint8_t> buffer;
  OutputBuffer o{};

  explicit Output(uint32_t capacity, uint8_t gap = 0) : buffer(capacity) {
    sink.gap = gap;
    o.capacity = capacity;
    o.buffer = buffer.data();
    o.write = Sink::write;
    o.write_user = reinterpret_cast<uintptr_t>(&sink);
  }
};

// Big-endian byte writer.
struct Bytes {
  std::vector<uint8_t> v;

  Bytes& u8(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  Bytes& u16(uint32_t x) { return u8(x >> 8).u8(x); }
  Bytes& u32(uint32_t x) { return u16(x >> 16).u16(x); }
  Bytes& raw(std::initializer_list<uint8_t> b) {
    v.insert(v.end(), b);
    return *this;
  }
  Bytes& append(const Bytes& b) {
    v.insert(v.end(), b.v.begin(), b.v.end());
    return *this;
  }
  // A marker segment: marker, length (body + 2), body.
  Bytes& segment(uint32_t marker, const Bytes& body) {
    u16(marker).u16(static_cast<uint32_t>(body.v.size() + 2));
    return append(body);
  }
  size_t size() const { return v.size(); }
};

// A decompression handle over an input, with the first 64 KiB cached as
// opening a file does. Released at scope end.
struct Decoder {
  DecoderHandle* h = nullptr;

  int32_t open(MemoryInput& in, uint32_t components, CountingAllocator* a = nullptr) {
    int32_t st = decoder_create(a ? CountingAllocator::alloc : nullptr, a ? a->user() : 0,
                                a ? CountingAllocator::release : nullptr, a ? a->user() : 0, MemoryInput::read,
                                in.user(), components, &h);
    if (st) return st;
    std::vector<uint8_t> first(kCacheBlockBytes);
    int32_t n = MemoryInput::read(first.data(), 0, kCacheBlockBytes, in.user());
    return input_first_block(h->input, h->alloc, first.data(), static_cast<uint32_t>(n));
  }
  HeaderContext context() { return header_context(*h); }
  ~Decoder() {
    if (h) JP2_Decompress_End(h);
  }
};

}  // namespace kestrove::test
