#include "ui/about_box.h"

namespace kestrove::ui {

void show_about_box(HINSTANCE module, HWND owner) {
  (void)module;
  (void)owner;
}

}  // namespace kestrove::ui
