// Scripting around opening a file on the Photoshop host: the incoming
// descriptor is read past and disposed, an empty one is recorded; other
// hosts, and hosts whose descriptor suites do not fit, get no scripting.
#include <gtest/gtest.h>

#include "tests/host/host_fake.h"
#include "tests/host/host_images.h"

namespace host {
namespace {

// Encoded on the first call and kept, so the cases share one file and get it by const reference.
const std::vector<uint8_t>& grey_file() {
  static const std::vector<uint8_t> file = encode({pattern_plane(12, 5, 8, false, 0)});
  return file;
}

using Calls = std::vector<std::string>;

// The outcome of one open, copied out before the fake host goes away. descriptor_after has already
// been disposed by then, so compare it with null but never dereference it.
struct Scripted {
  int16_t result;
  Calls calls;
  bool old_descriptor_live;
  PIDescriptorHandle descriptor_after;
  int16_t record_info;
};

// Runs one open with an incoming descriptor in place. The setup callback runs after the defaults
// are filled in and before read_file, so it can override any of them, the incoming handle
// included.
Scripted open_scripted(uint32_t host_sig, const std::function<void(FakeHost&)>& setup = {}) {
  FakeHost h;
  Answerer a;
  h.record.hostSig = host_sig;
  descriptor_log().keys = {{fourcc("jkmO"), fourcc("enum"), static_cast<int32_t>(fourcc("jelY"))},
                           {fourcc("jkqU"), fourcc("long"), 60}};
  Handle incoming = fake_new_handle(16);
  // The id is taken while the handle is certainly valid; after the open the handle may be gone,
  // and the log is asked by id.
  const int incoming_id = reinterpret_cast<FakeHandle*>(incoming)->id;
  h.descriptor.descriptor = incoming;
  if (setup) setup(h);
  DataFork f(grey_file());
  h.use_file(f);
  const int16_t r = h.read_file();
  const bool live = handle_log().is_live(incoming_id);
  // Releases the incoming handle only when it is still live and the host's field has moved on to
  // another one. If the field still holds it, the dispose below covers it, so it is not released
  // twice.
  if (live && h.descriptor.descriptor != incoming) fake_dispose_handle(incoming);
  Scripted s{r, descriptor_log().calls, live, h.descriptor.descriptor, h.descriptor.recordInfo};
  if (s.descriptor_after) fake_dispose_handle(s.descriptor_after);
  return s;
}

const Calls kPhotoshopCalls = {"openRead(empty)", "getKey", "getKey", "getKey", "closeRead", "openWrite", "closeWrite"};

TEST(Scripting, PhotoshopHostReadsPastTheDescriptorAndRecordsAnEmptyOne) {
  const Scripted s = open_scripted(kHostSigPhotoshop);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.calls, kPhotoshopCalls);  // no value is read, nothing is put
  EXPECT_FALSE(s.old_descriptor_live);
  EXPECT_NE(s.descriptor_after, nullptr);  // the empty descriptor
  EXPECT_EQ(s.record_info, 0);
}

TEST(Scripting, OtherHostsGetNone) {
  for (uint32_t sig : {kHostSigPspi, fourcc("TEST"), 0u}) {
    const Scripted s = open_scripted(sig);
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(s.calls.empty());
    EXPECT_TRUE(s.old_descriptor_live);
    EXPECT_EQ(s.record_info, 1);
  }
}

TEST(Scripting, UnfitDescriptorSuitesAreSkippedSilently) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> spoil;
  };
  // Each case breaks one thing. The last two touch only the write procs, yet no read call is
  // expected either: both suites must fit before the first is used.
  const Case cases[] = {
      {"no descriptor parameters", [](FakeHost& h) { h.record.descriptorParameters = nullptr; }},
      {"parameters version 1", [](FakeHost& h) { h.descriptor.descriptorParametersVersion = 1; }},
      {"read procs version 1", [](FakeHost& h) { h.read_procs.readDescriptorProcsVersion = 1; }},
      {"17 read procs", [](FakeHost& h) { h.read_procs.numReadDescriptorProcs = 17; }},
      {"a read proc missing", [](FakeHost& h) { h.read_procs.getPinnedUnitFloatProc = nullptr; }},
      {"no read procs", [](FakeHost& h) { h.descriptor.readDescriptorProcs = nullptr; }},
      {"15 write procs", [](FakeHost& h) { h.write_procs.numWriteDescriptorProcs = 15; }},
      {"no closeWrite", [](FakeHost& h) { h.write_procs.closeWriteDescriptorProc = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scripted s = open_scripted(kHostSigPhotoshop, c.spoil);
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(s.calls.empty());
  }
}

TEST(Scripting, CloseStatusOfTheReader) {
  struct Case {
    OSErr status;
    int16_t result;
  };
  // A missing parameter reported by the close counts as success; the other two statuses come back
  // unchanged as the result of the open, and no openWrite follows.
  for (const Case& c : {Case{kErrMissingParameter, 0}, Case{kMemFullErr, kMemFullErr}, Case{-1, -1}}) {
    SCOPED_TRACE(c.status);
    const Scripted s = open_scripted(kHostSigPhotoshop, [&](FakeHost&) { descriptor_log().close_status = c.status; });
    EXPECT_EQ(s.result, c.result);
    EXPECT_FALSE(s.old_descriptor_live);  // disposed whatever the close said
    if (c.result) {
      // Reading stopped before the file was opened.
      EXPECT_EQ(s.calls, (Calls{"openRead(empty)", "getKey", "getKey", "getKey", "closeRead"}));
    }
  }
}

TEST(Scripting, NoIncomingDescriptorStillRecordsAnEmptyOne) {
  // With a null descriptor openRead is still called, but neither getKey nor closeRead follows. The
  // handle is disposed here, so open_scripted finds it no longer live and leaves it alone.
  const Scripted s = open_scripted(kHostSigPhotoshop, [](FakeHost& h) {
    fake_dispose_handle(h.descriptor.descriptor);
    h.descriptor.descriptor = nullptr;
  });
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.calls, (Calls{"openRead(empty)", "openWrite", "closeWrite"}));
}

}  // namespace
}  // namespace host
