#include "common/thread_pool.h"

#include <algorithm>
#include <new>
#include <thread>

namespace kestrove {

struct WorkerStart {
  ThreadPool* pool;
  uint32_t worker;
};

namespace {

void unlink(ThreadPool& p, PoolBatch& b) {
  (b.prev ? b.prev->after : p.first) = b.after;
  (b.after ? b.after->prev : p.last) = b.prev;
  b.prev = b.after = nullptr;
}

// Takes one task of b and runs it with the lock released; the lock is held
// on entry and on return.
void run_one(ThreadPool& p, PoolBatch& b, std::unique_lock<std::mutex>& held, uint32_t worker) {
  const uint32_t index = b.next++;
  if (b.next == b.count) unlink(p, b);
  p.running++;
  const PoolTask task = b.task;
  void* context = b.context;
  held.unlock();
  task(context, index, worker);
  held.lock();
  p.running--;
  if (++b.finished == b.count || (!p.running && !p.first)) p.done.notify_all();
}

void worker_loop(ThreadPool* p, uint32_t worker) {
  std::unique_lock<std::mutex> held(p->lock);
  for (;;) {
    p->wake.wait(held, [p] { return p->stopping || p->first; });
    if (p->stopping) return;
    run_one(*p, *p->first, held, worker);
  }
}

void* worker_main(void* start) {
  const auto* s = static_cast<const WorkerStart*>(start);
  worker_loop(s->pool, s->worker);
  return nullptr;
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
  pthread_t* workers = nullptr;
  WorkerStart* starts = nullptr;
  void* raw = nullptr;
  auto layout = [&](Carve& c) {
    p = c.take<ThreadPool>(1);
    workers = c.take<pthread_t>(threads - 1);
    starts = c.take<WorkerStart>(threads - 1);
  };
  if (int32_t st = carve_block(a, layout, &raw)) return st;
  p = new (p) ThreadPool();
  p->workers = workers;
  p->starts = starts;
  p->threads = threads;
  p->raw = raw;
  *out = p;
  return 0;
}

void pool_submit(ThreadPool& p, PoolBatch& b, PoolTask task, void* context, uint32_t count, bool ahead) {
  b = PoolBatch{task, context, count, 0, 0, nullptr, nullptr};
  if (p.threads == 1 || count == 0) {
    for (uint32_t i = 0; i < count; ++i) task(context, i, 0);
    b.next = b.finished = count;
    return;
  }
  {
    std::lock_guard<std::mutex> held(p.lock);
    // Workers start with the first batch. A thread the system will not start
    // leaves the pool with fewer: waiters run their batches' tasks
    // themselves, so the work still gets done, in the same order of output.
    for (; p.started + 1 < p.threads && !p.start_failed; ++p.started) {
      p.starts[p.started] = WorkerStart{&p, p.started + 1};
      if (pthread_create(&p.workers[p.started], nullptr, worker_main, &p.starts[p.started]) != 0) {
        p.start_failed = true;
        break;
      }
    }
    if (ahead) {
      b.prev = p.last;
      (p.last ? p.last->after : p.first) = &b;
      p.last = &b;
    } else {
      b.after = p.first;
      (p.first ? p.first->prev : p.last) = &b;
      p.first = &b;
    }
  }
  if (count == 1) {
    p.wake.notify_one();
  } else {
    p.wake.notify_all();
  }
}

void pool_wait(ThreadPool& p, PoolBatch& b, uint32_t worker) {
  std::unique_lock<std::mutex> held(p.lock);
  // Only this batch's tasks: one of another could keep the caller from
  // going on after this batch is done.
  while (b.finished < b.count) {
    if (b.next < b.count) {
      run_one(p, b, held, worker);
    } else {
      p.done.wait(held);
    }
  }
}

void pool_run(ThreadPool& p, PoolTask task, void* context, uint32_t count) {
  PoolBatch b;
  pool_submit(p, b, task, context, count);
  pool_wait(p, b);
}

void pool_drain(ThreadPool& p) {
  std::unique_lock<std::mutex> held(p.lock);
  while (p.first || p.running) {
    if (p.first) {
      run_one(p, *p.first, held, 0);
    } else {
      p.done.wait(held);
    }
  }
}

int32_t pool_destroy(const Allocator& a, ThreadPool*& p) {
  if (!p) return 0;
  pool_drain(*p);
  {
    std::lock_guard<std::mutex> held(p->lock);
    p->stopping = true;
  }
  p->wake.notify_all();
  for (uint32_t i = 0; i < p->started; ++i) pthread_join(p->workers[i], nullptr);
  p->started = 0;
  void* raw = p->raw;
  p->~ThreadPool();
  if (int32_t st = mem_release(a, raw)) {
    // The workers are gone but the block remains: put back an empty pool
    // that a second call can release.
    p = new (p) ThreadPool();
    p->raw = raw;
    return st;
  }
  p = nullptr;
  return 0;
}

}  // namespace kestrove
