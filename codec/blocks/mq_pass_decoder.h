// The MQ decision procedure the coding passes run: the same decisions as
// mq_decode, from the same state table, on a copy of the decoder held in
// locals for the length of one pass. A context is one word holding its Qe,
// and one table load gives the word that follows. Branch-free
// decisions pay off: on the noisy low bit-planes of lossless data the
// branches of the textbook procedure are mispredicted about half the time.
#pragma once

#include <cstdint>

#include "blocks/block_stripes.h"
#include "blocks/mq_coder.h"

namespace kestrove {

// A context as the passes hold it: Qe in bits 0-15 and the byte state * 2 +
// MPS from bit 16, so that one load gives both; the table gives the word that
// follows an MPS (entry 2i) and an LPS (2i + 1) of byte i.
// Bits 24-27 give the shifts that renormalise an A of Qe.
constexpr uint32_t pass_context_word(uint32_t byte) {
  const uint32_t qe = mq_qe(kMqStates[byte >> 1]);
  uint32_t shifts = 0;
  while ((qe << shifts) < 0x8000) ++shifts;
  return qe | byte << 16 | shifts << 24;
}

struct PassSuccessors {
  uint32_t word[4 * kMqStateCount];
  uint32_t of_byte[2 * kMqStateCount];  // the word of each byte
};

constexpr PassSuccessors make_pass_successors() {
  PassSuccessors t{};
  for (uint32_t i = 0; i < 2 * kMqStateCount; ++i) {
    t.word[2 * i] = pass_context_word(kPassStates.s[i].nmps);
    t.word[2 * i + 1] = pass_context_word(kPassStates.s[i].nlps);
    t.of_byte[i] = pass_context_word(i);
  }
  return t;
}

inline constexpr PassSuccessors kPassSuccessors = make_pass_successors();

// A pass's working copy of the decoder: made from the MqDecoder when the
// pass starts, its contexts in the given 19-word array; save() writes it back.
// Only A, C and CT are copied: what just BYTEIN needs (B, the budget and the
// read position) stays in the record, which leaves registers to the pass.
struct MqPassDecoder {
  uint32_t a;
  uint32_t c;
  int32_t ct;
  MqDecoder* in;
  // Kept apart from the registers (in the pass's own array) so that the
  // registers can live in machine registers.
  uint32_t* cx;

  MqPassDecoder(MqDecoder& d, uint32_t* contexts) : a(d.a), c(d.c), ct(d.ct), in(&d), cx(contexts) {
    for (int32_t i = 0; i < kMqContextCount; ++i)
      cx[i] = kPassSuccessors.of_byte[2 * (d.state[i] - kMqStates) + d.mps[i]];
  }

  void save(MqDecoder& d) const {
    d.a = a;
    d.c = c;
    d.ct = ct;
    d.b = in->b;
    d.left = in->left;
    d.next = in->next;
    for (int32_t i = 0; i < kMqContextCount; ++i) {
      d.state[i] = kMqStates + ((cx[i] >> 17) & 0x7F);
      d.mps[i] = (cx[i] >> 16) & 1;
    }
  }

  // BYTEIN, as mq_bytein: past the budget the bytes read as 0xFF.
  KESTROVE_ALWAYS_INLINE void byte_in() {
    MqDecoder& d = *in;
    const bool real = d.left > 0;
    const uint32_t byte = real ? *d.next : 0xFFu;
    d.left--;
    if (d.b == 0xFF) {
      if (byte > 0x8F) {
        c += 0xFF00;
        ct = 8;
        return;
      }
      c += byte << 9;
      ct = 7;
    } else {
      c += byte << 8;
      ct = 8;
    }
    d.b = byte;
    d.next += real;
  }

  // RENORMD: n shifts (those that set bit 15 of A), taking bytes as needed.
  KESTROVE_ALWAYS_INLINE void renormalise(int32_t n) {
    if (n <= ct) {
      a <<= n;
      c <<= n;
      ct -= n;
      return;
    }
    for (;;) {
      if (ct == 0) byte_in();
      const int32_t k = n < ct ? n : ct;
      a <<= k;
      c <<= k;
      ct -= k;
      n -= k;
      if (n == 0) return;
    }
  }

  // DECODE without branches on the decision. Masks of all ones stand for
  // "the lower sub-interval" (Chigh < Qe) and "exchange" (A < Qe after the
  // subtraction); the decision is the LPS exactly when they disagree, and
  // the state moves whenever A needs renormalising.
  KESTROVE_ALWAYS_INLINE uint32_t decode(int32_t context) {
    const uint32_t w = cx[context];
    const uint32_t qe = w & 0xFFFF;
    a -= qe;
    // All values here are below 2^16: the differences carry their sign.
    const uint32_t lower = static_cast<uint32_t>(static_cast<int32_t>((c >> 16) - qe) >> 31);
    const uint32_t exchange = static_cast<uint32_t>(static_cast<int32_t>(a - qe) >> 31);
    const uint32_t lps = lower ^ exchange;
    const uint32_t renorm = lower | ~static_cast<uint32_t>(static_cast<int32_t>(a << 16) >> 31);
    // The shifts: those of Qe for the lower sub-interval; for the upper one
    // at most 2, A being at least 0x8000 before the decision and Qe at most
    // 0x5601.
    const uint32_t upper_shifts = static_cast<uint32_t>(a < 0x8000) + static_cast<uint32_t>(a < 0x4000);
    const uint32_t shifts = (upper_shifts & ~lower) | ((w >> 24) & lower);
    c -= (qe << 16) & ~lower;
    a = (a & ~lower) | (qe & lower);
    const uint32_t next_word = kPassSuccessors.word[((w >> 15) & 0xFE) | (lps & 1)];
    cx[context] = w ^ ((w ^ next_word) & renorm);
    renormalise(static_cast<int32_t>(shifts));
    return ((w >> 16) ^ lps) & 1;
  }

  // A sign, by its index in kSignContexts.
  KESTROVE_ALWAYS_INLINE uint32_t sign(uint32_t index) {
    const uint32_t w = kSignContexts.word[index];
    return decode(static_cast<int32_t>(w & 0xFF)) ^ (w >> 31);
  }

  bool ran_out() const { return in->left < 0; }
};

}  // namespace kestrove
