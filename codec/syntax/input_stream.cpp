/*
 * Serves reads at explicit offsets, copying from a linked chain of blocks where the cache holds
 * the bytes and calling the read callback for the rest. The chain is contiguous from offset 0, so
 * a block's position gives its offset and only the last block may be partly filled.
 * input_first_block seeds the chain, fill_cache extends it to the end of the input, and
 * release_cache empties it. Reads never add to the cache.
 */
#include "syntax/input_stream.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace kestrove {
namespace {

// Calls the read callback, clamping what it claims to [0, count].
uint32_t fetch(InputStream& s, uint8_t* dst, uint32_t offset, uint32_t count) {
  if (count == 0) return 0;
  int32_t got = s.read(dst, offset, count, s.read_user);
  // A negative count is taken as nothing read. The callback is not called again after a short
  // count, so callers treat that as the end of the input.
  uint32_t n = got <= 0 ? 0 : std::min(static_cast<uint32_t>(got), count);
  return n;
}

int32_t new_block(InputStream& s, const Allocator& a, CacheBlock** out) {
  void* raw = mem_allocate(a, sizeof(CacheBlock));
  if (!raw) return JP2_ERR_MEMORY;
  auto* b = reinterpret_cast<CacheBlock*>(align_up(reinterpret_cast<uintptr_t>(raw)));
  b->next = nullptr;
  b->raw = raw;
  if (!s.first) {
    s.first = b;
  } else {
    CacheBlock* last = s.first;
    while (last->next) last = last->next;
    last->next = b;
  }
  s.block_count++;
  *out = b;
  return 0;
}

CacheBlock* last_block(const InputStream& s) {
  CacheBlock* b = s.first;
  while (b && b->next) b = b->next;
  return b;
}

}  // namespace

int32_t input_first_block(InputStream& s, const Allocator& a, const uint8_t* bytes, uint32_t count) {
  CacheBlock* b = nullptr;
  if (int32_t st = new_block(s, a, &b)) return st;
  count = std::min(count, kCacheBlockBytes);
  if (count) std::memcpy(b->data, bytes, count);
  s.cached = count;
  s.cache_enabled = 1;
  // Fewer bytes than a block means the input has ended; a full block leaves open whether more
  // follows.
  s.complete = count < kCacheBlockBytes;
  return 0;
}

int32_t read_at(InputStream& s, uint8_t* dst, uint32_t offset, uint32_t count, uint32_t* delivered) {
  if (delivered) *delivered = 0;
  if (!s.read) return JP2_ERR_NO_READ;
  // Offsets are 32-bit: nothing lies at or beyond 2^32.
  uint32_t room = static_cast<uint32_t>(kOffsetLimit - offset > count ? count : kOffsetLimit - offset);
  uint32_t got = 0;
  if (s.cache_enabled && offset < s.cached) {
    uint32_t in_cache = std::min(room, s.cached - offset);
    CacheBlock* b = s.first;
    // Offset 70000 skips one block and starts at byte 4464 of the second.
    for (uint32_t k = offset / kCacheBlockBytes; k && b; --k) b = b->next;
    uint32_t at = offset % kCacheBlockBytes;
    while (got < in_cache && b) {
      uint32_t n = std::min(in_cache - got, kCacheBlockBytes - at);
      std::memcpy(dst + got, b->data + at, n);
      got += n;
      at = 0;
      b = b->next;
    }
    // While the cache does not yet hold the whole input, the rest of the
    // request may still exist: fetch it through the callback.
    if (got < room && !s.complete) got += fetch(s, dst + got, offset + got, room - got);
  } else {
    // A read starting at or past the cached bytes goes wholly to the callback, even when the cache
    // is complete.
    got = fetch(s, dst, offset, room);
  }
  if (delivered) *delivered = got;
  if (got < count) {
    std::memset(dst + got, 0, count - got);
    return JP2_ERR_SHORT_DATA;
  }
  return 0;
}

int32_t read_u8(InputStream& s, uint32_t offset, uint32_t* value) {
  uint8_t b = 0;
  int32_t st = read_at(s, &b, offset, 1);
  *value = b;
  return st;
}

// If only the byte 0x12 arrives, the value is 0x1200 and the status JP2_ERR_SHORT_DATA.
int32_t read_u16(InputStream& s, uint32_t offset, uint32_t* value) {
  uint8_t b[2];
  int32_t st = read_at(s, b, offset, 2);
  *value = be16(b);
  return st;
}

int32_t read_u32(InputStream& s, uint32_t offset, uint32_t* value) {
  uint8_t b[4];
  int32_t st = read_at(s, b, offset, 4);
  *value = be32(b);
  return st;
}

int32_t fill_cache(InputStream& s, const Allocator& a) {
  if (!s.read) return JP2_ERR_NO_READ;
  if (s.complete) return 0;
  // After release_cache the chain is empty and fills again from offset 0.
  CacheBlock* b = last_block(s);
  // With 70000 bytes in two blocks the last holds 4464, so 61072 more are wanted. An empty chain
  // counts as full, which skips the top-up.
  const uint32_t in_last = b ? s.cached - kCacheBlockBytes * static_cast<uint32_t>(s.block_count - 1) : kCacheBlockBytes;
  if (in_last > kCacheBlockBytes) return JP2_ERR_INTERNAL;
  if (in_last < kCacheBlockBytes) {
    uint32_t want = kCacheBlockBytes - in_last;
    uint32_t n = fetch(s, b->data + in_last, s.cached, want);
    s.cached += n;
    if (n < want) {
      s.complete = 1;
      return 0;
    }
  }
  // An input ending exactly on a block boundary gains one empty block before the loop stops. At
  // cached 0xFFFF0000 only 65535 bytes are requested, which forces the exit before the 32-bit
  // count can wrap.
  for (;;) {
    // Offsets are 32-bit: the input cannot extend past offset 2^32 - 1.
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kCacheBlockBytes, 0xFFFFFFFFull - s.cached));
    if (int32_t st = new_block(s, a, &b)) return st;
    uint32_t n = fetch(s, b->data, s.cached, want);
    s.cached += n;
    if (n < kCacheBlockBytes) break;
  }
  s.complete = 1;
  return 0;
}

int32_t release_cache(InputStream& s, const Allocator& a) {
  while (s.first) {
    // The link and the raw address live inside the allocation, so both are copied out before it is
    // released.
    CacheBlock* next = s.first->next;
    void* raw = s.first->raw;
    if (int32_t st = mem_release(a, raw)) return st;
    s.first = next;
    s.block_count--;
  }
  s.cached = 0;
  s.complete = 0;
  return 0;
}

}  // namespace kestrove
