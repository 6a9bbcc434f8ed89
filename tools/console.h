// What the tool's commands print to the terminal: the progress bar (on
// stderr) and the image description of their summary lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "image_writers.h"

namespace kestrove::tool {

// "decoding [#####.....]  50%" on one line, redrawn as the percentage
// changes.
struct Progress {
  const char* label = "";
  uint64_t total = 0, done = 0;
  int shown = -1;

  void step() {
    ++done;
    int percent = total ? static_cast<int>(std::min<uint64_t>(100, done * 100 / total)) : 100;
    if (percent == shown) return;
    shown = percent;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    int filled = percent * kWidth / 100;
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = 0;
    std::fprintf(stderr, "\r%s [%s] %3d%%", label, bar, percent);
    std::fflush(stderr);
  }
  void clear() const {
    if (shown >= 0) std::fprintf(stderr, "\r%60s\r", "");
  }
};

// "640 x 480, 3 components, 8 bits", "... 8/12 bits per component, signed".
inline std::string describe_image(const ImageDesc& image) {
  const ComponentDesc& first = image.at(0);
  std::string text = std::to_string(first.width) + " x " + std::to_string(first.height) + ", " +
                     std::to_string(image.size()) + (image.size() == 1 ? " component, " : " components, ");
  bool same = std::all_of(image.begin(), image.end(), [&](const ComponentDesc& c) { return c.depth == first.depth; });
  for (size_t c = 0; c < (same ? 1 : image.size()); ++c) {
    if (c) text += '/';
    text += std::to_string(image[c].depth);
  }
  text += same ? " bits" : " bits per component";
  if (std::any_of(image.begin(), image.end(), [](const ComponentDesc& c) { return c.is_signed; })) text += ", signed";
  return text;
}

// Exit statuses: done 0, failed 1, bad command line 2.
constexpr int kFailure = 1;
constexpr int kUsage = 2;

inline int usage(const std::string& message) {
  std::fprintf(stderr, "kestrove: %s\nTry 'kestrove --help'.\n", message.c_str());
  return kUsage;
}

inline int fail(const std::string& message) {
  std::fprintf(stderr, "kestrove: %s\n", message.c_str());
  return kFailure;
}

}  // namespace kestrove::tool
