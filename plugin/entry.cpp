// Plug-in entry: the module handle kept at attach and the selector dispatch.
#include <windows.h>

#include <cstdint>

#include "ui/about_box.h"

namespace {
HINSTANCE g_module = nullptr;  // set once at attach, read only afterwards
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) void __cdecl ENTRYPOINT(int16_t selector, void* parameters, intptr_t* data,
                                                         int16_t* result) {
  (void)parameters;
  (void)data;
  if (selector == 0) {
    kestrove::ui::show_about_box(g_module, kestrove::ui::about_owner(parameters));
    return;
  }
  *result = -30500;
}
