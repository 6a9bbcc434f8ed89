// Code-block intake for the encoder: the finished strip rows of one
// tile-component are split among the code-blocks of each sub-band, one row
// of code-blocks per band held at a time, and every code-block is coded as
// soon as its last row has arrived. The coded block goes to a sink the
// caller gives, with its per-pass figures.
#pragma once

#include <cstdint>

#include "blocks/block_encoder.h"
#include "common/memory.h"
#include "common/thread_pool.h"
#include "packets/geometry.h"
#include "transforms/strip_encoder.h"

namespace kestrove {

// What rate control fixes for every band before coding.
struct BandCoding {
  float step;    // irreversible path: the quantisation step
  float weight;  // w_b: the distortion weight
};

// A region of interest in the tile-component's sample coordinates,
// inclusive bounds.
struct RoiRect {
  uint32_t x0, y0, x1, y1;
};

// One coded code-block, handed to the sink; data and result are valid until
// the sink returns.
struct CodedBlock {
  uint32_t resolution;
  uint32_t band;  // 0 for resolution 0, else 0 HL, 1 LH, 2 HH
  Precinct* precinct;
  PrecinctBand* precinct_band;
  CodeBlock* block;
  const BlockEncodeResult* result;
  const uint8_t* data;  // result->bytes bytes
};

typedef int32_t (*BlockSink)(void* user, const CodedBlock& block);

struct IntakeSetup {
  TileComponent* tc;        // with its subtree
  const BandCoding* bands;  // 3 NL + 1: LL, then HL, LH, HH of each resolution from 1 up
  uint8_t roi_shift;        // s, 0 for none
  uint8_t roi_enhance;      // e, 0..10
  const RoiRect* rois;      // in the tile-component's coordinates
  uint32_t roi_count;
  BlockSink sink;
  void* sink_user;
  // The min_slope of each code-block, asked on the caller's thread in coding
  // order as the block is queued; null: every plane is coded.
  double (*slope_floor)(void* user);
  void* floor_user;
};

struct BandStore;
struct StripIntake;

// One code-block queued for a worker: what to code, where its bytes and
// figures go, and the status of its coding.
struct QueuedBlock {
  StripIntake* in;
  BandStore* band;
  Precinct* precinct;
  PrecinctBand* precinct_band;
  CodeBlock* block;
  BlockEncodeInput input;
  uint8_t* out;  // out_capacity bytes of its own
  BlockEncodeResult* result;
  int32_t status;
};

struct BlockCoders;

// What a batch of jobs is run with.
struct QueuedBatch {
  BlockCoders* coders;
  QueuedBlock* first;
  PoolBatch batch;
};

// Code-blocks coded on a pool, shared by the intakes of a tile: the blocks
// that a hand-over completes are queued in the order one thread would code
// them, coded a half of the slots at a time while the other half fills, and
// handed to the sink on the caller's thread in that same order before the
// hand-over returns. Workers only code; every callback stays with the caller.
struct BlockCoders {
  ThreadPool* pool;
  BlockWork* works;  // one per thread, [0] the caller's
  QueuedBlock* jobs;    // two halves of `half` jobs
  uint32_t half;
  uint32_t filling;  // the half being filled, 0 or 1
  uint32_t queued;   // jobs in it
  uint32_t running;  // jobs of the other half still on the pool, 0 for none
  uint32_t out_capacity;
  QueuedBatch batches[2];
};

// Plans and carves the coders for a pool and code-blocks up to max_w x
// max_h (one block from a; *raw receives it).
int32_t setup_block_coders(const Allocator& a, ThreadPool* pool, uint32_t max_w, uint32_t max_h, BlockCoders** out,
                           void** raw);

// Waits for every job on the pool, storing none; for a stop on failure.
void block_coders_wait(BlockCoders& k);

// Codes and stores every queued job, in order; the first failure is returned.
int32_t block_coders_flush(BlockCoders& k);

struct StripIntake {
  IntakeSetup setup;
  Allocator alloc;  // for the rare block that outgrows the usual output area
  uint8_t reversible;
  uint8_t indices;  // irreversible with a region: quantised at intake, coded as integers
  BandStore* bands;
  uint32_t band_count;
  BlockWork work;
  uint8_t* out;  // one code-block's coded bytes
  uint32_t out_capacity;
  BlockEncodeResult* result;
  BlockCoders* coders;  // null: blocks coded here, on the caller's thread
  // Collecting (see strip_intake_collect): the band rows whose blocks the
  // first hand-over completed, in the order they completed, its status, and
  // the hand-overs left whole for the release.
  uint8_t collecting;
  uint8_t collected;  // the first hand-over was taken
  int32_t collect_status;
  uint32_t end_count;
  uint32_t end_band[kMaxBands];
  uint64_t end_row[kMaxBands];
  uint32_t pending_count;
  StripRows pending[2];  // a line hands over at most twice
};

// Largest code-block of the tile-component, each side.
void intake_block_size(const TileComponent& tc, uint32_t* max_w, uint32_t* max_h);

// Plans and carves the intake of a tile-component (one block from a; *raw
// receives it).
int32_t setup_strip_intake(const Allocator& a, const IntakeSetup& setup, StripIntake** out, void** raw);

// Takes one hand-over of the strip machine. Returns 0 or the first failing
// status (the sink's, or JP2_ERR_INTERNAL for rows of the wrong kind).
int32_t strip_intake_rows(StripIntake& in, const StripRows& rows);

// The same as a StripSink for the strip machine (user: the StripIntake).
int32_t strip_intake_sink(void* user, const StripRows& rows);

// Collecting lets the strip machine of a tile-component run on any thread
// (one per intake, touching nothing shared): its first hand-over of a line
// is copied into the band stores when each band's rows lie in one row of
// code-blocks, but no block is queued; any other hand-over is left whole.
// The release, on the caller's thread, queues what was collected and takes
// the rest, in the order strip_intake_rows would have, and returns that
// status or the collected one; with `take` false (a failure came first) it
// only drops them. The rows left whole must stay valid until then. Blocks
// still queued after a release without failure are the caller's to store
// (block_coders_flush) before anything else that one thread would do after
// the hand-over.
void strip_intake_collect(StripIntake& in);
int32_t strip_intake_release(StripIntake& in, bool take);

// Whether taking these rows (geometry only) completes no code-block and
// cannot fail: no block row ends in them and no region is shifted.
bool strip_intake_quiet(const StripIntake& in, const StripRows& rows);

// Whether a collected line left rows for the release.
inline bool strip_intake_pending(const StripIntake& in) { return in.pending_count != 0; }

}  // namespace kestrove
