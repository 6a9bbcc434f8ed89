// The host's open file (its data fork): reads and writes at absolute
// offsets, in pieces the old file functions take at once.
#include <windows.h>

#include <climits>

#include "plugin/plugin_globals.h"

namespace kestrove::plugin {
namespace {

constexpr uint32_t kPiece = 32768;

HFILE file_of(const PluginGlobals& g) { return static_cast<HFILE>(g.format_record->dataFork); }

// A position the file functions cannot reach counts as a failed seek.
bool seek_to(HFILE file, uint32_t offset) {
  if (offset > static_cast<uint32_t>(LONG_MAX)) return false;
  return _llseek(file, static_cast<LONG>(offset), FILE_BEGIN) == static_cast<LONG>(offset);
}

}  // namespace

uint32_t read_data_fork(PluginGlobals& g, uint8_t* dst, uint32_t offset, uint32_t count) {
  const HFILE file = file_of(g);
  if (!seek_to(file, offset)) {
    *g.result = kReadErr;
    return 0;
  }
  uint32_t done = 0;
  while (done < count) {
    const uint32_t want = count - done < kPiece ? count - done : kPiece;
    const UINT got = _lread(file, dst + done, want);
    if (got == static_cast<UINT>(HFILE_ERROR)) {
      *g.result = kReadErr;
      break;
    }
    *g.result = kNoErr;
    done += got;
    if (got < want) break;
  }
  return done;
}

int32_t write_data_fork(PluginGlobals& g, const uint8_t* src, uint32_t offset, uint32_t count) {
  const HFILE file = file_of(g);
  if (!seek_to(file, offset)) {
    *g.result = kWriteErr;
    return JP2_ERR_BUFFER_FULL;
  }
  uint32_t done = 0;
  while (done < count) {
    const uint32_t want = count - done < kPiece ? count - done : kPiece;
    const UINT put = _lwrite(file, reinterpret_cast<LPCCH>(src + done), want);
    if (put == static_cast<UINT>(HFILE_ERROR)) {
      *g.result = kWriteErr;
      return JP2_ERR_BUFFER_FULL;
    }
    *g.result = kNoErr;
    if (put < want) return JP2_ERR_BUFFER_FULL;
    done += put;
  }
  return 0;
}

}  // namespace kestrove::plugin
