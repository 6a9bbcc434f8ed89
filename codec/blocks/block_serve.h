// Code-block decoding for the strip stage: one work area per thread, and the
// decoding of batches of code-blocks into their bands' row stores, spread
// over the handle's threads when it has more than one.
#pragma once

#include "blocks/block_decoder.h"
#include "common/memory.h"
#include "common/thread_pool.h"
#include "packets/geometry.h"

namespace kestrove {

struct ComponentDecode;

// The work area of one thread.
struct BlockArea {
  BlockWork passes;  // the coding passes' stripe area
  int32_t* scratch;  // one decoded code-block, row-major
};

struct TileBlockWork {
  BlockArea* areas;  // one per thread, the caller's first
  uint32_t area_count;
  ThreadPool* pool;  // null: every code-block on the caller's thread
  uint32_t self;     // number of the thread using this record (see pool_wait)
};

// One code-block to decode and where its rows go.
struct BlockJob {
  const PrecinctBand* band;
  const CodeBlock* block;
  int32_t* dst;
  uint32_t stride;  // words between rows at dst
  int32_t status;
};

// Code-blocks decoded together; the record stays in place until waited for.
struct BlockBatch {
  PoolBatch pool;
  TileBlockWork* work;
  const TileComponent* tc;
  const ComponentDecode* cd;
  BlockJob* jobs;
  uint32_t count;
  bool reversible;
  bool pending;  // submitted and not yet waited for
};

// Plans and carves `threads` work areas (1 or more) for the tile's largest
// code-block; the pool, when given, must have as many threads.
int32_t setup_block_work(const Allocator& a, const Tile& t, uint32_t components, uint32_t threads, ThreadPool* pool,
                         TileBlockWork* out, void** raw);

// Decodes a code-block and writes its rows into dst (stride words apart),
// as integers (reversible) or floats.
int32_t decode_block_to(BlockArea& w, const TileComponent& tc, const PrecinctBand& pb, const CodeBlock& cb,
                        const uint32_t* segments, int32_t* dst, uint32_t stride, bool reversible);

// Starts decoding the batch's jobs (b.jobs, b.count and the context set):
// on the pool's threads, or at once on the caller's without a pool. Rows
// decoded ahead of need wait behind every other batch.
void submit_blocks(BlockBatch& b, bool ahead);

// Waits for a submitted batch. Returns the status of its first failing job
// in batch order, so that the outcome does not depend on the threads.
int32_t wait_blocks(BlockBatch& b);

}  // namespace kestrove
