// The codec's limits: what the syntax allows and what this codec supports.
#pragma once

#include <cstdint>

namespace kestrove {

constexpr uint32_t kMaxComponents = 16384;  // Csiz
constexpr uint32_t kMaxTiles = 65535;       // Isot
constexpr uint32_t kMaxLevels = 32;         // decomposition levels the syntax allows
constexpr uint32_t kMaxSupportedLevels = 16;
constexpr uint32_t kMaxBands = 3 * kMaxLevels + 1;
constexpr uint32_t kMaxLayers = 31;  // quality layers this codec supports

// Coefficients are 32-bit sign-magnitude words, so a code-block has at most
// 31 magnitude bit-planes the decoder can hold, missing and ROI-shifted
// planes included, and at most 3 * 31 - 2 passes it can ever run (a cleanup
// pass on the first plane, three passes on each other). Termination on each
// pass gives every pass its own segment, the most any style needs (selective
// bypass puts pass 90 in segment 54).
constexpr uint32_t kMaxBitPlanes = 31;
constexpr uint32_t kMaxCodeBlockPasses = 3 * kMaxBitPlanes - 2;
constexpr uint32_t kMaxSegments = kMaxCodeBlockPasses;

constexpr uint32_t kMaxBlockSide = 1024;  // widest or tallest code-block
constexpr uint32_t kMaxBlockArea = 4096;  // most coefficients in one code-block
// Code-blocks the encoder's workers may hold queued or coded but not yet
// stored: two halves of jobs. Rate control's slope floor relies on it.
constexpr uint32_t kMaxBlocksAhead = 512;

// Bytes the tile records and geometry subtrees of one handle may take: a
// bound on what a small file can make the decoder allocate.
constexpr uint64_t kGeometryBudget = uint64_t{2} << 30;

}  // namespace kestrove
