// Whether a file is for this module: a JP2 signature box or a codestream
// that starts with its SOC and SIZ markers.
#include <cstring>

#include "plugin/plugin_globals.h"

namespace kestrove::plugin {

void filter_file(PluginGlobals& g) {
  if (*g.result != kNoErr) return;
  g.writing = 0;
  static constexpr uint8_t kSignatureBox[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  static constexpr uint8_t kSocSiz[4] = {0xFF, 0x4F, 0xFF, 0x51};
  uint8_t head[12] = {};
  const uint32_t got = read_data_fork(g, head, 0, sizeof head);
  // Files too short to tell are left to the decoder, which refuses them with
  // its own message.
  if (got < sizeof head) return;
  if (std::memcmp(head, kSocSiz, sizeof kSocSiz) == 0) return;
  if (std::memcmp(head, kSignatureBox, sizeof kSignatureBox) == 0) return;
  *g.result = kFormatCannotRead;
}

}  // namespace kestrove::plugin
