// The save side's selectors. Saving is not built yet: options start and
// write start test the host's suites as saving will need, and write start
// tells the host that nothing was written.
#include "plugin/plugin_globals.h"

namespace kestrove::plugin {

void options_start(PluginGlobals& g) { host_suites_usable(g); }

void write_start(PluginGlobals& g) {
  if (!host_suites_usable(g)) return;
  *g.result = kWriteErr;
}

void write_finish(PluginGlobals&) {}

}  // namespace kestrove::plugin
