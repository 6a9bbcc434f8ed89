// Plays a script against the save dialog from inside its modal loop: the
// CBT hook spots the dialog, a timer on it runs one step at a time (a step
// may wait by returning false), and every message box met on the way is
// read and answered with OK.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/host/host_support.h"
#include "tests/host/screenshot.h"

namespace host {

class DialogDriver {
 public:
  using Step = std::function<bool(HWND dialog)>;

  explicit DialogDriver(std::vector<Step> steps) : steps_(std::move(steps)), hook_([this](HWND w) { on_activate(w); }) {
    self() = this;
  }
  ~DialogDriver() { self() = nullptr; }
  DialogDriver(const DialogDriver&) = delete;
  DialogDriver& operator=(const DialogDriver&) = delete;

  bool dialog_seen() const { return dialog_ != nullptr; }
  bool finished() const { return next_ >= steps_.size(); }
  bool timed_out() const { return timed_out_; }
  const std::vector<std::string>& messages() const { return messages_; }
  std::string caption() const { return caption_; }

 private:
  static constexpr UINT_PTR kTimer = 0x7E57;
  static constexpr int kTickMs = 20;
  static constexpr int kMaxTicks = 500;  // ten seconds

  static DialogDriver*& self() {
    static DialogDriver* d = nullptr;
    return d;
  }

  void on_activate(HWND w) {
    if (class_name(w) != "#32770") return;
    if (GetDlgItem(w, 1057)) {
      if (dialog_ == w) return;
      dialog_ = w;
      caption_ = window_text(w);
      SetTimer(w, kTimer, kTickMs, tick);
      return;
    }
    // A message box: its text, then OK.
    char text[1024] = {};
    GetDlgItemTextA(w, 0xFFFF, text, sizeof text);
    messages_.push_back(text);
    PostMessageA(w, WM_COMMAND, IDOK, 0);
  }

  static void CALLBACK tick(HWND w, UINT, UINT_PTR, DWORD) {
    DialogDriver* d = self();
    if (!d || w != d->dialog_) return;
    if (++d->ticks_ > kMaxTicks) {
      d->timed_out_ = true;
      KillTimer(w, kTimer);
      PostMessageA(w, WM_COMMAND, IDCANCEL, 0);
      return;
    }
    if (d->busy_ || d->finished()) return;
    d->busy_ = true;
    const size_t at = d->next_;
    if (d->steps_[at](w)) ++d->next_;
    d->busy_ = false;
    if (d->finished() && IsWindow(w)) KillTimer(w, kTimer);
  }

  std::vector<Step> steps_;
  CbtHook hook_;
  HWND dialog_ = nullptr;
  std::string caption_;
  size_t next_ = 0;
  int ticks_ = 0;
  bool busy_ = false;
  bool timed_out_ = false;
  std::vector<std::string> messages_;
};

// What the whole window shows now, frame included (Wine's PrintWindow
// leaves dialogs blank).
inline Image grab_window(HWND window) {
  RECT r;
  GetWindowRect(window, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  return detail::draw_into_dib(w, h, [window, w, h](HDC dc) {
    HDC source = GetWindowDC(window);
    BitBlt(dc, 0, 0, w, h, source, 0, 0, SRCCOPY);
    ReleaseDC(window, source);
  });
}

// String 4 of the plug-in in either of its languages (the system's loader
// picks one).
inline bool is_compression_error(const std::string& text) {
  return text == "An error has occured during Kestrove.jp2 compression." ||
         text == "Bei der Kestrove.jp2-Kompression ist ein Fehler aufgetreten.";
}

// Steps used by many scripts.
inline std::string item_text(HWND dialog, int id) {
  char text[256] = {};
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}
inline bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }
inline bool enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }
inline void click(HWND dialog, int id) { SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
inline void set_text(HWND dialog, int id, const char* text) { SetDlgItemTextA(dialog, id, text); }
inline void spin(HWND dialog, int id, int code) {
  SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(code, 0), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}
inline DialogDriver::Step press(int id) {
  return [id](HWND d) {
    click(d, id);
    return true;
  };
}
inline DialogDriver::Step act(std::function<void(HWND)> f) {
  return [f](HWND d) {
    f(d);
    return true;
  };
}

}  // namespace host
