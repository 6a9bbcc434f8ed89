// The conversion note: dialog IDD_CONVERSION_NOTE, unless the registry
// setting hides it.
#include "plugin/conversion_prompt.h"

#include "conversion_dialog.h"
#include "plugin/plugin_globals.h"
#include "plugin/registry_settings.h"
#include "resource_ids.h"

namespace kestrove::plugin {
namespace {

// Lives on conversion_accepted's stack; the dialog is modal, so the pointer note_proc keeps to it
// stays valid until the dialog ends.
struct NoteState {
  bool hide_ticked = false;
};

INT_PTR CALLBACK note_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    // lparam is the NoteState address given to DialogBoxIndirectParamW, stored here for WM_COMMAND
    // to fetch.
    case WM_INITDIALOG: SetWindowLongPtrW(dialog, DWLP_USER, lparam); return TRUE;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      auto* state = reinterpret_cast<NoteState*>(GetWindowLongPtrW(dialog, DWLP_USER));
      if (id == IDYES || id == IDNO) {
        state->hide_ticked = IsDlgButtonChecked(dialog, IDC_HIDE_CONVERSION_NOTE) == BST_CHECKED;
        EndDialog(dialog, id);
        return TRUE;
      }
      // Cancelling leaves the tick box unread, so hide_ticked stays false and the setting is
      // untouched.
      if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    }
    default: return FALSE;
  }
}

}  // namespace

bool conversion_accepted(HWND owner) {
  if (conversion_note_hidden()) return true;
  NoteState state;
  const DLGTEMPLATE* note = find_dialog(IDD_CONVERSION_NOTE);
  // -1 is also what DialogBoxIndirectParamW returns on failure, so a missing template and a failed
  // dialog take the same path.
  const INT_PTR answer =
      note ? DialogBoxIndirectParamW(module_instance(), note, owner, note_proc, reinterpret_cast<LPARAM>(&state)) : -1;
  if (state.hide_ticked) hide_conversion_note();
  // A note that cannot be shown was not accepted.
  return answer == IDYES;
}

}  // namespace kestrove::plugin
