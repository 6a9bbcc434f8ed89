// The conversion-note setting in the registry.
#include "plugin/registry_settings.h"

#include <windows.h>

namespace kestrove::plugin {
namespace {

// Keeps one on/off flag in the registry. Both public functions open the key anew with just the
// access they need and close it before returning. A null handle, when neither root opens, reads as
// false and makes the writer do nothing.
HKEY open_settings(REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, access, &key) == ERROR_SUCCESS) return key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, access, &key) == ERROR_SUCCESS) return key;
  return nullptr;
}

}  // namespace

bool conversion_note_hidden() {
  HKEY key = open_settings(KEY_QUERY_VALUE);
  if (!key) return false;
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  const LONG status =
      RegQueryValueExA(key, kHideConversionNote, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // A missing value, another type or another size counts as not hidden.
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

void hide_conversion_note() {
  HKEY key = open_settings(KEY_SET_VALUE);
  if (!key) return;
  const DWORD one = 1;
  RegSetValueExA(key, kHideConversionNote, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
}

}  // namespace kestrove::plugin
