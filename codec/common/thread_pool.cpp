#include "common/thread_pool.h"

#include <algorithm>
#include <new>

namespace kestrove {
namespace {

// Takes tasks of the current batch until none is left; the lock is held on
// entry and on return, and released while a task runs.
void run_tasks(ThreadPool& p, std::unique_lock<std::mutex>& held, uint32_t worker) {
  while (p.next < p.count) {
    const uint32_t index = p.next++;
    const PoolTask task = p.task;
    void* context = p.context;
    held.unlock();
    task(context, index, worker);
    held.lock();
    if (++p.finished == p.count) p.done.notify_one();
  }
}

void worker_main(ThreadPool* p, uint32_t worker) {
  std::unique_lock<std::mutex> held(p->lock);
  for (;;) {
    p->wake.wait(held, [p] { return p->stopping || p->next < p->count; });
    if (p->stopping) return;
    run_tasks(*p, held, worker);
  }
}

}  // namespace

uint32_t resolve_threads(uintptr_t value) {
  uint64_t n = value;
  if (n == 0) n = std::thread::hardware_concurrency();
  return static_cast<uint32_t>(std::clamp<uint64_t>(n, 1, kMaxThreads));
}

int32_t pool_create(const Allocator& a, uint32_t threads, ThreadPool** out) {
  *out = nullptr;
  if (threads < 1 || threads > kMaxThreads) return JP2_ERR_VALUE;
  ThreadPool* p = nullptr;
  std::thread* workers = nullptr;
  void* raw = nullptr;
  auto layout = [&](Carve& c) {
    p = c.take<ThreadPool>(1);
    workers = c.take<std::thread>(threads - 1);
  };
  if (int32_t st = carve_block(a, layout, &raw)) return st;
  p = new (p) ThreadPool();
  p->workers = workers;
  p->threads = threads;
  p->raw = raw;
  *out = p;
  return 0;
}

void pool_run(ThreadPool& p, PoolTask task, void* context, uint32_t count) {
  if (p.threads == 1 || count <= 1) {
    for (uint32_t i = 0; i < count; ++i) task(context, i, 0);
    return;
  }
  std::unique_lock<std::mutex> held(p.lock);
  // Workers start with the first batch that has work for them.
  for (; p.started + 1 < p.threads; ++p.started) new (&p.workers[p.started]) std::thread(worker_main, &p, p.started + 1);
  p.task = task;
  p.context = context;
  p.next = 0;
  p.count = count;
  p.finished = 0;
  p.wake.notify_all();
  run_tasks(p, held, 0);
  p.done.wait(held, [&p] { return p.finished == p.count; });
}

int32_t pool_destroy(const Allocator& a, ThreadPool*& p) {
  if (!p) return 0;
  {
    std::lock_guard<std::mutex> held(p->lock);
    p->stopping = true;
  }
  p->wake.notify_all();
  for (uint32_t i = 0; i < p->started; ++i) {
    p->workers[i].join();
    p->workers[i].~thread();
  }
  p->started = 0;
  void* raw = p->raw;
  p->~ThreadPool();
  if (int32_t st = mem_release(a, raw)) {
    // The record is gone but its block remains: put back a stopped pool
    // that a second release can free.
    p = new (p) ThreadPool();
    p->raw = raw;
    p->stopping = true;
    return st;
  }
  p = nullptr;
  return 0;
}

}  // namespace kestrove
