// A small pool of worker threads owned by one handle. The caller submits
// batches of numbered tasks, which the workers take oldest batch first; the
// caller may go on with other work and later wait for a batch, running tasks
// itself while it waits. Every wait blocks on a condition variable, none
// spins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "common/memory.h"

namespace kestrove {

// Most threads a handle runs, the caller's included.
constexpr uint32_t kMaxThreads = 256;

// Runs task `index` of a batch. `worker` is 0 on the caller's thread and 1
// to threads - 1 on the pool's, so that each can use its own work area.
using PoolTask = void (*)(void* context, uint32_t index, uint32_t worker);

// A batch, owned by the submitter, which must keep it in place until it has
// finished. The pool links it into its queue while tasks remain to be taken.
struct PoolBatch {
  PoolTask task;
  void* context;
  uint32_t count;     // tasks
  uint32_t next;      // first task not yet taken
  uint32_t finished;  // tasks done
  PoolBatch* prev;    // queue links
  PoolBatch* after;
};

struct ThreadPool {
  std::mutex lock;               // guards the fields below and every queued batch
  std::condition_variable wake;  // workers: a batch is queued, or stop
  std::condition_variable done;  // waiters: a batch finished
  pthread_t* workers;            // threads - 1 slots
  struct WorkerStart* starts;    // what each worker is started with
  uint32_t threads;              // the caller's thread included
  uint32_t started;              // workers running
  uint32_t running;              // tasks taken and not yet finished
  PoolBatch* first;              // queue of batches with tasks left
  PoolBatch* last;
  bool stopping;
  bool start_failed;  // the system refused a thread: no more are tried
  void* raw;
};

// Threads for a property value: 0 means one per processor the machine
// reports; the result is 1 to kMaxThreads.
uint32_t resolve_threads(uintptr_t value);

// Plans and allocates a pool of `threads` (1 to kMaxThreads) through the
// allocator. No thread starts until the first batch is submitted.
int32_t pool_create(const Allocator& a, uint32_t threads, ThreadPool** out);

// Queues a batch of `count` tasks and returns at once; a pool of one thread
// runs them on the caller's thread before returning. Work done ahead of
// need joins the end of the queue; other batches go first, before it.
void pool_submit(ThreadPool& p, PoolBatch& b, PoolTask task, void* context, uint32_t count, bool ahead = false);

// Returns when every task of the batch has finished, running its tasks not
// yet taken meanwhile. `worker` numbers the waiting thread as tasks see it:
// 0 for the caller's, or the number a task of the pool was given when it
// waits from inside that task.
void pool_wait(ThreadPool& p, PoolBatch& b, uint32_t worker = 0);

// Submits (first in the queue) and waits.
void pool_run(ThreadPool& p, PoolTask task, void* context, uint32_t count);

// Returns when every submitted batch has finished.
void pool_drain(ThreadPool& p);

// Stops and joins the workers and releases the pool; clears p on success.
int32_t pool_destroy(const Allocator& a, ThreadPool*& p);

}  // namespace kestrove
