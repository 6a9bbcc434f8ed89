// The test of the host's callback suites run before any work that needs
// them, and the message that tells the user which host is needed.
#include <windows.h>

#include <cwchar>

#include "plugin/plugin_globals.h"
#include "resource_ids.h"

namespace kestrove::plugin {
namespace {

enum class SuiteFault { kNone, kNeedsVersion, kIncompatible };

// Message 16992 with ^1 replaced by the host version needed, or 16993.
void tell_host_unsuitable(SuiteFault fault, const wchar_t* version) {
  wchar_t text[512] = {};
  wchar_t shown[600] = {};
  if (fault == SuiteFault::kIncompatible) {
    load_text(IDS_INCOMPATIBLE_HOST, shown, 600);
  } else {
    load_text(IDS_NEEDS_HOST_VERSION, text, 512);
    const wchar_t* at = std::wcsstr(text, L"^1");
    if (at) {
      const size_t head = static_cast<size_t>(at - text);
      std::swprintf(shown, 600, L"%.*ls%ls%ls", static_cast<int>(head), text, version, at + 2);
    } else {
      std::wcscpy(shown, text);
    }
  }
  MessageBoxW(nullptr, shown, nullptr, MB_OK | MB_ICONWARNING);
}

SuiteFault check_buffer_procs(const BufferProcs* p) {
  if (!p || p->bufferProcsVersion < kBufferProcsVersion) return SuiteFault::kNeedsVersion;
  if (p->bufferProcsVersion > kBufferProcsVersion) return SuiteFault::kIncompatible;
  if (p->numBufferProcs < kBufferProcsCount || !p->allocateProc || !p->lockProc || !p->unlockProc || !p->freeProc ||
      !p->spaceProc)
    return SuiteFault::kNeedsVersion;
  return SuiteFault::kNone;
}

// lockProc and unlockProc are checked too: the plug-in calls them.
SuiteFault check_handle_procs(const HandleProcs* p) {
  if (!p || p->handleProcsVersion < kHandleProcsVersion) return SuiteFault::kNeedsVersion;
  if (p->handleProcsVersion > kHandleProcsVersion) return SuiteFault::kIncompatible;
  if (p->numHandleProcs < 7 || !p->newProc || !p->disposeProc || !p->getSizeProc || !p->setSizeProc || !p->lockProc ||
      !p->unlockProc)
    return SuiteFault::kNeedsVersion;
  return SuiteFault::kNone;
}

}  // namespace

bool host_suites_usable(PluginGlobals& g) {
  const FormatRecord& r = *g.format_record;
  SuiteFault fault = check_buffer_procs(r.bufferProcs);
  const wchar_t* version = L"2.5";
  if (fault == SuiteFault::kNone && !r.advanceState) {
    fault = SuiteFault::kNeedsVersion;
    version = L"3.0";
  }
  if (fault == SuiteFault::kNone) {
    fault = check_handle_procs(r.handleProcs);
    version = L"3.0";
  }
  if (fault == SuiteFault::kNone) return true;
  tell_host_unsuitable(fault, version);
  if (*g.result == kNoErr) *g.result = kUserCanceledErr;
  return false;
}

}  // namespace kestrove::plugin
