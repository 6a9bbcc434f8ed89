// Resources by language. The module carries German (1031) and English
// (2048, the system default) versions under the same ids; the loader's own
// choice can fall on German for any user whose language is neither, so
// the language is chosen here from the user interface language.
#include <windows.h>

#include <cstring>

#include "plugin/plugin_globals.h"

namespace kestrove::plugin {
namespace {

constexpr LANGID kEnglish = MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);  // 2048
constexpr LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);         // 1031
const LPCWSTR kStringType = MAKEINTRESOURCEW(6);
const LPCWSTR kDialogType = MAKEINTRESOURCEW(5);

HRSRC find_resource(LPCWSTR type, LPCWSTR name) {
  HMODULE m = module_instance();
  if (PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_GERMAN)
    if (HRSRC r = FindResourceExW(m, type, name, kGerman)) return r;
  if (HRSRC r = FindResourceExW(m, type, name, kEnglish)) return r;
  return FindResourceW(m, name, type);
}

const void* resource_bytes(HRSRC r, DWORD* size) {
  HGLOBAL g = r ? LoadResource(module_instance(), r) : nullptr;
  if (!g) return nullptr;
  if (size) *size = SizeofResource(module_instance(), r);
  return LockResource(g);
}

}  // namespace

int load_text(UINT id, wchar_t* text, int capacity) {
  text[0] = 0;
  // Strings come in blocks of 16, each a length-prefixed UTF-16 run.
  DWORD size = 0;
  const auto* block =
      static_cast<const uint16_t*>(resource_bytes(find_resource(kStringType, MAKEINTRESOURCEW(id / 16 + 1)), &size));
  if (!block || capacity < 1) return 0;
  const uint16_t* end = block + size / 2;
  const uint16_t* p = block;
  for (UINT i = 0; i < id % 16 && p < end; ++i) p += 1 + *p;
  if (p >= end) return 0;
  int n = *p++;
  if (p + n > end) n = static_cast<int>(end - p);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(text, p, static_cast<size_t>(n) * 2);
  text[n] = 0;
  return n;
}

const DLGTEMPLATE* find_dialog(UINT id) {
  return static_cast<const DLGTEMPLATE*>(resource_bytes(find_resource(kDialogType, MAKEINTRESOURCEW(id)), nullptr));
}

}  // namespace kestrove::plugin
