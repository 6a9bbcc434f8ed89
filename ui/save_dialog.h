// The save options dialog: lossless or lossy, the lossy target as a rate,
// a file size or a quality, the codestream choice, and the preview.
#pragma once

#include <cstdint>

#include "plugin/plugin_globals.h"

namespace kestrove::ui {

// The dialog's values of all three modes. A working and a saved copy live
// for the whole process, so that each dialog starts from the last OK.
struct DialogSettings {
  uint8_t lossy;
  uint8_t preview_on;
  uint8_t quality_mode;
  uint8_t size_mode;
  uint16_t quality;
  uint16_t rate;
  uint32_t size;
  uint8_t codestream_only;
};

// Runs the dialog owned by the host's window, or, when the record's
// showDialog is 0, takes the settings at once without showing anything.
// IDOK when the settings are in the record, IDCANCEL otherwise.
int run_save_dialog(plugin::PluginGlobals& g);

}  // namespace kestrove::ui
