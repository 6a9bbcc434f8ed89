// The 9/7 steady inverse pass spread over a pool against the one-thread
// pass: the strip scheduler's calls on two copies of the same strips, the
// buffer and carry compared bit for bit after every pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/memory.h"
#include "common/thread_pool.h"
#include "transforms/level_geometry.h"
#include "transforms/strip_layout.h"
#include "transforms/wavelet_97.h"

namespace kestrove {
namespace {

struct Strips {
  std::vector<float> buffer, carry;
  std::vector<uint32_t> width, height, rows, flags;
  LevelGeometry geometry() { return {width.data(), height.data(), rows.data(), flags.data()}; }
};

struct PoolCase {
  uint32_t w, h, x0, y0, nl;
};

TEST(Wavelet97Pooled, SameStripsAsOneThread) {
  // Widths from the split threshold up, odd ones and offsets moving each
  // level's first column and parity; short and tall tiles; levels from 1 to
  // past the most the pooled pass plans for.
  const PoolCase table[] = {
      {kPooledWidth97, 37, 0, 0, 1},      {kPooledWidth97 + 1, 300, 1, 5, 5}, {2600, 170, 3, 37, 3},
      {4100, 90, 2, 1, 6},                {2051, 700, 5, 100, 8},             {3001, 5, 0, 3, 5},
      {2100, 1, 1, 0, 2},                 {2300, 2, 0, 31, 5},                {2047, 100, 0, 0, 5},
      {kPooledWidth97 + 3, 40, 7, 2, 9},
  };
  const Allocator a = make_allocator(nullptr, 0, nullptr, 0);
  for (uint32_t threads : {2u, 4u, 15u}) {
    ThreadPool* pool = nullptr;
    ASSERT_EQ(pool_create(a, threads, &pool), 0);
    for (const PoolCase& c : table) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.x0) + "," +
                   std::to_string(c.y0) + ", " + std::to_string(c.nl) + " levels, " + std::to_string(threads) +
                   " threads");
      const StripLayout plan = strip_layout(c.w, c.h, c.y0, c.nl, false, true);
      const uint32_t n = 1u << c.nl, strips = plan.strips;
      ASSERT_EQ(strips, 4u);
      const uint64_t stride = plan.strip_stride;
      std::mt19937 rng(c.w * 31 + c.h * 7 + c.nl);
      std::uniform_real_distribution<float> value(-100.0f, 100.0f);
      Strips one, many;
      // Seven strips: the passes after the last line name the three past
      // the buffer.
      one.buffer.resize(7 * stride);
      for (float& v : one.buffer) v = value(rng);
      one.carry.resize(plan.carry_entries);
      for (auto* g : {&one.width, &one.height, &one.rows, &one.flags}) g->resize(c.nl + 1);
      level_geometry(c.w, c.h, c.x0, c.y0, c.nl, one.width.data(), one.height.data(), one.rows.data(),
                     one.flags.data());
      many = one;
      auto same = [&](const char* when) {
        EXPECT_EQ(std::memcmp(one.buffer.data(), many.buffer.data(), one.buffer.size() * sizeof(float)), 0)
            << "strips differ " << when;
        EXPECT_EQ(std::memcmp(one.carry.data(), many.carry.data(), one.carry.size() * sizeof(float)), 0)
            << "carry differs " << when;
        EXPECT_EQ(one.rows, many.rows) << "row countdowns differ " << when;
        return !testing::Test::HasFailure();
      };
      auto steady = [&](uint32_t k) {
        const LevelGeometry g1 = one.geometry(), g2 = many.geometry();
        irr97_inverse_strip(one.buffer.data() + k * stride, one.carry.data(), g1, static_cast<uint32_t>(stride), n,
                            c.nl, c.x0, kPassSteady);
        irr97_inverse_steady_pooled(many.buffer.data() + k * stride, many.carry.data(), g2,
                                    static_cast<uint32_t>(stride), n, c.nl, c.x0, *pool, 0);
      };
      for (Strips* s : {&one, &many}) {
        const LevelGeometry g = s->geometry();
        irr97_inverse_strip(s->buffer.data(), s->carry.data(), g, static_cast<uint32_t>(stride), n, c.nl, c.x0,
                            kPassFirst);
      }
      steady(strips - 1);
      if (!same("after the first chunk")) continue;
      // Lines from the first strip's row 0; each further strip arrives in
      // the last slot after the others moved up.
      const uint64_t lines = uint64_t{c.h} + c.y0 % n;
      bool ok = true;
      for (uint64_t done = uint64_t{strips} * n; done < lines && ok; done += n) {
        std::vector<float> fresh(stride);
        for (float& v : fresh) v = value(rng);
        for (Strips* s : {&one, &many}) {
          std::memmove(s->buffer.data(), s->buffer.data() + stride, sizeof(float) * (strips - 1) * stride);
          std::memcpy(s->buffer.data() + (strips - 1) * stride, fresh.data(), sizeof(float) * stride);
        }
        steady(strips - 1);
        ok = same(("after the strip ending at line " + std::to_string(done + n)).c_str());
      }
      if (!ok) continue;
      for (uint32_t k = 4; k <= 6; ++k) steady(k);
      same("after the last line");
      for (uint32_t l = 0; l < c.nl; ++l) {
        if (!many.width[l]) continue;
        EXPECT_EQ(many.rows[l], 0u) << "level " << l + 1 << " rows not all consumed";
      }
    }
    EXPECT_EQ(pool_destroy(a, pool), 0);
  }
}

}  // namespace
}  // namespace kestrove
