/*
 * Checks that the plug-in module loads and its entry point resolves.
 */
#include <gtest/gtest.h>

#include "tests/host/host_support.h"

TEST(PluginEntry, LoadsAndExportsEntrypointUndecorated) {
  const host::Plugin& p = host::plugin();
  ASSERT_NE(p.module, nullptr) << host::plugin_path();
  ASSERT_NE(p.entry, nullptr);
}
