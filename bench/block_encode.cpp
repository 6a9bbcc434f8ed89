// Code-block encoding speed: nanoseconds per coefficient for 64 x 64 blocks
// of a few kinds, with the decoding of the same blocks for comparison.
// Built and run by bench/block_encode.sh.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "blocks/block_decoder.h"
#include "blocks/block_encoder.h"

using namespace kestrove;

namespace {

// One row of the table. Magnitudes fit in `planes` bits, and `terminate` goes to both the encoder
// and the decoder, so the two sides agree.
struct Kind {
  const char* name;
  int planes;
  bool peaked;  // mostly small magnitudes, like wavelet detail
  uint8_t terminate;
};

// The kind and the seed alone fix the block, so repeated runs code the same coefficients.
std::vector<int32_t> make(const Kind& k, uint32_t seed) {
  std::mt19937 rng(seed);
  const int32_t top = (1 << k.planes) - 1;
  std::vector<int32_t> v(4096);
  for (int32_t& x : v) {
    int32_t m;
    if (k.peaked) {
      // A bit count is drawn first, evenly from 0 to planes, then a magnitude below 2^bits. With 8
      // planes, 0 bits gives 0, 3 bits gives 0 to 7, and 8 bits gives 255 outright.
      const int bits = static_cast<int>(rng() % static_cast<uint32_t>(k.planes + 1));
      m = bits >= k.planes ? top : static_cast<int32_t>(rng() % (1u << bits));
    } else {
      m = static_cast<int32_t>(rng() % static_cast<uint32_t>(top + 1));
    }
    x = rng() & 1 ? -m : m;
  }
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  const Kind kinds[] = {
      {"noise K=8", 8, false, 0},
      {"noise K=8, terminate each", 8, false, 1},
      {"peaked K=8", 8, true, 0},
      {"noise K=12", 12, false, 0},
  };
  std::vector<uint8_t> area(block_work_bytes(64, 64));
  BlockWork w{};
  block_work_bind(w, area.data(), 64, 64);
  std::vector<uint8_t> out(block_encode_buffer_bytes(64, 64));
  std::vector<int32_t> back(4096);
  std::printf("%-28s %8s %10s %10s\n", "block 64x64", "bytes", "enc ns/c", "dec ns/c");
  for (const Kind& k : kinds) {
    std::vector<std::vector<int32_t>> blocks;
    // The blocks are made before the clock starts, from seeds 1 to 16 for each kind.
    for (uint32_t s = 0; s < 16; ++s) blocks.push_back(make(k, s + 1));
    BlockEncodeInput in{};
    in.stride = 64;
    in.width = 64;
    in.height = 64;
    in.terminate_each = k.terminate;
    in.weight = 1.0f;
    BlockEncodeResult r{};
    const int rounds = 200;
    uint64_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      for (const auto& b : blocks) {
        in.ints = b.data();
        encode_block(in, w, out.data(), static_cast<uint32_t>(out.size()), r);
        bytes += r.bytes;
      }
    }
    const double enc = seconds_since(t0);
    // Decode the last block the same number of times.
    BlockInput d{};
    // Each encode wrote to the start of out and into r, so both now describe the last block of the
    // last round.
    d.data = out.data();
    d.bytes = r.bytes;
    d.passes = r.passes;
    d.segments = r.segments;
    d.coded_planes = r.planes;
    d.terminate_each = k.terminate;
    d.width = 64;
    d.height = 64;
    d.step = 1.0f;
    t0 = std::chrono::steady_clock::now();
    // 200 x 16 = 3200 decodes, as many as there were encodes, so one coefficient count serves both
    // figures.
    for (int i = 0; i < rounds * 16; ++i) decode_block_int(d, w, back.data());
    const double dec = seconds_since(t0);
    // Compared after the clock has stopped. A mismatch is only printed; the exit code stays 0.
    if (back != blocks.back()) std::printf("decode mismatch!\n");
    // 4096 x 3200 = 13,107,200 coefficients, so one second of work shows as about 76.29 ns each.
    const double coefficients = 4096.0 * rounds * 16;
    std::printf("%-28s %8.0f %10.2f %10.2f\n", k.name, static_cast<double>(bytes) / (rounds * 16),
                enc / coefficients * 1e9, dec / coefficients * 1e9);
  }
  return 0;
}
