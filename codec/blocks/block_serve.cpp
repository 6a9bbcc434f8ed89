/*
 * Sizes and carves a coding work area and a sample buffer per thread, then decodes batches of
 * code-blocks with them. A batch goes through submit_blocks, which hands its jobs to the pool or
 * runs them in place, and then wait_blocks, which collects the outcome. Each job decodes into its
 * worker's scratch and copies the rows to its destination, so a block that fails to decode leaves
 * its destination untouched.
 */
#include "blocks/block_serve.h"

#include <algorithm>
#include <cstring>

#include "packets/subtree.h"

namespace kestrove {
namespace {

// The worker number picks the work area, so it must be below the area count; the status stays in
// the job for wait_blocks to read.
void run_job(void* context, uint32_t index, uint32_t worker) {
  BlockBatch& b = *static_cast<BlockBatch*>(context);
  BlockJob& j = b.jobs[index];
  j.status = decode_block_to(b.work->areas[worker], *b.tc, *j.band, *j.block, block_segments(*b.cd, *j.block), j.dst,
                             j.stride, b.reversible);
}

}  // namespace

int32_t setup_block_work(const Allocator& a, const Tile& t, uint32_t components, uint32_t threads, ThreadPool* pool,
                         TileBlockWork* out, void** raw) {
  *out = TileBlockWork{};
  if (threads < 1 || (pool && pool->threads != threads)) return JP2_ERR_INTERNAL;
  uint32_t max_w = 1, max_h = 1;
  for (uint32_t c = 0; c < components; ++c) {
    const TileComponent& tc = t.components[c];
    for (uint32_t r = 0; tc.resolutions && r <= tc.style->levels; ++r) {
      // An exponent of 6 asks for 64 columns; the starting value of 1 keeps the size valid when no
      // component has resolutions.
      max_w = std::max(max_w, std::min(1u << tc.resolutions[r].xcb, kMaxBlockSide));
      max_h = std::max(max_h, std::min(1u << tc.resolutions[r].ycb, kMaxBlockSide));
    }
  }
  BlockArea* areas = nullptr;
  uint8_t* passes[kMaxThreads] = {};
  int32_t* scratch[kMaxThreads] = {};
  auto layout = [&](Carve& c) {
    areas = c.take<BlockArea>(threads);
    for (uint32_t i = 0; i < threads; ++i) {
      passes[i] = c.take<uint8_t>(block_work_bytes(max_w, max_h));
      scratch[i] = c.take<int32_t>(kMaxBlockArea);
    }
  };
  // The layout fills the local pointers by reference, so they are usable only after this call
  // succeeds.
  if (int32_t st = carve_block(a, layout, raw)) return st;
  for (uint32_t i = 0; i < threads; ++i) {
    areas[i].scratch = scratch[i];
    if (int32_t st = block_work_bind(areas[i].passes, passes[i], max_w, max_h)) return st;
  }
  *out = TileBlockWork{areas, threads, pool, 0};
  return 0;
}

int32_t decode_block_to(BlockArea& w, const TileComponent& tc, const PrecinctBand& pb, const CodeBlock& cb,
                        const uint32_t* segments, int32_t* dst, uint32_t stride, bool reversible) {
  if (cb.passes <= 0 || !cb.data) return 0;  // rows stay zero
  BlockInput in{};
  in.data = cb.data;
  in.bytes = cb.bytes;
  in.passes = cb.passes;
  in.segments = segments;
  in.coded_planes = cb.coded_planes;
  in.roi_shift = tc.coding->roi_shift;
  in.orientation = pb.orientation;
  in.bypass = tc.style->bypass;
  in.reset = tc.style->reset;
  in.terminate_each = tc.style->terminate_each;
  in.vertically_causal = tc.style->vertically_causal;
  in.predictable = tc.style->predictable;
  in.segmentation = tc.style->segmentation;
  in.width = cb.width;
  in.height = cb.height;
  in.step = pb.step;
  // Both sample types take four bytes, so one scratch buffer and one row copy serve either path.
  int32_t st = reversible ? decode_block_int(in, w.passes, w.scratch)
                          : decode_block_float(in, w.passes, reinterpret_cast<float*>(w.scratch));
  if (st) return st;
  for (uint32_t y = 0; y < cb.height; ++y)
    std::memcpy(dst + uint64_t{y} * stride, w.scratch + uint64_t{y} * cb.width, sizeof(int32_t) * cb.width);
  return 0;
}

void submit_blocks(BlockBatch& b, bool ahead) {
  b.pending = true;
  if (b.work->pool) {
    pool_submit(*b.work->pool, b.pool, run_job, &b, b.count, ahead);
  } else {
    // Without a pool the jobs run in index order on area 0, and `ahead` has no effect.
    for (uint32_t i = 0; i < b.count; ++i) run_job(&b, i, 0);
  }
}

int32_t wait_blocks(BlockBatch& b) {
  if (!b.pending) return 0;
  // Cleared first, so a second wait returns 0 even if the batch failed.
  b.pending = false;
  if (b.work->pool) pool_wait(*b.work->pool, b.pool, b.work->self);
  for (uint32_t i = 0; i < b.count; ++i)
    if (b.jobs[i].status) return b.jobs[i].status;
  return 0;
}

}  // namespace kestrove
