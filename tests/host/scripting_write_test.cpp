// The save settings through the host's scripting descriptors: what a save
// records, and what a recorded step plays back, with and without the dialog.
#include <gtest/gtest.h>

#include <vector>

#include "save_dialog_ids.h"
#include "tests/host/dialog_driver.h"
#include "tests/host/save_host.h"

namespace {

namespace kp = kestrove::plugin;
using host::DescriptorItem;
using host::DialogDriver;
using host::HostImage;
using host::SaveHost;
using kp::fourcc;

using namespace host::scripted;

HostImage grey() { return HostImage::make(120, 90, 1, 8, kp::kModeGrayscale, host::smooth_sample); }

bool same(const std::vector<DescriptorItem>& a, const std::vector<DescriptorItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].enumerated != b[i].enumerated || a[i].value != b[i].value) return false;
  return true;
}

// Options start with the script; whether the dialog came up (cancelled at
// once when it did) and the result.
struct Played {
  bool dialog;
  int16_t result;
};
Played play(SaveHost& h, std::vector<DescriptorItem> items, int16_t how) {
  h.script(std::move(items), how);
  DialogDriver d({host::press(IDCANCEL)});
  const int16_t r = h.options();
  return {d.dialog_seen(), r};
}

TEST(ScriptingWrite, SavesRecordTheirSettings) {
  struct Case {
    std::vector<DescriptorItem> played, recorded;
  };
  // Lossless records two keys, lossy three; the value key follows the mode.
  const Case cases[] = {
      {{kLossless, kJp2}, {kLossless, kJp2}},
      {{kLossless, kCodestream}, {kLossless, kCodestream}},
      {{kLossy, rate(25), kJp2}, {kLossy, rate(25), kJp2}},
      {{kLossy, quality(60), kCodestream}, {kLossy, quality(60), kCodestream}},
      {{size(4000)}, {kLossy, size(4000), kJp2}},
  };
  for (const Case& c : cases) {
    SaveHost h(grey());
    h.script(c.played, kp::kPlayDontDisplay);
    DialogDriver none({host::press(IDCANCEL)});
    ASSERT_EQ(h.save("save_scripted.jp2"), 0);
    EXPECT_FALSE(none.dialog_seen());
    EXPECT_TRUE(same(h.recorded(), c.recorded)) << "recorded " << h.recorded().size() << " keys";
    EXPECT_EQ(h.record().descriptorParameters->recordInfo, 0);
  }
}

TEST(ScriptingWrite, PlayedSettingsDecideTheSave) {
  // Quality 60 after Lossy: 1:201 of 10,800 bytes is below the floor of 400.
  SaveHost h(grey());
  h.script({kLossy, quality(60)}, kp::kPlayDontDisplay);
  ASSERT_EQ(h.save("save_scripted_quality.jp2"), 0);
  EXPECT_LE(h.file_bytes().size(), 400u);
  // A previous codestream-only save is turned back to a JP2 file.
  h.script({kLossless, kCodestream}, kp::kPlayDontDisplay);
  ASSERT_EQ(h.save("save_scripted_codestream.j2k"), 0);
  EXPECT_EQ(h.file_bytes()[0], 0xFF);
  h.script({kJp2}, kp::kPlayDontDisplay);
  ASSERT_EQ(h.save("save_scripted_jp2.jp2"), 0);
  EXPECT_EQ(h.file_bytes()[4], 0x6A) << "the JP2 signature box";
  EXPECT_EQ(host::decode(h.file_bytes()).transform, 1) << "still lossless";
}

TEST(ScriptingWrite, IncompleteSettingsAskForTheDialog) {
  struct Case {
    const char* what;
    std::vector<DescriptorItem> items;
  };
  // Lossy without a value, and values outside the dialog's ranges (70000
  // would not even fit the dialog's 16-bit rate).
  const Case cases[] = {
      {"lossy alone", {kLossy}},     {"rate 0", {kLossy, rate(0)}},    {"rate 1000", {kLossy, rate(1000)}},
      {"rate 70000", {rate(70000)}}, {"quality 0", {quality(0)}},      {"quality 101", {kLossy, quality(101)}},
      {"size 999", {size(999)}},     {"size 1e9", {size(1000000000)}}, {"negative size", {size(-5)}},
  };
  for (const Case& c : cases) {
    SaveHost h(grey());
    const Played shown = play(h, c.items, kp::kPlayDontDisplay);
    EXPECT_TRUE(shown.dialog) << c.what;
    EXPECT_EQ(shown.result, 104) << c.what;
    const Played silent = play(h, c.items, kp::kPlaySilent);
    EXPECT_FALSE(silent.dialog) << c.what;
    EXPECT_EQ(silent.result, 105) << c.what;
  }
}

TEST(ScriptingWrite, CompleteSettingsAndTheirLimits) {
  const std::vector<DescriptorItem> complete[] = {
      {rate(20)},     {kLossy, quality(60)}, {rate(1)},         {rate(999)},
      {quality(100)}, {size(1000)},          {size(999999999)}, {kLossless}};
  for (const auto& items : complete) {
    SaveHost h(grey());
    const Played p = play(h, items, kp::kPlaySilent);
    EXPECT_FALSE(p.dialog);
    EXPECT_EQ(p.result, 0) << items.back().value;
  }
  // Shown on request whatever the settings.
  SaveHost h(grey());
  EXPECT_TRUE(play(h, {rate(20)}, kp::kPlayDisplay).dialog);
}

TEST(ScriptingWrite, PhotoshopHostWithoutDescriptorSuitesShowsTheDialog) {
  SaveHost h(grey());
  h.drop_descriptor_suites();
  DialogDriver d({host::press(IDCANCEL)});
  EXPECT_EQ(h.options(), 104);
  EXPECT_TRUE(d.dialog_seen());
}

}  // namespace
