// The encoder's output: writes at explicit offsets through a small buffer
// that is handed to the caller's write callback when full or flushed.
#pragma once

#include <cstdint>

#include "common/memory.h"

namespace kestrove {

struct OutputBuffer {
  uint32_t capacity;  // bytes the buffer holds
  uint32_t base;      // output offset of the buffer's first byte
  uint32_t fill;      // bytes held
  uint32_t highest;   // one past the highest offset written: the output's size
  uint8_t* buffer;
  JP2_Callback_Write write;
  uintptr_t write_user;
};

int32_t write_at(OutputBuffer& o, const uint8_t* src, uint32_t offset, uint32_t count);
int32_t write_u16(OutputBuffer& o, uint32_t value, uint32_t offset);
int32_t write_u32(OutputBuffer& o, uint32_t value, uint32_t offset);
int32_t output_flush(OutputBuffer& o);

// Coded bytes of code-blocks, kept until rate control decides what is
// written. Chunks grow to at least ten times the largest request; the list of
// chunk addresses lives in the tail of the newest chunk.
struct CodedStore {
  uint32_t capacity;  // bytes of data per chunk (0 before the first)
  uint32_t used;      // bytes used in the newest chunk
  uint32_t count;     // chunks
  void** chunks;      // raw addresses of the chunks, oldest first
};

// Copies count bytes into the store and returns the copy's address, or null
// when memory runs out.
uint8_t* store_coded_bytes(CodedStore& s, const Allocator& a, const uint8_t* src, uint32_t count);

// Releases every chunk; stops at the first failing release.
int32_t release_coded_store(CodedStore& s, const Allocator& a);

}  // namespace kestrove
