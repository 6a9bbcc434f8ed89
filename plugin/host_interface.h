// The image editor's plug-in interface for file-format modules, as this
// plug-in sees it: the records the host passes to ENTRYPOINT, its callback
// suites, selector numbers, image modes and result codes. Our own
// description of the host's records; fields this plug-in never touches are
// kept as named reserved space so that every offset matches the host's.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// Every callback type and ENTRYPOINT carry this convention, so calls across the module boundary
// keep matching even if the build's default convention is changed. It matters on 32-bit Windows,
// where a mismatch would unbalance the stack.
#define KESTROVE_HOST_CALL __cdecl
#else
#define KESTROVE_HOST_CALL
#endif

namespace kestrove::plugin {

using OSErr = int16_t;
using Boolean = uint8_t;
using Fixed = int32_t;  // 16.16 fixed point
using FourCC = uint32_t;

// Four-character code in reading order, 'jkmO' -> 0x6A6B6D4F.
constexpr FourCC fourcc(const char (&s)[5]) {
  // Each character goes through uint8_t before widening, since a plain char with its top bit set
  // would otherwise sign-extend over the bytes above it. The char[5] parameter admits only a
  // four-character literal with its terminator: "8BIM" gives 0x3842494D.
  return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) | (FourCC(uint8_t(s[2])) << 8) |
         FourCC(uint8_t(s[3]));
}

// Opaque host objects.
struct HostHandleRecord;
using Handle = HostHandleRecord*;
struct HostBufferRecord;
using BufferID = HostBufferRecord*;
// Separate incomplete types make a reader and a writer different pointer types, so the compiler
// rejects one passed for the other.
struct HostReadDescriptor;
using PIReadDescriptor = HostReadDescriptor*;
struct HostWriteDescriptor;
using PIWriteDescriptor = HostWriteDescriptor*;
using PIDescriptorHandle = Handle;
using DescriptorKeyID = FourCC;
using DescType = FourCC;

// Vertical comes first, so brace initialisation takes the height before the width.
struct Point {
  int16_t v, h;
};

// The right and bottom edges are exclusive: describe_segment gives row 5, columns 0 to 99, as top
// 5, bottom 6, left 0, right 100.
struct Rect {
  int16_t top, left, bottom, right;
};

// This has 32-bit edges and takes 16 bytes against 8 for Rect, so the two can't stand in for each
// other in a host record.
struct VRect {
  int32_t top, left, bottom, right;
};

// Selectors: 0 about, then the four read, four options, four estimate and
// four write steps, and the filter test.
enum Selector : int16_t {
  // The numbers are the host's and arrive as the int16_t argument of ENTRYPOINT, so they must not
  // be renumbered.
  kSelectorAbout = 0,
  kSelectorReadPrepare = 1,
  kSelectorReadStart = 2,
  kSelectorReadContinue = 3,
  kSelectorReadFinish = 4,
  // For 1 to 16, (selector - 1) / 4 gives the sequence and (selector - 1) % 4 the step: 10 gives 2
  // and 1, the start step of the estimate. Selector 17 stands outside this pattern.
  kSelectorOptionsPrepare = 5,
  kSelectorOptionsStart = 6,
  kSelectorOptionsContinue = 7,
  kSelectorOptionsFinish = 8,
  kSelectorEstimatePrepare = 9,
  kSelectorEstimateStart = 10,
  kSelectorEstimateContinue = 11,
  kSelectorEstimateFinish = 12,
  kSelectorWritePrepare = 13,
  kSelectorWriteStart = 14,
  kSelectorWriteContinue = 15,
  kSelectorWriteFinish = 16,
  kSelectorFilterFile = 17,
};

enum ImageMode : int16_t {
  // Reading picks from these by sample depth and colour type: bitmap for a single 1-bit component,
  // grayscale or RGB up to 8 bits, and the two 16-bit modes above that.
  kModeBitmap = 0,
  kModeGrayscale = 1,
  kModeIndexed = 2,
  kModeRGB = 3,
  kModeCMYK = 4,
  kModeHSL = 5,
  kModeHSB = 6,
  kModeMultichannel = 7,
  kModeDuotone = 8,
  kModeLab = 9,
  kModeGray16 = 10,
  kModeRGB48 = 11,
};

// Result codes.
constexpr int16_t kNoErr = 0;
// The plug-in's own message box appears only for results of 200 and above, so none of these
// negative codes raises it.
constexpr int16_t kReadErr = -19;
constexpr int16_t kWriteErr = -20;
// A codec status of -1 becomes this code instead of 299, which keeps it below the range that
// report_result speaks about.
constexpr int16_t kMemFullErr = -108;
// host_suites_usable sets this after showing its own message, and only where no earlier result is
// present.
constexpr int16_t kUserCanceledErr = -128;
constexpr int16_t kErrMissingParameter = -1715;
// Read continue answers with this when no decoder is open, for instance when it is called without
// a successful read start.
constexpr int16_t kFormatBadParameters = -30500;
// The filter test sets this for a file whose first 12 bytes match neither accepted beginning;
// shorter files pass the test.
constexpr int16_t kFormatCannotRead = -30501;
constexpr int16_t kErrPlugInHostInsufficient = -30900;

// Host signatures.
constexpr uint32_t kHostSigPhotoshop = fourcc("8BIM");
constexpr uint32_t kHostSigPspi = fourcc("PSPI");

// How a scripted step is played.
constexpr int16_t kPlayDontDisplay = 0;
constexpr int16_t kPlayDisplay = 1;
constexpr int16_t kPlaySilent = 2;

// Window of the host: the owner of every dialog.
struct PlatformData {
  // An intptr_t holds a window handle at either pointer width and spares this header from
  // including windows.h.
  intptr_t hwnd;
};

using TestAbortProc = Boolean(KESTROVE_HOST_CALL*)();
using ProgressProc = void(KESTROVE_HOST_CALL*)(int32_t done, int32_t total);
using AdvanceStateProc = OSErr(KESTROVE_HOST_CALL*)();

// The fields before baseAddr are all 32-bit and add up to 36 bytes, so the pointer follows without
// padding on the 32-bit target.
struct PSPixelMap {
  int32_t version;  // 1
  VRect bounds;
  int32_t imageMode;
  int32_t rowBytes;
  int32_t colBytes;
  int32_t planeBytes;
  void* baseAddr;
};

using DisplayPixelsProc = OSErr(KESTROVE_HOST_CALL*)(const PSPixelMap* source, const VRect* srcRect, int32_t dstRow,
                                                     int32_t dstCol, void* platformContext);

// Handle suite: version 1, eight procs.
using NewPIHandleProc = Handle(KESTROVE_HOST_CALL*)(int32_t size);
using DisposePIHandleProc = void(KESTROVE_HOST_CALL*)(Handle h);
using GetPIHandleSizeProc = int32_t(KESTROVE_HOST_CALL*)(Handle h);
using SetPIHandleSizeProc = OSErr(KESTROVE_HOST_CALL*)(Handle h, int32_t size);
using LockPIHandleProc = char*(KESTROVE_HOST_CALL*)(Handle h, Boolean moveHigh);
using UnlockPIHandleProc = void(KESTROVE_HOST_CALL*)(Handle h);
using RecoverSpaceProc = void(KESTROVE_HOST_CALL*)(int32_t size);
using DisposeRegularHandleProc = void(KESTROVE_HOST_CALL*)(Handle h);

// The two 16-bit fields fill four bytes and the procs follow in the host's order, so on the 32-bit
// target lockProc lies at 4 + 4 * 4 = 20. Moving or dropping a member would make calls land on the
// wrong host function.
struct HandleProcs {
  int16_t handleProcsVersion;
  int16_t numHandleProcs;
  NewPIHandleProc newProc;
  DisposePIHandleProc disposeProc;
  GetPIHandleSizeProc getSizeProc;
  SetPIHandleSizeProc setSizeProc;
  LockPIHandleProc lockProc;
  UnlockPIHandleProc unlockProc;
  // check_handle_procs does not test this pointer or the next, and it accepts a count of 7. Code
  // that starts to call either must check for null, and for the last one also the count.
  RecoverSpaceProc recoverSpaceProc;
  DisposeRegularHandleProc disposeRegularHandleProc;
};
// The suite test wants exactly this version: a lower one is reported as a host that is too old, a
// higher one as incompatible.
constexpr int16_t kHandleProcsVersion = 1;
constexpr int16_t kHandleProcsCount = 8;

// Buffer suite: version 2, five procs. Required of the host, not called.
using AllocateBufferProc = OSErr(KESTROVE_HOST_CALL*)(int32_t size, BufferID* buffer);
using LockBufferProc = char*(KESTROVE_HOST_CALL*)(BufferID buffer, Boolean moveHigh);
using UnlockBufferProc = void(KESTROVE_HOST_CALL*)(BufferID buffer);
using FreeBufferProc = void(KESTROVE_HOST_CALL*)(BufferID buffer);
using BufferSpaceProc = int32_t(KESTROVE_HOST_CALL*)();

// check_buffer_procs insists that all five pointers are set, although the plug-in calls none of
// them.
struct BufferProcs {
  int16_t bufferProcsVersion;
  int16_t numBufferProcs;
  AllocateBufferProc allocateProc;
  LockBufferProc lockProc;
  UnlockBufferProc unlockProc;
  FreeBufferProc freeProc;
  BufferSpaceProc spaceProc;
};
constexpr int16_t kBufferProcsVersion = 2;
// This is a minimum, unlike the version: a host that reports more procs still passes.
constexpr int16_t kBufferProcsCount = 5;

// Scripting descriptors. Procs this plug-in never calls are typed alike; the
// host must still supply them.
using UnusedDescriptorProc = void(KESTROVE_HOST_CALL*)();
using OpenReadDescriptorProc = PIReadDescriptor(KESTROVE_HOST_CALL*)(PIDescriptorHandle descriptor,
                                                                     const DescriptorKeyID* keys);
using CloseReadDescriptorProc = OSErr(KESTROVE_HOST_CALL*)(PIReadDescriptor reader);
using GetKeyProc = Boolean(KESTROVE_HOST_CALL*)(PIReadDescriptor reader, DescriptorKeyID* key, DescType* type,
                                                int32_t* flags);
using GetIntegerProc = OSErr(KESTROVE_HOST_CALL*)(PIReadDescriptor reader, int32_t* value);
using GetEnumeratedProc = OSErr(KESTROVE_HOST_CALL*)(PIReadDescriptor reader, DescType* value);
using OpenWriteDescriptorProc = PIWriteDescriptor(KESTROVE_HOST_CALL*)();
using CloseWriteDescriptorProc = OSErr(KESTROVE_HOST_CALL*)(PIWriteDescriptor writer, PIDescriptorHandle* descriptor);
using PutIntegerProc = OSErr(KESTROVE_HOST_CALL*)(PIWriteDescriptor writer, DescriptorKeyID key, int32_t value);
using PutEnumeratedProc = OSErr(KESTROVE_HOST_CALL*)(PIWriteDescriptor writer, DescriptorKeyID key, DescType type,
                                                     DescType value);

// The placeholder slots hold the later procs in position. Nine pointers precede getEnumeratedProc,
// so it lies at 4 + 9 * 4 = 40 on the 32-bit target.
struct ReadDescriptorProcs {
  int16_t readDescriptorProcsVersion;
  int16_t numReadDescriptorProcs;
  OpenReadDescriptorProc openReadDescriptorProc;
  CloseReadDescriptorProc closeReadDescriptorProc;
  GetKeyProc getKeyProc;
  GetIntegerProc getIntegerProc;
  UnusedDescriptorProc getFloatProc;
  UnusedDescriptorProc getUnitFloatProc;
  UnusedDescriptorProc getBooleanProc;
  UnusedDescriptorProc getTextProc;
  UnusedDescriptorProc getAliasProc;
  GetEnumeratedProc getEnumeratedProc;
  UnusedDescriptorProc getClassProc;
  UnusedDescriptorProc getSimpleReferenceProc;
  UnusedDescriptorProc getObjectProc;
  UnusedDescriptorProc getCountProc;
  UnusedDescriptorProc getStringProc;
  UnusedDescriptorProc getPinnedIntegerProc;
  UnusedDescriptorProc getPinnedFloatProc;
  UnusedDescriptorProc getPinnedUnitFloatProc;
};
constexpr int16_t kReadDescriptorProcsVersion = 0;
constexpr int16_t kReadDescriptorProcsCount = 18;

// The order differs from the read suite: putEnumeratedProc has eight pointers before it and lies
// at 4 + 8 * 4 = 36.
struct WriteDescriptorProcs {
  int16_t writeDescriptorProcsVersion;
  int16_t numWriteDescriptorProcs;
  OpenWriteDescriptorProc openWriteDescriptorProc;
  CloseWriteDescriptorProc closeWriteDescriptorProc;
  PutIntegerProc putIntegerProc;
  UnusedDescriptorProc putFloatProc;
  UnusedDescriptorProc putUnitFloatProc;
  UnusedDescriptorProc putBooleanProc;
  UnusedDescriptorProc putTextProc;
  UnusedDescriptorProc putAliasProc;
  PutEnumeratedProc putEnumeratedProc;
  UnusedDescriptorProc putClassProc;
  UnusedDescriptorProc putSimpleReferenceProc;
  UnusedDescriptorProc putObjectProc;
  UnusedDescriptorProc putCountProc;
  UnusedDescriptorProc putStringProc;
  UnusedDescriptorProc putScopedClassProc;
  UnusedDescriptorProc putScopedObjectProc;
};
constexpr int16_t kWriteDescriptorProcsVersion = 0;
constexpr int16_t kWriteDescriptorProcsCount = 16;

// Four 16-bit fields come first, so the descriptor starts at offset 8 and needs no padding at
// either pointer width.
struct PIDescriptorParameters {
  int16_t descriptorParametersVersion;  // 0
  int16_t playInfo;
  int16_t recordInfo;
  int16_t reserved0;
  PIDescriptorHandle descriptor;
  WriteDescriptorProcs* writeDescriptorProcs;
  ReadDescriptorProcs* readDescriptorProcs;
};
constexpr int16_t kDescriptorParametersVersion = 0;

// Parameter block of selector 0.
struct AboutRecord {
  // Selector 0 passes this record through the same void pointer that carries a FormatRecord for
  // the others, so the selector must be looked at before the pointer is cast.
  PlatformData* platformData;
  uint8_t reserved[252];
};

// Parameter block of selectors 1 to 17.
struct FormatRecord {
  int32_t reserved0;  // serial number
  TestAbortProc abortProc;
  // This may be null; describe_segment tests it before each call.
  ProgressProc progressProc;
  int32_t maxData;
  int32_t reserved1[2];  // resource data limits
  // The height goes in v and the width in h. Both are signed 16-bit, which is why reading refuses
  // sides above 32767.
  Point imageSize;
  // Reading sets 1, 8 or 16 here, not the file's own depth: 5-bit samples are announced as 8 and
  // 12-bit samples as 16.
  int16_t depth;
  int16_t planes;
  int16_t imageMode;
  int16_t reserved2;
  // In 16.16 form, 72 pixels per inch is 72 * 65536 = 4718592.
  Fixed imageHRes;
  Fixed imageVRes;
  // These bytes run from offset 44 to 812 on the 32-bit target, where data begins.
  uint8_t reserved3[768];  // colour tables
  // While reading, this points at the segment being handed over; it is set to null once the image
  // has been decoded.
  void* data;
  Rect theRect;
  // describe_segment sets both plane fields to the same component, so a transfer carries one plane
  // at a time.
  int16_t loPlane;
  int16_t hiPlane;
  int16_t colBytes;
  int16_t reserved4;
  // For 100 samples of 12 bits each sample takes 2 bytes, so colBytes and planeBytes are 2 and
  // rowBytes is 200.
  int32_t rowBytes;
  int32_t planeBytes;
  uint8_t reserved5[256];  // file type, creator and names
  uint32_t hostSig;
  intptr_t dataFork;  // file handle for _llseek, _lread and _lwrite
  PlatformData* platformData;
  BufferProcs* bufferProcs;
  void* reserved6;  // resource suite
  HandleProcs* handleProcs;
  // host_suites_usable refuses a host without this proc, so deliver_segment calls it without a
  // null test.
  AdvanceStateProc advanceState;
  DisplayPixelsProc displayPixels;
  // The handle is released through handleProcs, and it is cleared together with its size so that
  // it is not released twice.
  Handle imageRsrcData;
  int32_t imageRsrcSize;
  PIDescriptorParameters* descriptorParameters;
  // Reading sets this only for 16-bit modes, as the largest sample value: 4095 for 12 bits.
  int32_t maxValue;
  // Both estimates get the same uncompressed size, limited to 0 to INT32_MAX: 640 x 480 with three
  // 8-bit planes gives 921600.
  int32_t minDataBytes;
  int32_t maxDataBytes;
  uint8_t reserved7[128];
};

#if defined(_WIN32) && !defined(_WIN64)
// _WIN32 is also defined for 64-bit builds, hence the second test: these numbers hold only with
// 4-byte pointers. A changed field then stops the build instead of shifting what the host reads
// and writes.
static_assert(sizeof(Point) == 4 && sizeof(Rect) == 8 && sizeof(VRect) == 16);
static_assert(sizeof(PlatformData) == 4);
static_assert(sizeof(PSPixelMap) == 40 && offsetof(PSPixelMap, baseAddr) == 36);
static_assert(sizeof(HandleProcs) == 36 && offsetof(HandleProcs, newProc) == 4 &&
              offsetof(HandleProcs, lockProc) == 20 && offsetof(HandleProcs, unlockProc) == 24);
static_assert(sizeof(BufferProcs) == 24 && offsetof(BufferProcs, spaceProc) == 20);
static_assert(sizeof(ReadDescriptorProcs) == 76 && offsetof(ReadDescriptorProcs, getKeyProc) == 12 &&
              offsetof(ReadDescriptorProcs, getEnumeratedProc) == 40);
static_assert(sizeof(WriteDescriptorProcs) == 68 && offsetof(WriteDescriptorProcs, putEnumeratedProc) == 36);
static_assert(sizeof(PIDescriptorParameters) == 20 && offsetof(PIDescriptorParameters, descriptor) == 8 &&
              offsetof(PIDescriptorParameters, readDescriptorProcs) == 16);
static_assert(sizeof(AboutRecord) == 256);
static_assert(offsetof(FormatRecord, progressProc) == 8);
static_assert(offsetof(FormatRecord, maxData) == 12);
static_assert(offsetof(FormatRecord, imageSize) == 24);
static_assert(offsetof(FormatRecord, depth) == 28);
static_assert(offsetof(FormatRecord, planes) == 30);
static_assert(offsetof(FormatRecord, imageMode) == 32);
static_assert(offsetof(FormatRecord, imageHRes) == 36);
static_assert(offsetof(FormatRecord, imageVRes) == 40);
// imageVRes ends at 44 and the 768 reserved bytes bring data to 812.
static_assert(offsetof(FormatRecord, data) == 812);
static_assert(offsetof(FormatRecord, theRect) == 816);
static_assert(offsetof(FormatRecord, loPlane) == 824);
static_assert(offsetof(FormatRecord, colBytes) == 828);
static_assert(offsetof(FormatRecord, rowBytes) == 832);
static_assert(offsetof(FormatRecord, planeBytes) == 836);
// planeBytes ends at 840, and 256 reserved bytes lead to 1096.
static_assert(offsetof(FormatRecord, hostSig) == 1096);
static_assert(offsetof(FormatRecord, dataFork) == 1100);
static_assert(offsetof(FormatRecord, platformData) == 1104);
static_assert(offsetof(FormatRecord, bufferProcs) == 1108);
static_assert(offsetof(FormatRecord, handleProcs) == 1116);
static_assert(offsetof(FormatRecord, advanceState) == 1120);
static_assert(offsetof(FormatRecord, displayPixels) == 1124);
static_assert(offsetof(FormatRecord, imageRsrcData) == 1128);
static_assert(offsetof(FormatRecord, imageRsrcSize) == 1132);
static_assert(offsetof(FormatRecord, descriptorParameters) == 1136);
static_assert(offsetof(FormatRecord, maxValue) == 1140);
static_assert(offsetof(FormatRecord, minDataBytes) == 1144);
static_assert(offsetof(FormatRecord, maxDataBytes) == 1148);
// maxDataBytes ends at 1152, and the last 128 bytes complete the 1280.
static_assert(sizeof(FormatRecord) == 1280);
#endif

}  // namespace kestrove::plugin

// The entry point every selector comes through.
extern "C" void KESTROVE_HOST_CALL ENTRYPOINT(int16_t selector, void* parameters, intptr_t* data, int16_t* result);
