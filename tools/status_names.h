// Names and plain-English meanings of the codec's status codes, for messages.
#pragma once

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

}  // namespace kestrove::tool
