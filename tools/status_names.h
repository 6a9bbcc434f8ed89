// Names and plain-English meanings of the codec's status codes, for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrove::tool {

struct StatusName {
  int32_t code;
  const char* name;         // e.g. "JP2_ERR_SYNTAX"
  const char* description;  // e.g. "malformed codestream"
};

// The entry for a JP2_ERR_* code, or null for a code the codec does not use.
const StatusName* find_status(int32_t code);

// "JP2_ERR_SYNTAX: malformed codestream", or "status -77" for an unknown code.
std::string describe_status(int32_t code);

// Whether the first bytes of a file begin a JP2 file (its 12-byte signature
// box) or a codestream (SOC then SIZ), so that a failure to open anything
// else is reported as such rather than as the first check that failed.
bool starts_like_jpeg2000(const uint8_t* bytes, size_t count);

}  // namespace kestrove::tool
