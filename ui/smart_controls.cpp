/*
 * Draws and runs a bitmap button and a text link as Win32 window classes stacked on the system
 * button. The link class copies the button class, which copies "Button", and each procedure
 * forwards what it does not handle to the one it replaced. A control's record hangs on its
 * window's user data, and WM_DESTROY frees it, so the window owns the record after a successful
 * create. Classes must be registered before the first control is created, and unregistered after
 * the last one is destroyed.
 */
#include "ui/smart_controls.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace kestrove::ui {
namespace {

// The window procedures each class replaced. Process-wide: the host calls the
// plug-in on one thread, and the classes live only while an about box is open.
struct ClassRegistry {
  WNDPROC button_base;  // the system button's procedure
  WNDPROC link_base;    // the SmartButton procedure, as the link class found it
  // Set only after a successful registration, so a repeated call skips the class and unregistering
  // touches only what was registered.
  bool button_active;
  bool link_active;
};
ClassRegistry g_classes = {};

// Goes through CallWindowProcA because the procedure read from a class may be a handle that only
// this call understands, not a plain address. With no base stored, the message still gets default
// handling.
LRESULT forward(WNDPROC base, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!base) return DefWindowProcA(window, message, wparam, lparam);
  return CallWindowProcA(base, window, message, wparam, lparam);
}

// Null before the create function has attached the record and again after WM_DESTROY, so both
// procedures must cope with messages that have no record. For a link the pointer really addresses
// a SmartLink, which works as a SmartButton because control is its first member.
SmartButton* record_of(HWND window) {
  return reinterpret_cast<SmartButton*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

// An unchanged state returns early, so a stream of mouse moves does not repaint the control each
// time.
void set_state(SmartButton* b, uint32_t state) {
  state %= 3;
  if (state == b->state) return;
  b->state = state;
  InvalidateRect(b->window, nullptr, FALSE);
}

void paint_bitmap(const SmartButton* b, HDC target) {
  HBITMAP faces[3] = {b->normal, b->hover, b->pressed};
  HBITMAP face = faces[b->state % 3];
  // A paint can come before the bitmaps are loaded, or after a load failed; nothing is drawn then.
  if (!face) return;
  BITMAP info = {};
  GetObjectA(face, sizeof info, &info);
  RECT client;
  GetClientRect(b->window, &client);
  HDC source = CreateCompatibleDC(target);
  HGDIOBJ old = SelectObject(source, face);
  SetStretchBltMode(target, COLORONCOLOR);
  StretchBlt(target, 0, 0, client.right, client.bottom, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  // The bitmap has to leave the context before the next paint or WM_DESTROY: GDI does not delete a
  // bitmap that is still selected.
  SelectObject(source, old);
  DeleteDC(source);
}

// Paints into the device context the message brings, else between begin and
// end of painting.
template <typename Paint>
void paint_with(HWND window, WPARAM given, Paint paint) {
  if (given) {
    paint(reinterpret_cast<HDC>(given));
    return;
  }
  // BeginPaint also validates the update region; without it Windows would keep sending WM_PAINT.
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  if (dc) paint(dc);
  EndPaint(window, &ps);
}

// Mouse messages of both controls end here, the link's by way of smart_link_proc. Presses and
// releases are not forwarded, so the system button does not add its own click notice to the one
// posted below.
LRESULT CALLBACK smart_button_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  SmartButton* b = record_of(window);
  if (!b) return forward(g_classes.button_base, window, message, wparam, lparam);
  switch (message) {
    case WM_PAINT:
    case WM_PRINTCLIENT:
      paint_with(window, wparam, [b](HDC dc) { paint_bitmap(b, dc); });
      return 0;
    case WM_MOUSEMOVE:
      set_state(b, (wparam & MK_LBUTTON) ? SMART_PRESSED : SMART_HOVER);
      // A leave request is good for one notice, so WM_MOUSELEAVE clears the flag and the next move
      // asks again. If the request fails, the flag stays 0 and the next move retries.
      if (!b->tracking) {
        TRACKMOUSEEVENT track = {sizeof track, TME_LEAVE, window, 0};
        if (TrackMouseEvent(&track)) b->tracking = 1;
      }
      return 0;
    case WM_LBUTTONDOWN:
      set_state(b, SMART_PRESSED);
      return 0;
    case WM_LBUTTONUP:
      set_state(b, SMART_HOVER);
      // Posted, not sent, so this procedure has returned before the parent reacts, even if the
      // parent then destroys the control. The high word of wparam is 0, which equals BN_CLICKED.
      PostMessageA(b->parent, WM_COMMAND, b->command, reinterpret_cast<LPARAM>(window));
      return 0;
    case WM_MOUSELEAVE:
      b->tracking = 0;
      set_state(b, SMART_NORMAL);
      return 0;
    case WM_DESTROY:
      DeleteObject(b->normal);
      DeleteObject(b->hover);
      DeleteObject(b->pressed);
      SetWindowLongPtrA(window, GWLP_USERDATA, 0);
      delete b;
      break;
    default:
      break;
  }
  return forward(g_classes.button_base, window, message, wparam, lparam);
}

// Off screen: what the parent shows under the link, then the text in the
// colour of the state.
void paint_link(const SmartLink* link, HDC target) {
  HWND window = link->control.window;
  RECT client;
  GetClientRect(window, &client);
  HDC canvas = CreateCompatibleDC(target);
  HBITMAP surface = CreateCompatibleBitmap(target, client.right, client.bottom);
  HGDIOBJ old_surface = SelectObject(canvas, surface);
  // Starts from the pixels already on the target, which remain if the parent does not erase its
  // background.
  BitBlt(canvas, 0, 0, client.right, client.bottom, target, 0, 0, SRCCOPY);

  POINT origin = {0, 0};
  MapWindowPoints(window, link->control.parent, &origin, 1);
  POINT old_origin;
  // Shifts the canvas so the parent can draw in its own coordinates. With the link at (30, 200) in
  // the parent, the origin becomes (-30, -200) and the parent's pixel (30, 200) lands on canvas
  // (0, 0). It is put back afterwards, or the text would be shifted too.
  SetViewportOrgEx(canvas, -origin.x, -origin.y, &old_origin);
  SendMessageA(link->control.parent, WM_ERASEBKGND, reinterpret_cast<WPARAM>(canvas), 0);
  SetViewportOrgEx(canvas, old_origin.x, old_origin.y, nullptr);

  const COLORREF colours[3] = {link->normal, link->hover, link->pressed};
  SetBkMode(canvas, TRANSPARENT);
  SetTextAlign(canvas, TA_LEFT | TA_TOP);
  SetTextColor(canvas, colours[link->control.state % 3]);
  HGDIOBJ old_font = SelectObject(canvas, link->font);
  TextOutA(canvas, 0, 0, link->text, static_cast<int>(std::strlen(link->text)));
  SelectObject(canvas, old_font);

  BitBlt(target, 0, 0, client.right, client.bottom, canvas, 0, 0, SRCCOPY);
  SelectObject(canvas, old_surface);
  DeleteObject(surface);
  DeleteDC(canvas);
}

// Handles only painting and destruction; hover, press and click go on to smart_button_proc, which
// keeps the state that paint_link reads.
LRESULT CALLBACK smart_link_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* link = reinterpret_cast<SmartLink*>(record_of(window));
  if (link) {
    switch (message) {
      case WM_PAINT:
      case WM_PRINTCLIENT:
        paint_with(window, wparam, [link](HDC dc) { paint_link(link, dc); });
        return 0;
      case WM_DESTROY:
        DeleteObject(link->font);
        DeleteObject(link->control.normal);
        DeleteObject(link->control.hover);
        DeleteObject(link->control.pressed);
        // Must be cleared before forwarding: smart_button_proc would otherwise take the freed link
        // for a button record and delete it a second time.
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        delete link;
        break;  // the button procedure, now without a record, passes it on
      default:
        break;
    }
  }
  return forward(g_classes.link_base, window, message, wparam, lparam);
}

bool class_exists(HINSTANCE module, const char* name) {
  WNDCLASSEXA existing = {};
  existing.cbSize = sizeof existing;
  return GetClassInfoExA(module, name, &existing) != 0;
}

// Copies class `from` of `from_module` under `name` for `module` with the
// procedure `proc`; the copied procedure goes to *base.
bool register_copy(HINSTANCE from_module, const char* from, HINSTANCE module, const char* name, WNDPROC proc,
                   UINT drop_styles, WNDPROC* base) {
  WNDCLASSEXA wc = {};
  wc.cbSize = sizeof wc;
  if (!GetClassInfoExA(from_module, from, &wc)) return false;
  *base = wc.lpfnWndProc;
  // The base is stored before this check, so forwarding also works when the class was already
  // there.
  if (class_exists(module, name)) return true;
  // Without CS_GLOBALCLASS the copy belongs to this module alone. The link also drops CS_DBLCLKS,
  // so the second press of a quick pair arrives as an ordinary WM_LBUTTONDOWN.
  wc.style &= ~(drop_styles | CS_GLOBALCLASS);
  wc.hInstance = module;
  wc.lpszClassName = name;
  wc.lpfnWndProc = proc;
  return RegisterClassExA(&wc) != 0;
}

HBITMAP load_bitmap(HINSTANCE module, int id) { return LoadBitmapA(module, MAKEINTRESOURCEA(id)); }

}  // namespace

void smart_button_class_name(HINSTANCE module, char (&name)[32]) {
  // The handle in the name keeps the classes of different modules apart; 14 characters, 8 hex
  // digits and the terminator take 23 of the 32 bytes. On 64-bit Windows only the low 32 bits are
  // used.
  std::snprintf(name, sizeof name, "SmartButton_0x%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
}

void smart_link_class_name(HINSTANCE module, char (&name)[32]) {
  std::snprintf(name, sizeof name, "SmartLink_0x%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
}

bool register_smart_classes(HINSTANCE module) {
  char button[32];
  char link[32];
  smart_button_class_name(module, button);
  smart_link_class_name(module, link);
  if (!g_classes.button_active) {
    if (!register_copy(nullptr, "Button", module, button, smart_button_proc, 0, &g_classes.button_base)) return false;
    g_classes.button_active = true;
  }
  // Needs the button class in place, since it is the source of the copy. If this step fails, the
  // button class stays registered and marked active, so a later call resumes here and
  // unregistering still removes it.
  if (!g_classes.link_active) {
    if (!register_copy(module, button, module, link, smart_link_proc, CS_DBLCLKS, &g_classes.link_base)) return false;
    g_classes.link_active = true;
  }
  return true;
}

// Destroy the controls first, because Windows refuses to unregister a class that still has
// windows.
void unregister_smart_classes(HINSTANCE module) {
  char button[32];
  char link[32];
  smart_button_class_name(module, button);
  smart_link_class_name(module, link);
  if (g_classes.link_active) UnregisterClassA(link, module);
  g_classes.link_active = false;
  g_classes.link_base = nullptr;
  if (g_classes.button_active) UnregisterClassA(button, module);
  g_classes.button_active = false;
  g_classes.button_base = nullptr;
}

SmartButton* create_smart_button(HINSTANCE module, HWND parent, const RECT& rect, uint16_t command,
                                 int normal_id, int hover_id, int pressed_id) {
  auto* b = new (std::nothrow) SmartButton{};
  if (!b) return nullptr;
  b->parent = parent;
  b->bitmap_instance = module;
  b->create_instance = module;
  b->command = command;
  char name[32];
  smart_button_class_name(module, name);
  b->window = CreateWindowExA(WS_EX_TRANSPARENT, name, "Okay", WS_CHILD | WS_VISIBLE, rect.left, rect.top,
                              rect.right - rect.left, rect.bottom - rect.top, parent,
                              reinterpret_cast<HMENU>(static_cast<uintptr_t>(command)), module, b);
  if (!b->window) {
    delete b;
    return nullptr;
  }
  // Attached only once the window exists, so messages during creation go straight to the base
  // procedure, and after a failed creation the record is still this function's to delete.
  SetWindowLongPtrA(b->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(b));
  b->normal = load_bitmap(module, normal_id);
  // The fallback loads the normal bitmap again instead of sharing its handle, so WM_DESTROY can
  // delete all three separately.
  b->hover = load_bitmap(module, hover_id ? hover_id : normal_id);
  b->pressed = load_bitmap(module, pressed_id ? pressed_id : normal_id);
  return b;
}

SmartLink* create_smart_link(HINSTANCE module, HWND parent, const RECT& anchor, uint16_t command,
                             LinkAlignment alignment, const char* text, COLORREF normal, COLORREF hover,
                             COLORREF pressed) {
  auto* link = new (std::nothrow) SmartLink{};
  if (!link) return nullptr;
  SmartButton& c = link->control;
  c.parent = parent;
  c.bitmap_instance = module;
  c.create_instance = module;
  c.command = command;
  std::snprintf(link->text, sizeof link->text, "%s", text ? text : "");
  link->normal = normal;
  link->hover = hover;
  link->pressed = pressed;
  link->font = CreateFontA(16, 0, 0, 0, FW_NORMAL, FALSE, TRUE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_LH_ANGLES | CLIP_TT_ALWAYS, DEFAULT_QUALITY, VARIABLE_PITCH | FF_ROMAN, "Arial");
  char name[32];
  smart_link_class_name(module, name);
  c.window = CreateWindowExA(WS_EX_TRANSPARENT, name, link->text, WS_CHILD | WS_VISIBLE, anchor.left, anchor.top,
                             anchor.right - anchor.left, anchor.bottom - anchor.top, parent,
                             reinterpret_cast<HMENU>(static_cast<uintptr_t>(command)), module, link);
  if (!c.window) {
    DeleteObject(link->font);
    delete link;
    return nullptr;
  }
  SetWindowLongPtrA(c.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(link));

  // The anchor's size stands in if no device context can be had or the text cannot be measured.
  SIZE size = {anchor.right - anchor.left, anchor.bottom - anchor.top};
  if (HDC dc = GetDC(c.window)) {
    HGDIOBJ old = SelectObject(dc, link->font);
    GetTextExtentPoint32A(dc, link->text, static_cast<int>(std::strlen(link->text)), &size);
    SelectObject(dc, old);
    ReleaseDC(c.window, dc);
  }
  // Only the anchor's left edge counts, not its width. With left at 100 and text 60 wide, the link
  // starts at 100, 70 or 40 for left, centre or right.
  int left = anchor.left;
  if (alignment == LINK_CENTRE) left -= size.cx / 2;
  if (alignment == LINK_RIGHT) left -= size.cx;
  MoveWindow(c.window, left, anchor.top, size.cx, size.cy, FALSE);
  return link;
}

}  // namespace kestrove::ui
