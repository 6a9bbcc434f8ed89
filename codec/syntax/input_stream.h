// The decoder's input: reads at explicit offsets through the caller's read
// callback, served from a chain of 64 KiB cache blocks once they hold the
// bytes asked for.
#pragma once

#include <cstdint>

#include "common/memory.h"

namespace kestrove {

constexpr uint32_t kCacheBlockBytes = 65536;

struct CacheBlock {
  uint8_t data[kCacheBlockBytes];
  CacheBlock* next;
  void* raw;  // the allocation callback's address of this block
};

struct InputStream {
  JP2_Callback_Read read;
  uintptr_t read_user;
  int32_t block_count;
  uint32_t cached;  // bytes held in the cache, from offset 0
  CacheBlock* first;
  int32_t cache_enabled;
  int32_t complete;  // the cache holds the whole input
  uint32_t first_tile_part;
};

// Creates the first cache block and copies the bytes Start read into it.
int32_t input_first_block(InputStream& s, const Allocator& a, const uint8_t* bytes, uint32_t count);

// Reads count bytes at offset into dst. Returns 0 when all arrived,
// JP2_ERR_SHORT_DATA when the input ends first (the missing tail of dst is
// zero-filled), JP2_ERR_NO_READ without a read callback. *delivered, when
// given, receives how many bytes arrived.
int32_t read_at(InputStream& s, uint8_t* dst, uint32_t offset, uint32_t count, uint32_t* delivered = nullptr);

int32_t read_u8(InputStream& s, uint32_t offset, uint32_t* value);
int32_t read_u16(InputStream& s, uint32_t offset, uint32_t* value);
int32_t read_u32(InputStream& s, uint32_t offset, uint32_t* value);

// Appends the rest of the input to the cache.
int32_t fill_cache(InputStream& s, const Allocator& a);

// Releases the cache blocks in chain order; stops at the first failing
// release, leaving the rest of the chain in place for a retry.
int32_t release_cache(InputStream& s, const Allocator& a);

}  // namespace kestrove
