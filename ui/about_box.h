// The about box: version and legal texts on our own picture, a bitmap
// button that closes it and a link to the maker's web site.
#pragma once

#include <windows.h>

namespace kestrove::ui {

// Shows the about box owned by `owner` and blocks until it is closed.
void show_about_box(HINSTANCE module, HWND owner);

// The owner window the host passes with the about selector: the first field
// of the about record points at the platform data, whose first field is the
// window. Null when either is missing.
HWND about_owner(const void* about_record);

}  // namespace kestrove::ui
