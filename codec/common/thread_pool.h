// A small pool of worker threads owned by one handle. The caller hands it a
// batch of numbered tasks and runs tasks of the batch itself until none is
// left, then sleeps until the last one finishes. Idle workers sleep too:
// every wait blocks on a condition variable, none spins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/memory.h"

namespace kestrove {

// Most threads a handle runs, the caller's included.
constexpr uint32_t kMaxThreads = 256;

// Runs task `index` of a batch. `worker` is 0 on the caller's thread and 1
// to threads - 1 on the pool's, so that each can use its own work area.
using PoolTask = void (*)(void* context, uint32_t index, uint32_t worker);

struct ThreadPool {
  std::mutex lock;                // guards every field below
  std::condition_variable wake;   // workers: a batch has tasks left, or stop
  std::condition_variable done;   // caller: the batch's last task finished
  std::thread* workers;           // threads - 1 slots
  uint32_t threads;               // the caller's thread included
  uint32_t started;               // workers running
  PoolTask task;
  void* context;
  uint32_t next;      // first task of the batch not yet taken
  uint32_t count;     // tasks in the batch
  uint32_t finished;  // tasks of the batch done
  bool stopping;
  void* raw;
};

// Threads for a property value: 0 means one per processor the machine
// reports; the result is 1 to kMaxThreads.
uint32_t resolve_threads(uintptr_t value);

// Plans and allocates a pool of `threads` (1 to kMaxThreads) through the
// allocator. No thread starts until the first batch that needs one.
int32_t pool_create(const Allocator& a, uint32_t threads, ThreadPool** out);

// Runs tasks 0 to count - 1 and returns when all have finished. A pool of
// one thread, or a batch of one task, runs on the caller's thread alone.
void pool_run(ThreadPool& p, PoolTask task, void* context, uint32_t count);

// Stops and joins the workers and releases the pool; clears p on success.
int32_t pool_destroy(const Allocator& a, ThreadPool*& p);

}  // namespace kestrove
