// The save settings to and from the host's scripting descriptors.
#include "plugin/scripting_write.h"
#include "plugin/scripting.h"

namespace kestrove::plugin {
namespace {

// Moves the save settings between the plug-in's globals and the host's descriptor. Reading walks
// the keys in the order the host gives them, updates the globals as it goes and then decides from
// playInfo whether the dialog is needed; writing puts the same keys back. The rate mode has no
// flag of its own: it is both flags at 0, so this helper sets the two together and turns lossy on,
// as a target value implies it.
void set_mode(PluginGlobals& g, DescriptorKeyID key) {
  g.quality_mode = key == kKeyQuality;
  g.size_mode = key == kKeySize;
  g.lossy = 1;
}

}  // namespace

bool read_save_settings(PluginGlobals& g) {
  FormatRecord& r = *g.format_record;
  if (!descriptor_suites_usable(r)) return true;
  PIDescriptorParameters& d = *r.descriptorParameters;
  const ReadDescriptorProcs& procs = *d.readDescriptorProcs;
  static constexpr DescriptorKeyID kNoKeys[1] = {0};
  bool complete = true;
  // With no descriptor there is nothing to be incomplete: the current settings stand and playInfo
  // alone decides.
  PIReadDescriptor reader = d.descriptor ? procs.openReadDescriptorProc(d.descriptor, kNoKeys) : nullptr;
  if (reader) {
    // Lossy mode sets pending until a rate, quality or size key follows. Mode lossy then rate 10
    // ends complete; mode lossy alone does not. A bad value clears ok for good, even if a valid
    // one comes later.
    bool ok = true, pending = false;
    DescriptorKeyID key = 0;
    DescType type = 0;
    int32_t flags = 0;
    while (procs.getKeyProc(reader, &key, &type, &flags)) {
      if (key == kKeyMode) {
        DescType v = 0;
        procs.getEnumeratedProc(reader, &v);
        pending = v == kModeLossy;
        if (v == kModeLossy) g.lossy = 1;
        if (v == kModeLossless) g.lossy = 0;
      } else if (key == kKeyFileFormat) {
        DescType v = 0;
        procs.getEnumeratedProc(reader, &v);
        if (v == kFormatCodestream) g.codestream_only = 1;
        if (v == kFormatJp2) g.codestream_only = 0;
      } else if (key == kKeyRate || key == kKeyQuality || key == kKeySize) {
        pending = false;
        int32_t v = 0;
        // A value outside the dialog's range is not taken: the settings are
        // incomplete, as after a failed read.
        if (procs.getIntegerProc(reader, &v) < 0 || !scripted_value_valid(key, v)) {
          ok = false;
        } else {
          set_mode(g, key);
          g.value = static_cast<uint32_t>(v);
        }
      }
    }
    const OSErr closed = procs.closeReadDescriptorProc(reader);
    if (d.descriptor) {
      r.handleProcs->disposeProc(d.descriptor);
      d.descriptor = nullptr;
    }
    if (closed != kNoErr && closed != kErrMissingParameter) *g.result = closed;
    complete = ok && !pending;
  }
  // Without display, the dialog appears only to fill in incomplete settings; with display, it
  // appears regardless. The remaining case is silent play, which never asks for it.
  if (d.playInfo == kPlayDontDisplay) return !complete;
  if (d.playInfo == kPlayDisplay) return true;
  if (!complete) *g.result = kResultIncompleteSettings;
  return false;
}

void write_save_settings(PluginGlobals& g) {
  FormatRecord& r = *g.format_record;
  PIWriteDescriptor writer = open_descriptor_writer(r);
  if (!writer) return;
  const WriteDescriptorProcs& procs = *r.descriptorParameters->writeDescriptorProcs;
  if (g.lossy) {
    // The mode goes before its value because read_save_settings would otherwise be left with
    // pending set.
    procs.putEnumeratedProc(writer, kKeyMode, kTypeMode, kModeLossy);
    const DescriptorKeyID key = g.quality_mode ? kKeyQuality : g.size_mode ? kKeySize : kKeyRate;
    procs.putIntegerProc(writer, key, static_cast<int32_t>(g.value));
  } else {
    procs.putEnumeratedProc(writer, kKeyMode, kTypeMode, kModeLossless);
  }
  procs.putEnumeratedProc(writer, kKeyFileFormat, kTypeFileFormat, g.codestream_only ? kFormatCodestream : kFormatJp2);
  close_descriptor_writer(r, writer);
}

}  // namespace kestrove::plugin
