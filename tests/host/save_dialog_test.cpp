// The save options dialog played by the test host: its controls read and
// set while it runs, its messages read, and the settings it leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resource_ids.h"
#include "save_dialog_ids.h"
#include "tests/host/dialog_driver.h"
#include "tests/host/save_host.h"
#include "tests/host/screenshot.h"

namespace {

namespace kp = kestrove::plugin;
using host::DialogDriver;
using host::HostImage;
using host::SaveHost;

// What options returns when the dialog is cancelled, except on the PSPI host, which gets an error
// code instead.
constexpr int16_t kCancelled = 104;

// Three channels of 8 bits, so the image has width x height x 3 bytes. The sizes and limits
// expected below follow from that product.
HostImage rgb(int width, int height) { return HostImage::make(width, height, 3, 8, kp::kModeRGB, host::smooth_sample); }

// Runs options start with the script; the driver's view of the run.
struct DialogRun {
  int16_t result;
  // A step that did not run leaves the variables it should have filled at their initial values, so
  // the tests check `seen` or `finished` before they trust what the steps recorded.
  bool seen, finished, timed_out;
  std::vector<std::string> messages;
};
DialogRun run_options(SaveHost& h, std::vector<DialogDriver::Step> steps) {
  // The driver has to exist before options() is called, since the steps are played while that call
  // is still running the dialog.
  DialogDriver d(std::move(steps));
  const int16_t r = h.options();
  return {r, d.dialog_seen(), d.finished(), d.timed_out(), d.messages()};
}

TEST(SaveDialog, FirstDialogOfTheProcessShowsTheDefaults) {
  // A module of its own: the first-time defaults are process-wide.
  const host::Plugin fresh = host::fresh_plugin_copy("Kestrove_first.8bi");
  ASSERT_NE(fresh.entry, nullptr);
  SaveHost h(rgb(1000, 1000));
  // Sends the host's calls to the fresh copy; otherwise a dialog run by an earlier test could
  // already have changed the defaults.
  h.use_entry(fresh.entry);
  struct Seen {
    bool lossy, rate_mode, size_mode, quality_mode;
    std::string rate, size, quality;
    bool rate_edit, size_edit, quality_edit, rate_spin, size_spin, preview;
  } seen = {};
  const DialogRun run =
      run_options(h, {host::act([&](HWND d) {
                        // The controls exist only while the dialog is open, so their state is
                        // copied out inside a step. The values are matched to Seen by position,
                        // and swapped bools would still compile, so both lists must keep the same
                        // order.
                        seen = {host::checked(d, IDC_SAVE_LOSSY),     host::checked(d, IDC_SAVE_RATE_MODE),
                                host::checked(d, IDC_SAVE_SIZE_MODE), host::checked(d, IDC_SAVE_QUALITY_MODE),
                                host::item_text(d, IDC_SAVE_RATE),    host::item_text(d, IDC_SAVE_SIZE),
                                host::item_text(d, IDC_SAVE_QUALITY), host::enabled(d, IDC_SAVE_RATE),
                                host::enabled(d, IDC_SAVE_SIZE),      host::enabled(d, IDC_SAVE_QUALITY),
                                host::enabled(d, IDC_SAVE_RATE_SPIN), host::enabled(d, IDC_SAVE_SIZE_SPIN),
                                host::enabled(d, IDC_SAVE_PREVIEW)};
                        host::write_screenshot(host::grab_window(d), "save_dialog.bmp");
                      }),
                      host::press(IDCANCEL)});
  ASSERT_TRUE(run.seen);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.result, kCancelled);
  EXPECT_TRUE(seen.lossy);
  EXPECT_TRUE(seen.rate_mode);
  EXPECT_FALSE(seen.size_mode);
  EXPECT_FALSE(seen.quality_mode);
  EXPECT_EQ(seen.rate, "10");
  // The default size follows from the rate: 1000 x 1000 x 3 bytes at 1:10 are 300,000.
  EXPECT_EQ(seen.size, "300000");
  EXPECT_EQ(seen.quality, "80");
  // Only the current mode's pair is enabled.
  EXPECT_TRUE(seen.rate_edit && seen.rate_spin);
  EXPECT_FALSE(seen.size_edit || seen.size_spin || seen.quality_edit);
  EXPECT_TRUE(seen.preview);
}

TEST(SaveDialog, ValuesOutOfRangeAreRefusedWithTheirMessage) {
  struct Case {
    int mode, edit;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {IDC_SAVE_RATE_MODE, IDC_SAVE_RATE, "1500", "Illegal compression rate, must be between 1 and 999."},
      {IDC_SAVE_RATE_MODE, IDC_SAVE_RATE, "", "Illegal compression rate, must be between 1 and 999."},
      {IDC_SAVE_QUALITY_MODE, IDC_SAVE_QUALITY, "101", "Illegal quality, must be between 1 and 100."},
      {IDC_SAVE_QUALITY_MODE, IDC_SAVE_QUALITY, "0", "Illegal quality, must be between 1 and 100."},
      {IDC_SAVE_SIZE_MODE, IDC_SAVE_SIZE, "999", "Illegal file size, must be graeater than 1000 Bytes."},
  };
  // One dialog for all: each refusal leaves it open for the next.
  SaveHost h(rgb(300, 200));
  // Lossy comes first because the mode buttons are disabled while lossless is chosen.
  std::vector<DialogDriver::Step> steps = {host::press(IDC_SAVE_LOSSY)};
  std::vector<int> still_open;
  for (const Case& c : cases) {
    steps.push_back(host::press(c.mode));
    // The step runs long after this loop has ended, so it takes its own copy of the row.
    // `still_open` is captured by reference and must outlive run_options.
    steps.push_back(host::act([&, c](HWND d) {
      host::set_text(d, c.edit, c.text);
      host::click(d, IDOK);
      // Read right after the click on OK, so a dialog that accepted the value and closed shows up
      // at its own row.
      still_open.push_back(IsWindowVisible(d) != FALSE);
    }));
    // Replaces the refused text before the next row. 50 is valid as a rate and as a quality but
    // too low as a size, so the size row stands last, with only Cancel after it.
    steps.push_back(host::act([c](HWND d) { host::set_text(d, c.edit, "50"); }));
  }
  steps.push_back(host::press(IDCANCEL));
  const DialogRun run = run_options(h, std::move(steps));
  ASSERT_TRUE(run.finished);
  // One message for each row, no more and no fewer, is what lets the loop below pair them by
  // index.
  ASSERT_EQ(run.messages.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(run.messages[i], cases[i].message) << cases[i].text;
    EXPECT_TRUE(still_open[i]) << cases[i].text;
  }
  // The run ended with Cancel, which also shows that no OK was accepted on the way.
  EXPECT_EQ(run.result, kCancelled);
}

TEST(SaveDialog, SpinnersStepAndRound) {
  struct Case {
    int mode, edit, spin;
    const char* start;
    // SB_LINEUP raises the value and SB_LINEDOWN lowers it.
    int code;
    const char* expected;
  };
  // Rate and quality step by 10 (up to the top) and are cut to tens: 15
  // down gives 5, cut to 0, which the scroll bar's minimum of 1 raises; 995
  // up reaches 999, cut to 990. The size steps by one unit of its
  // second digit, never below 1000 nor above the image's 360,000 bytes.
  const Case cases[] = {
      {IDC_SAVE_RATE_MODE, IDC_SAVE_RATE, IDC_SAVE_RATE_SPIN, "15", SB_LINEUP, "20"},
      {IDC_SAVE_RATE_MODE, IDC_SAVE_RATE, IDC_SAVE_RATE_SPIN, "15", SB_LINEDOWN, "1"},
      {IDC_SAVE_RATE_MODE, IDC_SAVE_RATE, IDC_SAVE_RATE_SPIN, "995", SB_LINEUP, "990"},
      {IDC_SAVE_QUALITY_MODE, IDC_SAVE_QUALITY, IDC_SAVE_QUALITY_SPIN, "95", SB_LINEUP, "100"},
      {IDC_SAVE_QUALITY_MODE, IDC_SAVE_QUALITY, IDC_SAVE_QUALITY_SPIN, "37", SB_LINEDOWN, "20"},
      {IDC_SAVE_SIZE_MODE, IDC_SAVE_SIZE, IDC_SAVE_SIZE_SPIN, "123456", SB_LINEUP, "133456"},
      {IDC_SAVE_SIZE_MODE, IDC_SAVE_SIZE, IDC_SAVE_SIZE_SPIN, "1500", SB_LINEUP, "1600"},
      {IDC_SAVE_SIZE_MODE, IDC_SAVE_SIZE, IDC_SAVE_SIZE_SPIN, "1050", SB_LINEDOWN, "1000"},
      {IDC_SAVE_SIZE_MODE, IDC_SAVE_SIZE, IDC_SAVE_SIZE_SPIN, "355000", SB_LINEUP, "360000"},
  };
  // 400 x 300 x 3 gives the 360,000 bytes that cap the size spinner: 355000 up would be 365000 and
  // stops at 360000. Another image size would break that row.
  SaveHost h(rgb(400, 300));
  std::vector<DialogDriver::Step> steps = {host::press(IDC_SAVE_LOSSY)};
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    steps.push_back(host::press(c.mode));
    steps.push_back(host::act([&, c](HWND d) {
      // Every row writes its own start value, so the rows do not depend on each other although
      // they share one dialog. For example, 37 down gives 27, which is cut to 20.
      host::set_text(d, c.edit, c.start);
      host::spin(d, c.spin, c.code);
      // Read within the same step, before the next row overwrites a field that several rows share.
      shown.push_back(host::item_text(d, c.edit));
    }));
  }
  steps.push_back(host::press(IDCANCEL));
  const DialogRun run = run_options(h, std::move(steps));
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(shown.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(shown[i], cases[i].expected) << cases[i].start << (cases[i].code == SB_LINEUP ? " up" : " down");
}

TEST(SaveDialog, DefaultIsLosslessAndKeepsTheCodestreamChoice) {
  SaveHost h(rgb(400, 300));
  struct Seen {
    bool lossless, rate_mode, codestream, quality_button;
    std::string rate, quality, size;
  } seen = {};
  // Moves the settings away from the defaults first (lossy, quality mode, 33, codestream), so that
  // what Default resets can be told from what it leaves alone. The state is read between Default
  // and OK.
  const DialogRun run =
      run_options(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_QUALITY_MODE),
                      host::act([](HWND d) { host::set_text(d, IDC_SAVE_QUALITY, "33"); }),
                      host::press(IDC_SAVE_CODESTREAM), host::press(IDC_SAVE_DEFAULT), host::act([&](HWND d) {
                        seen = {host::checked(d, IDC_SAVE_LOSSLESS),   host::checked(d, IDC_SAVE_RATE_MODE),
                                host::checked(d, IDC_SAVE_CODESTREAM), host::enabled(d, IDC_SAVE_QUALITY_MODE),
                                host::item_text(d, IDC_SAVE_RATE),     host::item_text(d, IDC_SAVE_QUALITY),
                                host::item_text(d, IDC_SAVE_SIZE)};
                      }),
                      host::press(IDOK)});
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(seen.lossless);
  EXPECT_TRUE(seen.rate_mode);
  EXPECT_TRUE(seen.codestream);
  EXPECT_FALSE(seen.quality_button) << "lossless disables the mode buttons";
  EXPECT_EQ(seen.rate, "10");
  EXPECT_EQ(seen.quality, "80");
  // The image's 360,000 bytes at the default rate of 1:10.
  EXPECT_EQ(seen.size, "36000");
  // The save is what the dialog showed: a lossless bare codestream.
  ASSERT_EQ(h.write("save_dialog_default.j2k"), 0);
  const std::vector<uint8_t> file = h.file_bytes();
  ASSERT_GE(file.size(), 2u);
  // FF 4F is the marker that starts a JPEG 2000 codestream. A JP2 file would start with its
  // signature box instead, so these two bytes show that the codestream choice survived Default.
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0x4F);
  const host::Decoded d = host::decode(file);
  EXPECT_EQ(d.status, 0);
  // In the JPEG 2000 coding parameters, 1 stands for the reversible 5-3 wavelet, which lossless
  // coding needs.
  EXPECT_EQ(d.transform, 1);
}

TEST(SaveDialog, SixteenBitImagesHaveNoPreview) {
  // The samples reach 49 x 500 = 24500, which fits 16 bits.
  SaveHost h(HostImage::make(50, 40, 1, 16, kp::kModeGray16, [](int, int x, int) { return uint16_t(x * 500); }));
  // Starts as true, the opposite of what is expected, so the test cannot pass without the step
  // having run.
  bool preview = true;
  const DialogRun run =
      run_options(h, {host::act([&](HWND d) { preview = host::enabled(d, IDC_SAVE_PREVIEW); }), host::press(IDCANCEL)});
  ASSERT_TRUE(run.seen);
  EXPECT_FALSE(preview);
}

TEST(SaveDialog, CancelRestoresTheLastOk) {
  HostImage im = rgb(300, 200);
  SaveHost h(im);
  const DialogRun ok =
      run_options(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_QUALITY_MODE),
                      host::act([](HWND d) { host::set_text(d, IDC_SAVE_QUALITY, "60"); }), host::press(IDOK)});
  ASSERT_EQ(ok.result, 0);
  // Quality 60 is 1:201 of 180,000 bytes.
  ASSERT_EQ(h.write("save_dialog_quality.jp2"), 0);
  // 180,000 / 201 is 895.5, rounded up to 896. The bound shows that the quality accepted with OK
  // really reached the encoder.
  EXPECT_LE(h.file_bytes().size(), 896u);

  // The same host again, so the dialog opens with the accepted settings. It is already lossy,
  // which is why the rate mode can be pressed at once. Mode, rate and compression type are all
  // changed before Cancel.
  const DialogRun cancel = run_options(
      h, {host::press(IDC_SAVE_RATE_MODE), host::act([](HWND d) { host::set_text(d, IDC_SAVE_RATE, "50"); }),
          host::press(IDC_SAVE_LOSSLESS), host::press(IDCANCEL)});
  EXPECT_EQ(cancel.result, kCancelled);

  // Both start as false, so a dialog that fell back to lossless or to another mode cannot pass.
  bool lossy = false, quality_mode = false;
  std::string quality, rate;
  const DialogRun again = run_options(h, {host::act([&](HWND d) {
                                            lossy = host::checked(d, IDC_SAVE_LOSSY);
                                            quality_mode = host::checked(d, IDC_SAVE_QUALITY_MODE);
                                            quality = host::item_text(d, IDC_SAVE_QUALITY);
                                            rate = host::item_text(d, IDC_SAVE_RATE);
                                          }),
                                          host::press(IDCANCEL)});
  ASSERT_TRUE(again.seen);
  EXPECT_TRUE(lossy);
  EXPECT_TRUE(quality_mode);
  EXPECT_EQ(quality, "60");
  // Only the abandoned 50 is ruled out; which rate is shown instead is left open.
  EXPECT_NE(rate, "50");

  // The same image under another host signature: here Cancel must return the host-insufficient
  // error instead of 104.
  SaveHost pspi(im, kp::fourcc("PSPI"));
  EXPECT_EQ(run_options(pspi, {host::press(IDCANCEL)}).result, kp::kErrPlugInHostInsufficient)
      << "Cancel on the PSPI host";
}

TEST(SaveDialog, SettingsCarryOverWithTheRecord) {
  // One data word for two saves: the second dialog starts from the first's
  // OK, whatever the process-wide copies hold.
  SaveHost h(rgb(120, 80));
  // 37 differs from the default of 10, so finding it in the second dialog cannot be the default
  // showing through.
  ASSERT_EQ(run_options(h, {host::press(IDC_SAVE_LOSSY), host::press(IDC_SAVE_RATE_MODE),
                            host::act([](HWND d) { host::set_text(d, IDC_SAVE_RATE, "37"); }), host::press(IDOK)})
                .result,
            0);
  std::string rate;
  // The result is not checked; if the step did not run, `rate` stays empty and the comparison
  // fails.
  run_options(h, {host::act([&](HWND d) { rate = host::item_text(d, IDC_SAVE_RATE); }), host::press(IDCANCEL)});
  EXPECT_EQ(rate, "37");
}

TEST(SaveDialog, TemplatesPictureAndCursorInTheModule) {
  HMODULE m = LoadLibraryExA(host::plugin_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  // Each language's template carries its own caption.
  const struct {
    WORD language;
    const wchar_t* caption;
  } templates[] = {{2048, L"Save as Kestrove.jp2"}, {1031, L"Speichern als Kestrove.jp2"}};
  for (const auto& t : templates) {
    HRSRC found = FindResourceExA(m, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(IDD_SAVE_OPTIONS), t.language);
    ASSERT_NE(found, nullptr) << t.language;
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(m, found)));
    const std::wstring caption(t.caption);
    // The caption as raw UTF-16 bytes without its terminator. Searching the whole template for
    // them avoids parsing the header and the fields in front of the title.
    const std::string wanted(reinterpret_cast<const char*>(caption.data()), caption.size() * sizeof(wchar_t));
    const std::string whole(reinterpret_cast<const char*>(bytes), SizeofResource(m, found));
    EXPECT_NE(whole.find(wanted), std::string::npos) << t.language;
  }
  // `whole` was a copy, and no pointer into the mapping is used after this.
  FreeLibrary(m);
  // The picture and the cursor are loaded from the running plug-in. The host support owns this
  // handle, so it is not freed here.
  HMODULE live = host::plugin().module;
  // LR_CREATEDIBSECTION keeps the bitmap's own depth. Without it the picture would be converted to
  // the display's format and the check for 24 bits would depend on the screen.
  HBITMAP picture = static_cast<HBITMAP>(
      LoadImageA(live, MAKEINTRESOURCEA(IDB_SAVE_PICTURE), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  ASSERT_NE(picture, nullptr);
  BITMAP b = {};
  GetObjectA(picture, sizeof b, &b);
  EXPECT_EQ(b.bmWidth, 74);
  EXPECT_EQ(b.bmHeight, 90);
  EXPECT_EQ(b.bmBitsPixel, 24);
  DeleteObject(picture);
  // LoadCursorA returns a shared cursor, which must not be destroyed, unlike the picture above.
  HCURSOR hand = LoadCursorA(live, MAKEINTRESOURCEA(IDC_HAND_CURSOR));
  ASSERT_NE(hand, nullptr);
  ICONINFO info = {};
  // GetIconInfo creates new bitmaps for the mask and the colour, and the caller has to delete
  // them.
  ASSERT_TRUE(GetIconInfo(hand, &info));
  EXPECT_FALSE(info.fIcon);
  BITMAP mask = {};
  GetObjectA(info.hbmMask, sizeof mask, &mask);
  EXPECT_EQ(mask.bmWidth, 32);
  // The cursor is 32 pixels high, so the two stacked masks make 64.
  EXPECT_EQ(mask.bmHeight, 64) << "a monochrome cursor: AND and XOR masks one above the other";
  EXPECT_EQ(info.hbmColor, nullptr);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  // Null for a monochrome cursor. The check above does not stop the test when it fails, so a
  // colour bitmap is still released here.
  if (info.hbmColor) DeleteObject(info.hbmColor);
}

}  // namespace
