// The MQ arithmetic coder of the code-block passes: probability-state table,
// the 19 contexts, the decoder over bounded codeword segments (with the raw
// bit reader of the bypass mode) and the encoder with its termination.
//
// The decision procedures are inline here: the coding passes call them in
// their inner loops. A pass that wants the registers in machine registers
// copies the record to a local, codes with the local and copies it back.
#pragma once

#include <cstdint>

namespace kestrove {

// ---------------------------------------------------------------------------
// Probability states. One word per state:
//   bits 0-14 Qe, bit 15 SWITCH,
//   bits 16-23 signed offset to NLPS, bits 24-31 signed offset to NMPS.
// A context points at its current word; a transition adds the offset.

constexpr uint32_t kMqStateCount = 47;

constexpr uint32_t mq_pack_state(int32_t state, uint32_t qe, int32_t nmps, int32_t nlps, uint32_t switch_mps) {
  return qe | (switch_mps << 15) | (static_cast<uint32_t>(static_cast<uint8_t>(nlps - state)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(nmps - state)) << 24);
}

// (state, Qe, NMPS, NLPS, SWITCH)
inline constexpr uint32_t kMqStates[kMqStateCount] = {
    mq_pack_state(0, 0x5601, 1, 1, 1),    mq_pack_state(1, 0x3401, 2, 6, 0),    mq_pack_state(2, 0x1801, 3, 9, 0),
    mq_pack_state(3, 0x0AC1, 4, 12, 0),   mq_pack_state(4, 0x0521, 5, 29, 0),   mq_pack_state(5, 0x0221, 38, 33, 0),
    mq_pack_state(6, 0x5601, 7, 6, 1),    mq_pack_state(7, 0x5401, 8, 14, 0),   mq_pack_state(8, 0x4801, 9, 14, 0),
    mq_pack_state(9, 0x3801, 10, 14, 0),  mq_pack_state(10, 0x3001, 11, 17, 0), mq_pack_state(11, 0x2401, 12, 18, 0),
    mq_pack_state(12, 0x1C01, 13, 20, 0), mq_pack_state(13, 0x1601, 29, 21, 0), mq_pack_state(14, 0x5601, 15, 14, 1),
    mq_pack_state(15, 0x5401, 16, 14, 0), mq_pack_state(16, 0x5101, 17, 15, 0), mq_pack_state(17, 0x4801, 18, 16, 0),
    mq_pack_state(18, 0x3801, 19, 17, 0), mq_pack_state(19, 0x3401, 20, 18, 0), mq_pack_state(20, 0x3001, 21, 19, 0),
    mq_pack_state(21, 0x2801, 22, 19, 0), mq_pack_state(22, 0x2401, 23, 20, 0), mq_pack_state(23, 0x2201, 24, 21, 0),
    mq_pack_state(24, 0x1C01, 25, 22, 0), mq_pack_state(25, 0x1801, 26, 23, 0), mq_pack_state(26, 0x1601, 27, 24, 0),
    mq_pack_state(27, 0x1401, 28, 25, 0), mq_pack_state(28, 0x1201, 29, 26, 0), mq_pack_state(29, 0x1101, 30, 27, 0),
    mq_pack_state(30, 0x0AC1, 31, 28, 0), mq_pack_state(31, 0x09C1, 32, 29, 0), mq_pack_state(32, 0x08A1, 33, 30, 0),
    mq_pack_state(33, 0x0521, 34, 31, 0), mq_pack_state(34, 0x0441, 35, 32, 0), mq_pack_state(35, 0x02A1, 36, 33, 0),
    mq_pack_state(36, 0x0221, 37, 34, 0), mq_pack_state(37, 0x0141, 38, 35, 0), mq_pack_state(38, 0x0111, 39, 36, 0),
    mq_pack_state(39, 0x0085, 40, 37, 0), mq_pack_state(40, 0x0049, 41, 38, 0), mq_pack_state(41, 0x0025, 42, 39, 0),
    mq_pack_state(42, 0x0015, 43, 40, 0), mq_pack_state(43, 0x0009, 44, 41, 0), mq_pack_state(44, 0x0005, 45, 42, 0),
    mq_pack_state(45, 0x0001, 45, 43, 0), mq_pack_state(46, 0x5601, 46, 46, 0),
};

constexpr uint32_t mq_qe(uint32_t w) { return w & 0x7FFF; }
constexpr uint32_t mq_switch(uint32_t w) { return (w >> 15) & 1; }
constexpr int32_t mq_nlps_offset(uint32_t w) { return static_cast<int8_t>(static_cast<uint8_t>(w >> 16)); }
constexpr int32_t mq_nmps_offset(uint32_t w) { return static_cast<int8_t>(static_cast<uint8_t>(w >> 24)); }

// ---------------------------------------------------------------------------
// Contexts.

constexpr int32_t kMqContextCount = 19;
constexpr int32_t kCtxRunLength = 0;
constexpr int32_t kCtxZeroCoding = 1;         // + label 0..8
constexpr int32_t kCtxSign = 10;              // + label 0..4
constexpr int32_t kCtxRefineFirstAlone = 15;  // first refinement, no significant neighbour
constexpr int32_t kCtxRefineFirstNear = 16;   // first refinement, some significant neighbour
constexpr int32_t kCtxRefineLater = 17;
constexpr int32_t kCtxUniform = 18;

// Initial state of every context; all start with MPS 0. Shared by both sides
// and used again by every context reset.
inline constexpr uint8_t kMqInitialStates[kMqContextCount] = {3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 46};

// ---------------------------------------------------------------------------
// Decoder.

struct MqDecoder {
  uint32_t a;
  int32_t ct;  // bits left in C's low part before the next byte is needed
  uint32_t b;  // last byte read
  uint32_t c;  // upper 16 bits: Chigh
  int32_t mps[kMqContextCount];
  const uint32_t* state[kMqContextCount];
  int32_t left;            // bytes of the current segment not yet read; negative once fill was read
  const uint8_t* next;     // next byte of the current segment
  const uint8_t* segment;  // where the next segment starts
};

// Start of a code-block: contexts loaded, the first segment at `data`.
void mq_decoder_begin(MqDecoder& d, const uint8_t* data);

// Reloads every context from the initial-state list.
void mq_reset_contexts(MqDecoder& d);

// Starts the next MQ codeword segment. Its budget is min(*cursor's length,
// bytes_left); bytes_left drops by the full length and the cursor advances.
void mq_start_segment(MqDecoder& d, const uint32_t*& cursor, int32_t& bytes_left);

// The same bookkeeping, for a raw (bypass) segment.
void mq_start_raw_segment(MqDecoder& d, const uint32_t*& cursor, int32_t& bytes_left);

// Segment change at the start of pass `pass` (counted from 0 in the block)
// for bypass without termination on each pass. Returns 1 when the pass is
// read raw, 0 when it is arithmetic-coded.
int32_t mq_switch_at_pass(MqDecoder& d, const uint32_t*& cursor, int32_t pass, int32_t& bytes_left);

// True once the decoder has read past the data the code-block really has.
inline bool mq_exhausted(const MqDecoder& d, int32_t bytes_left) { return d.left < 0 && bytes_left < 0; }

// Next byte of the segment, or 0xFF once its budget is spent. Never reads
// beyond the budget.
inline uint32_t mq_peek_byte(const MqDecoder& d) { return d.left > 0 ? *d.next : 0xFFu; }

inline void mq_bytein(MqDecoder& d) {
  const uint32_t byte = mq_peek_byte(d);
  const bool real = d.left > 0;
  d.left--;
  if (d.b == 0xFF) {
    if (byte > 0x8F) {
      // A marker or the segment end: not consumed, ones from here on.
      d.c += 0xFF00;
      d.ct = 8;
      return;
    }
    d.c += byte << 9;
    d.ct = 7;
  } else {
    d.c += byte << 8;
    d.ct = 8;
  }
  d.b = byte;
  if (real) d.next++;
}

inline void mq_renormd(MqDecoder& d) {
  do {
    if (d.ct == 0) mq_bytein(d);
    d.a <<= 1;
    d.c <<= 1;
    d.ct--;
  } while (!(d.a & 0x8000));
}

inline uint32_t mq_decode(MqDecoder& d, int32_t cx) {
  const uint32_t* s = d.state[cx];
  const uint32_t w = *s;
  const uint32_t qe = mq_qe(w);
  uint32_t bit = static_cast<uint32_t>(d.mps[cx]);
  d.a -= qe;
  if ((d.c >> 16) < qe) {
    // LPS sub-interval, with conditional exchange.
    if (d.a < qe) {
      d.state[cx] = s + mq_nmps_offset(w);
    } else {
      bit ^= 1;
      d.mps[cx] ^= static_cast<int32_t>(mq_switch(w));
      d.state[cx] = s + mq_nlps_offset(w);
    }
    d.a = qe;
  } else {
    d.c -= qe << 16;
    if (d.a & 0x8000) return bit;
    if (d.a < qe) {
      bit ^= 1;
      d.mps[cx] ^= static_cast<int32_t>(mq_switch(w));
      d.state[cx] = s + mq_nlps_offset(w);
    } else {
      d.state[cx] = s + mq_nmps_offset(w);
    }
  }
  mq_renormd(d);
  return bit;
}

// One bit of a raw segment, most significant first; after a 0xFF byte the
// stuffed top bit of the next byte is skipped.
inline uint32_t mq_raw_bit(MqDecoder& d) {
  if (d.ct == 0) {
    d.ct = d.b == 0xFF ? 7 : 8;
    d.b = mq_peek_byte(d);
    if (d.left > 0) d.next++;
    d.left--;
  }
  d.ct--;
  return (d.b >> d.ct) & 1;
}

// ---------------------------------------------------------------------------
// Encoder. Bytes go out one BYTEOUT call late so that a carry can still
// reach the pending byte; codewords of successive segments lie back to back.
// Nothing is written at or beyond `end`: bytes that do not fit are counted
// and dropped, and `overflow` tells that the output is incomplete.

struct MqEncoder {
  uint32_t a;
  int32_t ct;
  uint32_t b;  // pending byte, 0 to 255 (raw segments: the bits gathered so far)
  uint32_t c;  // raw segments: number of bits gathered in b
  int32_t mps[kMqContextCount];
  const uint32_t* state[kMqContextCount];
  int32_t byteouts;   // BYTEOUT calls since the codeword started
  int32_t bytes;      // bytes output since mq_encoder_begin, dropped ones included
  uint8_t* next;      // next output byte
  uint8_t* start;     // first byte of the current codeword; trimming stops there
  uint8_t* end;       // end of the output area
  uint32_t overflow;  // 1 once a byte did not fit
};

// Start of a code-block: contexts loaded, output at out[0, capacity), first
// codeword begun.
void mq_encoder_begin(MqEncoder& e, uint8_t* out, uint32_t capacity);

// Reloads every context from the initial-state list.
void mq_reset_contexts(MqEncoder& e);

// Begins a new codeword at the current output position; contexts are kept.
void mq_encoder_restart(MqEncoder& e);

// True when nothing has been coded since the codeword began.
inline bool mq_encoder_untouched(const MqEncoder& e) { return e.a == 0x8000 && e.c == 0 && e.ct == 12; }

// Terminates the codeword: the low 16 bits of C are set (less 0x8000 where
// that leaves the interval), two bytes and the pending one go out, and trailing
// bytes the decoder's 0xFF fill restores (0xFF, and pairs 0xFF 0x7F) are
// dropped.
void mq_flush(MqEncoder& e);

// Predictable (error-resilient) termination: C itself goes out, down to the
// bit of A's top, and nothing more; the decoder can then tell what the bits
// after the codeword must be. Trimmed like mq_flush.
void mq_flush_predictable(MqEncoder& e);

// Bytes a truncation of the (not terminated) codeword needs to decode every
// decision coded so far; an upper bound, used for rate control.
int32_t mq_estimated_length(const MqEncoder& e);

// The encoder's interval [C, C + A) as the bytes each end would put out
// from the pending byte on. Every later decision keeps the codeword inside
// it, so a truncation of the final codeword read with the decoder's fill of
// 1 bits decodes every decision coded so far when the filled value lies in
// it (mq_truncation_length). (The fill alone does not keep a truncation
// above the lower end: a carry may still run through a 0xFF into the last
// byte kept.)
struct MqInterval {
  int32_t at;      // bytes output before the ones below
  uint8_t low[8];  // from the pending byte on; 0 bits after them
  uint8_t top[8];
  uint8_t low_count, top_count;
  uint8_t unbounded;  // the upper end is that of the codeword's whole range
};
void mq_interval(const MqEncoder& e, MqInterval& interval);

// Shortest length L of the final codeword data[0, available) (at least
// interval.at, and no more than 7 beyond) for which data[0, L) followed by
// 1 bits lies in the interval; `available` when none does.
uint32_t mq_truncation_length(const uint8_t* data, uint32_t available, const MqInterval& interval);

// Drops what the decoder's 0xFF fill restores from the end of data[0, bytes):
// trailing 0xFF bytes and trailing pairs 0xFF 0x7F, until neither is left.
// Returns the shortened length.
inline uint32_t mq_trim_tail(const uint8_t* data, uint32_t bytes) {
  for (;;) {
    if (bytes >= 1 && data[bytes - 1] == 0xFF) {
      bytes -= 1;
    } else if (bytes >= 2 && data[bytes - 2] == 0xFF && data[bytes - 1] == 0x7F) {
      bytes -= 2;
    } else {
      return bytes;
    }
  }
}

inline void mq_byteout(MqEncoder& e) {
  if (e.byteouts++ > 0) {
    if (e.next != e.end) {
      *e.next++ = static_cast<uint8_t>(e.b);
    } else {
      e.overflow = 1;
    }
    e.bytes++;
  }
  if (e.b == 0xFF) {
    e.b = e.c >> 20;
    e.c &= 0xFFFFF;
    e.ct = 7;
  } else if (e.c < 0x8000000) {
    e.b = e.c >> 19;
    e.c &= 0x7FFFF;
    e.ct = 8;
  } else {
    // Carry into the pending byte, which has just been written (unless it
    // did not fit). Never on the first call of a codeword: C is below 2^27
    // there.
    e.b++;
    if (!e.overflow) e.next[-1]++;
    if (e.b == 0xFF) {
      e.b = (e.c >> 20) & 0x7F;
      e.c &= 0xFFFFF;
      e.ct = 7;
    } else {
      e.b = (e.c >> 19) & 0xFF;
      e.c &= 0x7FFFF;
      e.ct = 8;
    }
  }
}

inline void mq_renorme(MqEncoder& e) {
  do {
    e.a <<= 1;
    e.c <<= 1;
    e.ct--;
    if (e.ct == 0) mq_byteout(e);
  } while (!(e.a & 0x8000));
}

inline void mq_encode(MqEncoder& e, int32_t cx, uint32_t bit) {
  const uint32_t* s = e.state[cx];
  const uint32_t w = *s;
  const uint32_t qe = mq_qe(w);
  e.a -= qe;
  if (bit == static_cast<uint32_t>(e.mps[cx])) {
    if (e.a & 0x8000) {
      e.c += qe;
      return;
    }
    if (e.a < qe) {
      e.a = qe;
    } else {
      e.c += qe;
    }
    e.state[cx] = s + mq_nmps_offset(w);
  } else {
    if (e.a < qe) {
      e.c += qe;
    } else {
      e.a = qe;
    }
    e.mps[cx] ^= static_cast<int32_t>(mq_switch(w));
    e.state[cx] = s + mq_nlps_offset(w);
  }
  mq_renorme(e);
}

// Raw (bypass) segments on the encoder side: most significant bit first, a
// 0 bit stuffed after every 0xFF byte.
void mq_raw_begin(MqEncoder& e);

inline void mq_raw_put(MqEncoder& e, uint32_t bit) {
  e.ct--;
  e.b |= (bit & 1) << e.ct;
  e.c++;
  if (e.ct == 0) {
    if (e.next != e.end) {
      *e.next++ = static_cast<uint8_t>(e.b);
    } else {
      e.overflow = 1;
    }
    e.bytes++;
    e.ct = e.b == 0xFF ? 7 : 8;
    e.b = 0;
    e.c = 0;
  }
}

// Ends a raw segment: a partial last byte is padded with 0, 1, 0, 1, ...; a
// final 0xFF is dropped (the decoder's fill restores it).
void mq_raw_flush(MqEncoder& e);

}  // namespace kestrove
