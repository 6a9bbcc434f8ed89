// PNG input through libpng: grey, grey+alpha, RGB and RGBA at any depth,
// palettes expanded to RGB (and transparency to an alpha channel), decoded
// into memory. An sBIT chunk giving every channel the same smaller depth
// (as the decode command writes for depths other than 8 and 16) brings the
// samples back to that depth.
#pragma once

#include <string>

#include "image_readers.h"

namespace kestrove::tool {

std::string open_png(const std::string& path, SourceImage& image);

}  // namespace kestrove::tool
