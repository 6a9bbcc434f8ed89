/*
 * Wraps the caller's allocation callbacks, or malloc and free in their place, and builds array
 * growth on top of them and carve_block.
 */
#include "common/memory.h"

#include <cstdlib>

namespace kestrove {
namespace {

void* default_alloc(uint32_t size, uintptr_t) { return std::malloc(size); }

int32_t default_release(void* block, uintptr_t) {
  std::free(block);
  return 0;
}

}  // namespace

Allocator make_allocator(JP2_Callback_Alloc alloc, uintptr_t alloc_user, JP2_Callback_Free release,
                         uintptr_t release_user) {
  Allocator a{alloc, alloc_user, release, release_user};
  if (!a.alloc) {
    a.alloc = default_alloc;
    a.alloc_user = 0;
  }
  if (!a.release) {
    a.release = default_release;
    a.release_user = 0;
  }
  return a;
}

void* mem_allocate(const Allocator& a, uint64_t size) {
  // The limit keeps size + 15 within the callback's 32-bit argument: the largest sum is
  // 0xFFFFFFFE.
  if (size > kMaxBlock) return nullptr;
  return a.alloc(static_cast<uint32_t>(size + kAlign - 1), a.alloc_user);
}

int32_t mem_release(const Allocator& a, void*& raw) {
  if (!raw) return 0;
  int32_t status = a.release(raw, a.release_user);
  // A failed release leaves raw set, so the caller still owns the block and can try again.
  if (status == 0) raw = nullptr;
  return status;
}

int32_t grow_array(const Allocator& a, void*& raw, void*& data, uint64_t old_count, uint64_t new_count, uint64_t size) {
  if (new_count <= old_count) return 0;
  uint8_t* fresh = nullptr;
  void* fresh_raw = nullptr;
  int32_t status = carve_block(
      a, [&](Carve& c) { fresh = c.take<uint8_t>(new_count * size); }, &fresh_raw);
  if (status) return status;
  if (old_count) std::memcpy(fresh, data, static_cast<size_t>(old_count * size));
  // The old block goes only after its elements are copied. If its release fails, the new block is
  // given back and raw and data still describe the old array.
  status = mem_release(a, raw);
  if (status) {
    mem_release(a, fresh_raw);
    return status;
  }
  raw = fresh_raw;
  data = fresh;
  return 0;
}

}  // namespace kestrove
