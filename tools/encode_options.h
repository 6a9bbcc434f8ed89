// The encode command's options: parsing, the target size of the lossy
// modes, and the precinct sizes per resolution. Nothing here touches files
// or the codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_writers.h"

namespace kestrove::tool {

enum class RateMode { lossless, rate, size, quality };

struct Extent {
  uint32_t width = 0, height = 0;
  bool operator==(const Extent&) const = default;
};

// In thousandths of the image's width and height.
struct Region {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Region&) const = default;
};

struct EncodeOptions {
  std::string in, out;
  RateMode mode = RateMode::lossless;
  uint32_t value = 0;  // N of --rate, BYTES of --size, Q of --quality
  std::optional<uint32_t> layers, levels, progression, style, quantisation, guard_bits, resolution;
  std::optional<Extent> tile, codeblock;
  std::vector<Extent> precincts;  // highest resolution first, as given
  std::vector<Region> regions;
  bool sop = false, eph = false, no_mct = false;
  uint32_t threads = 0;  // 0: one per processor
};

// Parses the arguments after "encode"; empty on success, else the usage
// error.
std::string parse_encode_options(const std::vector<std::string>& args, EncodeOptions& o);

// The target size in bytes of a lossy mode, as the plug-in forms it: the
// raw size R = ((width x bits) >> 3) x height summed over the components
// (for components alike, ((width x bits) >> 3) x components x height), in
// unsigned 32-bit arithmetic; size mode: the value unchanged; rate N:
// max(400, ceil(R / N)); quality Q: max(400, ceil(R / (501 - 5 Q))).
// Lossless: 0, no target.
uint32_t target_size(RateMode mode, uint32_t value, const ImageDesc& image);

// The raw size R above, without wrapping.
uint64_t raw_bytes(const ImageDesc& image);

// Precinct width and height exponents for resolutions 0 (lowest) to
// `levels` from the sizes given highest resolution first: the last size
// given is halved for each lower resolution left, down to 2 x 2.
std::vector<Extent> precinct_exponents(const std::vector<Extent>& sizes, uint32_t levels);

}  // namespace kestrove::tool
