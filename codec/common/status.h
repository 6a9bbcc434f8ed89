// Status helpers shared by every stage.
#pragma once

#include <cstdint>

#include "jp2_codec.h"

namespace kestrove {

// Failures that end the whole call: the rest of the input cannot be read
// with less memory, and an internal fault is never the input's doing. Any
// other failure in one tile-part leaves the others to be read.
constexpr bool is_fatal(int32_t status) { return status == JP2_ERR_MEMORY || status == JP2_ERR_INTERNAL; }

}  // namespace kestrove
