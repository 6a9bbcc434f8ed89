// Target sizes of a lossy save and of the preview's visible area: pure
// arithmetic, shared by the write selectors, the preview and the tests.
#pragma once

#include <cstdint>

namespace kestrove::plugin {

enum class TargetMode { kRate, kQuality, kSize };

// The smallest target the ratio modes ask for.
constexpr uint32_t kTargetFloor = 400;

constexpr TargetMode target_mode(uint8_t quality_mode, uint8_t size_mode) {
  return size_mode ? TargetMode::kSize : quality_mode ? TargetMode::kQuality : TargetMode::kRate;
}

// Raw bytes of an image or area: ((width x bits) >> 3) x components x
// height, in unsigned 32-bit arithmetic as the host's fields give them.
constexpr uint32_t raw_size(uint32_t width, uint32_t bits, uint32_t components, uint32_t height) {
  return ((width * bits) >> 3) * components * height;
}

// The divisor of the ratio modes: 1:rate, or 501 - 5 x quality. Values the
// dialog would refuse never reach here; should one, it counts as 1:1.
constexpr uint32_t target_ratio(TargetMode mode, uint32_t value) {
  if (mode == TargetMode::kQuality) return value >= 1 && value <= 100 ? 501 - 5 * value : 1;
  return value >= 1 ? value : 1;
}

constexpr uint32_t ceil_ratio(uint32_t raw, uint32_t ratio) { return raw / ratio + (raw % ratio != 0); }

// Target of the whole file: the size as given, or raw / ratio rounded up
// and at least the floor.
constexpr uint32_t save_target(uint32_t raw, TargetMode mode, uint32_t value) {
  if (mode == TargetMode::kSize) return value;
  const uint32_t t = ceil_ratio(raw, target_ratio(mode, value));
  return t > kTargetFloor ? t : kTargetFloor;
}

// Target of the preview's area of `area_raw` bytes: the ratio modes as for
// the file; the size mode gives the area its share of the size (less the
// headers' 120 bytes, plus 150 for its own). An image without raw bytes (a
// bitmap narrower than 8 pixels) has no share to take: it gets the floor.
inline uint32_t preview_target(uint32_t area_raw, uint32_t image_raw, TargetMode mode, uint32_t value) {
  if (mode != TargetMode::kSize) return save_target(area_raw, mode, value);
  if (image_raw == 0 || value < 120) return kTargetFloor;
  const double share = static_cast<double>(area_raw) * (value - 120.0) / image_raw + 150.0;
  if (share >= 4294967295.0) return 0xFFFFFFFFu;
  const uint32_t t = static_cast<uint32_t>(share);
  return t > kTargetFloor ? t : kTargetFloor;
}

}  // namespace kestrove::plugin
