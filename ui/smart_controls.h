// Two small controls of the about box: a push button drawn from three
// bitmaps (normal, hover, pressed) and a hyperlink drawn as coloured,
// underlined text. Both post WM_COMMAND (id, own window) to their parent
// when clicked. Their window classes exist only between
// register_smart_classes and unregister_smart_classes.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kestrove::ui {

enum SmartState : uint32_t { SMART_NORMAL = 0, SMART_HOVER = 1, SMART_PRESSED = 2 };

// The button's record; the link's record starts with one.
struct SmartButton {
  HWND window;
  HWND parent;
  HINSTANCE bitmap_instance;
  HINSTANCE create_instance;
  uint16_t command;
  HBITMAP normal;
  HBITMAP hover;
  HBITMAP pressed;
  uint32_t state;     // SmartState
  uint32_t tracking;  // 1 while a mouse-leave notice is requested
};

struct SmartLink {
  SmartButton control;  // its bitmaps stay empty
  char text[512];
  COLORREF normal;
  COLORREF hover;
  COLORREF pressed;
  HFONT font;
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(SmartButton) == 40, "button record of the 32-bit plug-in");
static_assert(sizeof(SmartLink) == 568, "link record of the 32-bit plug-in");
#endif

// How a link sits on its anchor's x.
enum LinkAlignment : int { LINK_LEFT = 0, LINK_CENTRE = 1, LINK_RIGHT = 2 };

// Class names for `module`: "SmartButton_0x%08x" and "SmartLink_0x%08x".
void smart_button_class_name(HINSTANCE module, char (&name)[32]);
void smart_link_class_name(HINSTANCE module, char (&name)[32]);

// Registers the button class, then the link class; a class this module has
// already registered is kept. False when either is missing afterwards.
bool register_smart_classes(HINSTANCE module);
// Unregisters the link class, then the button class.
void unregister_smart_classes(HINSTANCE module);

// A bitmap id of 0 for hover or pressed means the normal bitmap. Returns
// null when the record or the window cannot be made (the control is left out).
SmartButton* create_smart_button(HINSTANCE module, HWND parent, const RECT& rect, uint16_t command,
                                 int normal_id, int hover_id, int pressed_id);

// The window takes the size of the text and sits at the anchor's top, placed
// on the anchor's left edge by `alignment`.
SmartLink* create_smart_link(HINSTANCE module, HWND parent, const RECT& anchor, uint16_t command,
                             LinkAlignment alignment, const char* text, COLORREF normal, COLORREF hover,
                             COLORREF pressed);

}  // namespace kestrove::ui
