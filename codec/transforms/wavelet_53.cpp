#include "transforms/wavelet_53.h"

#include <cstddef>

namespace kestrove {
namespace {

// 32-bit two's complement arithmetic: sums wrap instead of overflowing, so
// that phantom rows of arbitrary content are harmless.
constexpr int32_t add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// (a + b) >> 1: prediction of an odd sample from its even neighbours.
constexpr int32_t predict(int32_t a, int32_t b) { return add(a, b) >> 1; }
// (a + b + 2) >> 2: update of an even sample from its odd neighbours.
constexpr int32_t update(int32_t a, int32_t b) { return add(add(a, b), 2) >> 2; }
// (a + 1) >> 1: the update when both odd neighbours are the same sample.
constexpr int32_t update1(int32_t a) { return add(a, 1) >> 1; }

// Forward lifting of n samples spaced s apart, in place, ends mirrored.
void fwd_line(int32_t* x, ptrdiff_t s, uint32_t n, bool first_even) {
  if (n == 1) {
    if (!first_even) x[0] = add(x[0], x[0]);
    return;
  }
  const ptrdiff_t end = static_cast<ptrdiff_t>(n) * s;
  ptrdiff_t i;  // next odd sample; the even sample at i - s waits for it
  int32_t d;    // high-pass result left of the waiting even sample
  if (first_even) {
    d = sub(x[s], predict(x[0], n > 2 ? x[2 * s] : x[0]));
    x[0] = add(x[0], update1(d));
    x[s] = d;
    i = 3 * s;
  } else {
    d = sub(x[0], x[s]);
    x[0] = d;
    i = 2 * s;
  }
  for (; i + s < end; i += 2 * s) {
    const int32_t e = sub(x[i], predict(x[i - s], x[i + s]));
    x[i - s] = add(x[i - s], update(d, e));
    x[i] = e;
    d = e;
  }
  if (i < end) {  // the last sample is odd
    const int32_t e = sub(x[i], x[i - s]);
    x[i - s] = add(x[i - s], update(d, e));
    x[i] = e;
  } else if (i == end) {  // the last sample is even
    x[i - s] = add(x[i - s], update1(d));
  }
}

// Inverse lifting of n samples spaced s apart, in place, ends mirrored.
void inv_line(int32_t* x, ptrdiff_t s, uint32_t n, bool first_even) {
  if (n == 1) {
    if (!first_even) x[0] >>= 1;
    return;
  }
  const ptrdiff_t end = static_cast<ptrdiff_t>(n) * s;
  ptrdiff_t i;  // next even sample; the odd sample at i - s waits for it
  if (first_even) {
    x[0] = sub(x[0], update1(x[s]));
    i = 2 * s;
  } else {
    x[s] = sub(x[s], update(x[0], n > 2 ? x[2 * s] : x[0]));
    x[0] = add(x[0], x[s]);
    i = 3 * s;
  }
  for (; i + s < end; i += 2 * s) {
    x[i] = sub(x[i], update(x[i - s], x[i + s]));
    x[i - s] = add(x[i - s], predict(x[i - 2 * s], x[i]));
  }
  if (i < end) {  // the last sample is even
    x[i] = sub(x[i], update1(x[i - s]));
    x[i - s] = add(x[i - s], predict(x[i - 2 * s], x[i]));
  } else if (i == end) {  // the last sample is odd
    x[i - s] = add(x[i - s], x[i - 2 * s]);
  }
}

// One level of the decomposition with the 5/3 carry.
struct Level : LevelView {
  int32_t* ce;  // carried even row
  int32_t* co;  // carried odd row
};

constexpr uint32_t kLevelSlots = 33;

void setup_levels(Level* lv, int32_t* carry, const LevelGeometry& g, uint32_t vstep, uint32_t hstep, uint32_t nl,
                  uint32_t x0) {
  int32_t* c = carry;
  for (uint32_t l = nl; l >= 1; l--) {
    Level& L = lv[l];
    static_cast<LevelView&>(L) = level_view(g, vstep, hstep, l, x0);
    L.ce = c;
    L.co = c + L.width;
    c += 2 * L.n;
  }
}

void hinv(const Level& L, int32_t* row) { inv_line(row, L.h, L.width, L.first_even_x); }
void hfwd(const Level& L, int32_t* row) { fwd_line(row, L.h, L.width, L.first_even_x); }

// ---- inverse ----

// The first real row is the even row at src (no odd row above it); the odd
// row below is carried and written by the step that completes it.
void inv_first_pair(const Level& L, int32_t* src) {
  int32_t* odd = src + L.v;
  hinv(L, src);
  hinv(L, odd);
  for (ptrdiff_t c = 0; c < L.n; c++) {
    const ptrdiff_t k = c * L.h;
    const int32_t e = sub(src[k], update1(odd[k]));
    src[k] = e;
    L.ce[c] = e;
    L.co[c] = odd[k];
  }
}

// New even row at src, carried odd row completed at out = src - v.
// kTop: the carried odd row is the first real row. kLast: the new even row
// is the last one (no odd row follows it).
template <bool kTop, bool kLast>
void inv_pair_step(const Level& L, int32_t* out, int32_t* src) {
  int32_t* odd = src + L.v;
  hinv(L, src);
  if constexpr (!kLast) hinv(L, odd);
  for (ptrdiff_t c = 0; c < L.n; c++) {
    const ptrdiff_t k = c * L.h;
    const int32_t co = L.co[c];
    int32_t e;
    if constexpr (kLast) {
      e = sub(src[k], update1(co));
    } else {
      e = sub(src[k], update(co, odd[k]));
    }
    if constexpr (kTop) {
      out[k] = add(co, e);
    } else {
      out[k] = add(co, predict(L.ce[c], e));
    }
    src[k] = e;
    if constexpr (!kLast) {
      L.ce[c] = e;
      L.co[c] = odd[k];
    }
  }
}

void inv_first_step(const Level& L, int32_t* p) {
  if (L.width == 0) return;
  uint32_t& g = *L.rows;
  int32_t* src = p + L.off;
  if (g == 1) {
    hinv(L, src);
    g = 0;
  } else if (g >= 2) {
    inv_first_pair(L, src);
    g -= 1;
  }
}

void inv_steady_step(const Level& L, int32_t* p) {
  if (L.width == 0) return;
  uint32_t& g = *L.rows;
  int32_t* src = p + L.off;
  int32_t* out = src - L.v;
  if (g == L.height && !L.first_even_y) {
    // The carried odd row is the first real row.
    if (g == 1) {
      for (ptrdiff_t c = 0; c < L.n; c++) out[c * L.h] = L.co[c] >> 1;
      g = 0;
    } else if (g == 2) {
      inv_pair_step<true, true>(L, out, src);
      g = 0;
    } else if (g >= 3) {
      inv_pair_step<true, false>(L, out, src);
      g -= 2;
    }
  } else if (g == L.height + 1 && L.first_even_y) {
    // The carried odd slot is phantom; the new even row is the first real row.
    if (g == 2) {
      hinv(L, src);
      g = 0;
    } else if (g >= 3) {
      inv_first_pair(L, src);
      g -= 2;
    }
  } else if (g >= 3) {
    inv_pair_step<false, false>(L, out, src);
    g -= 2;
  } else if (g == 2) {
    inv_pair_step<false, true>(L, out, src);
    g = 0;
  } else if (g == 1) {
    // The carried odd row is the last row.
    for (ptrdiff_t c = 0; c < L.n; c++) out[c * L.h] = add(L.co[c], L.ce[c]);
    g = 0;
  }
}

void inv_final_step(const Level& L, int32_t* p) {
  uint32_t& g = *L.rows;
  if (L.width == 0 || g == 0) return;
  // The carried odd row is the last row of the level.
  int32_t* out = p + L.off - L.v;
  if (L.height == 1) {
    for (ptrdiff_t c = 0; c < L.n; c++) out[c * L.h] = L.co[c] >> 1;
  } else {
    for (ptrdiff_t c = 0; c < L.n; c++) out[c * L.h] = add(L.co[c], L.ce[c]);
  }
  g -= 1;
}

// A steady pass from level l down: this level's step, then the level below
// for the rows between the previous and the current even slot, then the
// level below on the current one.
void inv_steady(const Level* lv, uint32_t l, int32_t* p) {
  inv_steady_step(lv[l], p);
  if (l > 1) {
    inv_steady(lv, l - 1, p - lv[l].v);
    inv_steady(lv, l - 1, p);
  }
}

void inv_final(const Level* lv, uint32_t l, int32_t* p) {
  inv_final_step(lv[l], p);
  if (l > 1) {
    inv_steady(lv, l - 1, p - lv[l].v);
    inv_final(lv, l - 1, p);
  }
}

// ---- forward ----

// Even row at src0 (its input read from e0row), odd row at src0 + v, next
// even row at src0 + 2v. kFirst: the even row is the first real row (no odd
// row above it). kLastOdd: the odd row is the last row (no even row below).
// Writes both rows transformed; the next even row stays as it is.
template <bool kFirst, bool kLastOdd>
void fwd_pair_step(const Level& L, int32_t* src0, const int32_t* e0row) {
  int32_t* odd = src0 + L.v;
  const int32_t* next = odd + L.v;
  for (ptrdiff_t c = 0; c < L.n; c++) {
    const ptrdiff_t k = c * L.h;
    const int32_t e0 = e0row[k];
    int32_t d;
    if constexpr (kLastOdd) {
      d = sub(odd[k], e0);
    } else {
      d = sub(odd[k], predict(e0, next[k]));
    }
    if constexpr (kFirst) {
      src0[k] = add(e0, update1(d));
    } else {
      src0[k] = add(e0, update(L.co[c], d));
    }
    odd[k] = d;
    L.co[c] = d;
  }
  hfwd(L, src0);
  hfwd(L, odd);
}

// The only real row is odd: doubled, then transformed horizontally.
void fwd_lone_odd(const Level& L, int32_t* row) {
  for (ptrdiff_t c = 0; c < L.n; c++) row[c * L.h] = add(row[c * L.h], row[c * L.h]);
  hfwd(L, row);
}

// The even row at src0 is the last row.
void fwd_last_even(const Level& L, int32_t* src0) {
  for (ptrdiff_t c = 0; c < L.n; c++) src0[c * L.h] = add(src0[c * L.h], update1(L.co[c]));
  hfwd(L, src0);
}

void fwd_first_step(const Level& L, int32_t* p) {
  if (L.width == 0) return;
  uint32_t& g = *L.rows;
  int32_t* src0 = p + L.off;
  if (g == 1) {
    hfwd(L, src0);
    g = 0;
  } else if (g == 2 && L.height == 2) {
    fwd_pair_step<true, true>(L, src0, src0);
    g = 0;
  } else if (g == 2) {
    // Slot 0 is phantom, the only real row is the odd slot.
    fwd_lone_odd(L, src0 + L.v);
    g = 0;
  } else if (g >= 3) {
    // With an odd first row the even neighbour below stands in for the
    // missing one above; the result at src0 lands in a phantom row.
    fwd_pair_step<true, false>(L, src0, L.first_even_y ? src0 : src0 + 2 * L.v);
    g -= 2;
  }
}

void fwd_steady_step(const Level& L, int32_t* p) {
  if (L.width == 0) return;
  uint32_t& g = *L.rows;
  int32_t* src0 = p + L.off;
  if (g == L.height && L.first_even_y) {
    // The carried even row is the first real row.
    if (g == 1) {
      hfwd(L, src0);
      g = 0;
    } else if (g == 2) {
      fwd_pair_step<true, true>(L, src0, src0);
      g = 0;
    } else if (g >= 3) {
      fwd_pair_step<true, false>(L, src0, src0);
      g -= 2;
    }
  } else if (g == L.height + 1 && !L.first_even_y) {
    // The carried even slot is phantom; the first real row is the odd slot.
    if (g == 2) {
      fwd_lone_odd(L, src0 + L.v);
      g = 0;
    } else if (g >= 3) {
      fwd_pair_step<true, false>(L, src0, src0 + 2 * L.v);
      g -= 2;
    }
  } else if (g >= 3) {
    fwd_pair_step<false, false>(L, src0, src0);
    g -= 2;
  } else if (g == 2) {
    fwd_pair_step<false, true>(L, src0, src0);
    g = 0;
  } else if (g == 1) {
    fwd_last_even(L, src0);
    g = 0;
  }
}

void fwd_final_step(const Level& L, int32_t* p) {
  uint32_t& g = *L.rows;
  if (L.width == 0 || g == 0) return;
  int32_t* src0 = p + L.off;
  if (g == 1) {
    if (L.height == 1) {
      hfwd(L, src0);
    } else {
      fwd_last_even(L, src0);
    }
  } else if (g == L.height) {
    fwd_pair_step<true, true>(L, src0, src0);
  } else if (L.height == 1) {
    fwd_lone_odd(L, src0 + L.v);
  } else {
    fwd_pair_step<false, true>(L, src0, src0);
  }
  g = 0;
}

// Each level first runs the passes of the level below that produce its
// input rows, then its own step.
void fwd_steady(const Level* lv, uint32_t l, int32_t* p) {
  if (l > 1) {
    fwd_steady(lv, l - 1, p + lv[l].v);
    fwd_steady(lv, l - 1, p + 2 * lv[l].v);
  }
  fwd_steady_step(lv[l], p);
}

void fwd_first(const Level* lv, uint32_t l, int32_t* p) {
  if (l > 1) {
    fwd_first(lv, l - 1, p);
    fwd_steady(lv, l - 1, p + lv[l].v);
    fwd_steady(lv, l - 1, p + 2 * lv[l].v);
  }
  fwd_first_step(lv[l], p);
}

void fwd_final(const Level* lv, uint32_t l, int32_t* p) {
  if (l > 1) fwd_final(lv, l - 1, p + lv[l].v);
  fwd_final_step(lv[l], p);
}

}  // namespace

void rev53_inverse_strip(int32_t* p, int32_t* carry, const LevelGeometry& geometry, uint32_t vstep, uint32_t hstep,
                         uint32_t nl, uint32_t x0, int32_t pass) {
  if (nl == 0 || nl >= kLevelSlots || hstep == 0) return;
  Level lv[kLevelSlots];
  setup_levels(lv, carry, geometry, vstep, hstep, nl, x0);
  if (pass == kPassFirst) {
    for (uint32_t l = nl; l >= 1; l--) inv_first_step(lv[l], p);
  } else if (pass == kPassSteady) {
    inv_steady(lv, nl, p);
  } else if (pass == kPassFinal) {
    inv_final(lv, nl, p);
  }
}

void rev53_forward_strip(int32_t* p, int32_t* carry, const LevelGeometry& geometry, uint32_t vstep, uint32_t hstep,
                         uint32_t nl, uint32_t x0, int32_t pass) {
  if (nl == 0 || nl >= kLevelSlots || hstep == 0) return;
  Level lv[kLevelSlots];
  setup_levels(lv, carry, geometry, vstep, hstep, nl, x0);
  if (pass == kPassFirst) {
    fwd_first(lv, nl, p);
  } else if (pass == kPassSteady) {
    fwd_steady(lv, nl, p);
  } else if (pass == kPassFinal) {
    fwd_final(lv, nl, p);
  }
}

}  // namespace kestrove
