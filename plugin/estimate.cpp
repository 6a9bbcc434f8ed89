// The size estimate before a save: the image's uncompressed bytes.
#include <cstdint>

#include "plugin/plugin_globals.h"

namespace kestrove::plugin {

void estimate_start(PluginGlobals& g) {
  if (!host_suites_usable(g)) return;
  FormatRecord& r = *g.format_record;
  const int64_t row = (int64_t{r.depth} * r.imageSize.h + 7) >> 3;
  int64_t bytes = row * r.planes * r.imageSize.v;
  // Large or nonsensical sizes are kept within the host's 32-bit fields.
  if (bytes < 0) bytes = 0;
  if (bytes > INT32_MAX) bytes = INT32_MAX;
  r.minDataBytes = static_cast<int32_t>(bytes);
  r.maxDataBytes = static_cast<int32_t>(bytes);
  r.data = nullptr;
}

}  // namespace kestrove::plugin
