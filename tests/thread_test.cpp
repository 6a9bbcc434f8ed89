// Worker threads: the pool on its own (every task once, batches waited in
// any order, workers really at once, memory from the allocator), and the
// decoder with more than one thread, whose line deliveries must be those of
// one thread, call for call, on the caller's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
// Enables the test that puts an RLIMIT_AS cap on a child process. AddressSanitizer maps a huge
// range of shadow addresses, so a cap close to the current mapping is of no use in such a build.
#define KESTROVE_LIMIT_ADDRESS_SPACE 1
#endif

#include "common/thread_pool.h"
#include "encode_support.h"
#include "jp2_codec.h"
#include "test_support.h"

namespace kestrove {
namespace {

using interop::Plane;
using test::CountingAllocator;
using test::Prop;

// ---------------------------------------------------------------------------
// The pool.

struct Tally {
  // One counter per task index, atomic because different workers may write at the same time.
  // Atomics cannot be moved, so the vector gets its full length in the constructor and must not
  // grow.
  std::vector<std::atomic<int>> runs;
  // Highest worker number seen so far. A batch without tasks leaves it at 0, which still passes
  // the check that it is below the thread count.
  std::atomic<uint32_t> worst_worker{0};
  explicit Tally(size_t n) : runs(n) {}

  // The context has to be a Tally built for at least as many tasks as the batch holds, since the
  // index goes into runs unchecked.
  static void task(void* context, uint32_t index, uint32_t worker) {
    auto* t = static_cast<Tally*>(context);
    t->runs[index]++;
    uint32_t seen = t->worst_worker.load();
    // An atomic maximum. A failed exchange reloads seen with the stored value, so worker 3 that
    // read 1 and lost to a 2 tries again and stores 3, but gives up if it lost to a 5.
    while (worker > seen && !t->worst_worker.compare_exchange_weak(seen, worker)) {
    }
  }
};

// Both callbacks get the user value of the same CountingAllocator, so what the pool takes and
// gives back is balanced in one live() count. The CountingAllocator has to outlive the pool.
Allocator counting(CountingAllocator& a) {
  return make_allocator(CountingAllocator::alloc, a.user(), CountingAllocator::release, a.user());
}

TEST(ThreadPool, EveryTaskOnceWithWorkerNumbersInRange) {
  for (uint32_t threads : {1u, 2u, 3u, 8u}) {
    CountingAllocator a;
    const Allocator al = counting(a);
    ThreadPool* p = nullptr;
    ASSERT_EQ(pool_create(al, threads, &p), 0);
    // The same pool runs these batches one after the other: an empty one, some smaller than the
    // larger pools, and one far larger than any pool here.
    for (uint32_t count : {0u, 1u, 2u, 7u, 1000u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " tasks");
      Tally t(count);
      pool_run(*p, Tally::task, &t, count);
      // Reading straight after pool_run relies on it returning only when the whole batch has
      // finished; a task still pending would show as 0, one run twice as 2.
      for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(t.runs[i].load(), 1) << "task " << i;
      // With one thread the bound is 1, so the tasks may report no worker number but 0.
      EXPECT_LT(t.worst_worker.load(), threads);
    }
    EXPECT_EQ(pool_destroy(al, p), 0);
    // A successful destroy also clears the caller's pointer, which it takes by reference.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(a.live(), 0);
  }
}

TEST(ThreadPool, BatchesWaitedInAnyOrderAndDrained) {
  CountingAllocator a;
  const Allocator al = counting(a);
  ThreadPool* p = nullptr;
  ASSERT_EQ(pool_create(al, 4, &p), 0);
  constexpr uint32_t kBatches = 6;
  std::vector<std::unique_ptr<Tally>> owned;
  // The sizes are 50, 67, 84, 101, 118 and 135, so a batch run with another one's count would miss
  // tasks or leave its Tally's range. They are held by pointer because a Tally cannot be moved.
  for (uint32_t i = 0; i < kBatches; ++i) owned.push_back(std::make_unique<Tally>(50 + 17 * i));
  std::vector<Tally*> tallies;
  for (auto& t : owned) tallies.push_back(t.get());
  // The pool links these records themselves into its queue, so they must stay in place until their
  // batches have finished.
  PoolBatch batches[kBatches];
  for (uint32_t i = 0; i < kBatches; ++i)
    pool_submit(*p, batches[i], Tally::task, tallies[i], static_cast<uint32_t>(tallies[i]->runs.size()));
  // The last first, then every second one; drain takes the rest.
  pool_wait(*p, batches[kBatches - 1]);
  // Only tallies of batches already waited for can be checked here; the counters of the others may
  // still be changing.
  for (size_t n = 0; n < tallies[kBatches - 1]->runs.size(); ++n) EXPECT_EQ(tallies[kBatches - 1]->runs[n].load(), 1);
  pool_wait(*p, batches[1]);
  pool_wait(*p, batches[3]);
  for (uint32_t i : {1u, 3u})
    for (size_t n = 0; n < tallies[i]->runs.size(); ++n) EXPECT_EQ(tallies[i]->runs[n].load(), 1) << i << " " << n;
  // Batches 0, 2 and 4 have not been waited for yet. The check afterwards takes in the finished
  // ones again, so a batch that drain ran a second time would show counts of 2.
  pool_drain(*p);
  for (uint32_t i = 0; i < kBatches; ++i)
    for (size_t n = 0; n < tallies[i]->runs.size(); ++n) EXPECT_EQ(tallies[i]->runs[n].load(), 1) << i << " " << n;
  // A batch record can be submitted again once it has finished.
  Tally again(30);
  pool_submit(*p, batches[0], Tally::task, &again, 30);
  pool_wait(*p, batches[0]);
  for (size_t n = 0; n < again.runs.size(); ++n) EXPECT_EQ(again.runs[n].load(), 1);
  EXPECT_EQ(pool_destroy(al, p), 0);
  EXPECT_EQ(a.live(), 0);
}

// Work queued ahead of need waits behind batches queued after it. The one
// worker is held by a first task while the queue is looked at.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m. The task sets entered to say that a worker has taken it; the test
  // sets open to let that worker go.
  bool entered = false, open = false;
  static void task(void* context, uint32_t, uint32_t) {
    auto* g = static_cast<Gate*>(context);
    std::unique_lock<std::mutex> held(g->m);
    g->entered = true;
    g->cv.notify_all();
    // The wait gives up m while it sleeps, which lets the test see entered and later set open. The
    // predicate covers spurious wake-ups and a gate that was opened before the wait began.
    g->cv.wait(held, [g] { return g->open; });
  }
};

TEST(ThreadPool, AheadWorkQueuesLast) {
  CountingAllocator a;
  const Allocator al = counting(a);
  ThreadPool* p = nullptr;
  // The thread count includes the caller, so 2 means one worker. Once the gate task holds it,
  // nothing leaves the queue until the caller drains.
  ASSERT_EQ(pool_create(al, 2, &p), 0);
  Gate gate;
  PoolBatch hold, ahead1, now, ahead2;
  pool_submit(*p, hold, Gate::task, &gate, 1);
  {
    std::unique_lock<std::mutex> held(gate.m);
    // Without this wait the hold batch might still be in the queue when its order is checked. The
    // time limit turns a worker that never starts into a failure instead of a hang.
    ASSERT_TRUE(gate.cv.wait_for(held, std::chrono::seconds(20), [&] { return gate.entered; }));
  }
  Tally t1(3), t2(3), t3(3);
  // The last argument marks work queued ahead of need. The queue goes from ahead1 to now, ahead1
  // when the ordinary batch passes it, and then to now, ahead1, ahead2.
  pool_submit(*p, ahead1, Tally::task, &t1, 3, true);
  pool_submit(*p, now, Tally::task, &t2, 3);
  pool_submit(*p, ahead2, Tally::task, &t3, 3, true);
  {
    // The queue's links are shared with the worker, so they are read under the pool's own lock.
    std::lock_guard<std::mutex> held(p->lock);
    EXPECT_EQ(p->first, &now);
    EXPECT_EQ(now.after, &ahead1);
    EXPECT_EQ(ahead1.after, &ahead2);
    EXPECT_EQ(p->last, &ahead2);
  }
  {
    // Setting open under the mutex keeps the worker from missing it between testing its predicate
    // and going to sleep.
    std::lock_guard<std::mutex> held(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  // The gate must be open before this call: drain waits for the hold batch too, and that cannot
  // end while its task sleeps.
  pool_drain(*p);
  for (Tally* t : {&t1, &t2, &t3})
    for (size_t n = 0; n < 3; ++n) EXPECT_EQ(t->runs[n].load(), 1);
  EXPECT_EQ(pool_destroy(al, p), 0);
}

// Each task waits until all of them run at the same time: only a pool whose
// workers really run together finishes (a broken one times out, not hangs).
struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. It only goes up, so a task that wakes late still finds the condition true.
  uint32_t arrived = 0;
  // Set by the test before the batch is started, and not changed while tasks run.
  uint32_t needed = 0;
  std::atomic<int> timed_out{0};

  static void task(void* context, uint32_t, uint32_t) {
    auto* r = static_cast<Rendezvous*>(context);
    std::unique_lock<std::mutex> held(r->m);
    // The last task to arrive wakes the others and does not sleep itself, as its own predicate
    // already holds. The others released m inside wait_for, or it could not have arrived.
    if (++r->arrived == r->needed) r->cv.notify_all();
    if (!r->cv.wait_for(held, std::chrono::seconds(20), [r] { return r->arrived >= r->needed; })) r->timed_out++;
  }
};

TEST(ThreadPool, WorkersRunAtOnce) {
  CountingAllocator a;
  const Allocator al = counting(a);
  ThreadPool* p = nullptr;
  ASSERT_EQ(pool_create(al, 5, &p), 0);
  Rendezvous r;
  // Five tasks on five threads meet only if the caller runs one of them beside the four workers.
  r.needed = 5;
  pool_run(*p, Rendezvous::task, &r, 5);
  // This is the check that counts. A pool running the tasks one by one would also end with arrived
  // at 5, but after four timeouts.
  EXPECT_EQ(r.timed_out.load(), 0);
  EXPECT_EQ(r.arrived, 5u);
  EXPECT_EQ(pool_destroy(al, p), 0);
}

TEST(ThreadPool, MemoryFromTheAllocatorAndCountsChecked) {
  // The lambda builds and destroys its own pool and returns the first bad status, so it can be run
  // again from a clean start with another allocation failing.
  test::fail_each_allocation([](CountingAllocator& a) {
    const Allocator al = counting(a);
    ThreadPool* p = nullptr;
    int32_t st = pool_create(al, 6, &p);
    // Returns without a destroy: a pool_create that fails has to give back by itself what it had
    // taken.
    if (st) return st;
    Tally t(20);
    pool_run(*p, Tally::task, &t, 20);
    return pool_destroy(al, p);
  });
  CountingAllocator a;
  ThreadPool* p = nullptr;
  EXPECT_EQ(pool_create(counting(a), 0, &p), JP2_ERR_VALUE);
  EXPECT_EQ(pool_create(counting(a), kMaxThreads + 1, &p), JP2_ERR_VALUE);
  // The thread count is checked before any memory is asked for.
  EXPECT_EQ(a.calls, 0);
  // A failing release is passed on and can be retried.
  ASSERT_EQ(pool_create(counting(a), 3, &p), 0);
  Tally t(10);
  pool_run(*p, Tally::task, &t, 10);
  // Counted from the releases made so far, so it hits the first release inside the next
  // pool_destroy.
  a.fail_release_at = a.releases + 1;
  EXPECT_EQ(pool_destroy(counting(a), p), 77);
  // The second call needs the pointer the failed one left in place; live() at 0 then shows that
  // the retry released the rest and did not just return success.
  EXPECT_EQ(pool_destroy(counting(a), p), 0);
  EXPECT_EQ(a.live(), 0);
}

TEST(ThreadPool, ThreadsForAPropertyValue) {
  const uint32_t cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is not known; the clamp makes that one
  // thread.
  EXPECT_EQ(resolve_threads(0), std::clamp<uint32_t>(cores, 1, kMaxThreads));
  EXPECT_EQ(resolve_threads(1), 1u);
  EXPECT_EQ(resolve_threads(7), 7u);
  EXPECT_EQ(resolve_threads(kMaxThreads), kMaxThreads);
  // A request above the limit is cut to it here, whereas pool_create and the JP2_PROP_THREADS
  // property refuse one with JP2_ERR_VALUE.
  EXPECT_EQ(resolve_threads(100000), kMaxThreads);
}

// ---------------------------------------------------------------------------
// The decoder with threads.

struct Delivery {
  int32_t component;
  uint32_t line, first_column, samples;
  std::vector<uint8_t> bytes;
  // Memberwise, so two lists of deliveries are equal only if component, position, length and bytes
  // agree call by call, in the same order.
  bool operator==(const Delivery&) const = default;
};

struct Decoding {
  int32_t status = 0;
  std::vector<Delivery> deliveries;
  uint64_t foreign_calls = 0;  // callbacks on a thread other than the caller's
  // Includes the call that asks to stop: cancelled at call 2, the count ends at 3 for calls 0, 1
  // and 2.
  uint64_t progress_calls = 0;
  int leaked = 0;
  std::vector<Plane> planes;  // as delivered, for the lossless cases
};

// Handed to the decoder as an integer through the two callback parameter properties, so it must
// stay where it is until the decode returns.
struct Listener {
  Decoding* d;
  std::thread::id caller;
  uint32_t bytes_per_sample;
  uint64_t cancel_at;  // progress call that asks to stop

  static int32_t line(unsigned char* data, int32_t component, uint32_t line_number, uint32_t first_column,
                      uint32_t samples, uintptr_t user) {
    auto* l = reinterpret_cast<Listener*>(user);
    if (std::this_thread::get_id() != l->caller) l->d->foreign_calls++;
    Delivery dv{component, line_number, first_column, samples, {}};
    // The bytes are copied so that the record does not depend on the decoder's line buffer after
    // the call. The product is taken in size_t and cannot wrap at 32 bits.
    dv.bytes.assign(data, data + size_t{samples} * l->bytes_per_sample);
    // A negative component becomes a huge number in the cast and is left out of the planes, but
    // the delivery is still recorded.
    if (static_cast<size_t>(component) < l->d->planes.size()) {
      Plane& p = l->d->planes[static_cast<size_t>(component)];
      // Samples outside the plane are skipped here, while the delivery below keeps the line as it
      // came. Reading data[i] as a sample relies on one byte per sample.
      for (uint32_t i = 0; i < samples && line_number < p.height && first_column + i < p.width; ++i)
        p.samples[size_t{line_number} * p.width + first_column + i] = data[i];
    }
    l->d->deliveries.push_back(std::move(dv));
    return 0;
  }
  static int32_t progress(uintptr_t user) {
    auto* l = reinterpret_cast<Listener*>(user);
    if (std::this_thread::get_id() != l->caller) l->d->foreign_calls++;
    // The number before the increment is compared, so cancel_at 0 stops at the first call. The
    // default of all ones is out of reach and lets the decode run to its end.
    return l->d->progress_calls++ == l->cancel_at ? 1 : 0;
  }
};

// Runs a whole decode with its own input, allocator and handle, and returns what the callbacks
// saw. After the first failure the remaining steps are skipped, but a handle that exists is still
// ended.
Decoding decode_with(const std::vector<uint8_t>& file, uintptr_t threads, uint32_t reduce,
                     uint64_t cancel_at = ~uint64_t{0}) {
  Decoding d;
  test::MemoryInput in;
  in.bytes = file;
  CountingAllocator a;
  Listener l{&d, std::this_thread::get_id(), 1, cancel_at};
  JP2_Decompress_Handle h = nullptr;
  int32_t st = JP2_Decompress_Start(&h, CountingAllocator::alloc, a.user(), CountingAllocator::release, a.user(),
                                    test::MemoryInput::read, in.user());
  // A reduce of 1 is full size and leaves the property untouched.
  if (!st && reduce > 1) st = JP2_Decompress_SetProp(h, JP2_PROP_REDUCE, reduce);
  uintptr_t n = 0;
  if (!st) st = JP2_Decompress_GetProp(h, JP2_PROP_COMPONENTS, &n, 0, 0);
  for (uintptr_t c = 0; c < n && !st; ++c) {
    uintptr_t w = 0, ht = 0;
    // The sizes are asked for after the reduction is set, so the planes get the size the decoder
    // reports for this decode.
    st = JP2_Decompress_GetProp(h, JP2_PROP_WIDTH, &w, 0, static_cast<int32_t>(c));
    if (!st) st = JP2_Decompress_GetProp(h, JP2_PROP_HEIGHT, &ht, 0, static_cast<int32_t>(c));
    Plane p;
    p.width = static_cast<uint32_t>(w);
    p.height = static_cast<uint32_t>(ht);
    // No 8-bit sample can be -1, so a sample that was not delivered fails the comparison with the
    // source.
    p.samples.assign(size_t{p.width} * p.height, -1);
    d.planes.push_back(std::move(p));
  }
  // The casts give the pairs one common type, which the braced list needs. The properties are set
  // before the image call, because the callbacks run inside it.
  for (auto [prop, v] : {std::pair{JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&Listener::line)},
                         std::pair{JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&l)},
                         std::pair{JP2_PROP_PROGRESS_CALLBACK, reinterpret_cast<uintptr_t>(&Listener::progress)},
                         std::pair{JP2_PROP_PROGRESS_PARAM, reinterpret_cast<uintptr_t>(&l)},
                         std::pair{JP2_PROP_THREADS, threads}})
    if (!st) st = JP2_Decompress_SetProp(h, prop, v);
  if (!st) st = JP2_Decompress_Image(h);
  if (h)
    if (int32_t e = JP2_Decompress_End(h); !st) st = e;
  d.status = st;
  // Read after the handle has ended, when anything still allocated is a leak.
  d.leaked = a.live();
  return d;
}

struct StreamCase {
  const char* name;
  interop::ImageSpec image;
  std::vector<Prop> props;
  // False also for the reduced case: its stream is coded without loss, but the smaller output
  // cannot be compared with the source.
  bool lossless;  // one thread must give the source back
  uint32_t reduce = 1;
  // Groups of four, one per region. For example 200, 300, 400, 300 starts 20% across and 30% down
  // and covers 40% of the width and 30% of the height.
  std::vector<uint32_t> regions = {};  // x, y, width, height in thousandths
};

constexpr interop::ImageSpec rgb(uint32_t w, uint32_t h) { return {.width = w, .height = h, .components = 3}; }
constexpr interop::ImageSpec grey(uint32_t w, uint32_t h) { return {.width = w, .height = h}; }
// Works on a copy of the spec, so the calls nest: offset(rgb(211, 150), 13, 7) keeps size and
// components and changes just the origin.
constexpr interop::ImageSpec offset(interop::ImageSpec s, uint32_t x0, uint32_t y0) {
  s.x0 = x0;
  s.y0 = y0;
  return s;
}

// Colour: components 0 to 2 through the component transform.
const Prop kRgb{JP2_PROP_COLOUR_TYPE, 20};

// clang-format off
const StreamCase kStreams[] = {
  {"lossless", rgb(261, 197), {kRgb, {JP2_PROP_CODEBLOCK_WIDTH, 32}, {JP2_PROP_CODEBLOCK_HEIGHT, 32}}, true},
  {"lossy", rgb(261, 197), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_TARGET_SIZE, 12000}}, false},
  {"tiles", rgb(300, 200), {kRgb, {JP2_PROP_TILE_WIDTH, 128}, {JP2_PROP_TILE_HEIGHT, 96},
                            {JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}}, true},
  {"layers", rgb(240, 160), {kRgb, {JP2_PROP_LAYERS, 4}, {JP2_PROP_TARGET_SIZE, 30000},
                             {JP2_PROP_REVERSIBLE, 0}}, false},
  {"styles", grey(300, 170), {{JP2_PROP_CODEBLOCK_STYLE, 62}, {JP2_PROP_CODEBLOCK_WIDTH, 32},
                              {JP2_PROP_CODEBLOCK_HEIGHT, 16}}, true},
  {"short_blocks", grey(257, 300), {{JP2_PROP_CODEBLOCK_WIDTH, 64}, {JP2_PROP_CODEBLOCK_HEIGHT, 4},
                                    {JP2_PROP_LEVELS, 3}}, true},
  {"no_levels", grey(140, 90), {{JP2_PROP_LEVELS, 0}, {JP2_PROP_CODEBLOCK_WIDTH, 16},
                                {JP2_PROP_CODEBLOCK_HEIGHT, 16}}, true},
  {"roi", rgb(256, 192), {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_TARGET_SIZE, 9000}}, false, 1, {200, 300, 400, 300}},
  {"reduce", rgb(261, 197), {kRgb, {JP2_PROP_CODEBLOCK_WIDTH, 32}, {JP2_PROP_CODEBLOCK_HEIGHT, 32}}, false, 4},
  {"four_components", {.width = 150, .height = 120, .components = 4},
   {kRgb, {JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}}, true},
  {"four_lossy", {.width = 150, .height = 120, .components = 4},
   {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_TARGET_SIZE, 8000}}, false},
  {"offset_tiles", offset(rgb(211, 150), 13, 7),
   {{JP2_PROP_TILE_WIDTH, 90}, {JP2_PROP_TILE_HEIGHT, 70}, {JP2_PROP_REVERSIBLE, 0},
    {JP2_PROP_TARGET_SIZE, 15000}}, false},
  {"colour_other_levels", {.width = 150, .height = 230, .components = 4},
   {kRgb, {JP2_PROP_LEVELS, 4, -1, 0}, {JP2_PROP_LEVELS, 0, -1, 1}, {JP2_PROP_LEVELS, 2, -1, 2},
    {JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}}, true},
  {"colour_other_levels_lossy", rgb(201, 180),
   {kRgb, {JP2_PROP_REVERSIBLE, 0}, {JP2_PROP_LEVELS, 1, -1, 1}, {JP2_PROP_LEVELS, 3, -1, 2},
    {JP2_PROP_TILE_WIDTH, 100}, {JP2_PROP_TILE_HEIGHT, 128}, {JP2_PROP_TARGET_SIZE, 9000}}, false},
  // Wide rows over many strips of several levels, odd sizes and offsets;
  // tiles from narrower than a code-block to wide.
  {"wide_53", offset(rgb(1031, 205), 3, 5), {kRgb, {JP2_PROP_LEVELS, 5}, {JP2_PROP_CODEBLOCK_WIDTH, 32},
                                              {JP2_PROP_CODEBLOCK_HEIGHT, 16}}, true},
  {"wide_97", offset(rgb(1031, 205), 3, 5), {kRgb, {JP2_PROP_LEVELS, 5}, {JP2_PROP_REVERSIBLE, 0},
                                              {JP2_PROP_TARGET_SIZE, 60000}}, false},
  {"pooled_97", offset(rgb(2091, 150), 5, 3), {kRgb, {JP2_PROP_LEVELS, 5}, {JP2_PROP_REVERSIBLE, 0},
                                                {JP2_PROP_TARGET_SIZE, 90000}}, false},
  {"deep_grey_97", grey(1537, 301), {{JP2_PROP_LEVELS, 7}, {JP2_PROP_REVERSIBLE, 0},
                                     {JP2_PROP_TARGET_SIZE, 40000}}, false},
  {"narrow_tiles_53", offset(rgb(301, 203), 7, 2), {kRgb, {JP2_PROP_TILE_WIDTH, 23}, {JP2_PROP_TILE_HEIGHT, 150},
                                                    {JP2_PROP_LEVELS, 4}, {JP2_PROP_CODEBLOCK_WIDTH, 32},
                                                    {JP2_PROP_CODEBLOCK_HEIGHT, 32}}, true},
  {"narrow_tiles_97", offset(rgb(301, 203), 7, 2), {kRgb, {JP2_PROP_TILE_WIDTH, 23}, {JP2_PROP_TILE_HEIGHT, 150},
                                                    {JP2_PROP_LEVELS, 4}, {JP2_PROP_REVERSIBLE, 0},
                                                    {JP2_PROP_TARGET_SIZE, 20000}}, false},
};
// clang-format on

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class ThreadedDecode : public testing::TestWithParam<StreamCase> {};

TEST_P(ThreadedDecode, SameDeliveriesForEveryThreadCount) {
  const StreamCase& c = GetParam();
  const std::vector<Plane> planes = interop::make_image(c.image);
  auto setup = [&](JP2_Compress_Handle h) -> int32_t {
    // No regions means no calls, and fewer than four values left over at the end are ignored. The
    // first call that fails gives its status to the encoder helper.
    for (size_t i = 0; i + 4 <= c.regions.size(); i += 4)
      if (int32_t st = JP2_Compress_SetROI(h, c.regions[i], c.regions[i + 1], c.regions[i + 2], c.regions[i + 3]))
        return st;
    return 0;
  };
  const test::Encoded e = test::encode(planes, c.props, -1, setup);
  ASSERT_EQ(e.status, 0) << e.failed_call;
  const Decoding one = decode_with(e.bytes, 1, c.reduce);
  ASSERT_EQ(one.status, 0);
  // With no deliveries at all, the comparisons below would hold without proving anything.
  ASSERT_FALSE(one.deliveries.empty());
  EXPECT_EQ(one.leaked, 0);
  EXPECT_EQ(one.foreign_calls, 0u);
  if (c.lossless) {
    for (size_t k = 0; k < planes.size(); ++k)
      EXPECT_EQ(one.planes[k].samples, planes[k].samples) << "component " << k << " differs from the source";
  }
  // The one-thread decode is the reference for these counts. The 0 asks for as many threads as the
  // machine has cores, so its real count differs between machines.
  for (uintptr_t threads : {2, 3, 4, 8, 15, 0}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Decoding many = decode_with(e.bytes, threads, c.reduce);
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.leaked, 0);
    EXPECT_EQ(many.foreign_calls, 0u) << "callbacks only on the caller's thread";
    EXPECT_EQ(many.progress_calls, one.progress_calls);
    // Has to stop the test on a mismatch, as the loop below uses one index for both lists.
    ASSERT_EQ(many.deliveries.size(), one.deliveries.size());
    // The list's size stands for no difference found. The search ends at the first mismatch, so a
    // failure prints its index and not the bytes of whole lines.
    size_t first_difference = many.deliveries.size();
    for (size_t i = 0; i < many.deliveries.size() && first_difference == many.deliveries.size(); ++i)
      if (!(many.deliveries[i] == one.deliveries[i])) first_difference = i;
    EXPECT_EQ(first_difference, many.deliveries.size()) << "line calls differ from the one-thread decode";
  }
}

// The name becomes part of the test's name, so in kStreams it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, ThreadedDecode, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// Stopped through the progress callback, a decode with threads has made the
// same line calls as one thread up to the stop, with lines decoded ahead
// still in flight, and leaves nothing allocated.
TEST(ThreadedDecodeFailures, CancelledDecodeDeliveredAsOneThread) {
  const std::vector<Plane> planes = interop::make_image(rgb(517, 300));
  for (uintptr_t reversible : {1, 0}) {
    const test::Encoded e = test::encode(planes, {kRgb, {JP2_PROP_LEVELS, 5}, {JP2_PROP_REVERSIBLE, reversible},
                                                  {JP2_PROP_CODEBLOCK_WIDTH, 32}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}});
    ASSERT_EQ(e.status, 0);
    // Counted from 0, so 500 needs a full decode to make at least 501 progress calls; with fewer
    // it would end normally and the status check would fail.
    for (uint64_t cancel_at : {0u, 2u, 95u, 96u, 97u, 500u}) {
      SCOPED_TRACE("reversible " + std::to_string(reversible) + ", cancelled at progress call " +
                   std::to_string(cancel_at));
      const Decoding one = decode_with(e.bytes, 1, 1, cancel_at);
      EXPECT_EQ(one.status, JP2_ERR_CANCELLED);
      for (uintptr_t threads : {4, 15}) {
        const Decoding many = decode_with(e.bytes, threads, 1, cancel_at);
        EXPECT_EQ(many.status, JP2_ERR_CANCELLED);
        EXPECT_EQ(many.leaked, 0);
        EXPECT_EQ(many.progress_calls, one.progress_calls);
        // Whole lists are compared: a line decoded ahead but delivered after the stop would make
        // this one longer.
        EXPECT_TRUE(many.deliveries == one.deliveries) << threads << " threads: " << many.deliveries.size()
                                                       << " line calls, one thread " << one.deliveries.size();
      }
    }
  }
}

TEST(ThreadedDecodeProperty, ReadsBackTheThreadsInUse) {
  const test::Encoded e = test::encode(interop::make_image(grey(40, 30)), {});
  ASSERT_EQ(e.status, 0);
  test::MemoryInput in;
  in.bytes = e.bytes;
  JP2_Decompress_Handle h = nullptr;
  // Started without allocator callbacks, so this test also needs the decoder to work with none
  // given.
  ASSERT_EQ(JP2_Decompress_Start(&h, nullptr, 0, nullptr, 0, test::MemoryInput::read, in.user()), 0);
  uintptr_t v = 0;
  EXPECT_EQ(JP2_Decompress_GetProp(h, JP2_PROP_THREADS, &v, 0, 0), 0);
  EXPECT_EQ(v, 1u) << "one thread unless asked";
  ASSERT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_THREADS, 5), 0);
  EXPECT_EQ(JP2_Decompress_GetProp(h, JP2_PROP_THREADS, &v, 0, 0), 0);
  EXPECT_EQ(v, 5u);
  ASSERT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_THREADS, 0), 0);
  EXPECT_EQ(JP2_Decompress_GetProp(h, JP2_PROP_THREADS, &v, 0, 0), 0);
  // Setting 0 reads back as the resolved number of threads and not as 0.
  EXPECT_EQ(v, std::clamp<uintptr_t>(std::thread::hardware_concurrency(), 1, kMaxThreads));
  EXPECT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_THREADS, kMaxThreads + 1), JP2_ERR_VALUE);
  EXPECT_EQ(JP2_Decompress_GetProp(h, JP2_PROP_THREADS, &v, 0, 0), 0);
  EXPECT_EQ(v, std::clamp<uintptr_t>(std::thread::hardware_concurrency(), 1, kMaxThreads)) << "a refused value is not kept";
  EXPECT_EQ(JP2_Decompress_End(h), 0);
}

// Counts the bytes the decoder holds at once.
struct PeakAllocator {
  // Release gets a pointer without a size, so the size is remembered here from the allocation.
  std::map<void*, uint32_t> blocks;
  uint64_t live = 0, peak = 0;
  static void* alloc(uint32_t size, uintptr_t user) {
    auto* a = reinterpret_cast<PeakAllocator*>(user);
    void* p = std::malloc(size);
    a->blocks[p] = size;
    a->live += size;
    // The peak does not go down. Taking 100 and 50, releasing the 100 and taking 30 leaves live at
    // 80 and peak at 150.
    a->peak = std::max(a->peak, a->live);
    return p;
  }
  static int32_t release(void* p, uintptr_t user) {
    auto* a = reinterpret_cast<PeakAllocator*>(user);
    // The size is looked up before the entry is erased. For a pointer that was not handed out, or
    // was already released, at() throws.
    a->live -= a->blocks.at(p);
    a->blocks.erase(p);
    std::free(p);
    return 0;
  }
};

// The coded bytes are held once while decoding: as the input cache while
// the packet headers are read, then as the code-blocks' bytes, not both. A
// tall image of noise makes the coded data large beside the decoder's
// working memory.
TEST(ThreadedDecodeMemory, CodedDataHeldOnce) {
  interop::ImageSpec spec = grey(128, 12288);
  std::vector<Plane> planes = interop::make_image(spec);
  for (size_t i = 0; i < planes[0].samples.size(); ++i)
    planes[0].samples[i] = static_cast<int32_t>(interop::mix(static_cast<uint32_t>(i)) & 255);
  const test::Encoded e = test::encode(planes, {{JP2_PROP_LEVELS, 2}});
  ASSERT_EQ(e.status, 0);
  const uint64_t coded = e.bytes.size();
  for (uintptr_t threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    test::MemoryInput in;
    in.bytes = e.bytes;
    PeakAllocator a;
    JP2_Decompress_Handle h = nullptr;
    ASSERT_EQ(JP2_Decompress_Start(&h, PeakAllocator::alloc, reinterpret_cast<uintptr_t>(&a), PeakAllocator::release,
                                   reinterpret_cast<uintptr_t>(&a), test::MemoryInput::read, in.user()),
              0);
    // The plus turns the lambda into a plain function pointer, which can then be cast to the
    // integer the property takes.
    auto sink = +[](unsigned char*, int32_t, uint32_t, uint32_t, uint32_t, uintptr_t) -> int32_t { return 0; };
    ASSERT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(sink)), 0);
    ASSERT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_THREADS, threads), 0);
    ASSERT_EQ(JP2_Decompress_Image(h), 0);
    // For 1,000,000 coded bytes the limit is 1,500,000. Holding them twice would take at least
    // 2,000,000, and the half on top is room for the working memory.
    EXPECT_LT(a.peak, coded + coded / 2) << a.peak << " bytes at most for " << coded << " coded bytes";
    EXPECT_EQ(JP2_Decompress_End(h), 0);
    EXPECT_EQ(a.live, 0u);
  }
}

// Allocation failures with four threads come back from JP2_Decompress_Image
// itself, with nothing left allocated; a decode that stops early (the line
// callback fails) leaves no worker writing into released memory.
#ifdef KESTROVE_LIMIT_ADDRESS_SPACE
// Threads the system will not start (here: no address space for their
// stacks) leave the pool with fewer workers; the decode still completes with
// the one-thread output. A child process takes the limit.
TEST(ThreadedDecodeFailures, ThreadsTheSystemRefusesLeaveFewerWorkers) {
  const std::vector<Plane> planes = interop::make_image(rgb(256, 192));
  const test::Encoded e = test::encode(planes, {{JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}});
  ASSERT_EQ(e.status, 0);
  // Decoded before the fork and without a limit; the child compares against its inherited copy.
  const Decoding one = decode_with(e.bytes, 1, 1);
  ASSERT_EQ(one.status, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first number in statm is the process's total mapped size in pages.
    unsigned long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%lu", &pages) != 1) _exit(2);
    std::fclose(f);
    // What is mapped now and 64 MiB more: far from 64 thread stacks.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit r{limit, limit};
    // The limit applies to the child alone, so the parent and the tests after this one keep their
    // address space.
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(2);
    const Decoding many = decode_with(e.bytes, 64, 1);
    // The sizes are compared before std::equal, which takes the length from the first list and
    // would read past the end of a shorter second one.
    const bool same = many.status == 0 && many.leaked == 0 && many.deliveries.size() == one.deliveries.size() &&
                      std::equal(many.deliveries.begin(), many.deliveries.end(), one.deliveries.begin());
    // _exit ends the child without returning into the test runner or running exit handlers
    // inherited from the parent. The exit code carries the result.
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False if a signal ended the child, as when an uncaught exception aborts it. The exit code
  // below has a meaning only when this holds.
  ASSERT_TRUE(WIFEXITED(status)) << "the decode ended the process";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: output differs or failed; 2: the limit could not be set";
}
#endif

TEST(ThreadedDecodeFailures, MemoryAndStopsReportedByTheCall) {
  const std::vector<Plane> planes = interop::make_image(rgb(200, 150));
  const test::Encoded e =
      test::encode(planes, {{JP2_PROP_CODEBLOCK_WIDTH, 16}, {JP2_PROP_CODEBLOCK_HEIGHT, 16}});
  ASSERT_EQ(e.status, 0);
  test::fail_each_allocation([&](CountingAllocator& a) {
    test::MemoryInput in;
    in.bytes = e.bytes;
    JP2_Decompress_Handle h = nullptr;
    int32_t st = JP2_Decompress_Start(&h, CountingAllocator::alloc, a.user(), CountingAllocator::release, a.user(),
                                      test::MemoryInput::read, in.user());
    auto sink = +[](unsigned char*, int32_t, uint32_t, uint32_t, uint32_t, uintptr_t) -> int32_t { return 0; };
    if (!st) st = JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(sink));
    if (!st) st = JP2_Decompress_SetProp(h, JP2_PROP_THREADS, 4);
    if (!st) st = JP2_Decompress_Image(h);
    // A handle is ended after a failure too, so its memory goes back, and the first error is the
    // one returned.
    if (h)
      if (int32_t end = JP2_Decompress_End(h); !st) st = end;
    return st;
  });
  // Counted from 0: the first line call, the second, and two later ones. The last needs at least
  // 300 line calls in a full decode.
  for (uint32_t stop_at : {0u, 1u, 40u, 299u}) {
    SCOPED_TRACE("line callback fails at call " + std::to_string(stop_at));
    test::MemoryInput in;
    in.bytes = e.bytes;
    CountingAllocator a;
    JP2_Decompress_Handle h = nullptr;
    ASSERT_EQ(JP2_Decompress_Start(&h, CountingAllocator::alloc, a.user(), CountingAllocator::release, a.user(),
                                   test::MemoryInput::read, in.user()),
              0);
    struct Stop {
      uint32_t calls, at;
    } stop{0, stop_at};
    auto line = +[](unsigned char*, int32_t, uint32_t, uint32_t, uint32_t, uintptr_t user) -> int32_t {
      auto* s = reinterpret_cast<Stop*>(user);
      // Any value but 0 stops the decode; the 9 has to come back unchanged from
      // JP2_Decompress_Image.
      return s->calls++ == s->at ? 9 : 0;
    };
    ASSERT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(line)), 0);
    ASSERT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&stop)), 0);
    ASSERT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_THREADS, 6), 0);
    EXPECT_EQ(JP2_Decompress_Image(h), 9);
    // The handle decodes again after the stop, with another thread count.
    stop.at = ~0u;
    ASSERT_EQ(JP2_Decompress_SetProp(h, JP2_PROP_THREADS, 3), 0);
    EXPECT_EQ(JP2_Decompress_Image(h), 0);
    EXPECT_EQ(JP2_Decompress_End(h), 0);
    // Covers both decodes made with this handle, the stopped one and the complete one.
    EXPECT_EQ(a.live(), 0);
  }
}

}  // namespace
}  // namespace kestrove
