// The conversion note for 1- to 7-bit images and its registry setting, as
// a user answers it; and the note's resources in both languages.
#include <gtest/gtest.h>

#include "tests/host/host_fake.h"
#include "tests/host/host_images.h"

namespace host {
namespace {

constexpr const char* kKey = "SOFTWARE\\Halvoric\\Kestrove.jp2 Photoshop Plug-In";
constexpr const char* kParent = "SOFTWARE\\Halvoric";
constexpr const char* kValue = "HideConversionNote";

// Removes the plug-in's key (and its parent when we leave it empty) from
// both hives, before and after each case.
void remove_keys() {
  // The plug-in's key goes first, because RegDeleteKeyA refuses a key that still has subkeys.
  // Results are ignored: a key that does not exist is already the wanted state.
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    RegDeleteKeyA(hive, kKey);
    RegDeleteKeyA(hive, kParent);  // fails while anything else is in it
  }
}

// Clearing on construction removes what an aborted run left behind; the destructor also runs when
// an ASSERT returns early from the test.
struct RegistryGuard {
  RegistryGuard() { remove_keys(); }
  ~RegistryGuard() { remove_keys(); }
};

// Key state in one hive: absent, present without the value, or the value.
enum class Key { kAbsent, kEmpty, kZero, kOne };

// kAbsent only leaves things as they are, so it relies on a RegistryGuard having removed the key
// before. For the other states RegCreateKeyExA also creates the missing parent, which is why
// remove_keys deletes two levels.
bool make_key(HKEY hive, Key k) {
  if (k == Key::kAbsent) return true;
  HKEY key = nullptr;
  if (RegCreateKeyExA(hive, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) return false;
  bool ok = true;
  if (k != Key::kEmpty) {
    const DWORD v = k == Key::kOne ? 1 : 0;
    ok = RegSetValueExA(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return ok;
}

// Reads back what make_key can set up. A key that cannot be opened counts as absent, a value that
// cannot be read as kEmpty, and any value other than 0 as kOne.
Key key_state(HKEY hive) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(hive, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return Key::kAbsent;
  DWORD v = 0, size = sizeof v, type = 0;
  const LONG st = RegQueryValueExA(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return Key::kEmpty;
  return v ? Key::kOne : Key::kZero;
}

// Built in a lambda so that the settings can be changed before the static is initialised; like
// grey_file, it is encoded once.
const std::vector<uint8_t>& four_bit_file() {
  static const std::vector<uint8_t> file = [] {
    EncodeSettings s;
    s.jp2 = false;
    return encode({pattern_plane(16, 6, 4, false, 0)}, s);
  }();
  return file;
}

struct Opened {
  int16_t result;
  int notes;
  int boxes;
};

// Opens the 4-bit file once with a prepared answer to the note. Host and Answerer are new for each
// call, so the counts cover this open alone. The mode goes into the record before the read because
// it decides whether the note is offered at all.
Opened open_four_bit(NoteAnswer answer, int16_t incoming_mode = kModeRGB, const char* shot = nullptr) {
  FakeHost h;
  Answerer a;
  a.note = answer;
  if (shot) a.screenshot_prefix = shot;
  h.record.imageMode = incoming_mode;
  DataFork f(four_bit_file());
  h.use_file(f);
  const int16_t r = h.read_file();
  return {r, a.count_notes(), a.count_message_boxes()};
}

TEST(ConversionNote, AnswersDecideTheOpen) {
  RegistryGuard guard;
  struct Case {
    const char* name;
    NoteAnswer answer;
    int16_t result;
  };
  // The guard has removed both keys, so nothing can hide the note and each row expects exactly
  // one. Escape gives the same 249 as No, with or without the tick.
  const Case cases[] = {
      {"yes", {IDYES, false}, 0},
      {"no", {IDNO, false}, 249},
      {"escape", {IDCANCEL, false}, 249},
      {"escape with the box ticked", {IDCANCEL, true}, 249},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = open_four_bit(c.answer);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.notes, 1);
    EXPECT_EQ(o.boxes, 0);  // a declined conversion says nothing more
  }
}

TEST(ConversionNote, TextsOwnerAndPicture) {
  RegistryGuard guard;
  FakeHost h;
  // The answer stays at the Answerer's default, which has to accept the conversion, since
  // read_file is expected to return 0.
  Answerer a;
  a.screenshot_prefix = "conversion_note";
  DataFork f(four_bit_file());
  h.use_file(f);
  ASSERT_EQ(h.read_file(), 0);
  ASSERT_EQ(a.seen.size(), 1u);
  const SeenWindow& w = a.seen[0];
  EXPECT_EQ(w.caption, L"Warning");
  EXPECT_EQ(w.owner, h.owner);
  EXPECT_EQ(w.controls.at(IDYES), L"&Yes");
  EXPECT_EQ(w.controls.at(IDNO), L"&No");
  EXPECT_EQ(w.controls.at(IDC_HIDE_CONVERSION_NOTE), L"Do &not show this message again \n(always convert).");
  EXPECT_EQ(w.text,
            L"The color depth of this image is not supported by the application. Should Kestrove.jp2 Plug-In convert "
            L"the image into 8 bit per sample ?");
}

TEST(ConversionNote, NotOfferedWhenTheHostLeavesBitmapModeInTheRecord) {
  RegistryGuard guard;
  // The prepared answer is No, so a note that did come up would also turn the result into 249.
  const Opened o = open_four_bit({IDNO, false}, kModeBitmap);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.notes, 0);
}

// The first key that opens decides; the value is never created with its
// key.
TEST(ConversionNote, RegistrySetting) {
  struct Case {
    const char* name;
    Key hklm, hkcu;
    NoteAnswer answer;
    bool shown;
    Key hklm_after, hkcu_after;
  };
  // The machine's key is tried first. In "machine key without value" it opens and ends the search,
  // so the note is shown although the user's value is 1; in "ticked, both keys" only the machine's
  // key receives the 1. A tick is stored even when the conversion is declined, but not when
  // neither key exists. Rows with a hidden note answer No, so their result of 0 can only come from
  // not asking.
  const Case cases[] = {
      {"no key anywhere", Key::kAbsent, Key::kAbsent, {IDYES, false}, true, Key::kAbsent, Key::kAbsent},
      {"ticked without a key", Key::kAbsent, Key::kAbsent, {IDYES, true}, true, Key::kAbsent, Key::kAbsent},
      {"value 0", Key::kZero, Key::kAbsent, {IDYES, false}, true, Key::kZero, Key::kAbsent},
      {"value 1 for the machine", Key::kOne, Key::kAbsent, {IDNO, false}, false, Key::kOne, Key::kAbsent},
      {"value 1 for the user only", Key::kAbsent, Key::kOne, {IDNO, false}, false, Key::kAbsent, Key::kOne},
      {"machine key without value", Key::kEmpty, Key::kOne, {IDYES, false}, true, Key::kEmpty, Key::kOne},
      {"ticked, user key", Key::kAbsent, Key::kEmpty, {IDYES, true}, true, Key::kAbsent, Key::kOne},
      {"ticked and declined, user key", Key::kAbsent, Key::kZero, {IDNO, true}, true, Key::kAbsent, Key::kOne},
      {"ticked, both keys", Key::kEmpty, Key::kEmpty, {IDYES, true}, true, Key::kOne, Key::kEmpty},
      {"not ticked, user key", Key::kAbsent, Key::kEmpty, {IDYES, false}, true, Key::kAbsent, Key::kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row starts without keys and the order of the rows does
    // not matter.
    RegistryGuard guard;
    // Creating a key under HKEY_LOCAL_MACHINE normally needs administrator rights; without them
    // the test stops here.
    ASSERT_TRUE(make_key(HKEY_LOCAL_MACHINE, c.hklm));
    ASSERT_TRUE(make_key(HKEY_CURRENT_USER, c.hkcu));
    const Opened o = open_four_bit(c.answer);
    EXPECT_EQ(o.notes, c.shown ? 1 : 0);
    // The condition groups as (not shown or Yes) ? 0 : 249. "Value 1 for the machine" answers No
    // but is not shown, giving 0; "ticked and declined, user key" is shown and gives 249.
    EXPECT_EQ(o.result, !c.shown || c.answer.command == IDYES ? 0 : 249);
    EXPECT_EQ(key_state(HKEY_LOCAL_MACHINE), c.hklm_after);
    EXPECT_EQ(key_state(HKEY_CURRENT_USER), c.hkcu_after);
  }
}

TEST(ConversionNote, TickedOnceHiddenFromThenOn) {
  RegistryGuard guard;
  // The key has to exist beforehand, because a tick without one is not stored and the second open
  // would ask again.
  ASSERT_TRUE(make_key(HKEY_CURRENT_USER, Key::kEmpty));
  EXPECT_EQ(open_four_bit({IDNO, true}).result, 249);
  const Opened next = open_four_bit({IDNO, false});
  EXPECT_EQ(next.notes, 0);
  EXPECT_EQ(next.result, 0);  // accepted silently
}

// Returning FALSE leaves every message to the default dialog handling, so the window shows just
// what the template holds.
INT_PTR CALLBACK quiet_dialog(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// The note's dialog in both languages, read back from the module with an
// explicit language.
TEST(ConversionNote, DialogInEnglishAndGerman) {
  // Loaded as a data file, the module gives access to its resources without running its code. The
  // template pointers below point into this mapping, so it is freed only after the loop.
  HMODULE data = LoadLibraryExA(plugin_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  struct Case {
    LANGID language;
    std::wstring caption;
  };
  for (const Case& c : {Case{2048, L"Warning"}, Case{1031, L"Warnung"}}) {
    SCOPED_TRACE(c.language);
    HRSRC r = FindResourceExA(data, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(IDD_CONVERSION_NOTE), c.language);
    ASSERT_NE(r, nullptr);
    const auto* t = static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(data, r)));
    HWND w = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), t, nullptr, quiet_dialog, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(wide_text(w), c.caption);
    for (int id : {IDYES, IDNO, IDC_HIDE_CONVERSION_NOTE}) EXPECT_NE(GetDlgItem(w, id), nullptr) << id;
    // The button's reply carries other flags as well, hence the mask. The default push button is
    // the one Enter presses, here Yes.
    EXPECT_EQ(SendMessageW(GetDlgItem(w, IDYES), WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON, DLGC_DEFPUSHBUTTON);
    DestroyWindow(w);
  }
  FreeLibrary(data);
}

}  // namespace
}  // namespace host
