// Memory for the codec's handles: zero-filled, locked moveable global
// memory, released by the address the codec holds.
#include <windows.h>

#include "plugin/plugin_globals.h"

namespace kestrove::plugin {

void* codec_alloc(uint32_t size, uintptr_t) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (!h) return nullptr;
  void* p = GlobalLock(h);
  if (!p) GlobalFree(h);
  return p;
}

int32_t codec_release(void* block, uintptr_t) {
  if (!block) return 0;
  HGLOBAL h = GlobalHandle(block);
  if (!h) return 0;
  GlobalUnlock(h);
  GlobalFree(h);
  return 0;
}

}  // namespace kestrove::plugin
