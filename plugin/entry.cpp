// Plug-in entry: the module handle kept at attach, the record kept in a host
// handle between calls, and the selector dispatch.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "plugin/plugin_globals.h"
#include "ui/about_box.h"

namespace kestrove::plugin {
namespace {

HINSTANCE g_module = nullptr;  // set once at attach, read only afterwards

void prepare_reading(PluginGlobals& g) {
  g.writing = 0;
  g.format_record->maxData = 0;
}

void prepare_writing(PluginGlobals& g) {
  g.writing = 1;
  g.format_record->maxData = 0;
}

void nothing(PluginGlobals&) {}

using SelectorAction = void (*)(PluginGlobals&);

// One entry per selector 1 to 17.
constexpr SelectorAction kDispatch[17] = {
    prepare_reading, read_start,     read_continue, read_finish,   // 1-4
    prepare_writing, options_start,  nothing,       nothing,       // 5-8
    prepare_writing, estimate_start, nothing,       nothing,       // 9-12
    prepare_writing, write_start,    nothing,       write_finish,  // 13-16
    filter_file,                                                   // 17
};

// The record is kept through the handle suite before any suite test runs,
// so the procs that keep it are checked here; a host without them cannot
// carry the plug-in at all.
bool handle_suite_keeps_record(const HandleProcs* p) {
  return p && p->numHandleProcs >= 6 && p->newProc && p->disposeProc && p->lockProc && p->unlockProc;
}

// Locks the record's handle, making it on first use. Null when the host
// gives no memory.
PluginGlobals* lock_globals(const HandleProcs& procs, intptr_t* data) {
  if (*data) {
    return reinterpret_cast<PluginGlobals*>(procs.lockProc(reinterpret_cast<Handle>(*data), 1));
  }
  Handle h = procs.newProc(sizeof(PluginGlobals));
  if (!h) return nullptr;
  auto* g = reinterpret_cast<PluginGlobals*>(procs.lockProc(h, 1));
  if (!g) {
    procs.disposeProc(h);
    return nullptr;
  }
  std::memset(g, 0, sizeof *g);
  g->first_options = 1;
  *data = reinterpret_cast<intptr_t>(h);
  return g;
}

}  // namespace

HINSTANCE module_instance() { return g_module; }

HWND owner_window(const PlatformData* platform) { return platform ? reinterpret_cast<HWND>(platform->hwnd) : nullptr; }

HostKind host_kind(const PluginGlobals& g) {
  const uint32_t sig = g.format_record->hostSig;
  if (sig == kHostSigPhotoshop) return HostKind::kPhotoshop;
  if (sig == kHostSigPspi) return HostKind::kPspi;
  return HostKind::kPlain;
}

}  // namespace kestrove::plugin

using namespace kestrove::plugin;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

extern "C" void __cdecl ENTRYPOINT(int16_t selector, void* parameters, intptr_t* data, int16_t* result) {
  if (!result) return;
  if (selector == kSelectorAbout) {
    const auto* about = static_cast<const AboutRecord*>(parameters);
    kestrove::ui::show_about_box(g_module, owner_window(about ? about->platformData : nullptr));
    return;
  }
  auto* record = static_cast<FormatRecord*>(parameters);
  if (!record || !data) {
    *result = kFormatBadParameters;
    return;
  }
  if (!handle_suite_keeps_record(record->handleProcs)) {
    *result = kErrPlugInHostInsufficient;
    return;
  }
  const HandleProcs& procs = *record->handleProcs;
  PluginGlobals* g = lock_globals(procs, data);
  if (!g) {
    *result = kMemFullErr;
    return;
  }
  g->result = result;
  g->format_record = record;
  *result = kNoErr;
  const bool reading_open_before = g->decompress_handle != nullptr;

  if (selector >= 1 && selector <= 17) {
    kDispatch[selector - 1](*g);
  } else {
    *result = kFormatBadParameters;
  }

  // The codec holds the record's address while a decompression handle is
  // open (its read and line callbacks), so the record stays locked from read
  // start to the end of reading and cannot move in between.
  const bool reading_open_after = g->decompress_handle != nullptr;
  int unlocks = 1 + (reading_open_before ? 1 : 0) - (reading_open_after ? 1 : 0);
  const bool writing = g->writing != 0;
  for (; unlocks > 0; --unlocks) procs.unlockProc(reinterpret_cast<Handle>(*data));

  if (*result >= 200) report_result(*result, writing, owner_window(record->platformData));
}
