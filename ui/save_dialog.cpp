/*
 * Runs the save options dialog and writes the chosen settings into the plug-in's globals.
 * open_settings loads g_working from the globals, the handlers change only that copy, OK commits
 * it and Cancel puts the g_saved snapshot back. Typed numbers reach the copy through validate,
 * usually after a short timer, and the preview is then repainted by area_proc, which replaces the
 * preview area's window procedure. The DialogState lives in run_save_dialog and is reached through
 * window data, so it is valid only during the modal call.
 */
#include "ui/save_dialog.h"

#include <cwchar>
#include <initializer_list>

#include "resource_ids.h"
#include "save_dialog_ids.h"
#include "ui/preview.h"

namespace kestrove::ui {
namespace {

using plugin::PluginGlobals;

// Process-wide, as the host runs one dialog at a time on its one thread.
DialogSettings g_working = {};
// The settings as last opened or accepted; Cancel returns to them.
DialogSettings g_saved = {};
// Defaults for the modes not in use are set on the first opening only. Later openings keep the
// numbers left from the last dialog.
bool g_first_time = true;

constexpr UINT_PTR kEditTimer = 42;
// Milliseconds of quiet after an edit's last change. Setting the same timer again restarts the
// wait, so typing "250" leads to one redraw and not three.
constexpr UINT kEditDelay = 500;
constexpr int kHeightClosed = 170;  // dialog units: the settings only
constexpr int kHeightOpen = 307;    // with the preview

struct DialogState {
  PluginGlobals* g;
  HWND dialog;
  uint32_t uncompressed;
  bool drawing;         // a preview drawing is under way
  bool pending_change;  // a spinner moved and the preview has not caught up
  WNDPROC area_proc;    // the preview area's own window procedure
  PreviewSession preview;
};

// One mode's controls and permitted range. The code tells modes apart by the address of the three
// tables below, so pass those tables themselves and not copies.
struct ModeControls {
  int button, edit, spin;
  uint32_t low, high;
  const wchar_t* message;
};

constexpr ModeControls kRateControls = {IDC_SAVE_RATE_MODE,
                                        IDC_SAVE_RATE,
                                        IDC_SAVE_RATE_SPIN,
                                        1,
                                        999,
                                        L"Illegal compression rate, must be between %d and %d."};
constexpr ModeControls kQualityControls = {IDC_SAVE_QUALITY_MODE,
                                           IDC_SAVE_QUALITY,
                                           IDC_SAVE_QUALITY_SPIN,
                                           1,
                                           100,
                                           L"Illegal quality, must be between %d and %d."};
constexpr ModeControls kSizeControls = {IDC_SAVE_SIZE_MODE, IDC_SAVE_SIZE,
                                        IDC_SAVE_SIZE_SPIN, 1000,
                                        999999999,          L"Illegal file size, must be graeater than %d Bytes."};

const ModeControls& current_controls() {
  // The size flag wins over the quality flag, and neither means rate. current_value tests in the
  // same order and has to keep doing so, or the value would come from another mode than the edit.
  return g_working.size_mode ? kSizeControls : g_working.quality_mode ? kQualityControls : kRateControls;
}

uint32_t current_value(const DialogSettings& d) { return d.size_mode ? d.size : d.quality_mode ? d.quality : d.rate; }

void store_value(const ModeControls& m, uint32_t v) {
  if (&m == &kSizeControls)
    g_working.size = v;
  else if (&m == &kQualityControls)
    g_working.quality = static_cast<uint16_t>(v);
  else
    g_working.rate = static_cast<uint16_t>(v);
}

// Bytes of the image at one byte a sample (15-bit samples count one, a
// bitmap none), as the size's spinner and first estimate use it.
uint32_t uncompressed_size(const PluginGlobals& g) {
  // An 8-bit RGB image of 1000 by 800 gives 1 * 3 * 800 * 1000 = 2400000.
  return (g.bits_per_sample >> 3) * static_cast<uint32_t>(g.components) * g.height * g.width;
}

void open_settings(const PluginGlobals& g, uint32_t uncompressed) {
  g_working.lossy = g.lossy;
  g_working.quality_mode = g.quality_mode;
  g_working.size_mode = g.size_mode;
  g_working.codestream_only = g.codestream_only;
  const plugin::TargetMode mode = plugin::target_mode(g.quality_mode, g.size_mode);
  // The globals hold a single value, which belongs to the mode in use; the other two numbers come
  // from the defaults or from the last dialog.
  if (mode == plugin::TargetMode::kQuality)
    g_working.quality = static_cast<uint16_t>(g.value);
  else if (g_first_time)
    g_working.quality = 80;
  if (mode == plugin::TargetMode::kRate)
    g_working.rate = static_cast<uint16_t>(g.value);
  else if (g_first_time)
    g_working.rate = 10;
  if (mode == plugin::TargetMode::kSize) {
    g_working.size = g.value;
  } else if (g_first_time) {
    // Depends on the rate set just above. 2400000 bytes at rate 10 suggest a size of 240000; 5000
    // bytes would give 500 and are raised to 1000, the lowest size permitted.
    const uint32_t estimate = uncompressed / (g_working.rate ? g_working.rate : 1);
    g_working.size = estimate > 1000 ? estimate : 1000;
  }
  g_first_time = false;
  g_working.preview_on = 0;
  g_saved = g_working;
}

void commit(PluginGlobals& g) {
  g.lossy = g_working.lossy;
  g.quality_mode = g_working.quality_mode;
  g.size_mode = g_working.size_mode;
  g.codestream_only = g_working.codestream_only;
  // Only the current mode's number is handed on. The other two stay in g_working for the next
  // opening.
  g.value = current_value(g_working);
}

DialogState* state_of(HWND dialog) { return reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER)); }

void set_height(HWND dialog, int units) {
  RECT r = {0, 0, 0, units};
  // Turns dialog units into pixels for the dialog's font. The result is used as the height of the
  // whole window, title included.
  MapDialogRect(dialog, &r);
  RECT w;
  GetWindowRect(dialog, &w);
  SetWindowPos(dialog, nullptr, 0, 0, w.right - w.left, r.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void centre_on_screen(HWND dialog) {
  RECT w;
  GetWindowRect(dialog, &w);
  const int x = (GetSystemMetrics(SM_CXSCREEN) - (w.right - w.left)) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - (w.bottom - w.top)) / 2;
  SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void check_buttons(HWND dialog) {
  // Clears the whole id range between the two before checking one, so no unrelated button may have
  // an id in between.
  CheckRadioButton(dialog, IDC_SAVE_LOSSLESS, IDC_SAVE_LOSSY, g_working.lossy ? IDC_SAVE_LOSSY : IDC_SAVE_LOSSLESS);
  for (const ModeControls* m : {&kRateControls, &kSizeControls, &kQualityControls})
    CheckDlgButton(dialog, m->button, &current_controls() == m ? BST_CHECKED : BST_UNCHECKED);
}

void apply_enable_rule(HWND dialog) {
  const ModeControls& current = current_controls();
  for (const ModeControls* m : {&kRateControls, &kSizeControls, &kQualityControls}) {
    EnableWindow(GetDlgItem(dialog, m->button), g_working.lossy);
    // Only the current mode's edit and spinner are usable, and only for lossy saving; with
    // lossless all three modes are greyed.
    const BOOL pair = g_working.lossy && m == &current;
    EnableWindow(GetDlgItem(dialog, m->edit), pair);
    EnableWindow(GetDlgItem(dialog, m->spin), pair);
  }
}

void fill_edits(HWND dialog) {
  SetDlgItemInt(dialog, IDC_SAVE_RATE, g_working.rate, FALSE);
  SetDlgItemInt(dialog, IDC_SAVE_QUALITY, g_working.quality, FALSE);
  SetDlgItemInt(dialog, IDC_SAVE_SIZE, g_working.size, FALSE);
}

void set_spin(HWND dialog, int id, int low, int high, int position) {
  // A scroll bar's last position is its maximum less the page size plus one, so a page of 1 lets
  // the spinner reach high itself.
  SCROLLINFO info = {sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS, low, high, 1, position, 0};
  SetScrollInfo(GetDlgItem(dialog, id), SB_CTL, &info, TRUE);
}

void repaint_preview(DialogState& s) {
  // Requests a paint without erasing, since area_proc fills the background itself. With the
  // preview closed nothing is requested.
  if (g_working.preview_on) InvalidateRect(GetDlgItem(s.dialog, IDC_SAVE_PREVIEW_AREA), nullptr, FALSE);
}

// Reads the current mode's edit; a valid value goes into the working copy
// and its spinner. An invalid one, with `tell`, is reported and focused.
bool validate(HWND dialog, bool tell) {
  const ModeControls& m = current_controls();
  BOOL read = FALSE;
  uint32_t v = GetDlgItemInt(dialog, m.edit, &read, FALSE);
  // An empty or unreadable edit counts as 0, which is below the lowest value of each mode and so
  // fails the range test.
  if (!read) v = 0;
  if (v >= m.low && v <= m.high) {
    store_value(m, v);
    // The spinner holds the number to its own range while the working copy keeps what was typed: a
    // size of 5000000 stays so, though a spinner ending at 2400000 stops there.
    SetScrollPos(GetDlgItem(dialog, m.spin), SB_CTL, static_cast<int>(v), TRUE);
    return true;
  }
  if (tell) {
    wchar_t text[128];
    std::swprintf(text, 128, m.message, m.low, m.high);
    MessageBoxW(dialog, text, L"Error", MB_OK | MB_ICONWARNING);
    SetFocus(GetDlgItem(dialog, m.edit));
  }
  return false;
}

void switch_preview(DialogState& s, bool on) {
  // Set before the repaint below, which does nothing while the preview counts as off.
  g_working.preview_on = on;
  set_height(s.dialog, on ? kHeightOpen : kHeightClosed);
  apply_enable_rule(s.dialog);
  repaint_preview(s);
}

// Spinner step: tens for rate and quality; for the size one unit in the
// second-highest digit of the current value.
uint32_t step_of(const ModeControls& m, uint32_t position) {
  if (&m != &kSizeControls) return 10;
  if (position < 100) return 1;
  uint32_t step = 1;
  // Divides until two digits are left. 240000 takes four rounds to reach 24 and gives a step of
  // 10000; 5000 takes two and gives 100.
  for (uint32_t v = position; v >= 100; v /= 10) step *= 10;
  return step;
}

void on_spin(DialogState& s, HWND bar, int code) {
  const ModeControls& m = current_controls();
  if (bar != GetDlgItem(s.dialog, m.spin)) return;
  // Takes in a number that was typed but whose timer has not run out, so that the step starts from
  // what the user sees. An invalid one leaves the spinner where it was.
  validate(s.dialog, false);
  SCROLLINFO info = {sizeof info, SIF_RANGE | SIF_POS, 0, 0, 0, 0, 0};
  GetScrollInfo(bar, SB_CTL, &info);
  const uint32_t position = static_cast<uint32_t>(info.nPos);
  const uint32_t step = step_of(m, position);
  int64_t change = 0;
  if (code == SB_LINEUP) {
    const int64_t room = int64_t{info.nMax} - position;
    // The last step is shortened to the room left, so the position does not pass the end of the
    // range.
    change = room < step ? room : step;
  } else if (code == SB_LINEDOWN) {
    const int64_t room = int64_t{position} - info.nMin;
    change = -(room < step ? room : step);
  } else if (code == SB_ENDSCROLL) {
    if (g_working.preview_on) s.pending_change = false;
  }
  if (change == 0) return;
  int64_t v = int64_t{position} + change;
  // Rate and quality settle on multiples of ten: 85 and one step up make 95, which becomes 90.
  if (&m != &kSizeControls) v -= v % 10;
  SetScrollPos(bar, SB_CTL, static_cast<int>(v), TRUE);
  // Read back because the scroll bar limits the position to its range. A quality of 10 stepped
  // down becomes 1, is rounded to 0 and comes back as 1.
  v = GetScrollPos(bar, SB_CTL);
  store_value(m, static_cast<uint32_t>(v));
  // The edit reports this change like typing, which starts the edit timer; the preview follows
  // once the stepping pauses.
  SetDlgItemInt(s.dialog, m.edit, static_cast<UINT>(v), FALSE);
  s.pending_change = true;
}

void on_default(DialogState& s) {
  g_working.lossy = 0;
  g_working.preview_on = 0;
  g_working.quality_mode = 0;
  g_working.size_mode = 0;
  g_working.quality = 80;
  g_working.rate = 10;
  // The size that matches the default rate of 10.
  g_working.size = s.uncompressed / 10;
  set_height(s.dialog, kHeightClosed);
  check_buttons(s.dialog);
  fill_edits(s.dialog);
  apply_enable_rule(s.dialog);
}

void on_mode(DialogState& s, const ModeControls& m) {
  // The flags change first, because validate and the functions after it look up the current mode
  // through them.
  g_working.quality_mode = &m == &kQualityControls;
  g_working.size_mode = &m == &kSizeControls;
  // A mode whose edit holds no valid number cannot be previewed, so the preview is closed after
  // the message.
  if (!validate(s.dialog, true) && g_working.preview_on) switch_preview(s, false);
  check_buttons(s.dialog);
  apply_enable_rule(s.dialog);
  repaint_preview(s);
}

void on_command(DialogState& s, int id, int code) {
  HWND dialog = s.dialog;
  switch (id) {
    case IDOK:
      // A number out of range is reported and keeps the dialog open, so commit gets a checked
      // value. The snapshot is renewed as well, making these settings the ones a later Cancel
      // returns to.
      if (code != 0 || !validate(dialog, true)) return;
      g_saved = g_working;
      commit(*s.g);
      EndDialog(dialog, IDOK);
      return;
    case IDCANCEL:
      if (code != 0) return;
      g_working = g_saved;
      EndDialog(dialog, IDCANCEL);
      return;
    case IDC_SAVE_LOSSLESS:
    case IDC_SAVE_LOSSY:
      if (code != BN_CLICKED) return;
      g_working.lossy = id == IDC_SAVE_LOSSY;
      check_buttons(dialog);
      apply_enable_rule(dialog);
      repaint_preview(s);
      return;
    case IDC_SAVE_RATE_MODE:
      if (code == BN_CLICKED) on_mode(s, kRateControls);
      return;
    case IDC_SAVE_QUALITY_MODE:
      if (code == BN_CLICKED) on_mode(s, kQualityControls);
      return;
    case IDC_SAVE_SIZE_MODE:
      if (code == BN_CLICKED) on_mode(s, kSizeControls);
      return;
    case IDC_SAVE_DEFAULT:
      if (code == BN_CLICKED) on_default(s);
      return;
    case IDC_SAVE_PREVIEW:
      if (code != BN_CLICKED) return;
      // Closing needs no check, but the preview opens only with a valid number.
      if (g_working.preview_on)
        switch_preview(s, false);
      else if (validate(dialog, true))
        switch_preview(s, true);
      return;
    // Each notification from an edit restarts the wait; the number itself is read when the timer
    // fires.
    case IDC_SAVE_RATE:
    case IDC_SAVE_QUALITY:
    case IDC_SAVE_SIZE: SetTimer(dialog, kEditTimer, kEditDelay, nullptr); return;
    case IDC_SAVE_CODESTREAM:
      if (code == BN_CLICKED) g_working.codestream_only = !g_working.codestream_only;
      return;
    default: return;
  }
}

// The preview area paints the preview itself while it is on, so that its
// own painting never covers it.
LRESULT CALLBACK area_proc(HWND area, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* s = reinterpret_cast<DialogState*>(GetWindowLongPtrW(area, GWLP_USERDATA));
  const bool paint = message == WM_PAINT || message == WM_PRINTCLIENT;
  // Other messages go to the control's own procedure, and so does a paint that arrives while a
  // drawing is under way, which would otherwise start a second one on the same session.
  if (!s || !paint || !g_working.preview_on || s->drawing) {
    return CallWindowProcW(s ? s->area_proc : DefWindowProcW, area, message, wparam, lparam);
  }
  s->drawing = true;
  PAINTSTRUCT ps = {};
  // WM_PRINTCLIENT brings its own device context in wparam, so BeginPaint and EndPaint are used
  // for WM_PAINT only.
  HDC dc = message == WM_PAINT ? BeginPaint(area, &ps) : reinterpret_cast<HDC>(wparam);
  RECT client;
  GetClientRect(area, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  // Picks up a number still waiting for its timer, without a message box in the middle of
  // painting. If it is invalid, the last valid one is drawn.
  validate(s->dialog, false);
  const PreviewSettings settings = {
      g_working.lossy != 0, plugin::target_mode(g_working.quality_mode, g_working.size_mode), current_value(g_working)};
  preview_draw(s->preview, settings, dc);
  // This drawing already used the edit's number, so a waiting timer would only repeat it.
  KillTimer(s->dialog, kEditTimer);
  if (message == WM_PAINT) EndPaint(area, &ps);
  s->drawing = false;
  return 0;
}

void on_init(HWND dialog, DialogState& s) {
  s.dialog = dialog;
  // Stored before the controls are filled, because their notifications come back to dialog_proc,
  // which needs the state.
  SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(&s));
  // The preview buffer holds one byte a sample, so deeper images cannot be previewed.
  if (s.g->format_record->depth > 8) EnableWindow(GetDlgItem(dialog, IDC_SAVE_PREVIEW), FALSE);
  set_height(dialog, kHeightClosed);
  centre_on_screen(dialog);
  check_buttons(dialog);
  // Digits enough for the largest values: 999, 100 and 999999999.
  SendDlgItemMessageW(dialog, IDC_SAVE_RATE, EM_LIMITTEXT, 3, 0);
  SendDlgItemMessageW(dialog, IDC_SAVE_QUALITY, EM_LIMITTEXT, 3, 0);
  SendDlgItemMessageW(dialog, IDC_SAVE_SIZE, EM_LIMITTEXT, 9, 0);
  fill_edits(dialog);
  set_spin(dialog, IDC_SAVE_RATE_SPIN, 1, 999, g_working.rate);
  set_spin(dialog, IDC_SAVE_QUALITY_SPIN, 1, 100, g_working.quality);
  // Images of less than 1000 bytes (bitmaps count none) leave the size's
  // spinner nowhere to go.
  const int size_top = s.uncompressed > 1000 && s.uncompressed < 0x7FFFFFFF ? static_cast<int>(s.uncompressed) : 1000;
  set_spin(dialog, IDC_SAVE_SIZE_SPIN, 1000, size_top, static_cast<int>(g_working.size));
  CheckDlgButton(dialog, IDC_SAVE_CODESTREAM, g_working.codestream_only ? BST_CHECKED : BST_UNCHECKED);
  apply_enable_rule(dialog);
  HWND area = GetDlgItem(dialog, IDC_SAVE_PREVIEW_AREA);
  // The session and the area's user data are set up before the procedure is replaced, since
  // area_proc relies on both from its first paint.
  preview_prepare(s.preview, *s.g, dialog, area, plugin::module_instance());
  SetWindowLongPtrW(area, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));
  s.area_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(area, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(area_proc)));
  KillTimer(dialog, kEditTimer);  // filling the edits set it
}

INT_PTR CALLBACK dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    on_init(dialog, *reinterpret_cast<DialogState*>(lparam));
    return TRUE;
  }
  DialogState* s = state_of(dialog);
  // Messages that arrive before WM_INITDIALOG find no state and are left to Windows.
  if (!s) return FALSE;
  switch (message) {
    case WM_COMMAND: on_command(*s, LOWORD(wparam), HIWORD(wparam)); return TRUE;
    case WM_TIMER:
      if (wparam != kEditTimer) return FALSE;
      // With an invalid number the timer keeps running and the edit is read again every half
      // second, until it is corrected or the timer is stopped elsewhere.
      if (validate(dialog, false)) {
        KillTimer(dialog, kEditTimer);
        repaint_preview(*s);
      }
      return TRUE;
    case WM_VSCROLL: on_spin(*s, reinterpret_cast<HWND>(lparam), LOWORD(wparam)); return TRUE;
    case WM_SETCURSOR: {
      // Over the panning area (and while dragging) the hand stays.
      if (!g_working.preview_on) return FALSE;
      POINT p;
      GetCursorPos(&p);
      ScreenToClient(dialog, &p);
      if (!s->preview.drag.dragging && !preview_in_area(s->preview, MAKELPARAM(p.x, p.y))) return FALSE;
      SetCursor(s->preview.drag.hand);
      // Tells Windows that the cursor has been set; without it the default handling would put the
      // arrow back.
      SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
      return TRUE;
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: return g_working.preview_on && preview_mouse(s->preview, message, lparam);
    // Left to the default handling, which turns it into IDCANCEL, so closing the window also
    // restores the saved settings.
    case WM_CLOSE: KillTimer(dialog, kEditTimer); return FALSE;
    case WM_DESTROY: {
      KillTimer(dialog, kEditTimer);
      HWND area = GetDlgItem(dialog, IDC_SAVE_PREVIEW_AREA);
      // The area gets its own procedure back before its link to the state is cut, so its last
      // messages no longer pass through area_proc.
      if (s->area_proc) SetWindowLongPtrW(area, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(s->area_proc));
      SetWindowLongPtrW(area, GWLP_USERDATA, 0);
      preview_finish(s->preview);
      return FALSE;
    }
    default: return FALSE;
  }
}

}  // namespace

int run_save_dialog(PluginGlobals& g) {
  DialogState state = {};
  state.g = &g;
  state.uncompressed = uncompressed_size(g);
  open_settings(g, state.uncompressed);
  // Without a dialog the loaded settings are written straight back and count as accepted.
  if (!g.show_dialog) {
    g.lossy = g_working.lossy;
    g.quality_mode = g_working.quality_mode;
    g.size_mode = g_working.size_mode;
    g.value = current_value(g_working);
    return IDOK;
  }
  // The template in the user's language, as the plug-in's other resources.
  const DLGTEMPLATE* form = plugin::find_dialog(IDD_SAVE_OPTIONS);
  const INT_PTR ended =
      form ? DialogBoxIndirectParamW(plugin::module_instance(), form, plugin::owner_window(g.format_record->platformData),
                                     dialog_proc, reinterpret_cast<LPARAM>(&state))
           : -1;
  // A template that was not found or a dialog that could not be created gives -1, which the caller
  // sees as a cancelled save.
  return ended == IDOK ? IDOK : IDCANCEL;
}

}  // namespace kestrove::ui
