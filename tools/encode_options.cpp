/*
 * Turns the encode command line into EncodeOptions and derives from it the numbers the encoder
 * needs: a byte target for the lossy modes and precinct exponents for each resolution. The parser
 * walks the arguments once, passes values through strict number and size helpers, and leaves
 * options that were not given unset; checks that involve several options wait until the walk is
 * over. Errors come back as text, empty on success. The raw size is computed twice, once wrapping
 * at 32 bits for the target and once in 64 bits, so that a caller can tell beforehand whether the
 * first would wrap.
 */
#include "encode_options.h"

#include <algorithm>

namespace kestrove::tool {
namespace {

// A decimal number from min to max, nothing else.
bool to_number(const std::string& text, uint64_t min, uint64_t max, uint32_t& value) {
  // Ten characters hold the largest value, 4294967295, and keep v far from overflowing 64 bits. A
  // number padded with zeros to eleven characters is refused. `value` is left alone on failure.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (v < min || v > max) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// v & (v - 1) clears the lowest set bit: 64 & 63 is 0, but 96 & 95 leaves 64. Zero is excluded
// separately because it would pass that test.
bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// Rounds down, and is exact for powers of two: 64 gives 6, 1 gives 0.
uint32_t log2_of(uint32_t v) {
  uint32_t e = 0;
  while (v >>= 1) ++e;
  return e;
}

// "WxH" with both parts positive (powers of two when asked).
bool to_extent(const std::string& text, bool powers, Extent& e) {
  // Splits at the first x only, so in "64x64x64" the second part is "64x64" and fails as a number.
  size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  if (!to_number(text.substr(0, x), 1, 0xFFFFFFFFu, e.width) ||
      !to_number(text.substr(x + 1), 1, 0xFFFFFFFFu, e.height))
    return false;
  return !powers || (power_of_two(e.width) && power_of_two(e.height));
}

// Empty parts are kept, so a trailing comma as in "64x64," yields an empty last part, which the
// callers then reject as a bad value.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Index of text in names, or -1.
int index_of(const std::string& text, const std::vector<std::string>& names) {
  auto it = std::find(names.begin(), names.end(), text);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Names the mode chosen earlier, for the message about conflicting modes.
const char* mode_option(RateMode mode) {
  switch (mode) {
    case RateMode::rate: return "--rate";
    case RateMode::size: return "--size";
    case RateMode::quality: return "--quality";
    default: return "--lossless";
  }
}

}  // namespace

std::string parse_encode_options(const std::vector<std::string>& args, EncodeOptions& o) {
  static const std::vector<std::string> kFlags = {"--lossless", "--sop", "--eph", "--no-mct"};
  static const std::vector<std::string> kValued = {
      "--rate",      "--size",      "--quality", "--layers", "--levels",       "--tile",       "--progression",
      "--precincts", "--codeblock", "--style",   "--roi",    "--quantisation", "--guard-bits", "--resolution",
      "--threads"};
  // The position in this list and in the next is the value handed to the encoder, so their order
  // must not change.
  static const std::vector<std::string> kOrders = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
  // The check at the end of the parser also relies on "none" being 0.
  static const std::vector<std::string> kQuantisation = {"none", "derived", "expounded"};
  std::vector<std::string> positional;
  bool mode_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], value;
    bool has_value = false;
    size_t eq = arg.find('=');
    // Only arguments starting with "--" are split at '=', so a file name containing '=' stays
    // whole.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    if (index_of(arg, kFlags) >= 0) {
      if (has_value) return arg + " takes no value";
    } else if (index_of(arg, kValued) >= 0) {
      if (!has_value) {
        if (i + 1 >= args.size()) return arg + " needs a value";
        // The next argument is taken as the value even if it looks like an option: in "--rate
        // --size" the text "--size" becomes the ratio and is refused as a number.
        value = args[++i];
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" passes this test and counts as a path.
      return "unknown option '" + arg + "'";
    } else {
      positional.push_back(arg);
      continue;
    }
    // Captures by reference, so the message shows the value whether it came after '=' or from the
    // next argument.
    auto bad = [&](const std::string& what) { return arg + " needs " + what + ", not '" + value + "'"; };
    uint32_t n = 0;
    RateMode mode = RateMode::lossless;
    if (arg == "--lossless" || arg == "--rate" || arg == "--size" || arg == "--quality") {
      mode = arg == "--rate"      ? RateMode::rate
             : arg == "--size"    ? RateMode::size
             : arg == "--quality" ? RateMode::quality
                                  : RateMode::lossless;
      // mode_given is needed because o.mode starts as lossless, which would otherwise look like an
      // earlier choice and clash with a first --rate. Repeating one mode is allowed and the last
      // value wins.
      if (mode_given && mode != o.mode)
        return std::string(mode_option(o.mode)) + " and " + arg + " exclude one another";
      mode_given = true;
      o.mode = mode;
      if (mode == RateMode::rate && !to_number(value, 1, 0xFFFFFFFFu, o.value)) return bad("a ratio N of 1 or more");
      if (mode == RateMode::size && !to_number(value, 1, 0xFFFFFFFFu, o.value)) return bad("a size in bytes");
      if (mode == RateMode::quality && !to_number(value, 1, 100, o.value)) return bad("a quality from 1 to 100");
    } else if (arg == "--sop") {
      o.sop = true;
    } else if (arg == "--eph") {
      o.eph = true;
    } else if (arg == "--no-mct") {
      o.no_mct = true;
    } else if (arg == "--layers") {
      // Only the form of the number is checked here; whether the encoder accepts it shows when the
      // property is set.
      if (!to_number(value, 1, 0xFFFFFFFFu, n)) return bad("a number of layers");
      o.layers = n;
    } else if (arg == "--levels") {
      if (!to_number(value, 0, 0xFFFFFFFFu, n)) return bad("a number of levels");
      o.levels = n;
    } else if (arg == "--style") {
      if (!to_number(value, 0, 0xFFFFFFFFu, n)) return bad("code-block style bits");
      o.style = n;
    } else if (arg == "--guard-bits") {
      if (!to_number(value, 0, 0xFFFFFFFFu, n)) return bad("a number of guard bits");
      o.guard_bits = n;
    } else if (arg == "--threads") {
      if (!to_number(value, 0, 256, n)) return bad("a number from 0 to 256");
      o.threads = n;
    } else if (arg == "--resolution") {
      if (!to_number(value, 1, 0xFFFFFFFFu, n)) return bad("dots per inch");
      o.resolution = n;
    } else if (arg == "--progression") {
      int k = index_of(value, kOrders);
      if (k < 0) return bad("LRCP, RLCP, RPCL, PCRL or CPRL");
      o.progression = static_cast<uint32_t>(k);
    } else if (arg == "--quantisation") {
      int k = index_of(value, kQuantisation);
      if (k < 0) return bad("none, derived or expounded");
      o.quantisation = static_cast<uint32_t>(k);
    } else if (arg == "--tile" || arg == "--codeblock") {
      Extent e;
      // Tiles may have any positive size; only code-blocks need powers of two.
      if (!to_extent(value, arg == "--codeblock", e)) return bad(arg == "--tile" ? "WxH" : "WxH, both powers of two");
      (arg == "--tile" ? o.tile : o.codeblock) = e;
    } else if (arg == "--precincts") {
      // A repeated --precincts replaces the earlier list, whereas each --roi adds a region.
      o.precincts.clear();
      for (const std::string& part : split(value, ',')) {
        Extent e;
        if (!to_extent(part, true, e)) return bad("WxH[,WxH...], powers of two");
        o.precincts.push_back(e);
      }
    } else if (arg == "--roi") {
      std::vector<std::string> parts = split(value, ',');
      uint32_t v[4] = {};
      bool ok = parts.size() == 4;
      // The count is tested first, so parts[k] is never read past the end, and the loop stops at
      // the first bad number.
      for (size_t k = 0; ok && k < 4; ++k) ok = to_number(parts[k], 0, 1000, v[k]);
      if (!ok) return bad("x,y,w,h in thousandths of the image (0 to 1000)");
      o.regions.push_back(Region{v[0], v[1], v[2], v[3]});
    }
  }
  // Counted after the loop, so paths and options may come in any order.
  if (positional.size() != 2) return "encode needs IN and OUT";
  o.in = positional[0];
  o.out = positional[1];
  // Done after the loop so that the outcome does not depend on whether --quantisation or the mode
  // came first.
  if (o.quantisation) {
    const bool lossy = o.mode != RateMode::lossless;
    if (lossy && *o.quantisation == 0) return "--quantisation none goes with --lossless only";
    if (!lossy && *o.quantisation != 0)
      return "--quantisation " + kQuantisation[*o.quantisation] + " needs a lossy mode (--rate, --size or --quality)";
  }
  return "";
}

uint32_t target_size(RateMode mode, uint32_t value, const ImageDesc& image) {
  if (mode == RateMode::lossless) return 0;
  if (mode == RateMode::size) return value;
  uint32_t raw = 0;  // wraps as the plug-in's does
  for (const ComponentDesc& c : image) raw += ((c.width * c.depth) >> 3) * c.height;
  // Parsing keeps a ratio at 1 or more and a quality within 1 to 100, so the divisor is never
  // zero: quality 1 gives 496 and quality 100 gives 1.
  const uint32_t divisor = mode == RateMode::quality ? 501 - 5 * value : value;
  // Rounds up through the remainder, as adding divisor - 1 first could wrap. Three 8-bit
  // components of 1000 x 1000 have R = 3,000,000; quality 90 divides by 51 and gives 58,824 bytes.
  return std::max<uint32_t>(400, raw / divisor + (raw % divisor != 0));
}

uint64_t raw_bytes(const ImageDesc& image) {
  uint64_t raw = 0;
  // Each row is cut to whole bytes before being multiplied by the height: 10 samples of 1 bit
  // count as 1 byte per row.
  for (const ComponentDesc& c : image) raw += ((uint64_t{c.width} * c.depth) >> 3) * c.height;
  return raw;
}

std::vector<Extent> precinct_exponents(const std::vector<Extent>& sizes, uint32_t levels) {
  std::vector<Extent> out(size_t{levels} + 1);
  if (sizes.empty()) return {};
  // With 256x256,128x128 and 5 levels, resolutions 5 and 4 take exponents 8 and 7 as given, and
  // resolutions 3 to 0 take 6, 5, 4 and 3.
  for (uint32_t i = 0; i <= levels; ++i) {
    const uint32_t r = levels - i;  // i-th from the highest
    const Extent& given = sizes[std::min<size_t>(i, sizes.size() - 1)];
    Extent e{log2_of(given.width), log2_of(given.height)};
    // Zero while the list lasts, then 1, 2 and so on for each step past its last entry.
    const uint32_t halvings = i < sizes.size() ? 0 : static_cast<uint32_t>(i + 1 - sizes.size());
    // Halving a size lowers its exponent by one. It stops at exponent 1, a size of 2, except that
    // a given size of 1 keeps its exponent 0.
    auto halve = [&](uint32_t x) { return x > halvings ? x - halvings : std::min(x, 1u); };
    e = Extent{halve(e.width), halve(e.height)};
    out[r] = e;
  }
  return out;
}

}  // namespace kestrove::tool
