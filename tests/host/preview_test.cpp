// The save dialog's preview: what the host is asked to draw, compressed and
// uncompressed, while panning, and when the preview cannot be made.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "save_dialog_ids.h"
#include "tests/host/dialog_driver.h"
#include "tests/host/save_host.h"
#include "tests/host/screenshot.h"

namespace {

namespace kp = kestrove::plugin;
using host::DialogDriver;
using host::DisplayCall;
using host::HostImage;
using host::SaveHost;

// The displayed pixels and the host's pixels under them, plane by plane,
// for a view whose top-left is at image column `ox`, row `oy`.
struct Compared {
  std::vector<uint32_t> shown, source;
};
// Both vectors are filled in the same order, row by row with the planes of a pixel together, so
// they can be tested for equality or given to psnr directly. The caller must choose ox and oy so
// that the shifted rectangle stays inside the image.
Compared compare(const DisplayCall& call, const HostImage& im, int ox, int oy) {
  Compared c;
  const int rows = call.map.bounds.bottom - call.map.bounds.top;
  const int cols = call.map.bounds.right - call.map.bounds.left;
  const int planes = call.map.colBytes;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      for (int p = 0; p < planes; ++p) {
        // Rows are stepped by rowBytes and pixels by the plane count, which is taken from
        // colBytes: one byte for each plane.
        c.shown.push_back(call.pixels[static_cast<size_t>(y) * call.map.rowBytes + x * planes + p]);
        uint32_t v = im.at(p, x + ox, y + oy);
        // A set bit is black in a bitmap, so 1 is compared as 0 and 0 as 255.
        if (im.depth == 1) v = v ? 0 : 255;
        c.source.push_back(v);
      }
  return c;
}

// Client rectangles start at 0, 0, so right and bottom are the width and height available to the
// preview.
RECT area_client(HWND dialog) {
  RECT r;
  GetClientRect(GetDlgItem(dialog, IDC_SAVE_PREVIEW_AREA), &r);
  return r;
}

// A point of the area, in the dialog's client coordinates, as mouse
// messages carry it.
LPARAM area_point(HWND dialog, int x, int y) {
  POINT p = {x, y};
  // The messages are sent to the dialog and not to the area's own window, so the point has to be
  // moved into the dialog's coordinates.
  MapWindowPoints(GetDlgItem(dialog, IDC_SAVE_PREVIEW_AREA), dialog, &p, 1);
  return MAKELPARAM(p.x, p.y);
}

// Counts the drawings since the host was made, not since this step began, so each wait in a list
// names a running total. The host is held by reference and must outlive the driver.
DialogDriver::Step wait_displays(const SaveHost& h, size_t n) {
  return [&h, n](HWND) { return h.displays.size() >= n; };
}

DialogDriver::Step wait_ticks(int ticks) {
  // The counter is shared, so copies of the step count down together; with 10 ticks the tenth call
  // is the first to return true.
  auto left = std::make_shared<int>(ticks);
  return [left](HWND) { return --*left <= 0; };
}

DialogDriver::Step mouse(UINT message, int x, int y) {
  // For the button-up message the key state is 0, because the button is no longer held by then.
  return host::act(
      [=](HWND d) { SendMessageA(d, message, message == WM_LBUTTONUP ? 0 : MK_LBUTTON, area_point(d, x, y)); });
}

struct Outcome {
  int16_t result;
  bool finished;
  long leaked;
};
Outcome run(SaveHost& h, std::vector<DialogDriver::Step> steps) {
  // Taken before the dialog opens, so that leaked is the difference this one run makes, whatever
  // earlier tests left behind.
  const long live = host::plugin_memory().live;
  // Has to exist before options() is called, since its steps work the dialog while that call is
  // running.
  DialogDriver d(std::move(steps));
  const int16_t r = h.options();
  // A run that ended by timeout does not count as finished, so tests assert this before they index
  // the drawings.
  return {r, d.finished() && !d.timed_out(), host::plugin_memory().live - live};
}

TEST(Preview, ShowsTheCompressedViewAndTheHostsPixelsWhenLossless) {
  SaveHost h(HostImage::make(400, 300, 3, 8, kp::kModeRGB, host::smooth_sample));
  RECT client = {};
  const Outcome o = run(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_RATE_MODE),
                            host::act([](HWND d) { host::set_text(d, IDC_SAVE_RATE, "20"); }),
                            host::press(IDC_SAVE_PREVIEW), wait_displays(h, 1), host::act([&](HWND d) {
                              // Measured while the dialog is open; after Cancel there is no window
                              // left to ask.
                              client = area_client(d);
                              host::write_screenshot(host::grab_window(d), "save_dialog_preview.bmp");
                            }),
                            host::press(IDC_SAVE_LOSSLESS), wait_displays(h, 2), host::press(IDCANCEL)});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.leaked, 0);
  ASSERT_GE(h.displays.size(), 2u);
  const DisplayCall& lossy = h.displays[0];
  EXPECT_EQ(lossy.map.version, 1);
  EXPECT_EQ(lossy.map.imageMode, kp::kModeRGB);
  EXPECT_EQ(lossy.map.colBytes, 3);
  EXPECT_EQ(lossy.map.planeBytes, 1);
  EXPECT_EQ(lossy.map.bounds.top, 0);
  EXPECT_EQ(lossy.map.bounds.left, 0);
  // The view is the smaller of the area and the image in each direction.
  EXPECT_EQ(lossy.map.bounds.right, std::min<int32_t>(client.right, 400));
  EXPECT_EQ(lossy.map.bounds.bottom, std::min<int32_t>(client.bottom, 300));
  EXPECT_EQ(lossy.map.rowBytes, lossy.map.bounds.right * 3);
  const Compared a = compare(lossy, h.image(), 0, 0);
  EXPECT_NE(a.shown, a.source) << "a 1:20 preview is not the image itself";
  // Rate 1:20 on this picture's sharp edges; one column off is far worse.
  const double aligned = host::psnr(a.shown, a.source);
  EXPECT_GT(aligned, 22.0);
  // Compares the same drawing with the source one column to the right. A drop of more than 4 shows
  // that the good value above comes from correct placement and not from a smooth picture.
  EXPECT_LT(host::psnr(a.shown, compare(lossy, h.image(), 1, 0).source), aligned - 4);
  // Takes the last drawing, because the wait lets more than two through and the lossless one is
  // the latest.
  const Compared b = compare(h.displays.back(), h.image(), 0, 0);
  EXPECT_EQ(b.shown, b.source) << "lossless shows the host's pixels";
}

TEST(Preview, DraggingPansOverTheHostsPixels) {
  SaveHost h(HostImage::make(700, 500, 3, 8, kp::kModeRGB, host::smooth_sample));
  // Button down at (60, 50), left by 10 (the view moves 10 columns right),
  // then right by 30, which would take it past the left edge: refused.
  const Outcome o =
      run(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_PREVIEW), wait_displays(h, 1),
              mouse(WM_LBUTTONDOWN, 60, 50), wait_displays(h, 2), mouse(WM_MOUSEMOVE, 50, 50), wait_displays(h, 3),
              mouse(WM_MOUSEMOVE, 80, 50), wait_displays(h, 4), mouse(WM_MOUSEMOVE, 80, 40), wait_displays(h, 5),
              mouse(WM_LBUTTONUP, 80, 40), wait_displays(h, 6), host::press(IDCANCEL)});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.leaked, 0);
  ASSERT_GE(h.displays.size(), 6u);
  struct Shown {
    int ox, oy;
    bool exact;
  };
  // In order: the compressed preview, button down with the plain pixels, 10 columns right, the
  // refused move still at 10, 10 rows down, and the release, compressed again at the offset the
  // drag reached.
  const Shown expected[] = {{0, 0, false}, {0, 0, true}, {10, 0, true}, {10, 0, true}, {10, 10, true}, {10, 10, false}};
  for (size_t i = 0; i < 6; ++i) {
    const Compared c = compare(h.displays[i], h.image(), expected[i].ox, expected[i].oy);
    if (expected[i].exact) {
      EXPECT_EQ(c.shown, c.source) << "drawing " << i;
    } else {
      EXPECT_NE(c.shown, c.source) << "drawing " << i;
      EXPECT_GT(host::psnr(c.shown, c.source), 28.0) << "drawing " << i;
    }
  }
}

TEST(Preview, WholeRowsOnThePspiHost) {
  // The PSPI host hands over whole rows; the view takes its columns.
  SaveHost h(HostImage::make(500, 260, 3, 8, kp::kModeRGB, host::smooth_sample), kp::fourcc("PSPI"));
  const Outcome o = run(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_PREVIEW), wait_displays(h, 1),
                            mouse(WM_LBUTTONDOWN, 60, 50), mouse(WM_MOUSEMOVE, 40, 45), wait_displays(h, 3),
                            mouse(WM_LBUTTONUP, 40, 45), wait_displays(h, 4), host::press(IDCANCEL)});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.leaked, 0);
  ASSERT_GE(h.displays.size(), 4u);
  const Compared lossy = compare(h.displays[0], h.image(), 0, 0);
  EXPECT_GT(host::psnr(lossy.shown, lossy.source), 22.0);
  // Drawing 0 is the preview, 1 the button down, 2 the move. From (60, 50) to (40, 45) the pointer
  // goes left 20 and up 5, so the view starts at column 20, row 5.
  const Compared dragged = compare(h.displays[2], h.image(), 20, 5);
  EXPECT_EQ(dragged.shown, dragged.source);
  const Compared released = compare(h.displays[3], h.image(), 20, 5);
  EXPECT_GT(host::psnr(released.shown, released.source), 22.0);
}

TEST(Preview, SmallImagesShowWholeAndDoNotPan) {
  // 6 x 4 grey: 24 bytes of pixels, far less than the codestream's headers
  // and the 400-byte floor, which the stream's own buffer takes.
  SaveHost h(
      HostImage::make(6, 4, 1, 8, kp::kModeGrayscale, [](int, int x, int y) { return uint16_t(x * 40 + y * 9); }));
  const Outcome o = run(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_PREVIEW), wait_displays(h, 1),
                            mouse(WM_LBUTTONDOWN, 2, 2), mouse(WM_MOUSEMOVE, 0, 0), wait_displays(h, 3),
                            mouse(WM_LBUTTONUP, 0, 0), wait_displays(h, 4), host::press(IDCANCEL)});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.leaked, 0);
  ASSERT_GE(h.displays.size(), 4u);
  const DisplayCall& first = h.displays[0];
  EXPECT_EQ(first.map.imageMode, kp::kModeGrayscale);
  EXPECT_EQ(first.map.bounds.right, 6);
  EXPECT_EQ(first.map.bounds.bottom, 4);
  const Compared lossy = compare(first, h.image(), 0, 0);
  EXPECT_GT(host::psnr(lossy.shown, lossy.source), 30.0);
  // The pointer moved left and up by 2, which would pan a larger image; here the whole image
  // already fits.
  const Compared dragged = compare(h.displays[2], h.image(), 0, 0);
  EXPECT_EQ(dragged.shown, dragged.source) << "offsets stay at 0";
}

TEST(Preview, BitmapNarrowerThanEightPixelsInSizeMode) {
  // No raw bytes for the size share: the preview gets the smallest target.
  SaveHost h(HostImage::make(5, 5, 1, 1, kp::kModeBitmap, [](int, int x, int y) { return uint16_t((x + y) % 2); }));
  const Outcome o = run(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_SIZE_MODE),
                            host::act([](HWND d) { host::set_text(d, IDC_SAVE_SIZE, "1000"); }),
                            host::press(IDC_SAVE_PREVIEW), wait_displays(h, 1), host::press(IDOK)});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.leaked, 0);
  ASSERT_GE(h.displays.size(), 1u);
  const Compared c = compare(h.displays[0], h.image(), 0, 0);
  // Equality holds although lossy is chosen: at this size the smallest target still keeps each
  // pixel.
  EXPECT_EQ(c.shown, c.source) << "black 0, white 255, as the host has them";
}

TEST(Preview, ImagesWithoutAGreyOrRgbViewShowNothing) {
  SaveHost h(HostImage::make(64, 48, 4, 8, kp::kModeCMYK, host::smooth_sample));
  // No drawing is expected, so there is no count to wait for; ten ticks give a wrong drawing time
  // to appear before OK.
  const Outcome o =
      run(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_PREVIEW), wait_ticks(10), host::press(IDOK)});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(h.displays.empty());
  EXPECT_EQ(h.advance_calls, 0) << "nothing compressed for a view that cannot be shown";
}

TEST(Preview, FailuresStayWithThePreview) {
  struct Case {
    const char* what;
    bool host_fails;
    uint32_t refused_block;
  };
  // The host refuses its pixels to the preview; the in-memory stream cannot
  // get its first block (its whole stream is written by the encoder's last
  // flush, so the encoder must be ended again to be released).
  const Case cases[] = {{"host", true, 0}, {"stream memory", false, 16384}};
  for (const Case& c : cases) {
    SaveHost h(HostImage::make(60, 40, 3, 8, kp::kModeRGB, host::smooth_sample));
    h.fail_advance_in_options = c.host_fails;
    host::plugin_memory().refuse_size = c.refused_block;
    // Waits for a drawing in both cases: the host is still asked to draw when the preview cannot
    // be made.
    const Outcome o =
        run(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_PREVIEW), wait_displays(h, 1), host::press(IDOK)});
    // Both failures are lifted before the assertions, because a failed ASSERT leaves the test at
    // once and the write below needs memory and pixels again.
    host::plugin_memory().refuse_size = 0;
    h.fail_advance_in_options = false;
    ASSERT_TRUE(o.finished) << c.what;
    EXPECT_EQ(o.result, 0) << c.what << ": a failed preview does not fail the save";
    EXPECT_EQ(o.leaked, 0) << c.what;
    // Saving and decoding afterwards shows that the failed preview left the plug-in's state
    // usable.
    EXPECT_EQ(h.write("save_after_preview_failure.jp2"), 0) << c.what;
    EXPECT_EQ(host::decode(h.file_bytes()).status, 0) << c.what;
  }
}

}  // namespace
