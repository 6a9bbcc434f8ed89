// Allocation through the caller's callbacks, and the plan-then-carve helper
// every stage uses to obtain its working memory in one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jp2_codec.h"

namespace kestrove {

// The caller's allocation and release callbacks with their user data.
struct Allocator {
  JP2_Callback_Alloc alloc;
  uintptr_t alloc_user;
  JP2_Callback_Free release;
  uintptr_t release_user;
};

// Fills in the standard library's allocator for missing callbacks; user data
// of a defaulted callback is forced to 0.
Allocator make_allocator(JP2_Callback_Alloc alloc, uintptr_t alloc_user, JP2_Callback_Free release,
                         uintptr_t release_user);

// Asks the callback for size + 15 bytes (room to align the first record).
// Returns null when the callback fails or the size cannot be expressed.
void* mem_allocate(const Allocator& a, uint64_t size);

// Releases a block by the raw address the callback returned, and clears the
// caller's copy on success so that a retry cannot release it twice.
int32_t mem_release(const Allocator& a, void*& raw);

constexpr uint64_t kAlign = 16;
constexpr uint64_t align_up(uint64_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// Largest block the allocation callback can be asked for (its size argument is
// 32-bit and 15 spare bytes are added).
constexpr uint64_t kMaxBlock = 0xFFFFFFFFull - kAlign;

// One walk over a stage's records. The same layout function runs twice: first
// with no base (planning: only sizes add up), then over the allocated block
// (carving: each take returns the record's aligned address). Because both
// walks are the same code they cannot disagree.
class Carve {
 public:
  explicit Carve(uint8_t* base = nullptr) : base_(base) {}

  bool carving() const { return base_ != nullptr; }
  bool overflow() const { return overflow_; }
  uint64_t used() const { return used_; }
  // Marks the plan as one that cannot be carved.
  void refuse() { overflow_ = true; }

  template <class T>
  T* take(uint64_t count) {
    used_ = align_up(used_);
    T* p = (base_ && !overflow_) ? reinterpret_cast<T*>(base_ + used_) : nullptr;
    if (count > kMaxBlock / sizeof(T) || used_ + count * sizeof(T) > kMaxBlock) {
      overflow_ = true;
      return nullptr;
    }
    used_ += count * sizeof(T);
    return p;
  }

 private:
  uint8_t* base_;
  uint64_t used_ = 0;
  bool overflow_ = false;
};

// Plans, allocates, clears and carves one block for the layout function
// `layout(Carve&)`. On success *raw holds the callback's own address, which is
// what must be released. Planned totals beyond what the callback can take, or
// beyond *budget when given (which then drops by the block's size), fail with
// JP2_ERR_MEMORY before anything is allocated. *size, when given, receives
// the planned size.
template <class Layout>
int32_t carve_block(const Allocator& a, Layout&& layout, void** raw, uint64_t* budget = nullptr,
                    uint64_t* size = nullptr) {
  *raw = nullptr;
  Carve plan;
  layout(plan);
  if (plan.overflow()) return JP2_ERR_MEMORY;
  if (budget && plan.used() > *budget) return JP2_ERR_MEMORY;
  void* block = mem_allocate(a, plan.used());
  if (!block) return JP2_ERR_MEMORY;
  std::memset(block, 0, static_cast<size_t>(plan.used() + kAlign - 1));
  auto base = reinterpret_cast<uintptr_t>(block);
  Carve carve(reinterpret_cast<uint8_t*>((base + kAlign - 1) & ~static_cast<uintptr_t>(kAlign - 1)));
  layout(carve);
  if (carve.used() != plan.used()) {
    mem_release(a, block);
    return JP2_ERR_INTERNAL;
  }
  if (budget) *budget -= plan.used();
  if (size) *size = plan.used();
  *raw = block;
  return 0;
}

// Grows an array to at least `count` elements of `size` bytes: a new block,
// the old elements copied, the old block released. Used for the few arrays
// whose length only the input reveals as it is read.
int32_t grow_array(const Allocator& a, void*& raw, void*& data, uint64_t old_count, uint64_t new_count, uint64_t size);

}  // namespace kestrove
