/*
 * Runs the about box as one modal call and keeps its texts inside the background picture.
 * show_about_box gathers texts and resource ids in an AboutParameters block, registers the control
 * classes and opens the dialog. about_proc receives that block with WM_INITDIALOG, builds an
 * AboutState from it and keeps the state in the window's user data for later messages. The state
 * is freed at WM_NCDESTROY, while the parameters stay with show_about_box until the modal call
 * returns.
 */
#include "ui/about_box.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "build_settings.h"
#include "resource_ids.h"
#include "ui/smart_controls.h"

namespace kestrove::ui {
namespace {

constexpr int kTextCapacity = 512;  // texts of the parameters
constexpr int kKeptText = 100;      // texts of the open box, cut to 99 characters

// The link is created with this id and reports a click with it. It shares a switch with IDOK and
// IDCANCEL in about_proc, so it must differ from both.
constexpr uint16_t kCommandLink = 6;
constexpr RECT kButtonRect = {242, 194, 272, 224};
constexpr RECT kLinkAnchor = {262, 150, 357, 180};
// Pixels in the picture. draw_texts aligns with TA_CENTER and TA_TOP, so x is the middle of the
// line and y its top edge.
constexpr POINT kVersionAt = {256, 90};
constexpr POINT kLegalAt = {256, 120};
constexpr COLORREF kLinkNormal = RGB(51, 109, 195);
constexpr COLORREF kLinkHover = RGB(145, 177, 223);
constexpr COLORREF kLinkPressed = RGB(255, 102, 51);

struct AboutParameters {
  HWND owner;
  HINSTANCE module;
  int dialog;
  int background;
  int button_normal;
  int button_hover;
  int button_pressed;
  char version[kTextCapacity];
  char legal[kTextCapacity];
  char link[kTextCapacity];
};

// One per open box, in the dialog's user data.
struct AboutState {
  HWND dialog;
  HWND owner;
  HINSTANCE bitmap_instance;
  HINSTANCE create_instance;
  // Owned by the state. close_box or WM_NCDESTROY deletes it, whichever comes first.
  HBITMAP background;
  SmartButton* button;
  SmartLink* link;
  char version[kKeptText];
  char legal[kKeptText];
  char link_text[kKeptText];
};

// Cuts the text to capacity - 1 characters and ends it with a zero; a null source gives an empty
// text.
void copy_text(char* to, size_t capacity, const char* from) { std::snprintf(to, capacity, "%s", from ? from : ""); }

// "Version " and the product version with blanks dropped and commas as dots.
void format_version(const char* product_version, char (&out)[kTextCapacity]) {
  size_t n = static_cast<size_t>(std::snprintf(out, sizeof out, "Version "));
  for (const char* p = product_version; *p && n + 1 < sizeof out; ++p) {
    if (*p == ' ') continue;
    out[n++] = *p == ',' ? '.' : *p;
  }
  out[n] = '\0';
}

// Version and legal texts from the module's own version resource; both stay
// empty when it cannot be read.
void read_version_texts(HINSTANCE module, AboutParameters* p) {
  p->version[0] = '\0';
  p->legal[0] = '\0';
  char file[MAX_PATH];
  DWORD length = GetModuleFileNameA(module, file, sizeof file);
  // A length equal to the buffer size means the path was cut, so it cannot name the module's file.
  if (length == 0 || length >= sizeof file) return;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) return;
  auto* data = new (std::nothrow) char[size];
  if (!data) return;
  char* product = nullptr;
  char* legal = nullptr;
  UINT product_length = 0;
  UINT legal_length = 0;
  if (GetFileVersionInfoA(file, 0, size, data) &&
      VerQueryValueA(data, "\\StringFileInfo\\040904b0\\ProductVersion", reinterpret_cast<void**>(&product),
                     &product_length) &&
      VerQueryValueA(data, "\\StringFileInfo\\040904b0\\LegalCopyright", reinterpret_cast<void**>(&legal),
                     &legal_length)) {
    format_version(product, p->version);
    copy_text(p->legal, sizeof p->legal, legal);
  }
  delete[] data;
}

void build_parameters(HINSTANCE module, HWND owner, AboutParameters* p) {
  p->owner = owner;
  p->module = module;
  p->dialog = IDD_ABOUT;
  p->background = IDB_ABOUT_BACKGROUND;
  p->button_normal = IDB_BUTTON_NORMAL;
  p->button_hover = IDB_BUTTON_HOVER;
  p->button_pressed = IDB_BUTTON_PRESSED;
  read_version_texts(module, p);
  // Zero means the string resource is missing or empty; the address from the build settings then
  // takes its place.
  if (LoadStringA(module, IDS_WEB_ADDRESS, p->link, sizeof p->link) <= 0)
    copy_text(p->link, sizeof p->link, KESTROVE_WEB_ADDRESS);
}

// The texts go into the picture once, so that the erase only copies it.
void draw_texts(const AboutState* s) {
  HDC screen = GetDC(nullptr);
  HDC canvas = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  if (!canvas) return;
  HGDIOBJ old_bitmap = SelectObject(canvas, s->background);
  HFONT font = CreateFontA(14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, VARIABLE_PITCH | FF_ROMAN, "MS Sans Serif");
  HGDIOBJ old_font = SelectObject(canvas, font);
  SetBkMode(canvas, TRANSPARENT);
  SetTextAlign(canvas, TA_CENTER | TA_TOP);
  TextOutA(canvas, kVersionAt.x, kVersionAt.y, s->version, static_cast<int>(std::strlen(s->version)));
  TextOutA(canvas, kLegalAt.x, kLegalAt.y, s->legal, static_cast<int>(std::strlen(s->legal)));
  // A GDI object must not be deleted while it is selected in a device context, so the old font and
  // bitmap go back first. The picture also has to be free for erase_background to select it later.
  SelectObject(canvas, old_font);
  DeleteObject(font);
  SelectObject(canvas, old_bitmap);
  DeleteDC(canvas);
}

bool erase_background(const AboutState* s, HDC target) {
  // Without a picture the caller returns FALSE and Windows erases the background as usual.
  if (!s->background) return false;
  BITMAP info = {};
  GetObjectA(s->background, sizeof info, &info);
  HDC canvas = CreateCompatibleDC(target);
  HGDIOBJ old = SelectObject(canvas, s->background);
  BitBlt(target, 0, 0, info.bmWidth, info.bmHeight, canvas, 0, 0, SRCCOPY);
  SelectObject(canvas, old);
  DeleteDC(canvas);
  return true;
}

// The link opens in a new browser window. hlink.dll is loaded only for this;
// any failure does nothing.
void open_link(const char* address) {
  wchar_t target[1023];
  wchar_t frame[1023];
  // The length of -1 converts the closing zero as well. A result of 0 is a failed conversion, and
  // then nothing is opened.
  if (MultiByteToWideChar(CP_ACP, 0, address, -1, target, 1022) == 0) return;
  if (MultiByteToWideChar(CP_ACP, 0, "Halvoric", -1, frame, 1022) == 0) return;
  HMODULE hlink = LoadLibraryA("hlink.dll");
  if (!hlink) return;
  using Navigate = HRESULT(WINAPI*)(LPCWSTR target, LPCWSTR location, LPCWSTR frame, void* unknown, void* bind,
                                    void* status, DWORD flags, DWORD reserved);
  auto navigate =
      reinterpret_cast<Navigate>(reinterpret_cast<void*>(GetProcAddress(hlink, "HlinkSimpleNavigateToString")));
  constexpr DWORD kOpenInNewWindow = 2;
  if (navigate) navigate(target, nullptr, frame, nullptr, nullptr, nullptr, kOpenInNewWindow, 0);
  FreeLibrary(hlink);
}

void create_contents(HWND dialog, const AboutParameters* p, AboutState* s) {
  s->dialog = dialog;
  s->owner = p->owner;
  s->bitmap_instance = p->module;
  s->create_instance = p->module;
  copy_text(s->version, sizeof s->version, p->version);
  copy_text(s->legal, sizeof s->legal, p->legal);
  copy_text(s->link_text, sizeof s->link_text, p->link);

  s->background = static_cast<HBITMAP>(
      LoadImageA(p->module, MAKEINTRESOURCEA(p->background), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  BITMAP info = {};
  if (s->background && GetObjectA(s->background, sizeof info, &info) && info.bmWidth > 1 && info.bmHeight > 1) {
    // The picture's size is the wanted client area. AdjustWindowRectEx adds the borders and title
    // around it and can make left and top negative, so the window's size is taken from the
    // differences.
    RECT frame = {0, 0, info.bmWidth, info.bmHeight};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(dialog, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(dialog, GWL_EXSTYLE)));
    SetWindowPos(dialog, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE);
  }
  if (s->background) draw_texts(s);

  // The button carries IDOK, so its click reaches the same branch of about_proc that closes the
  // box.
  s->button = create_smart_button(p->module, dialog, kButtonRect, IDOK, p->button_normal, p->button_hover,
                                  p->button_pressed);
  s->link = create_smart_link(p->module, dialog, kLinkAnchor, kCommandLink, LINK_CENTRE, p->link, kLinkNormal,
                              kLinkHover, kLinkPressed);
}

void close_box(HWND dialog, AboutState* s, INT_PTR code) {
  if (s && s->background) {
    DeleteObject(s->background);
    // Cleared so that WM_NCDESTROY, which follows EndDialog, does not delete the bitmap a second
    // time.
    s->background = nullptr;
  }
  EndDialog(dialog, code);
}

INT_PTR CALLBACK about_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null until WM_INITDIALOG has stored the state and again after WM_NCDESTROY, so the branches
  // below test it.
  auto* s = reinterpret_cast<AboutState*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG: {
      auto* created = new (std::nothrow) AboutState{};
      if (!created) return TRUE;
      // Stored before the contents are created, because resizing the window and adding controls
      // can send messages back to this procedure.
      SetWindowLongPtrA(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
      create_contents(dialog, reinterpret_cast<const AboutParameters*>(lparam), created);
      return TRUE;
    }
    case WM_ERASEBKGND:
      if (!s || !erase_background(s, reinterpret_cast<HDC>(wparam))) return FALSE;
      // A dialog procedure's own return value only says that it handled the message. The answer to
      // WM_ERASEBKGND, that the background is done, travels in DWLP_MSGRESULT.
      SetWindowLongPtrA(dialog, DWLP_MSGRESULT, TRUE);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDOK:
        case IDCANCEL:
          close_box(dialog, s, LOWORD(wparam));
          return TRUE;
        case kCommandLink:
          if (s) open_link(s->link_text);
          return TRUE;
        default:
          return FALSE;
      }
    case WM_NCDESTROY:
      if (s) {
        if (s->background) DeleteObject(s->background);
        // The user data is cleared before the state goes, so no later message can find a dangling
        // pointer.
        SetWindowLongPtrA(dialog, GWLP_USERDATA, 0);
        delete s;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

HWND about_owner(const void* about_record) {
  if (!about_record) return nullptr;
  auto* platform = *static_cast<HWND* const*>(about_record);
  return platform ? *platform : nullptr;
}

void show_about_box(HINSTANCE module, HWND owner) {
  auto* parameters = new (std::nothrow) AboutParameters{};
  if (!parameters) return;
  build_parameters(module, owner, parameters);
  // The dialog is skipped when registration fails, but unregistering runs either way.
  // DialogBoxParamA returns after the box has closed, so the parameters can be deleted below.
  if (register_smart_classes(module))
    DialogBoxParamA(module, MAKEINTRESOURCEA(parameters->dialog), owner, about_proc,
                    reinterpret_cast<LPARAM>(parameters));
  unregister_smart_classes(module);
  delete parameters;
}

}  // namespace kestrove::ui
