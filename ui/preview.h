// The save dialog's preview: the visible part of the image compressed to
// memory with the dialog's settings and decoded back, drawn by the host;
// dragging pans over the image and shows the uncompressed pixels.
#pragma once

#include <windows.h>

#include <cstdint>

#include "plugin/plugin_globals.h"
#include "plugin/save_target.h"

namespace kestrove::ui {

// What the host draws: the view's pixels, interleaved, top row first.
struct PreviewView {
  uint16_t width, height;
  uint16_t display_mode;  // 1 grey, 3 RGB, 0 nothing to show
  uint16_t bytes_per_sample;
  uint16_t planes;
  uint8_t* data;
};

struct DragState {
  uint8_t dragging;
  int32_t last_x, last_y;
  int32_t left, top, right, bottom;  // the panning area, control coordinates
  HCURSOR hand, arrow;
};

// The settings a drawing compresses with.
struct PreviewSettings {
  bool lossy;
  plugin::TargetMode mode;
  uint32_t value;
};

// One dialog's preview: its drag state, its memory and its own outcome.
struct PreviewSession {
  plugin::PluginGlobals* g;
  HWND dialog;
  HWND area;
  DragState drag;
  plugin::Rect rect;  // the part of the image being drawn
  PreviewView view;
  bool row_mode;  // whole rows from the host (PSPI host, bitmaps)
  // The preview's last failure (a host or codec status), kept apart from the
  // plug-in's result: a preview that failed does not fail the save.
  int16_t result;
  int32_t status;
  // The in-memory codestream, grown as the encoder writes.
  uint8_t* stream;
  uint32_t stream_capacity;
  bool discarding;  // growing failed: the rest of the stream goes nowhere
  uint8_t* row;     // one host row in row mode
  uint32_t row_capacity;
};

// Dialog opening: the offset back to the top-left, the area and cursors.
void preview_prepare(PreviewSession& s, plugin::PluginGlobals& g, HWND dialog, HWND area, HINSTANCE module);

// Draws the preview on the area's device context.
void preview_draw(PreviewSession& s, const PreviewSettings& settings, HDC dc);

// Mouse moves and left button down and up over the dialog (client
// coordinates in `lparam`); true when the message was handled.
bool preview_mouse(PreviewSession& s, UINT message, LPARAM lparam);

// True when the point (dialog client coordinates) lies in the panning area.
bool preview_in_area(const PreviewSession& s, LPARAM lparam);

// Dialog end: the session's own memory goes back.
void preview_finish(PreviewSession& s);

// The view's top-left in image coordinates (vertical, horizontal).
plugin::Point preview_offset();

}  // namespace kestrove::ui
