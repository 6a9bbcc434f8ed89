// The question asked before samples of 1 to 7 bits are widened to 8 bits.
#pragma once

#include <windows.h>

namespace kestrove::plugin {

// True when the user accepts (or has asked not to be asked again).
bool conversion_accepted(HWND owner);

}  // namespace kestrove::plugin
