#include "packets/header_bits.h"

namespace kestrove {

void bits_start(HeaderBits& b, uint8_t* buffer, int32_t capacity, uint8_t mode) {
  b.mode = mode;
  b.count = 0;
  b.capacity = capacity > 0 ? capacity : 0;
  b.position = 7;
  b.current = buffer;
  b.start = buffer;
  if (mode == kBitsWrite && b.capacity > 0) *b.current = 0;
}

uint8_t bits_read(HeaderBits& b) {
  if (b.count >= b.capacity) return kNoBit;
  uint8_t byte = *b.current;
  auto bit = static_cast<uint8_t>((byte >> b.position) & 1);
  if (b.position > 0) {
    --b.position;
    return bit;
  }
  ++b.count;
  ++b.current;
  b.position = 7;
  if (byte == 0xFF) {
    // The next byte's top bit is the stuffed 0.
    if (b.count >= b.capacity) return kNoBit;
    b.position = 6;
    if (*b.current & 0x80) return kNoBit;
  }
  return bit;
}

int32_t bits_write(HeaderBits& b, uint32_t bit) {
  if (b.count >= b.capacity) return JP2_ERR_BUFFER_FULL;
  if (bit) *b.current = static_cast<uint8_t>(*b.current | (1u << b.position));
  if (b.position > 0) {
    --b.position;
    return 0;
  }
  uint8_t done = *b.current;
  ++b.count;
  ++b.current;
  b.position = 7;
  if (b.count < b.capacity) *b.current = 0;
  if (done == 0xFF) {
    if (b.count >= b.capacity) return JP2_ERR_BUFFER_FULL;
    b.position = 6;  // the stuffed 0 is already there: the byte was cleared
  }
  return 0;
}

int32_t bits_write_n(HeaderBits& b, uint32_t value, uint32_t n) {
  int32_t st = 0;
  while (n > 0) {
    --n;
    st = bits_write(b, (value >> n) & 1);
  }
  return st;
}

int32_t bits_align(HeaderBits& b) {
  if (b.position == 7) return 0;
  if (b.count >= b.capacity) return JP2_ERR_SYNTAX;
  uint8_t done = *b.current;
  ++b.count;
  ++b.current;
  b.position = 7;
  if (b.mode == kBitsWrite) {
    if (b.count < b.capacity) *b.current = 0;
  } else if (done == 0xFF && b.count < b.capacity) {
    // A partial byte padded to 0xFF is followed by its stuffed byte.
    ++b.count;
    ++b.current;
  }
  return 0;
}

// ---- Contribution codewords ----

int32_t read_pass_count(HeaderBits& b, uint32_t* passes) {
  // Five forms of 1, 2, 4, 9 and 16 bits in all. Each form's payload follows
  // the bits of the forms before it; a payload of all 1 bits (other than the
  // last form's) means the value lies in a later form.
  struct Form {
    uint32_t bits;    // payload bits
    uint32_t offset;  // value of payload 0
  };
  static constexpr Form kForms[] = {{1, 1}, {1, 2}, {2, 3}, {5, 6}, {7, 37}};
  constexpr uint32_t kLast = sizeof(kForms) / sizeof(kForms[0]) - 1;
  for (uint32_t i = 0; i <= kLast; ++i) {
    const Form& f = kForms[i];
    uint32_t v = 0;
    for (uint32_t j = 0; j < f.bits; ++j) {
      uint8_t bit = bits_read(b);
      if (bit == kNoBit) return JP2_ERR_PACKET_HEADER;
      v = v << 1 | bit;
    }
    if (i == kLast || v != (1u << f.bits) - 1) {
      // A one-bit form ends only on its 0, so offset + v is its offset.
      *passes = f.offset + v;
      return 0;
    }
  }
  return JP2_ERR_PACKET_HEADER;  // not reached: the last form always ends
}

int32_t write_pass_count(HeaderBits& b, uint32_t passes) {
  if (passes == 0 || passes > kMaxContributionPasses) return JP2_ERR_VALUE;
  if (passes == 1) return bits_write(b, 0);
  if (passes == 2) return bits_write_n(b, 0x2, 2);
  if (passes <= 5) return bits_write_n(b, (0x3u << 2) | (passes - 3), 4);
  if (passes <= 36) {
    bits_write_n(b, 0xF, 4);
    return bits_write_n(b, passes - 6, 5);
  }
  bits_write_n(b, 0x1FF, 9);
  return bits_write_n(b, passes - 37, 7);
}

int32_t read_lblock_increase(HeaderBits& b, int32_t* lblock) {
  int32_t l = *lblock;
  for (;;) {
    uint8_t bit = bits_read(b);
    if (bit == kNoBit) return JP2_ERR_PACKET_HEADER;
    if (bit == 0) break;
    if (++l > kMaxLblock) return JP2_ERR_PACKET_HEADER;
  }
  *lblock = l;
  return 0;
}

int32_t write_lblock_increase(HeaderBits& b, uint32_t increase) {
  for (uint32_t i = 0; i < increase; ++i) bits_write(b, 1);
  return bits_write(b, 0);
}

uint32_t split_segments(uint8_t bypass, uint8_t terminate_each, uint32_t received, uint32_t passes, Segment* out) {
  if (!terminate_each && !bypass) {
    out[0] = {passes, 0};
    return 1;
  }
  uint32_t n = 0;
  uint32_t k = received;
  uint32_t left = passes;
  while (left > 0) {
    Segment s;
    if (terminate_each) {
      s = {1, k};
    } else if (k < 10) {
      // Passes 0 to 9 are one arithmetic-coded segment.
      s = {left < 10 - k ? left : 10 - k, 0};
    } else {
      // Then groups of three: significance and refinement (raw), cleanup.
      uint32_t group = (k - 10) / 3;
      uint32_t phase = (k - 10) % 3;
      s.passes = (phase == 0 && left >= 2) ? 2 : 1;
      s.index = 1 + 2 * group + (phase == 2 ? 1 : 0);
    }
    out[n++] = s;
    k += s.passes;
    left -= s.passes;
  }
  return n;
}

int32_t read_segment_lengths(HeaderBits& b, int32_t lblock, const Segment* segments, uint32_t count, uint32_t* table,
                             uint32_t* layer_bytes) {
  if (lblock < 0 || lblock > kMaxLblock || count > kMaxContributionPasses) return JP2_ERR_PACKET_HEADER;
  uint32_t lengths[kMaxContributionPasses];
  uint64_t total = *layer_bytes;
  for (uint32_t i = 0; i < count; ++i) {
    const Segment& s = segments[i];
    if (s.index >= kMaxSegments || s.passes == 0) return JP2_ERR_PACKET_HEADER;
    uint32_t width = static_cast<uint32_t>(lblock) + floor_log2(s.passes);
    uint64_t v = 0;
    for (uint32_t j = 0; j < width; ++j) {
      uint8_t bit = bits_read(b);
      if (bit == kNoBit) return JP2_ERR_PACKET_HEADER;
      v = v << 1 | bit;
    }
    total += v;
    if (total > 0xFFFFFFFFu || table[s.index] + v > 0xFFFFFFFFu) return JP2_ERR_PACKET_HEADER;
    lengths[i] = static_cast<uint32_t>(v);
  }
  // Stored only once the whole contribution has been read.
  for (uint32_t i = 0; i < count; ++i) table[segments[i].index] += lengths[i];
  *layer_bytes = static_cast<uint32_t>(total);
  return 0;
}

int32_t write_segment_lengths(HeaderBits& b, int32_t* lblock, const Segment* segments, const uint32_t* lengths,
                              uint32_t count) {
  int32_t l = *lblock;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t need = lengths[i] ? static_cast<int32_t>(floor_log2(lengths[i]) + 1) : 0;
    need -= static_cast<int32_t>(floor_log2(segments[i].passes));
    if (need > l) l = need;
  }
  int32_t st = write_lblock_increase(b, static_cast<uint32_t>(l - *lblock));
  *lblock = l;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t width = static_cast<uint32_t>(l) + floor_log2(segments[i].passes);
    // A field wider than 32 bits has leading zeros.
    for (; width > 32; --width) bits_write(b, 0);
    st = bits_write_n(b, lengths[i], width);
  }
  return st;
}

}  // namespace kestrove
