// Codec statuses as host results, and the message box shown after a
// selector whose result the plug-in reports itself.
#include <windows.h>

#include "plugin/plugin_globals.h"
#include "resource_ids.h"

namespace kestrove::plugin {

constexpr int16_t kResultCancelled = 300 + JP2_ERR_CANCELLED;      // 249: the user declined, nothing to say
constexpr int16_t kResultUnsupported = 300 + JP2_ERR_UNSUPPORTED;  // 265

int16_t result_from_status(int32_t status) {
  if (status == 0) return kNoErr;
  if (status == JP2_ERR_MEMORY) return kMemFullErr;
  const int32_t r = status + 300;
  // Statuses far outside the codec's table (a callback's own value) would
  // not fit the host's 16-bit result; they count as a plain failure.
  if (r < -32768 || r > 32767) return 300 + JP2_ERR_INTERNAL;
  return static_cast<int16_t>(r);
}

void report_result(int16_t result, bool writing, HWND owner) {
  if (result < 200 || result == kResultCancelled) return;
  const UINT id = result == kResultUnsupported ? IDS_UNSUPPORTED_FEATURES
                  : writing                    ? IDS_COMPRESSION_ERROR
                                               : IDS_DECOMPRESSION_ERROR;
  wchar_t text[1024];
  load_text(id, text, 1024);
  MessageBoxW(owner, text, L"Error", MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace kestrove::plugin
