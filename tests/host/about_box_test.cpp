// The about selector as a host calls it: the box is found by the CBT hook,
// driven by a timer from inside its modal loop, and must close and return.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "resource_ids.h"
#include "tests/host/host_support.h"
#include "tests/host/screenshot.h"
#include "ui/version_text.h"

namespace {

// What the about selector reads of the host's record: the platform data
// first, whose first field is the owner window.
struct HostPlatformData {
  // Window handle stored as an integer; play() casts the owner into it, and a null owner becomes
  // 0.
  intptr_t hwnd;
};
// Only platformData is filled in by play(); the other fields stay zero.
struct HostAboutRecord {
  void* platformData;
  void* sSPBasic;
  void* plugInRef;
  char reserved[244];
};

constexpr COLORREF kNormal = RGB(51, 109, 195);
constexpr COLORREF kHover = RGB(145, 177, 223);
constexpr COLORREF kPressed = RGB(255, 102, 51);

// The plug-in's module handle goes into the name as eight hex digits, so a module loaded at
// 0x10000000 gives "SmartButton_0x10000000". The cast keeps the low 32 bits of the handle.
std::string class_for(const char* prefix) {
  char name[64];
  std::snprintf(name, sizeof name, "%s_0x%08x", prefix,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(host::plugin().module)));
  return name;
}

// Looks the class up under the plug-in's module, not the test's own. The style is written only
// when the class is found, so on failure the caller's value stays as it was.
bool class_exists(const std::string& name, UINT* style = nullptr) {
  WNDCLASSEXA wc = {};
  wc.cbSize = sizeof wc;
  if (!GetClassInfoExA(host::plugin().module, name.c_str(), &wc)) return false;
  if (style) *style = wc.style;
  return true;
}

// A run of the about box: steps run on timer ticks inside the modal loop, the
// next one once a step returns true; the last one must close the box. A box
// still open after many ticks is cancelled so that a fault cannot hang the
// test host.
struct AboutRun {
  using Step = std::function<bool(HWND dialog)>;
  // A step that returns false is called again on the next tick, which is how a step can wait for
  // something.
  std::vector<Step> steps;
  HWND dialog = nullptr;
  HWND owner_seen = nullptr;
  // Index of the step to run on the next tick; it equals steps.size() once all of them are done.
  size_t next = 0;
  int ticks = 0;
  bool gave_up = false;

  // A timer callback gets no user pointer, so tick() finds its run through this static. It holds
  // one run at a time.
  static AboutRun*& current() {
    static AboutRun* run = nullptr;
    return run;
  }

  // Ticks come about 60 ms apart, so the limit of 100 gives a box roughly six seconds. From tick
  // 101 on no step runs any more.
  static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
    AboutRun* run = current();
    if (!run || !run->dialog) return;
    ++run->ticks;
    if (run->ticks > 100) {
      // The gave_up flag, set just below, keeps later ticks from posting a second cancel.
      if (!run->gave_up) PostMessageA(run->dialog, WM_COMMAND, IDCANCEL, 0);
      run->gave_up = true;
    } else if (run->next < run->steps.size() && run->steps[run->next](run->dialog)) {
      ++run->next;
    }
  }

  // Blocks until the plug-in's entry returns, so the steps run while this call is on the stack.
  // The members are not reset here, and a dialog left from an earlier call would make the hook
  // ignore the new box: use a fresh AboutRun for each call.
  void play(HWND owner) {
    current() = this;
    HostPlatformData platform = {};
    platform.hwnd = reinterpret_cast<intptr_t>(owner);
    HostAboutRecord about = {};
    about.platformData = &platform;
    UINT_PTR timer = 0;
    {
      // The timer has to be started from the hook, because this function is stuck inside entry()
      // for as long as the box is open. The box's own modal loop then dispatches the ticks.
      host::CbtHook hook([&](HWND w) {
        // "#32770" is the system's window class for dialogs. Only the first such window is taken;
        // later ones are ignored.
        if (dialog || host::class_name(w) != "#32770") return;
        dialog = w;
        owner_seen = GetWindow(w, GW_OWNER);
        // Without a window the system picks the timer's id, so the returned value must be kept for
        // KillTimer.
        timer = SetTimer(nullptr, 0, 60, tick);
      });
      int16_t result = 0;
      intptr_t data = 0;
      host::plugin().entry(0, &about, &data, &result);
    }
    // The timer is still 0 if no box ever appeared.
    if (timer) KillTimer(nullptr, timer);
    // The run usually lives on the test's stack, so the static must not keep pointing at it after
    // this call.
    current() = nullptr;
  }
};

HWND make_owner() {
  // Created without WS_VISIBLE, so it never shows; the caller destroys it.
  return CreateWindowExA(0, "STATIC", "owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

RECT rect_in(HWND child, HWND dialog) {
  RECT r;
  GetWindowRect(child, &r);
  // The RECT is passed as two POINTs, its top-left and bottom-right corners; the null source
  // window means screen coordinates.
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

POINT centre_on_screen(HWND w) {
  RECT r;
  GetWindowRect(w, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Mouse messages carry their position in client coordinates, which start at 0,0, so half of right
// and bottom is the middle.
LPARAM client_point(HWND w) {
  RECT r;
  GetClientRect(w, &r);
  return MAKELPARAM(r.right / 2, r.bottom / 2);
}

// The link's pixels of each of its three colours, as the screen shows them.
struct LinkColours {
  int normal, hover, pressed;
};
LinkColours link_colours(HWND dialog, HWND link) {
  // Makes a pending repaint of the link happen now, so that the picture shows its current state
  // and not the previous one.
  UpdateWindow(link);
  const host::Image shot = host::grab_client(dialog);
  const RECT r = rect_in(link, dialog);
  return {shot.count(r, kNormal), shot.count(r, kHover), shot.count(r, kPressed)};
}

// Columns in rows [top, top + 16) where the box differs from its bare picture.
struct Span {
  // An empty span has left far above right and a count of 0. Both ends are inclusive, so the width
  // is right - left + 1.
  int left = 1 << 30, right = -1, count = 0;
};
// Indexes both images by the picture's width, so the caller must first make sure that their sizes
// agree and that top + 16 rows exist.
Span changed_span(const host::Image& shot, const host::Image& picture, int top) {
  Span s;
  for (int y = top; y < top + 16; ++y)
    for (int x = 0; x < picture.width; ++x)
      if (shot.at(x, y) != picture.at(x, y)) {
        s.left = std::min(s.left, x);
        s.right = std::max(s.right, x);
        ++s.count;
      }
  return s;
}

// Measures with a font built here, so the result matches the box only as long as the box draws its
// texts with the same face and height.
int text_width(const std::string& text) {
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT font = CreateFontA(14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, VARIABLE_PITCH | FF_ROMAN, "MS Sans Serif");
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size = {};
  GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  // The font must be out of the device context before it can be deleted.
  SelectObject(dc, old);
  DeleteObject(font);
  DeleteDC(dc);
  return size.cx;
}

std::string legal_text() {
  const std::string path = host::plugin_path();
  DWORD ignored = 0;
  // A file without version data reports size 0, which leaves the vector empty and is caught below
  // before data() is used.
  std::vector<char> data(GetFileVersionInfoSizeA(path.c_str(), &ignored));
  char* value = nullptr;
  UINT length = 0;
  if (data.empty() || !GetFileVersionInfoA(path.c_str(), 0, static_cast<DWORD>(data.size()), data.data()) ||
      !VerQueryValueA(data.data(), "\\StringFileInfo\\040904b0\\LegalCopyright", reinterpret_cast<void**>(&value),
                      &length))
    return "";
  // The value points into the local buffer; the conversion to std::string copies it before the
  // buffer goes away.
  return value;
}

// The steps only record what they see, and the checks follow once play() has returned. ASSERT
// macros could not be used in the steps, since they return bool.
TEST(AboutBox, ShowsTextsLinkAndButtonThenTheButtonClosesIt) {
  ASSERT_NE(host::plugin().entry, nullptr);
  HWND owner = make_owner();
  ASSERT_NE(owner, nullptr);
  HBITMAP bare = static_cast<HBITMAP>(LoadImageA(host::plugin().module, MAKEINTRESOURCEA(IDB_ABOUT_BACKGROUND),
                                                 IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  ASSERT_NE(bare, nullptr);
  const host::Image picture = host::bitmap_pixels(bare);
  DeleteObject(bare);

  const std::string button_class = class_for("SmartButton");
  const std::string link_class = class_for("SmartLink");
  HWND button = nullptr;
  HWND link = nullptr;
  RECT client = {};
  RECT button_rect = {};
  RECT link_rect = {};
  std::string link_text;
  bool classes_while_open = false;
  UINT button_style = 0;
  UINT link_style = 0;
  LinkColours normal = {}, hover = {}, pressed = {}, left = {};
  host::Image shot;
  bool saved_normal = false, saved_hover = false;

  AboutRun run;
  run.steps = {
      [&](HWND d) {
        // Parks the pointer in the screen corner so that the link starts in its normal colour.
        SetCursorPos(2, 2);
        GetClientRect(d, &client);
        button = FindWindowExA(d, nullptr, button_class.c_str(), nullptr);
        link = FindWindowExA(d, nullptr, link_class.c_str(), nullptr);
        // Has to be sampled while the box is open, since the classes are expected to be gone
        // afterwards.
        classes_while_open = class_exists(button_class, &button_style) && class_exists(link_class, &link_style);
        if (button) button_rect = rect_in(button, d);
        if (link) {
          link_rect = rect_in(link, d);
          link_text = host::window_text(link);
        }
        return true;
      },
      [&](HWND d) {
        // A missing link must not stall the run: the step counts as done, the button step still
        // closes the box, and the assertion after the run reports the link.
        if (!link) return true;
        // Repaints the box and its children before returning, so the grab holds a complete picture
        // for the pixel comparison.
        RedrawWindow(d, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        shot = host::grab_client(d);
        normal = link_colours(d, link);
        saved_normal = host::write_screenshot(host::print_window(d), "about_box.bmp");
        return true;
      },
      [&](HWND) {
        if (!link) return true;
        POINT p = centre_on_screen(link);
        SetCursorPos(p.x, p.y);
        // The posted move is handled only after this tick returns, so the hover colour is read in
        // the next step.
        PostMessageA(link, WM_MOUSEMOVE, 0, client_point(link));
        return true;
      },
      [&](HWND d) {
        if (!link) return true;
        hover = link_colours(d, link);
        saved_hover = host::write_screenshot(host::print_window(d), "about_box_link_hover.bmp");
        PostMessageA(link, WM_LBUTTONDOWN, MK_LBUTTON, client_point(link));
        return true;
      },
      [&](HWND d) {
        if (!link) return true;
        pressed = link_colours(d, link);
        SetCursorPos(2, 2);  // leaving without releasing: no click
        return true;
      },
      // The leave notice comes from the system's tracking timer, after the
      // hover time (400 ms by default): wait for it up to a second.
      [&, waited = 0](HWND d) mutable {
        if (!link) return true;
        left = link_colours(d, link);
        // Gives up on the 17th call, 17 x 60 ms being just over a second. The counter lives in the
        // stored lambda and so survives between ticks; after a timeout left.normal is still 0 and
        // the check below fails.
        return left.normal > 0 || ++waited > 16;
      },
      [&](HWND) {
        if (!button) return true;
        POINT p = centre_on_screen(button);
        SetCursorPos(p.x, p.y);
        PostMessageA(button, WM_LBUTTONDOWN, MK_LBUTTON, client_point(button));
        PostMessageA(button, WM_LBUTTONUP, 0, client_point(button));
        return true;
      },
  };
  run.play(owner);
  SetCursorPos(2, 2);

  ASSERT_NE(run.dialog, nullptr) << "no about box";
  EXPECT_FALSE(run.gave_up) << "the button did not close the box";
  EXPECT_FALSE(IsWindow(run.dialog));
  EXPECT_EQ(run.owner_seen, owner);

  // The box is its picture; the button and the link sit where they belong.
  EXPECT_EQ(client.right, 385);
  EXPECT_EQ(client.bottom, 260);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button_rect.left, 242);
  EXPECT_EQ(button_rect.top, 194);
  EXPECT_EQ(button_rect.right, 272);
  EXPECT_EQ(button_rect.bottom, 224);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link_text, KESTROVE_WEB_ADDRESS_TEXT);
  EXPECT_EQ(link_rect.top, 150);
  // Comparing left + right with twice the centre avoids halves: a link from 200 to 325 gives 525
  // against 524, and the tolerance of 1 allows for such odd widths.
  EXPECT_LE(std::abs(link_rect.left + link_rect.right - 2 * 262), 1) << link_rect.left << ".." << link_rect.right;
  EXPECT_TRUE(classes_while_open);
  EXPECT_EQ(link_style, button_style & ~CS_DBLCLKS);

  // Version and legal texts drawn centred on x = 256 at y = 90 and 120, as
  // wide as the texts themselves; elsewhere the picture is untouched.
  ASSERT_EQ(shot.width, picture.width);
  ASSERT_EQ(shot.height, picture.height);
  const struct {
    int top;
    std::string text;
  } texts[] = {{90, std::string("Version ") + KESTROVE_PROJECT_VERSION}, {120, legal_text()}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    const Span s = changed_span(shot, picture, t.top);
    // Also guards the next two checks, whose sums mean nothing for an empty span.
    ASSERT_GT(s.count, 20);
    // For example, columns 200..311 add up to 511 against 512 and span 112 columns.
    EXPECT_LE(std::abs(s.left + s.right - 2 * 256), 3) << s.left << ".." << s.right;
    EXPECT_LE(std::abs((s.right - s.left + 1) - text_width(t.text)), 3);
  }
  int stray = 0;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const bool texts_band = (y >= 90 && y < 106) || (y >= 120 && y < 136);
      const POINT p = {x, y};
      // PtInRect leaves out the right and bottom edges, as window rectangles do, so a pixel just
      // past a control counts as stray.
      if (!texts_band && !PtInRect(&link_rect, p) && !PtInRect(&button_rect, p))
        stray += shot.at(x, y) != picture.at(x, y);
    }
  EXPECT_EQ(stray, 0);

  // The link's colour follows the mouse: normal, hover, pressed, normal again.
  EXPECT_GT(normal.normal, 0);
  EXPECT_EQ(normal.hover + normal.pressed, 0);
  EXPECT_GT(hover.hover, 0);
  EXPECT_EQ(hover.normal + hover.pressed, 0);
  EXPECT_GT(pressed.pressed, 0);
  EXPECT_EQ(pressed.normal + pressed.hover, 0);
  EXPECT_GT(left.normal, 0);
  EXPECT_EQ(left.hover + left.pressed, 0);
  EXPECT_TRUE(saved_normal && saved_hover) << host::screenshot_dir();

  // The classes are gone with the box.
  EXPECT_FALSE(class_exists(button_class));
  EXPECT_FALSE(class_exists(link_class));
  DestroyWindow(owner);
}

// Commands the box receives by sending (the dialog manager's Escape).
std::vector<WPARAM>& sent_commands() {
  static std::vector<WPARAM> commands;
  return commands;
}
// This hook type sees messages that are sent, not posted, before the window gets them. The cancel
// that tick() posts on a timeout would therefore not show up in this list.
LRESULT CALLBACK watch_commands(int code, WPARAM wparam, LPARAM lparam) {
  const auto* m = reinterpret_cast<const CWPSTRUCT*>(lparam);
  if (code == HC_ACTION && m->message == WM_COMMAND && host::class_name(m->hwnd) == "#32770")
    sent_commands().push_back(m->wParam);
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The second round shows that the classes can be registered again after the first box took them
// away.
TEST(AboutBox, EscapeClosesWithCancelAndTheClassesComeAndGoEachTime) {
  const std::string button_class = class_for("SmartButton");
  const std::string link_class = class_for("SmartLink");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The list is static and would otherwise carry the first round's command over.
    sent_commands().clear();
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, watch_commands, nullptr, GetCurrentThreadId());
    bool existed = false;
    AboutRun run;
    run.steps = {
        [&](HWND) {
          existed = class_exists(button_class) && class_exists(link_class);
          return true;
        },
        [&](HWND d) {
          // Posted rather than sent, because the dialog manager picks the key up in the modal loop
          // and turns it into the cancel command.
          PostMessageA(d, WM_KEYDOWN, VK_ESCAPE, 0);
          return true;
        },
    };
    run.play(nullptr);
    UnhookWindowsHookEx(hook);
    ASSERT_NE(run.dialog, nullptr);
    EXPECT_FALSE(run.gave_up) << "Escape did not close the box";
    EXPECT_FALSE(IsWindow(run.dialog));
    // Exactly one command is expected; a second cancel would fail here too.
    EXPECT_EQ(sent_commands(), std::vector<WPARAM>{IDCANCEL});
    EXPECT_TRUE(existed);
    EXPECT_FALSE(class_exists(button_class));
    EXPECT_FALSE(class_exists(link_class));
  }
}

// Commands posted to the box (the controls' clicks), with their senders.
std::vector<std::pair<WPARAM, LPARAM>>& posted_commands() {
  static std::vector<std::pair<WPARAM, LPARAM>> commands;
  return commands;
}
LRESULT CALLBACK watch_posted(int code, WPARAM wparam, LPARAM lparam) {
  const auto* m = reinterpret_cast<const MSG*>(lparam);
  // The hook also runs when a message is only peeked at and left in the queue; counting removals
  // alone keeps one click from being listed twice.
  if (code == HC_ACTION && wparam == PM_REMOVE && m->message == WM_COMMAND && host::class_name(m->hwnd) == "#32770")
    posted_commands().push_back({m->wParam, m->lParam});
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The test host runs without hlink.dll: the click reaches the box, which
// stays open and does nothing else.
TEST(AboutBox, ClickOnTheLinkPostsItsCommandAndKeepsTheBoxOpen) {
  const std::string link_class = class_for("SmartLink");
  posted_commands().clear();
  HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, watch_posted, nullptr, GetCurrentThreadId());
  HWND link = nullptr;
  bool open_after_click = false;
  AboutRun run;
  run.steps = {
      [&](HWND d) {
        link = FindWindowExA(d, nullptr, link_class.c_str(), nullptr);
        if (!link) return true;
        POINT p = centre_on_screen(link);
        SetCursorPos(p.x, p.y);
        PostMessageA(link, WM_LBUTTONDOWN, MK_LBUTTON, client_point(link));
        PostMessageA(link, WM_LBUTTONUP, 0, client_point(link));
        return true;
      },
      [&](HWND) { return true; },
      [&](HWND d) {
        // The empty step before this one leaves a tick for the posted click and its command to be
        // handled, so a box closed by the click would show here.
        open_after_click = IsWindowVisible(d) != 0;
        SetCursorPos(2, 2);
        // Escape reaches the box as a sent command, so it does not add to the posted list checked
        // below.
        PostMessageA(d, WM_KEYDOWN, VK_ESCAPE, 0);
        return true;
      },
  };
  run.play(nullptr);
  UnhookWindowsHookEx(hook);
  ASSERT_NE(run.dialog, nullptr);
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(run.gave_up);
  EXPECT_TRUE(open_after_click);
  // The whole wParam must be 6, so its high word, the notification code, is 0. The link's window
  // is gone by now; its handle is compared only as a number.
  const std::vector<std::pair<WPARAM, LPARAM>> want = {{6, reinterpret_cast<LPARAM>(link)}};
  EXPECT_EQ(posted_commands(), want);
}

// The cases expect commas to become dots and spaces to be dropped, while letters stay. The
// capacity includes the terminator: 12 leaves 11 characters, "Version 1.2", and 5 cuts inside the
// word itself, "Vers".
TEST(AboutBox, VersionLineFromTheProductVersion) {
  struct Case {
    const char* product;
    size_t capacity;
    const char* line;
  };
  const Case cases[] = {
      {"1, 2, 3, 4", 64, "Version 1.2.3.4"}, {"0.1.0", 64, "Version 0.1.0"},
      {" 2 ,5 beta", 64, "Version 2.5beta"}, {"", 64, "Version "},
      {"1, 2, 3, 4", 12, "Version 1.2"},     {"1, 2", 5, "Vers"},
  };
  for (const Case& c : cases) {
    // As large as the biggest capacity in the table; a case with a larger one needs a larger
    // buffer.
    char out[64];
    kestrove::ui::version_text(c.product, out, c.capacity);
    EXPECT_STREQ(out, c.line) << '"' << c.product << "\" in " << c.capacity;
  }
}

}  // namespace
