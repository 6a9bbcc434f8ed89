// The host's transfer area for one line segment, as reading and writing
// hand segments to and from the host.
#include "plugin/plugin_globals.h"

namespace kestrove::plugin {

void describe_segment(PluginGlobals& g, void* line, int32_t component, uint32_t row, uint32_t first_column,
                      uint32_t count) {
  FormatRecord& r = *g.format_record;
  if (r.progressProc) r.progressProc(g.progress_done, g.progress_total);
  g.progress_done++;

  const int32_t s = static_cast<int32_t>((g.bits_per_sample + 7) >> 3);
  r.theRect.top = static_cast<int16_t>(row);
  r.theRect.bottom = static_cast<int16_t>(row + 1);
  r.theRect.left = static_cast<int16_t>(first_column);
  r.theRect.right = static_cast<int16_t>(first_column + count);
  r.loPlane = r.hiPlane = static_cast<int16_t>(component);
  r.colBytes = static_cast<int16_t>(s);
  r.planeBytes = s;
  r.rowBytes = s * static_cast<int32_t>(count);
  r.data = line;
}

}  // namespace kestrove::plugin
