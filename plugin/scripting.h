// The host's scripting descriptors (Photoshop host only).
#pragma once

#include "plugin/plugin_globals.h"

namespace kestrove::plugin {

// descriptorParameters version 0 with read procs (version 0, 18, all
// present) and write procs (version 0, at least 16, the ones used present).
bool descriptor_suites_usable(const FormatRecord& r);

// Opening a file: reads past every key of the scripted descriptor without
// taking a value, closes and disposes it. Returns whether playInfo is
// display; may set the result.
bool consume_descriptor(PluginGlobals& g);

// A writer on the host's descriptor, or null when there is none to be had.
PIWriteDescriptor open_descriptor_writer(FormatRecord& r);

// Closes the writer into descriptorParameters.descriptor, disposing the old
// one, and sets recordInfo to 0. The file has been read or written by then;
// a failing close does not undo that.
void close_descriptor_writer(FormatRecord& r, PIWriteDescriptor writer);

// After opening a file: records an empty descriptor, so that the open
// carries no parameters.
void write_empty_descriptor(PluginGlobals& g);

}  // namespace kestrove::plugin
