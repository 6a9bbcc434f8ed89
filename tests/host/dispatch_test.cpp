// The entry point as a host drives it: selectors, the record kept in the
// data word, the host suite test with its messages, the filter and the
// estimate.
#include <gtest/gtest.h>

#include <climits>

#include "tests/host/host_fake.h"

namespace host {
namespace {

// Compared exactly with the text read through GetWindowTextW, so these are wide strings, and the
// escape keeps the registered sign independent of the source file's encoding.
const std::wstring kNeedsHost25 = L"This plug-in requires Adobe Photoshop\u00AE 2.5 or later functionality.";
const std::wstring kNeedsHost30 = L"This plug-in requires Adobe Photoshop\u00AE 3.0 or later functionality.";
const std::wstring kIncompatible = L"This plug-in is incompatible with this version of the host program.";

// 18 is one past 17, which a later test sends as a real selector; -1 and -32768 cover the negative
// side down to the lowest int16_t.
TEST(Dispatch, SelectorsOutsideTheTableAreBadParametersWithoutAMessage) {
  for (int16_t selector : {int16_t{18}, int16_t{-1}, int16_t{100}, int16_t{-32768}}) {
    SCOPED_TRACE(selector);
    // A new host for each selector, so neither a data word nor a recorded window carries over from
    // the round before.
    FakeHost h;
    Answerer a;
    EXPECT_EQ(h.call(selector), kFormatBadParameters);
    EXPECT_TRUE(a.seen.empty());
  }
}

TEST(Dispatch, SelectorsWithoutWorkSucceed) {
  FakeHost h;
  Answerer a;
  for (int16_t selector : {1, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16}) {
    SCOPED_TRACE(selector);
    // Set again before each call, so a zero afterwards must come from this selector and not from
    // an earlier one.
    h.record.maxData = 12345;
    EXPECT_EQ(h.call(selector), 0);
    // Every fourth selector from 1 has to clear maxData; for the others the test makes no claim
    // about the field.
    if (selector == 1 || selector == 5 || selector == 9 || selector == 13) {
      EXPECT_EQ(h.record.maxData, 0);
    }
  }
  EXPECT_TRUE(a.seen.empty());
}

// This selector gets an AboutRecord instead of a FormatRecord, so the test calls the entry
// directly and not through FakeHost::call.
TEST(Dispatch, AboutSelectorLeavesRecordAndResultAlone) {
  FakeHost h;
  Answerer a;
  AboutRecord about{};
  about.platformData = &h.platform;
  const int created = handle_log().created;
  // A marker value: it survives only if the plug-in leaves the result word unwritten.
  int16_t result = 0x7777;
  plugin().entry(kSelectorAbout, &about, &h.data, &result);
  EXPECT_EQ(result, 0x7777);
  EXPECT_EQ(h.data, 0);
  EXPECT_EQ(handle_log().created, created);
}

TEST(Dispatch, RecordIsMadeOnceZeroedAndReusedFromTheDataWord) {
  FakeHost h;
  Answerer a;
  const int created = handle_log().created;
  ASSERT_EQ(h.call(kSelectorReadPrepare), 0);
  ASSERT_NE(h.data, 0);
  EXPECT_EQ(handle_log().created, created + 1);
  const intptr_t first = h.data;
  // ASSERT_EQ leaves just the lambda: on a wrong size the byte checks are skipped, but the rest of
  // the test still runs.
  h.with_record_bytes([](const char* p, int32_t size) {
    ASSERT_EQ(size, 568);
    int nonzero = 0;
    // Starts at 8 to step over the two pointers. Byte 225 is left out of the count because it must
    // be 1 and is checked on its own.
    for (int i = 8; i < size; ++i) nonzero += p[i] != 0 && i != 225;
    EXPECT_EQ(nonzero, 0);  // all zero after the result and record pointers but firstOptions
    EXPECT_EQ(p[225], 1);
  });
  // The results do not matter here, only that the data word and the count of created handles stay
  // as they were.
  for (int16_t selector : {2, 17, 13, 4}) h.call(selector);
  EXPECT_EQ(h.data, first);
  EXPECT_EQ(handle_log().created, created + 1);
  FakeHandle* f = reinterpret_cast<FakeHandle*>(h.data);
  // Each call has to unlock the record before it returns; a lock left behind would show here as a
  // nonzero count.
  EXPECT_EQ(f->locks, 0);
}

TEST(Dispatch, RecordThatCannotBeMadeIsMemFull) {
  struct Case {
    const char* name;
    bool fail_new, fail_lock;
  };
  for (const Case& c : {Case{"no handle", true, false}, Case{"no lock", false, true}}) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    Answerer a;
    // The handle log lives as long as the process, so the test compares with the count before the
    // call and not with zero.
    const size_t live = handle_log().live.size();
    handle_log().fail_new = c.fail_new;
    handle_log().fail_lock = c.fail_lock;
    const int16_t r = h.call(kSelectorReadPrepare);
    // Cleared before the checks, because the flags are shared and would make handle calls of later
    // tests fail too.
    handle_log().fail_new = handle_log().fail_lock = false;
    EXPECT_EQ(r, kMemFullErr);
    EXPECT_EQ(h.data, 0);
    EXPECT_EQ(handle_log().live.size(), live);  // a handle that failed to lock is disposed
    EXPECT_TRUE(a.seen.empty());
  }
}

// Covers a missing suite and then a suite without lockProc. Both give an error code and no message
// box, unlike the HostSuites cases, which show a message and return kUserCanceledErr.
TEST(Dispatch, HostWithoutTheHandleProcsThatKeepTheRecordIsRefused) {
  FakeHost h;
  Answerer a;
  h.record.handleProcs = nullptr;
  EXPECT_EQ(h.call(kSelectorFilterFile), kErrPlugInHostInsufficient);
  // Put the suite back first, so that the missing lockProc is the one thing wrong in the second
  // call.
  h.record.handleProcs = &h.handle_procs;
  h.handle_procs.lockProc = nullptr;
  EXPECT_EQ(h.call(kSelectorReadStart), kErrPlugInHostInsufficient);
  EXPECT_EQ(h.data, 0);
  EXPECT_TRUE(a.seen.empty());
}

TEST(Dispatch, NullParameterBlockIsBadParameters) {
  intptr_t data = 0;
  int16_t result = 0;
  // FakeHost::call passes its own record each time, so a null block needs a direct call.
  plugin().entry(kSelectorReadStart, nullptr, &data, &result);
  EXPECT_EQ(result, kFormatBadParameters);
  EXPECT_EQ(data, 0);
}

// Host suite test: what is wrong with the host, and the message it gets.
struct SuiteCase {
  const char* name;
  // Breaks one part of an otherwise complete host. The record points at the host's own suite
  // structs, so changing those members is enough.
  std::function<void(FakeHost&)> spoil;
  const std::wstring* message;
};

TEST(HostSuites, UnsuitableHostsGetTheirMessageAndUserCanceled) {
  const SuiteCase cases[] = {
      {"no buffer procs", [](FakeHost& h) { h.record.bufferProcs = nullptr; }, &kNeedsHost25},
      {"buffer procs version 1", [](FakeHost& h) { h.buffer_procs.bufferProcsVersion = 1; }, &kNeedsHost25},
      {"buffer procs version 3", [](FakeHost& h) { h.buffer_procs.bufferProcsVersion = 3; }, &kIncompatible},
      {"four buffer procs", [](FakeHost& h) { h.buffer_procs.numBufferProcs = 4; }, &kNeedsHost25},
      {"no space proc", [](FakeHost& h) { h.buffer_procs.spaceProc = nullptr; }, &kNeedsHost25},
      {"no advanceState", [](FakeHost& h) { h.record.advanceState = nullptr; }, &kNeedsHost30},
      {"handle procs version 0", [](FakeHost& h) { h.handle_procs.handleProcsVersion = 0; }, &kNeedsHost30},
      {"handle procs version 2", [](FakeHost& h) { h.handle_procs.handleProcsVersion = 2; }, &kIncompatible},
      {"six handle procs", [](FakeHost& h) { h.handle_procs.numHandleProcs = 6; }, &kNeedsHost30},
      {"no getSizeProc", [](FakeHost& h) { h.handle_procs.getSizeProc = nullptr; }, &kNeedsHost30},
      {"no setSizeProc", [](FakeHost& h) { h.handle_procs.setSizeProc = nullptr; }, &kNeedsHost30},
      // The buffer suite is tested first.
      {"both wrong", [](FakeHost& h) { h.buffer_procs.bufferProcsVersion = 3, h.handle_procs.numHandleProcs = 6; },
       &kIncompatible},
  };
  // With a null instance LoadIcon returns the shared system icon, so its handle can be compared
  // with the one taken from the message box.
  const HICON warning = LoadIconA(nullptr, IDI_WARNING);
  // Every case on read start; one case of each message on the other
  // selectors that test the host.
  std::vector<std::pair<const SuiteCase*, int16_t>> plays;
  // The pointers refer to the local array, which outlives the list and never changes.
  for (const SuiteCase& c : cases) plays.emplace_back(&c, kSelectorReadStart);
  // Indexes 1, 2 and 5 pick one case for each of the three messages, so reordering the table
  // changes what is covered. With 12 cases on read start and 3 times 3 here, 21 plays run.
  for (int16_t selector : {kSelectorOptionsStart, kSelectorEstimateStart, kSelectorWriteStart})
    for (int i : {1, 2, 5}) plays.emplace_back(&cases[i], selector);
  for (auto [cp, selector] : plays) {
    const SuiteCase& c = *cp;
    {
      SCOPED_TRACE(std::string(c.name) + ", selector " + std::to_string(selector));
      FakeHost h;
      c.spoil(h);
      // Has to exist before the call: the message box is modal, and the call does not return until
      // the timer has answered it.
      Answerer a;
      if (std::string(c.name) == "buffer procs version 3" && selector == kSelectorReadStart)
        a.screenshot_prefix = "host_suite_message";
      EXPECT_EQ(h.call(selector), kUserCanceledErr);
      // An assertion that stops the test, since the lines below index the first element.
      ASSERT_EQ(a.seen.size(), 1u);
      EXPECT_EQ(a.seen[0].text, *c.message);
      EXPECT_EQ(a.seen[0].caption, L"Error");  // the system's own caption
      // The box has no owner window, although the host offers one in its platform data.
      EXPECT_EQ(a.seen[0].owner, nullptr);
      EXPECT_EQ(a.seen[0].icon, warning);
    }
  }
}

TEST(HostSuites, SuitableHostPassesAndBufferProcsAreNeverCalled) {
  FakeHost h;
  Answerer a;
  // The counter is shared by the whole process, so it starts from zero here.
  buffer_calls() = 0;
  EXPECT_EQ(h.call(kSelectorEstimateStart), 0);
  EXPECT_TRUE(a.seen.empty());
  EXPECT_EQ(buffer_calls(), 0);
}

// Filter file: the first 12 bytes decide.
TEST(FilterFile, AcceptsJp2SignatureAndCodestreamStartsAndShortFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int16_t result;
  };
  // The box length 12 comes first, big-endian. The last four bytes already belong to the next box
  // and lie beyond the 12 that decide.
  const std::vector<uint8_t> jp2 = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20,
                                    0x0D, 0x0A, 0x87, 0x0A, 0,    0,    0,    20};
  std::vector<uint8_t> jp2_0b = jp2;
  // Index 11 is the last byte that counts, so this shows that the comparison reaches the end of
  // the signature.
  jp2_0b[11] = 0x0B;
  std::vector<uint8_t> jp2_short_box = jp2;
  jp2_short_box[3] = 0x0D;
  // Files of fewer than 12 bytes are expected to pass whatever they hold, even 11 bytes of plain
  // text.
  const Case cases[] = {
      {"JP2 signature box", jp2, 0},
      {"JP2 signature, last byte 0B", jp2_0b, kFormatCannotRead},
      {"JP2 signature, box length 13", jp2_short_box, kFormatCannotRead},
      {"SOC SIZ in 12 bytes", {0xFF, 0x4F, 0xFF, 0x51, 0, 0x29, 0, 0, 0, 0, 0, 0}, 0},
      {"SOC without SIZ", {0xFF, 0x4F, 0xFF, 0x52, 0, 0x29, 0, 0, 0, 0, 0, 0}, kFormatCannotRead},
      {"a PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}, kFormatCannotRead},
      {"empty file", {}, 0},
      {"SOC SIZ in 4 bytes", {0xFF, 0x4F, 0xFF, 0x51}, 0},
      {"11 bytes of text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    Answerer a;
    // Must stay alive during the call, because the host borrows the open file without owning it.
    DataFork f(c.bytes);
    h.use_file(f);
    EXPECT_EQ(h.call(kSelectorFilterFile), c.result);
    EXPECT_TRUE(a.seen.empty());
  }
}

TEST(FilterFile, UnreadableFileIsAReadError) {
  FakeHost h;
  Answerer a;
  h.record.dataFork = static_cast<intptr_t>(HFILE_ERROR);
  EXPECT_EQ(h.call(kSelectorFilterFile), kReadErr);
}

TEST(EstimateStart, UncompressedSizeWithinTheHostsFields) {
  struct Case {
    int16_t depth, h, v, planes;
    int32_t bytes;
  };
  // Bytes are the row rounded up to whole bytes, times rows, times planes: 10 bits make 2 bytes,
  // and 4 rows of one plane make 8.
  const Case cases[] = {
      {8, 100, 50, 3, 15000},           // 100 bytes a row, 3 planes of 50 rows
      {1, 10, 4, 1, 8},                 // 10 bits round up to 2 bytes
      {16, 3, 2, 3, 36},                // 6 bytes a row
      {1, 8, 1, 1, 1},                  // exactly one byte
      {16, 32767, 32767, 16, INT_MAX},  // 34 GB does not fit: the largest value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    FakeHost h;
    h.record.depth = c.depth;
    // Point takes v before h, the reverse of the order in Case.
    h.record.imageSize = Point{c.v, c.h};
    h.record.planes = c.planes;
    // Any non-null pointer will do; it proves that the selector clears the field.
    h.record.data = &h;
    EXPECT_EQ(h.call(kSelectorEstimateStart), 0);
    EXPECT_EQ(h.record.minDataBytes, c.bytes);
    EXPECT_EQ(h.record.maxDataBytes, c.bytes);
    EXPECT_EQ(h.record.data, nullptr);
  }
}

}  // namespace
}  // namespace host
