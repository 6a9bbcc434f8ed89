// The about box: version and legal texts on our own picture, a bitmap
// button that closes it and a link to the maker's web site.
#pragma once

#include <windows.h>

namespace kestrove::ui {

// Shows the about box owned by `owner` and blocks until it is closed.
void show_about_box(HINSTANCE module, HWND owner);

}  // namespace kestrove::ui
