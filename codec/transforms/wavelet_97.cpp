#include "transforms/wavelet_97.h"

#include <cstddef>

namespace kestrove {
namespace {

constexpr double A = kAlpha97;
constexpr double B = kBeta97;
constexpr double G = kGamma97;
constexpr double D = kDelta97;
constexpr double K = kK97;
constexpr double IK = kInvK97;

// ---- One-dimensional pieces, shared by rows and columns ----
//
// A signal is seen through slots numbered from an even position, so slot i
// is low-pass for even i; v[f..g-1] hold the real samples.

// One lifting step on the slots of one parity of a short signal, missing
// neighbours mirrored.
void short_step(double* v, uint32_t f, uint32_t g, uint32_t parity, double c) {
  for (uint32_t i = f + ((f ^ parity) & 1); i < g; i += 2) {
    const double above = i > f ? v[i - 1] : v[i + 1];
    const double below = i + 1 < g ? v[i + 1] : v[i - 1];
    v[i] += c * (above + below);
  }
}

// A whole signal of at most six slots.
void short_forward(double* v, uint32_t f, uint32_t g) {
  if (g - f == 1) {
    if (f & 1) v[f] *= 2;
    return;
  }
  short_step(v, f, g, 1, A);
  short_step(v, f, g, 0, B);
  short_step(v, f, g, 1, G);
  short_step(v, f, g, 0, D);
  for (uint32_t i = f; i < g; i++) v[i] *= (i & 1) ? K : IK;
}

void short_inverse(double* v, uint32_t f, uint32_t g) {
  if (g - f == 1) {
    if (f & 1) v[f] *= 0.5;
    return;
  }
  for (uint32_t i = f; i < g; i++) v[i] *= (i & 1) ? IK : K;
  short_step(v, f, g, 0, -D);
  short_step(v, f, g, 1, -G);
  short_step(v, f, g, 0, -B);
  short_step(v, f, g, 1, -A);
}

// Inverse wavefront, oldest row last: c3 final (already written), c2 after
// the gamma step, c1 after the delta step, c0 scaled only.
struct InvWave {
  double c0, c1, c2, c3;
};

// Start of a long inverse signal: slots f..5 real (f <= 2). Finishes slots
// f..2; slots 2..5 become the wavefront.
InvWave inverse_window(double* v, uint32_t f) {
  auto above = [&](uint32_t i) { return i > f ? v[i - 1] : v[i + 1]; };
  for (uint32_t i = f; i < 6; i++) v[i] *= (i & 1) ? IK : K;
  for (uint32_t i = f + (f & 1); i <= 4; i += 2) v[i] -= D * (above(i) + v[i + 1]);
  for (uint32_t i = f | 1; i <= 3; i += 2) v[i] -= G * (above(i) + v[i + 1]);
  for (uint32_t i = f + (f & 1); i <= 2; i += 2) v[i] -= B * (above(i) + v[i + 1]);
  if (f <= 1) v[1] -= A * (above(1) + v[2]);
  return InvWave{v[5], v[4], v[3], v[2]};
}

// New even row E and odd row O in; the two oldest open rows come out final.
inline void inverse_step(InvWave& w, double E, double O, double& r0, double& r1) {
  double e = K * E;
  const double o = IK * O;
  e -= D * (w.c0 + o);
  w.c0 -= G * (w.c1 + e);
  w.c1 -= B * (w.c2 + w.c0);
  w.c2 -= A * (w.c3 + w.c1);
  r0 = w.c2;
  r1 = w.c1;
  w.c3 = w.c1;
  w.c2 = w.c0;
  w.c1 = e;
  w.c0 = o;
}

// The signal ends with the odd row held in c0.
inline void inverse_flush3(const InvWave& w, double& r0, double& r1, double& r2) {
  const double t1 = w.c0 - 2 * G * w.c1;
  const double t2 = w.c1 - B * (t1 + w.c2);
  r0 = w.c2 - A * (t2 + w.c3);
  r1 = t2;
  r2 = t1 - 2 * A * t2;
}

// The signal ends with one more even row E.
inline void inverse_flush4(InvWave w, double E, double& r0, double& r1, double& r2, double& r3) {
  double e = K * E - 2 * D * w.c0;
  w.c0 -= G * (w.c1 + e);
  w.c1 -= B * (w.c2 + w.c0);
  w.c2 -= A * (w.c3 + w.c1);
  e -= 2 * B * w.c0;
  w.c0 -= A * (w.c1 + e);
  r0 = w.c2;
  r1 = w.c1;
  r2 = w.c0;
  r3 = e;
}

// Forward wavefront, oldest first: f0 odd after the gamma step (written,
// kept unscaled), f1 even after the beta step, f2 odd after the alpha step,
// f3 even not lifted yet.
struct FwdWave {
  double f0, f1, f2, f3;
};

// Start of a long forward signal: slots f..4 real (f <= 1). Finishes slots
// f..1 (unscaled in v); slots 1..4 become the wavefront.
FwdWave forward_window(double* v, uint32_t f) {
  v[1] += A * ((f == 0 ? v[0] : v[2]) + v[2]);
  v[3] += A * (v[2] + v[4]);
  if (f == 0) v[0] += 2 * B * v[1];
  v[2] += B * (v[1] + v[3]);
  v[1] += G * ((f == 0 ? v[0] : v[2]) + v[2]);
  if (f == 0) v[0] += 2 * D * v[1];
  return FwdWave{v[1], v[2], v[3], v[4]};
}

// New odd row O and even row E in; the two oldest open rows come out final
// and scaled.
inline void forward_step(FwdWave& w, double O, double E, double& r0, double& r1) {
  const double o = O + A * (w.f3 + E);
  w.f3 += B * (w.f2 + o);
  w.f2 += G * (w.f1 + w.f3);
  w.f1 += D * (w.f0 + w.f2);
  r0 = w.f1 * IK;
  r1 = w.f2 * K;
  w.f0 = w.f2;
  w.f1 = w.f3;
  w.f2 = o;
  w.f3 = E;
}

// The signal ends with the even row held in f3.
inline void forward_flush3(FwdWave w, double& r0, double& r1, double& r2) {
  w.f3 += 2 * B * w.f2;
  w.f2 += G * (w.f1 + w.f3);
  w.f1 += D * (w.f0 + w.f2);
  w.f3 += 2 * D * w.f2;
  r0 = w.f1 * IK;
  r1 = w.f2 * K;
  r2 = w.f3 * IK;
}

// The signal ends with one more odd row O.
inline void forward_flush4(FwdWave w, double O, double& r0, double& r1, double& r2, double& r3) {
  double o = O + 2 * A * w.f3;
  w.f3 += B * (w.f2 + o);
  w.f2 += G * (w.f1 + w.f3);
  w.f1 += D * (w.f0 + w.f2);
  o += 2 * G * w.f3;
  w.f3 += D * (w.f2 + o);
  r0 = w.f1 * IK;
  r1 = w.f2 * K;
  r2 = w.f3 * IK;
  r3 = o * K;
}

float to_float(double x) { return static_cast<float>(x); }

// Inverse lifting of n samples spaced s apart, in place: one pass with a
// four-value wavefront, closed forms for short signals.
void inverse_line(float* x, ptrdiff_t s, uint32_t n, bool first_even) {
  if (n == 0) return;
  const uint32_t f = first_even ? 0 : 1;
  const uint32_t g = n + f;
  double v[6];
  auto at = [&](uint32_t slot) -> float& { return x[static_cast<ptrdiff_t>(slot - f) * s]; };
  if (g <= 5) {
    for (uint32_t i = f; i < g; i++) v[i] = at(i);
    short_inverse(v, f, g);
    for (uint32_t i = f; i < g; i++) at(i) = to_float(v[i]);
    return;
  }
  for (uint32_t i = f; i < 6; i++) v[i] = at(i);
  InvWave w = inverse_window(v, f);
  for (uint32_t i = f; i < 3; i++) at(i) = to_float(v[i]);
  // q: the oldest open slot; the new samples are three and four slots on.
  float* q = &at(3);
  uint32_t left = g - 3;
  double r0, r1, r2, r3;
  for (; left >= 5; left -= 2, q += 2 * s) {
    inverse_step(w, q[3 * s], q[4 * s], r0, r1);
    q[0] = to_float(r0);
    q[s] = to_float(r1);
  }
  if (left == 3) {
    inverse_flush3(w, r0, r1, r2);
  } else {
    inverse_flush4(w, q[3 * s], r0, r1, r2, r3);
    q[3 * s] = to_float(r3);
  }
  q[0] = to_float(r0);
  q[s] = to_float(r1);
  q[2 * s] = to_float(r2);
}

// Forward lifting of n samples spaced s apart, in place.
void forward_line(float* x, ptrdiff_t s, uint32_t n, bool first_even) {
  if (n == 0) return;
  const uint32_t f = first_even ? 0 : 1;
  const uint32_t g = n + f;
  double v[5];
  auto at = [&](uint32_t slot) -> float& { return x[static_cast<ptrdiff_t>(slot - f) * s]; };
  if (g <= 4) {
    for (uint32_t i = f; i < g; i++) v[i] = at(i);
    short_forward(v, f, g);
    for (uint32_t i = f; i < g; i++) at(i) = to_float(v[i]);
    return;
  }
  for (uint32_t i = f; i < 5; i++) v[i] = at(i);
  FwdWave w = forward_window(v, f);
  if (f == 0) at(0) = to_float(v[0] * IK);
  at(1) = to_float(v[1] * K);
  // q: the oldest open slot; the new samples are three and four slots on.
  float* q = &at(2);
  uint32_t left = g - 2;
  double r0, r1, r2, r3;
  for (; left >= 5; left -= 2, q += 2 * s) {
    forward_step(w, q[3 * s], q[4 * s], r0, r1);
    q[0] = to_float(r0);
    q[s] = to_float(r1);
  }
  if (left == 3) {
    forward_flush3(w, r0, r1, r2);
  } else {
    forward_flush4(w, q[3 * s], r0, r1, r2, r3);
    q[3 * s] = to_float(r3);
  }
  q[0] = to_float(r0);
  q[s] = to_float(r1);
  q[2 * s] = to_float(r2);
}

// ---- Strip passes ----

// One level of the decomposition with the 9/7 lifting wavefront.
struct Level : LevelView {
  float* wave;  // four floats per column
};

constexpr uint32_t kLevelSlots = 33;

void setup_levels(Level* lv, float* carry, const LevelGeometry& g, uint32_t vstep, uint32_t hstep, uint32_t nl,
                  uint32_t x0, uint32_t scratch) {
  float* c = carry;
  for (uint32_t l = nl; l >= 1; l--) {
    Level& L = lv[l];
    static_cast<LevelView&>(L) = level_view(g, vstep, hstep, l, x0);
    L.wave = c + scratch;
    c += scratch + 4 * L.n;
  }
}

void hinv(const Level& L, float* row) { inverse_line(row, L.h, L.width, L.first_even_x); }
void hfwd(const Level& L, float* row) { forward_line(row, L.h, L.width, L.first_even_x); }

// ---- inverse ----
//
// Each level's step is chosen by its row countdown alone (plan_inverse),
// then runs in two parts: the horizontal steps on its new rows, and the
// vertical steps column by column. Those touch only their own columns and
// wavefront, so a range of columns can run on its own.

enum InvKind : uint8_t {
  kInvNone,    // nothing, or phantom slots counted
  kInvWindow,  // the signal starts in the window of six slots from src
  kInvFlush3,  // the signal ends: three rows from src - 3v
  kInvFlush4,  // the signal ends with the even row at src
  kInvStep,    // new rows at src (even) and src + v; finished rows from src - 3v
};

struct InvStep {
  InvKind kind;
  float* src;
  uint32_t g;  // row slots before the step (kInvWindow: of the window)
};

// Start of the level's signal in the window of six slots from win: the
// whole signal when it ends within five slots, else slots up to 2 and the
// wavefront. Three phantom slots at the window start are only counted.
InvStep plan_window(const Level& L, float* win) {
  uint32_t& g = *L.rows;
  if (g >= L.height + 3) {
    g -= 3;
    return InvStep{kInvNone, win, g};
  }
  if (g == 0) return InvStep{kInvNone, win, g};
  const InvStep s{kInvWindow, win, g};
  g = g <= 5 ? 0 : g - 3;
  return s;
}

InvStep plan_inverse(const Level& L, float* src) {
  uint32_t& g = *L.rows;
  if (L.width == 0) return InvStep{kInvNone, src, g};
  if (g >= L.height + 2) {
    g -= 2;  // phantom slots ahead
    return InvStep{kInvNone, src, g};
  }
  if ((g == L.height || g == L.height + 1) && L.height > 0) {
    // The real signal starts in the window from src - 4v.
    g += 1;
    return plan_window(L, src - 4 * L.v);
  }
  const InvStep s{g == 0 ? kInvNone : g == 3 ? kInvFlush3 : g == 4 ? kInvFlush4 : kInvStep, src, g};
  if (g == 3 || g == 4) {
    g = 0;
  } else if (g) {
    g -= 2;
  }
  return s;
}

// Rows of the step that take the horizontal steps, at most six.
uint32_t inverse_rows(const Level& L, const InvStep& s, float** rows) {
  uint32_t n = 0;
  if (s.kind == kInvWindow) {
    const uint32_t end = s.g < 6 ? s.g : 6;
    for (uint32_t i = s.g - L.height; i < end; i++) rows[n++] = s.src + static_cast<ptrdiff_t>(i) * L.v;
  } else if (s.kind == kInvFlush4) {
    rows[n++] = s.src;
  } else if (s.kind == kInvStep) {
    rows[n++] = s.src;
    rows[n++] = s.src + L.v;
  }
  return n;
}

InvWave load(const float* wf) { return InvWave{wf[0], wf[1], wf[2], wf[3]}; }

// The vertical steps of columns c0 to c1 - 1.
void inverse_columns(const Level& L, const InvStep& s, ptrdiff_t c0, ptrdiff_t c1) {
  double a, b, c2, d;
  if (s.kind == kInvWindow) {
    const uint32_t f = s.g - L.height, g = s.g;
    double v[6];
    auto at = [&](uint32_t i, ptrdiff_t k) -> float& { return s.src[static_cast<ptrdiff_t>(i) * L.v + k]; };
    if (g <= 5) {
      for (ptrdiff_t c = c0; c < c1; c++) {
        const ptrdiff_t k = c * L.h;
        for (uint32_t i = f; i < g; i++) v[i] = at(i, k);
        short_inverse(v, f, g);
        for (uint32_t i = f; i < g; i++) at(i, k) = to_float(v[i]);
      }
      return;
    }
    for (ptrdiff_t c = c0; c < c1; c++) {
      const ptrdiff_t k = c * L.h;
      for (uint32_t i = f; i < 6; i++) v[i] = at(i, k);
      const InvWave w = inverse_window(v, f);
      for (uint32_t i = f; i < 3; i++) at(i, k) = to_float(v[i]);
      float* wf = L.wave + 4 * c;
      wf[0] = to_float(w.c0);
      wf[1] = to_float(w.c1);
      wf[2] = to_float(w.c2);
      wf[3] = to_float(w.c3);
    }
    return;
  }
  float* src = s.src;
  float* r0 = src - 3 * L.v;
  float* r1 = src - 2 * L.v;
  float* r2 = src - L.v;
  if (s.kind == kInvFlush3) {
    for (ptrdiff_t c = c0; c < c1; c++) {
      const ptrdiff_t k = c * L.h;
      inverse_flush3(load(L.wave + 4 * c), a, b, c2);
      r0[k] = to_float(a);
      r1[k] = to_float(b);
      r2[k] = to_float(c2);
    }
  } else if (s.kind == kInvFlush4) {
    for (ptrdiff_t c = c0; c < c1; c++) {
      const ptrdiff_t k = c * L.h;
      inverse_flush4(load(L.wave + 4 * c), src[k], a, b, c2, d);
      r0[k] = to_float(a);
      r1[k] = to_float(b);
      r2[k] = to_float(c2);
      src[k] = to_float(d);
    }
  } else if (s.kind == kInvStep) {
    const float* odd = src + L.v;
    for (ptrdiff_t c = c0; c < c1; c++) {
      const ptrdiff_t k = c * L.h;
      float* wf = L.wave + 4 * c;
      InvWave w = load(wf);
      inverse_step(w, src[k], odd[k], a, b);
      r0[k] = to_float(a);
      r1[k] = to_float(b);
      wf[0] = to_float(w.c0);
      wf[1] = to_float(w.c1);
      wf[2] = to_float(w.c2);
      wf[3] = to_float(w.c3);
    }
  }
}

void run_inverse(const Level& L, const InvStep& s) {
  float* rows[6];
  const uint32_t n = inverse_rows(L, s, rows);
  for (uint32_t i = 0; i < n; i++) hinv(L, rows[i]);
  inverse_columns(L, s, 0, L.n);
}

void inv_first_dispatch(const Level& L, float* win) { run_inverse(L, plan_window(L, win)); }

void inv_steady_dispatch(const Level& L, float* src) { run_inverse(L, plan_inverse(L, src)); }

// This level's step, then the level below on the two even slots it has just
// finished.
void inv_steady(const Level* lv, uint32_t l, float* p) {
  const Level& L = lv[l];
  if (L.width > 0) inv_steady_dispatch(L, p + L.off);
  if (l > 1) {
    inv_steady(lv, l - 1, p - 3 * L.v);
    inv_steady(lv, l - 1, p - 2 * L.v);
  }
}

// ---- forward ----

// Start of the level's signal in the window of five slots from win: the
// whole signal when it ends within four slots, else slots up to 1 and the
// wavefront. Two phantom slots at the window start are only counted.
void fwd_first_dispatch(const Level& L, float* win) {
  uint32_t& g = *L.rows;
  if (g >= L.height + 2) {
    g -= 2;
    return;
  }
  if (g == 0) return;
  const uint32_t f = g - L.height;
  const uint32_t end = g < 5 ? g : 5;
  float* row[5] = {};
  for (uint32_t i = f; i < end; i++) row[i] = win + static_cast<ptrdiff_t>(i) * L.v;
  double v[5];
  if (g <= 4) {
    for (ptrdiff_t c = 0; c < L.n; c++) {
      const ptrdiff_t k = c * L.h;
      for (uint32_t i = f; i < g; i++) v[i] = row[i][k];
      short_forward(v, f, g);
      for (uint32_t i = f; i < g; i++) row[i][k] = to_float(v[i]);
    }
    for (uint32_t i = f; i < g; i++) hfwd(L, row[i]);
    g = 0;
    return;
  }
  for (ptrdiff_t c = 0; c < L.n; c++) {
    const ptrdiff_t k = c * L.h;
    for (uint32_t i = f; i < 5; i++) v[i] = row[i][k];
    const FwdWave w = forward_window(v, f);
    if (f == 0) row[0][k] = to_float(v[0] * IK);
    row[1][k] = to_float(v[1] * K);
    float* wf = L.wave + 4 * c;
    wf[0] = to_float(w.f0);
    wf[1] = to_float(w.f1);
    wf[2] = to_float(w.f2);
    wf[3] = to_float(w.f3);
  }
  for (uint32_t i = f; i < 2; i++) hfwd(L, row[i]);
  g -= 2;
}

FwdWave load_fwd(const float* wf) { return FwdWave{wf[0], wf[1], wf[2], wf[3]}; }

// Finished rows from out; new rows at out + 3v (odd) and out + 4v.
void fwd_steady_dispatch(const Level& L, float* out) {
  uint32_t& g = *L.rows;
  if (g >= L.height + 2) {
    g -= 2;  // phantom slots
    return;
  }
  if ((g == L.height || g == L.height + 1) && L.height > 0) {
    fwd_first_dispatch(L, out);  // the real signal starts here
    return;
  }
  if (g == 0) return;
  float* r1 = out + L.v;
  float* r2 = out + 2 * L.v;
  float* r3 = out + 3 * L.v;
  double a, b, c2, d;
  if (g == 3) {
    for (ptrdiff_t c = 0; c < L.n; c++) {
      const ptrdiff_t k = c * L.h;
      forward_flush3(load_fwd(L.wave + 4 * c), a, b, c2);
      out[k] = to_float(a);
      r1[k] = to_float(b);
      r2[k] = to_float(c2);
    }
    hfwd(L, out);
    hfwd(L, r1);
    hfwd(L, r2);
    g = 0;
  } else if (g == 4) {
    for (ptrdiff_t c = 0; c < L.n; c++) {
      const ptrdiff_t k = c * L.h;
      forward_flush4(load_fwd(L.wave + 4 * c), r3[k], a, b, c2, d);
      out[k] = to_float(a);
      r1[k] = to_float(b);
      r2[k] = to_float(c2);
      r3[k] = to_float(d);
    }
    hfwd(L, out);
    hfwd(L, r1);
    hfwd(L, r2);
    hfwd(L, r3);
    g = 0;
  } else {
    const float* r4 = r3 + L.v;
    for (ptrdiff_t c = 0; c < L.n; c++) {
      const ptrdiff_t k = c * L.h;
      float* wf = L.wave + 4 * c;
      FwdWave w = load_fwd(wf);
      forward_step(w, r3[k], r4[k], a, b);
      out[k] = to_float(a);
      r1[k] = to_float(b);
      wf[0] = to_float(w.f0);
      wf[1] = to_float(w.f1);
      wf[2] = to_float(w.f2);
      wf[3] = to_float(w.f3);
    }
    hfwd(L, out);
    hfwd(L, r1);
    g -= 2;
  }
}

// Each level first runs the passes of the level below that produce its
// input rows, then its own step.
void fwd_steady(const Level* lv, uint32_t l, float* p) {
  const Level& L = lv[l];
  if (l > 1) {
    fwd_steady(lv, l - 1, p + 3 * L.v);
    fwd_steady(lv, l - 1, p + 4 * L.v);
  }
  if (L.width > 0) fwd_steady_dispatch(L, p + L.off);
}

void fwd_first(const Level* lv, uint32_t l, float* p) {
  const Level& L = lv[l];
  if (l > 1) {
    fwd_first(lv, l - 1, p);
    for (ptrdiff_t j = 1; j <= 4; j++) fwd_steady(lv, l - 1, p + j * L.v);
  }
  if (L.width > 0) fwd_first_dispatch(L, p + L.off);
}

// ---- inverse, spread over a pool ----
//
// A steady pass level by level, coarsest first, instead of depth first: a
// level's steps read only rows that the coarser levels have finished, and
// write only rows no coarser step touches again, so the order within each
// level is all that counts. A wide level takes the horizontal steps of all
// its new rows first, each row on its own, then the vertical steps of all
// its steps in ranges of columns.

constexpr uint32_t kPooledLevelsMost = 8;  // 2^(NL-1) steps at level 1
constexpr uint32_t kPooledSteps = 1u << (kPooledLevelsMost - 1);
constexpr uint32_t kPooledRows = 2 * kPooledSteps + 6;

struct PooledLevel {
  const Level* L;
  const InvStep* steps;
  uint32_t count;
  float* const* rows;
  uint32_t rows_per_task, row_count;
  ptrdiff_t columns;  // per task
};

void pooled_rows(void* context, uint32_t index, uint32_t) {
  const PooledLevel& P = *static_cast<const PooledLevel*>(context);
  const uint32_t end = (index + 1) * P.rows_per_task < P.row_count ? (index + 1) * P.rows_per_task : P.row_count;
  for (uint32_t i = index * P.rows_per_task; i < end; i++) hinv(*P.L, P.rows[i]);
}

void pooled_columns(void* context, uint32_t index, uint32_t) {
  const PooledLevel& P = *static_cast<const PooledLevel*>(context);
  const ptrdiff_t c0 = static_cast<ptrdiff_t>(index) * P.columns;
  const ptrdiff_t c1 = c0 + P.columns < P.L->n ? c0 + P.columns : P.L->n;
  for (uint32_t i = 0; i < P.count; i++) inverse_columns(*P.L, P.steps[i], c0, c1);
}

void pooled_run(ThreadPool& pool, uint32_t worker, PoolTask task, PooledLevel& P, uint32_t count) {
  PoolBatch b;
  pool_submit(pool, b, task, &P, count);
  pool_wait(pool, b, worker);
}

void inv_steady_pooled(const Level* lv, uint32_t nl, float* p, ThreadPool& pool, uint32_t worker) {
  float* at[2][kPooledSteps];  // each level's step positions, in the depth-first order
  uint32_t side = 0, count = 1;
  at[0][0] = p;
  for (uint32_t l = nl; l >= 1; l--) {
    const Level& L = lv[l];
    InvStep steps[kPooledSteps];
    for (uint32_t i = 0; i < count; i++) steps[i] = plan_inverse(L, at[side][i] + L.off);
    if (L.width < kPooledWidth97) {
      for (uint32_t i = 0; i < count; i++) run_inverse(L, steps[i]);
    } else {
      float* rows[kPooledRows];
      uint32_t n = 0;
      for (uint32_t i = 0; i < count; i++) n += inverse_rows(L, steps[i], rows + n);
      PooledLevel P{&L, steps, count, rows, 0, n, kPooledColumns97};
      if (n) {
        const uint32_t tasks = n < pool.threads ? n : pool.threads;
        P.rows_per_task = (n + tasks - 1) / tasks;
        pooled_run(pool, worker, pooled_rows, P, (n + P.rows_per_task - 1) / P.rows_per_task);
      }
      pooled_run(pool, worker, pooled_columns, P, static_cast<uint32_t>((L.n + P.columns - 1) / P.columns));
    }
    if (l == 1) break;
    // Each step's level below runs on the two even slots it finishes.
    for (uint32_t i = 0; i < count; i++) {
      at[side ^ 1][2 * i] = at[side][i] - 3 * L.v;
      at[side ^ 1][2 * i + 1] = at[side][i] - 2 * L.v;
    }
    side ^= 1;
    count *= 2;
  }
}

}  // namespace

void irr97_inverse_steady_pooled(float* p, float* carry, const LevelGeometry& geometry, uint32_t vstep,
                                 uint32_t hstep, uint32_t nl, uint32_t x0, ThreadPool& pool, uint32_t worker) {
  if (nl > kPooledLevelsMost || pool.threads == 1) {
    irr97_inverse_strip(p, carry, geometry, vstep, hstep, nl, x0, kPassSteady);
    return;
  }
  if (nl == 0 || hstep == 0) return;
  Level lv[kLevelSlots];
  setup_levels(lv, carry, geometry, vstep, hstep, nl, x0, kInverseScratch97);
  inv_steady_pooled(lv, nl, p, pool, worker);
}

void irr97_inverse_strip(float* p, float* carry, const LevelGeometry& geometry, uint32_t vstep, uint32_t hstep,
                         uint32_t nl, uint32_t x0, int32_t pass) {
  if (nl == 0 || nl >= kLevelSlots || hstep == 0) return;
  Level lv[kLevelSlots];
  setup_levels(lv, carry, geometry, vstep, hstep, nl, x0, kInverseScratch97);
  if (pass == kPassFirst) {
    for (uint32_t l = nl; l >= 1; l--) {
      if (lv[l].width > 0) inv_first_dispatch(lv[l], p + lv[l].off);
    }
  } else if (pass == kPassSteady) {
    inv_steady(lv, nl, p);
  }
}

void irr97_forward_strip(float* p, float* carry, const LevelGeometry& geometry, uint32_t vstep, uint32_t hstep,
                         uint32_t nl, uint32_t x0, int32_t pass) {
  if (nl == 0 || nl >= kLevelSlots || hstep == 0) return;
  Level lv[kLevelSlots];
  setup_levels(lv, carry, geometry, vstep, hstep, nl, x0, kForwardScratch97);
  if (pass == kPassFirst) {
    fwd_first(lv, nl, p);
  } else if (pass == kPassSteady) {
    fwd_steady(lv, nl, p);
  } else if (pass == kPassFinal) {
    // Only level NL is left: its output slot is 4 slots into S0, its last
    // input 7 slots in. The levels below have finished during the steady
    // pass on S1 that precedes this one.
    const Level& L = lv[nl];
    if (L.width > 0) fwd_steady_dispatch(L, p + L.off + 4 * L.v);
  }
}

}  // namespace kestrove
