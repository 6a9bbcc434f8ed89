// The one setting kept in the system registry: whether the 8-bit conversion
// prompt is hidden.
#pragma once

namespace kestrove::plugin {

// The key is looked up under HKEY_LOCAL_MACHINE, then HKEY_CURRENT_USER;
// the first that opens decides. It is never created.
constexpr const char* kSettingsKey = "SOFTWARE\\Halvoric\\Kestrove.jp2 Photoshop Plug-In";
constexpr const char* kHideConversionNote = "HideConversionNote";

bool conversion_note_hidden();

// Stores 1 under the first key that opens for writing; silent on failure.
void hide_conversion_note();

}  // namespace kestrove::plugin
