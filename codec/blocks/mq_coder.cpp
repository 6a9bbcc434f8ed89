#include "blocks/mq_coder.h"

namespace kestrove {

namespace {

void load_contexts(int32_t* mps, const uint32_t** state) {
  for (int32_t i = 0; i < kMqContextCount; i++) {
    mps[i] = 0;
    state[i] = &kMqStates[kMqInitialStates[i]];
  }
}

// Budget bookkeeping shared by MQ and raw segments: the segment starts
// where the previous one's full length ended, and reads at most
// min(length, bytes_left) bytes.
void open_segment(MqDecoder& d, const uint32_t*& cursor, int32_t& bytes_left) {
  const int64_t length = *cursor++;
  const int64_t budget = length < bytes_left ? length : bytes_left;
  d.next = d.segment;
  // When the budget is short of the length the block's data ends inside
  // this segment, and every later one gets no bytes at all.
  d.left = budget > 0 ? static_cast<int32_t>(budget) : 0;
  d.segment += d.left;
  int64_t rest = bytes_left - length;
  if (rest < INT32_MIN) rest = INT32_MIN;
  bytes_left = static_cast<int32_t>(rest);
}

// First byte of a segment; it counts against the budget like any other.
uint32_t first_byte(MqDecoder& d) {
  const uint32_t byte = mq_peek_byte(d);
  if (d.left > 0) d.next++;
  d.left--;
  return byte;
}

}  // namespace

void mq_decoder_begin(MqDecoder& d, const uint8_t* data) {
  d.a = 0x8000;
  d.ct = 0;
  d.b = 0xFF;
  d.c = 0;
  load_contexts(d.mps, d.state);
  d.left = 0;
  d.next = data;
  d.segment = data;
}

void mq_reset_contexts(MqDecoder& d) { load_contexts(d.mps, d.state); }

void mq_start_segment(MqDecoder& d, const uint32_t*& cursor, int32_t& bytes_left) {
  open_segment(d, cursor, bytes_left);
  d.a = 0x8000;
  d.b = first_byte(d);
  d.c = d.b << 16;
  d.ct = 0;
  mq_bytein(d);
  d.c <<= 7;
  d.ct -= 7;
}

void mq_start_raw_segment(MqDecoder& d, const uint32_t*& cursor, int32_t& bytes_left) {
  open_segment(d, cursor, bytes_left);
  d.ct = 8;
  d.b = first_byte(d);
}

int32_t mq_switch_at_pass(MqDecoder& d, const uint32_t*& cursor, int32_t pass, int32_t& bytes_left) {
  if (pass == 0) {
    mq_start_segment(d, cursor, bytes_left);
    return 0;
  }
  if (pass < 10) return 0;
  const int32_t kind = (pass - 10) % 3;  // 0 significance, 1 refinement, 2 cleanup
  if (kind == 0) {
    mq_start_raw_segment(d, cursor, bytes_left);
    return 1;
  }
  if (kind == 2) {
    mq_start_segment(d, cursor, bytes_left);
    return 0;
  }
  return 1;
}

void mq_encoder_begin(MqEncoder& e, uint8_t* out, uint32_t capacity) {
  load_contexts(e.mps, e.state);
  e.bytes = 0;
  e.next = out;
  e.end = out + capacity;
  e.overflow = 0;
  mq_encoder_restart(e);
}

void mq_reset_contexts(MqEncoder& e) { load_contexts(e.mps, e.state); }

void mq_encoder_restart(MqEncoder& e) {
  e.a = 0x8000;
  e.c = 0;
  e.b = 0;
  e.ct = 12;
  e.byteouts = 0;
  e.start = e.next;
}

namespace {

// The pending byte goes out, then the tail the decoder's fill restores is
// dropped (never below the codeword's start).
void finish_codeword(MqEncoder& e) {
  if (e.byteouts > 0) {
    if (e.next != e.end) {
      *e.next++ = static_cast<uint8_t>(e.b);
    } else {
      e.overflow = 1;
    }
    e.bytes++;
  }
  if (e.overflow) return;
  const uint32_t n = static_cast<uint32_t>(e.next - e.start);
  const uint32_t kept = mq_trim_tail(e.start, n);
  e.next -= n - kept;
  e.bytes -= static_cast<int32_t>(n - kept);
}

}  // namespace

void mq_flush(MqEncoder& e) {
  const uint32_t top = e.c + e.a;
  e.c |= 0xFFFF;
  if (e.c >= top) e.c -= 0x8000;
  // The two bytes of the termination; the last one formed is still pending.
  for (int32_t i = 0; i < 2; i++) {
    e.c <<= e.ct;
    mq_byteout(e);
  }
  finish_codeword(e);
}

void mq_flush_predictable(MqEncoder& e) {
  // The next byte formed holds bits 26 - CT down to 19 - CT of C (one fewer
  // after a 0xFF); the interval's lower end C is pinned once bit 15, the top
  // bit of A, is out: 12 - CT more bits. Untouched, CT is 12 and nothing
  // goes out.
  int32_t k = 12 - e.ct;
  while (k > 0) {
    e.c <<= e.ct;
    e.ct = 0;
    mq_byteout(e);
    k -= e.ct;
  }
  finish_codeword(e);
}

namespace {

// The bytes BYTEOUT would put out, from the pending byte on, for a C of
// `c` until every bit of it is in a byte. False on a carry out of the
// codeword's first byte.
bool bytes_of(const MqEncoder& e, uint32_t c, uint8_t* bytes, uint8_t* count) {
  uint32_t b = e.b;
  int32_t ct = e.ct;
  bool pending = e.byteouts > 0;
  uint8_t n = 0;
  for (int32_t i = 0; i < 6; ++i) {
    c <<= ct;
    if (pending) bytes[n++] = static_cast<uint8_t>(b);
    if (b == 0xFF) {
      // The stuffed bit takes any carry.
      b = c >> 20;
      c &= 0xFFFFF;
      ct = 7;
    } else if (c < 0x8000000) {
      b = c >> 19;
      c &= 0x7FFFF;
      ct = 8;
    } else {
      if (!pending) return false;
      ++b;
      bytes[n - 1]++;
      if (b == 0xFF) {
        b = (c >> 20) & 0x7F;
        c &= 0xFFFFF;
        ct = 7;
      } else {
        b = (c >> 19) & 0xFF;
        c &= 0x7FFFF;
        ct = 8;
      }
    }
    pending = true;
    if (c == 0) break;
  }
  bytes[n++] = static_cast<uint8_t>(b);
  *count = n;
  return true;
}

// Appends a byte to a bit string as the decoder reads it: 8 bits, or after
// a 0xFF 7 bits on, its top bit (the stuffed one) adding into the 0xFF as a
// carry.
void append_byte(uint64_t& value, int32_t& bits, uint32_t byte, uint32_t previous) {
  const int32_t n = previous == 0xFF ? 7 : 8;
  value = (value << n) + byte;
  bits += n;
}

uint64_t value_of(const uint8_t* bytes, uint32_t count, uint32_t before, int32_t* bits) {
  uint64_t v = 0;
  *bits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    append_byte(v, *bits, bytes[i], before);
    before = bytes[i];
  }
  return v;
}

}  // namespace

void mq_interval(const MqEncoder& e, MqInterval& interval) {
  interval.at = e.bytes;
  interval.low_count = interval.top_count = 0;
  bytes_of(e, e.c, interval.low, &interval.low_count);
  interval.unbounded = !bytes_of(e, e.c + e.a, interval.top, &interval.top_count);
}

uint32_t mq_truncation_length(const uint8_t* data, uint32_t available, const MqInterval& interval) {
  const uint32_t at = static_cast<uint32_t>(interval.at);
  if (at >= available) return available;
  // Everything from byte `at` on, as numbers of bits most significant first.
  const uint32_t before = at > 0 ? data[at - 1] : 0;
  int32_t low_bits = 0, top_bits = 0;
  const uint64_t low = value_of(interval.low, interval.low_count, before, &low_bits);
  const uint64_t top = value_of(interval.top, interval.top_count, before, &top_bits);
  // Candidates from `at` on: their bits plus the 1 bits after them, which
  // add one unit of their last bit; the decoder's value lies just below
  // that sum, above the lower end when the sum exceeds it.
  uint64_t x = 0;
  int32_t xbits = 0;
  uint32_t previous = before;
  for (uint32_t length = at; length <= available && length - at <= 7; ++length) {
    if (length > at) {
      append_byte(x, xbits, data[length - 1], previous);
      previous = data[length - 1];
    }
    int32_t width = xbits > top_bits ? xbits : top_bits;
    if (low_bits > width) width = low_bits;
    const uint64_t filled = (x + 1) << (width - xbits);
    const bool below_top = interval.unbounded || filled <= top << (width - top_bits);
    if (below_top && filled > low << (width - low_bits)) return length;
  }
  return available;
}

int32_t mq_estimated_length(const MqEncoder& e) {
  // The pending byte and the 27 - CT bits of C below it fit in four more
  // bytes unless bit stuffing (after a pending 0xFF, or a 0xFE a carry may
  // still raise, and after one 0xFF further on) leaves too little room.
  const int32_t room = 22 + (e.b < 0xFE ? 1 : 0);
  return e.bytes + 4 + (27 - e.ct > room ? 1 : 0);
}

void mq_raw_begin(MqEncoder& e) {
  e.b = 0;
  e.c = 0;
  e.ct = 8;
  e.start = e.next;
}

void mq_raw_flush(MqEncoder& e) {
  if (e.c > 0) {
    uint32_t pad = 0;
    while (e.ct > 0) {
      e.ct--;
      e.b |= pad << e.ct;
      pad ^= 1;
    }
    if (e.next != e.end) {
      *e.next++ = static_cast<uint8_t>(e.b);
    } else {
      e.overflow = 1;
    }
    e.bytes++;
  } else if (!e.overflow && e.next > e.start && e.next[-1] == 0xFF) {
    e.next--;
    e.bytes--;
  }
  e.b = 0;
  e.c = 0;
  e.ct = 8;
}

}  // namespace kestrove
