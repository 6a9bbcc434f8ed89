// The save settings in the host's scripting descriptors (Photoshop host
// only): read before the options dialog and again at write start, recorded
// after a save.
#pragma once

#include "plugin/plugin_globals.h"

namespace kestrove::plugin {

// Descriptor keys and values of the save settings.
constexpr DescriptorKeyID kKeyMode = fourcc("jkmO");
constexpr DescriptorKeyID kKeySize = fourcc("jkmX");
constexpr DescriptorKeyID kKeyRate = fourcc("jkrT");
constexpr DescriptorKeyID kKeyFileFormat = fourcc("jkfF");
constexpr DescriptorKeyID kKeyQuality = fourcc("jkqU");
constexpr DescType kTypeMode = fourcc("jtmO");
constexpr DescType kTypeFileFormat = fourcc("jtfF");
constexpr DescType kModeLossless = fourcc("jelL");
constexpr DescType kModeLossy = fourcc("jelY");
constexpr DescType kFormatCodestream = fourcc("jecS");
constexpr DescType kFormatJp2 = fourcc("jefF");

// Result of a silent play whose settings are incomplete.
constexpr int16_t kResultIncompleteSettings = 105;

// Whether a scripted value lies in the dialog's range for its key: rate 1 to
// 999, quality 1 to 100, size 1000 to 999,999,999.
constexpr bool scripted_value_valid(DescriptorKeyID key, int32_t value) {
  if (key == kKeyRate) return value >= 1 && value <= 999;
  if (key == kKeyQuality) return value >= 1 && value <= 100;
  if (key == kKeySize) return value >= 1000 && value <= 999999999;
  return false;
}

// Takes the scripted settings into the record; returns whether the save
// dialog must be shown. Without the descriptor suites it takes nothing and
// asks for the dialog. Silent play of incomplete settings sets result 105.
bool read_save_settings(PluginGlobals& g);

// Records the settings of the save just made.
void write_save_settings(PluginGlobals& g);

}  // namespace kestrove::plugin
