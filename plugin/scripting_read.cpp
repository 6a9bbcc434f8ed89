// The scripting descriptors around reading: the incoming descriptor is read
// past and disposed, and an empty one is recorded.
#include "plugin/scripting.h"

namespace kestrove::plugin {

// Drains the host's incoming descriptor when a file is opened, records an empty one afterwards,
// and lends its suite check and writer helpers to the save code. The check comes before any
// descriptor proc is called; close_descriptor_writer does not repeat it and relies on a writer
// from open_descriptor_writer. Reading and writing share the one descriptor field, whose old
// handle is disposed before a new one is stored.
bool descriptor_suites_usable(const FormatRecord& r) {
  const PIDescriptorParameters* d = r.descriptorParameters;
  if (!d || d->descriptorParametersVersion != kDescriptorParametersVersion) return false;
  const ReadDescriptorProcs* rp = d->readDescriptorProcs;
  if (!rp || rp->readDescriptorProcsVersion != kReadDescriptorProcsVersion ||
      rp->numReadDescriptorProcs < kReadDescriptorProcsCount)
    return false;
  // These are tested for presence only: a single null among them makes the whole suite unusable,
  // for writing as well as reading.
  const UnusedDescriptorProc unused[] = {
      rp->getFloatProc,          rp->getUnitFloatProc, rp->getBooleanProc,         rp->getTextProc,
      rp->getAliasProc,          rp->getClassProc,     rp->getSimpleReferenceProc, rp->getObjectProc,
      rp->getCountProc,          rp->getStringProc,    rp->getPinnedIntegerProc,   rp->getPinnedFloatProc,
      rp->getPinnedUnitFloatProc};
  for (UnusedDescriptorProc p : unused)
    if (!p) return false;
  if (!rp->openReadDescriptorProc || !rp->closeReadDescriptorProc || !rp->getKeyProc || !rp->getIntegerProc ||
      !rp->getEnumeratedProc)
    return false;
  const WriteDescriptorProcs* wp = d->writeDescriptorProcs;
  if (!wp || wp->writeDescriptorProcsVersion != kWriteDescriptorProcsVersion ||
      wp->numWriteDescriptorProcs < kWriteDescriptorProcsCount)
    return false;
  // The write procs the plug-in calls must be there to be called.
  return wp->openWriteDescriptorProc && wp->closeWriteDescriptorProc && wp->putIntegerProc && wp->putEnumeratedProc;
}

bool consume_descriptor(PluginGlobals& g) {
  FormatRecord& r = *g.format_record;
  if (!descriptor_suites_usable(r)) return false;
  PIDescriptorParameters& d = *r.descriptorParameters;
  const ReadDescriptorProcs& procs = *d.readDescriptorProcs;
  static constexpr DescriptorKeyID kNoKeys[1] = {0};
  PIReadDescriptor reader = procs.openReadDescriptorProc(d.descriptor, kNoKeys);
  if (reader) {
    DescriptorKeyID key = 0;
    DescType type = 0;
    int32_t flags = 0;
    // The body is empty because getKeyProc itself moves to the next key and ends the loop when
    // none is left.
    while (procs.getKeyProc(reader, &key, &type, &flags)) {
    }
    const OSErr closed = procs.closeReadDescriptorProc(reader);
    if (d.descriptor) {
      r.handleProcs->disposeProc(d.descriptor);
      // Cleared so that close_descriptor_writer does not dispose the same handle again.
      d.descriptor = nullptr;
    }
    // A missing parameter is no failure here, since no value was asked for; another close error
    // becomes the result.
    if (closed != kNoErr && closed != kErrMissingParameter) *g.result = closed;
  }
  return d.playInfo == kPlayDisplay;
}

PIWriteDescriptor open_descriptor_writer(FormatRecord& r) {
  if (!descriptor_suites_usable(r)) return nullptr;
  return r.descriptorParameters->writeDescriptorProcs->openWriteDescriptorProc();
}

void close_descriptor_writer(FormatRecord& r, PIWriteDescriptor writer) {
  PIDescriptorParameters& d = *r.descriptorParameters;
  // Must come before the close below, which overwrites this field and would lose the old handle.
  if (d.descriptor) {
    r.handleProcs->disposeProc(d.descriptor);
    d.descriptor = nullptr;
  }
  d.writeDescriptorProcs->closeWriteDescriptorProc(writer, &d.descriptor);
  d.recordInfo = 0;
}

void write_empty_descriptor(PluginGlobals& g) {
  FormatRecord& r = *g.format_record;
  // Closing a writer into which nothing was put yields the empty descriptor.
  if (PIWriteDescriptor writer = open_descriptor_writer(r)) close_descriptor_writer(r, writer);
}

}  // namespace kestrove::plugin
