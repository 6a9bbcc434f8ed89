// Packet-header bits: a bit reader and writer over a bounded byte buffer with
// the 0xFF bit-stuffing rule, and the small codewords of a code-block's
// contribution (pass count, Lblock increase, codeword-segment lengths).
#pragma once

#include <cstdint>

#include "common/integer.h"
#include "common/limits.h"
#include "jp2_codec.h"

namespace kestrove {

constexpr uint8_t kNoBit = 0xFF;  // what a read gives when no bit can be had

enum BitsMode : uint8_t { kBitsWrite = 0, kBitsRead = 1 };

struct HeaderBits {
  uint8_t mode;      // kBitsRead or kBitsWrite
  int32_t count;     // whole bytes consumed or produced
  int32_t capacity;  // bytes in the buffer
  uint8_t position;  // next bit in the current byte, 7 (MSB) down to 0
  uint8_t* current;
  uint8_t* start;
};

// count = 0, position 7; a writer with room clears the first byte.
void bits_start(HeaderBits& b, uint8_t* buffer, int32_t capacity, uint8_t mode);

// 0, 1, or kNoBit: past the capacity, or a byte after 0xFF whose stuffed bit
// is 1 or missing.
uint8_t bits_read(HeaderBits& b);

// 0, or JP2_ERR_BUFFER_FULL when the bit (or the stuffed 0 after a 0xFF byte)
// does not fit.
int32_t bits_write(HeaderBits& b, uint32_t bit);

// The n (0..32) low bits of value, most significant first; the status of the
// last bit.
int32_t bits_write_n(HeaderBits& b, uint32_t value, uint32_t n);

// Finishes a partly used byte. 0 when already on a byte boundary;
// JP2_ERR_SYNTAX when no byte is left to finish. A reader that finishes a
// partial 0xFF byte also takes the byte holding its stuffed bit.
int32_t bits_align(HeaderBits& b);

// ---- Contribution codewords ----

constexpr uint32_t kMaxContributionPasses = 164;  // the pass-count code's range

// A contribution that starts a segment at or beyond kMaxSegments describes
// passes no decoder run can reach: the header is treated as damaged. The 164
// of one contribution is no bound there: passes add up over layers.

// Lblock of a code-block before its first contribution.
constexpr int32_t kFirstLblock = 3;

// Largest Lblock a header may raise: a 32-bit byte count never needs more.
constexpr int32_t kMaxLblock = 32;

// Reads a pass count into *passes (1..164). 0 or JP2_ERR_PACKET_HEADER.
int32_t read_pass_count(HeaderBits& b, uint32_t* passes);

// Writes a pass count; JP2_ERR_VALUE (nothing written) outside 1..164,
// otherwise the status of the last bit.
int32_t write_pass_count(HeaderBits& b, uint32_t passes);

// Reads the run of 1 bits ended by 0, adding one to *lblock per 1 bit.
// JP2_ERR_PACKET_HEADER on a missing bit or when Lblock passes kMaxLblock.
int32_t read_lblock_increase(HeaderBits& b, int32_t* lblock);

// Writes `increase` 1 bits and a 0 bit; the status of the last bit.
int32_t write_lblock_increase(HeaderBits& b, uint32_t increase);

// One codeword segment of a contribution: how many of its passes it takes and
// which entry of the segment-length table it adds to.
struct Segment {
  uint32_t passes;
  uint32_t index;
};

// Splits a contribution of `passes` (1..164) passes that follows the
// `received` passes the code-block already has into codeword segments, in
// order, into out[] (room for `passes` entries). Returns the count.
// Termination on each pass wins over selective bypass.
uint32_t split_segments(uint8_t bypass, uint8_t terminate_each, uint32_t received, uint32_t passes, Segment* out);

// Reads one length per segment, each in lblock + floor(log2 passes) bits, and
// adds it to table[index] (kMaxSegments entries) and to *layer_bytes. The
// segments are those of one contribution, as split_segments gives them
// (distinct indices).
// JP2_ERR_PACKET_HEADER on a missing bit, a segment index at or beyond
// kMaxSegments, or a sum beyond 32 bits; the table and *layer_bytes are then
// left as they were.
int32_t read_segment_lengths(HeaderBits& b, int32_t lblock, const Segment* segments, uint32_t count, uint32_t* table,
                             uint32_t* layer_bytes);

// Raises *lblock until every length fits its field, writes the increase and
// then the lengths (lengths[i] for segments[i]). The status of the last bit.
int32_t write_segment_lengths(HeaderBits& b, int32_t* lblock, const Segment* segments, const uint32_t* lengths,
                              uint32_t count);

}  // namespace kestrove
