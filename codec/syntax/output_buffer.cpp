/*
 * Buffers output bytes for the write callback and, separately, keeps coded bytes in memory in
 * growing chunks. write_at appends while offsets run on and flushes before it moves elsewhere, so
 * earlier output can be patched. store_coded_bytes adds chunks without moving old ones, so
 * returned addresses hold until release_coded_store.
 */
#include "syntax/output_buffer.h"

#include <algorithm>
#include <cstring>

namespace kestrove {

int32_t output_flush(OutputBuffer& o) {
  if (o.fill == 0) return 0;
  if (!o.write) return JP2_ERR_NO_OUTPUT;
  uint32_t n = o.fill;
  // Cleared before the callback runs, so a failed write is not repeated by the next flush.
  o.fill = 0;
  return o.write(o.buffer, o.base, n, o.write_user);
}

int32_t write_at(OutputBuffer& o, const uint8_t* src, uint32_t offset, uint32_t count) {
  if (o.capacity == 0 || !o.buffer) return JP2_ERR_INTERNAL;
  if (uint64_t{offset} + count > 0xFFFFFFFFull) return JP2_ERR_VALUE;
  while (count) {
    if (offset != o.base + o.fill) {
      if (int32_t st = output_flush(o)) return st;
      o.base = offset;
    }
    uint32_t n = std::min(o.capacity - o.fill, count);
    std::memcpy(o.buffer + o.fill, src, n);
    o.fill += n;
    offset += n;
    src += n;
    count -= n;
    // Flushing as soon as the buffer is full leaves room on every pass; with none, n would be 0
    // and the loop would not end.
    if (o.fill == o.capacity) {
      if (int32_t st = output_flush(o)) return st;
      o.base += o.capacity;
    }
  }
  o.highest = std::max(o.highest, o.base + o.fill);
  return 0;
}

int32_t write_u16(OutputBuffer& o, uint32_t value, uint32_t offset) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return write_at(o, b, offset, 2);
}

int32_t write_u32(OutputBuffer& o, uint32_t value, uint32_t offset) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return write_at(o, b, offset, 4);
}

uint8_t* store_coded_bytes(CodedStore& s, const Allocator& a, const uint8_t* src, uint32_t count) {
  if (s.count && uint64_t{s.used} + count <= s.capacity) {
    uint8_t* at = static_cast<uint8_t*>(s.chunks[s.count - 1]) + s.used;
    if (count) std::memcpy(at, src, count);
    s.used += count;
    return at;
  }
  uint64_t capacity = align_up(std::max<uint64_t>(s.capacity, uint64_t{10} * count));
  if (capacity == 0) capacity = kAlign;
  // The chunk, then (aligned) the address list extended by one entry.
  uint64_t size = capacity + kAlign + sizeof(void*) * (uint64_t{s.count} + 1);
  if (capacity > 0xFFFFFFFFull || size > 0xFFFFFFFFull) return nullptr;
  auto* raw = static_cast<uint8_t*>(a.alloc(static_cast<uint32_t>(size), a.alloc_user));
  if (!raw) return nullptr;
  // The extra kAlign bytes in size cover this rounding up. The new list copies the old one, whose
  // chunk stays in use for data.
  auto** list = reinterpret_cast<void**>(align_up(reinterpret_cast<uintptr_t>(raw) + capacity));
  if (s.count) std::memcpy(list, s.chunks, sizeof(void*) * s.count);
  list[s.count] = raw;
  s.chunks = list;
  s.count++;
  s.capacity = static_cast<uint32_t>(capacity);
  if (count) std::memcpy(raw, src, count);
  s.used = count;
  return raw;
}

int32_t release_coded_store(CodedStore& s, const Allocator& a) {
  // The list lives in the newest chunk, so it is released last.
  while (s.count) {
    void* raw = s.chunks[0];
    if (s.count == 1) {
      if (int32_t st = a.release(raw, a.release_user)) return st;
      s.count = 0;
      s.chunks = nullptr;
      break;
    }
    if (int32_t st = a.release(raw, a.release_user)) return st;
    // Shifting after each successful release keeps the list true: if a later release fails, a
    // repeated call resumes with the chunks still held.
    std::memmove(s.chunks, s.chunks + 1, sizeof(void*) * (s.count - 1));
    s.count--;
  }
  s.capacity = 0;
  s.used = 0;
  return 0;
}

}  // namespace kestrove
