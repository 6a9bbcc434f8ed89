// The test host's helpers: the plug-in loaded once per process, and a
// WH_CBT hook that sees every dialog and message box the plug-in opens.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace host {

using EntryPoint = void(__cdecl*)(int16_t selector, void* parameters, intptr_t* data, int16_t* result);

struct Plugin {
  HMODULE module = nullptr;
  EntryPoint entry = nullptr;
};

// Path of the built plug-in (set by run_host_tests.sh).
inline std::string plugin_path() {
  const char* p = std::getenv("KESTROVE_PLUGIN");
  return p ? p : "Kestrove.8bi";
}

// Folder for screenshots (set by run_host_tests.sh).
inline std::string screenshot_dir() {
  const char* p = std::getenv("KESTROVE_SCREENSHOTS");
  return p ? p : ".";
}

inline const Plugin& plugin() {
  static Plugin loaded = [] {
    Plugin p;
    p.module = LoadLibraryA(plugin_path().c_str());
    if (p.module) p.entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(p.module, "ENTRYPOINT")));
    return p;
  }();
  return loaded;
}

// Every window activated while the hook is installed goes to `on_activate`
// (dialogs and message boxes of this thread). One hook at a time.
class CbtHook {
 public:
  using Handler = std::function<void(HWND)>;
  explicit CbtHook(Handler on_activate) {
    handler() = std::move(on_activate);
    hook_ = SetWindowsHookExA(WH_CBT, proc, nullptr, GetCurrentThreadId());
  }
  ~CbtHook() {
    if (hook_) UnhookWindowsHookEx(hook_);
    handler() = nullptr;
  }
  CbtHook(const CbtHook&) = delete;
  CbtHook& operator=(const CbtHook&) = delete;
  bool installed() const { return hook_ != nullptr; }

 private:
  static Handler& handler() {
    static Handler h;
    return h;
  }
  static LRESULT CALLBACK proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_ACTIVATE && handler()) handler()(reinterpret_cast<HWND>(wparam));
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }
  HHOOK hook_ = nullptr;
};

// Text of a window (caption, or a message box's static text by id 0xFFFF).
inline std::string window_text(HWND w) {
  char buf[2048] = {};
  GetWindowTextA(w, buf, sizeof buf);
  return buf;
}

inline std::string class_name(HWND w) {
  char buf[256] = {};
  GetClassNameA(w, buf, sizeof buf);
  return buf;
}

}  // namespace host
