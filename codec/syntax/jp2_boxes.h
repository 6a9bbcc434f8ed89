// The JP2 file boxes around the codestream: telling a JP2 file from a bare
// codestream, finding the codestream and the header values inside the file,
// and writing the header boxes the encoder puts in front of its codestream.
#pragma once

#include <cstdint>

#include "jp2_codec.h"
#include "syntax/input_stream.h"
#include "syntax/output_buffer.h"

namespace kestrove {

constexpr uint32_t box_type(char a, char b, char c, char d) {
  return (uint32_t{static_cast<uint8_t>(a)} << 24) | (uint32_t{static_cast<uint8_t>(b)} << 16) |
         (uint32_t{static_cast<uint8_t>(c)} << 8) | uint32_t{static_cast<uint8_t>(d)};
}

constexpr uint32_t kBoxSignature = box_type('j', 'P', ' ', ' ');
constexpr uint32_t kBoxFileType = box_type('f', 't', 'y', 'p');
constexpr uint32_t kBoxHeader = box_type('j', 'p', '2', 'h');
constexpr uint32_t kBoxImageHeader = box_type('i', 'h', 'd', 'r');
constexpr uint32_t kBoxBitsPerComponent = box_type('b', 'p', 'c', 'c');
constexpr uint32_t kBoxColour = box_type('c', 'o', 'l', 'r');
constexpr uint32_t kBoxResolution = box_type('r', 'e', 's', ' ');
constexpr uint32_t kBoxCaptureResolution = box_type('r', 'e', 's', 'c');
constexpr uint32_t kBoxDisplayResolution = box_type('r', 'e', 's', 'd');
constexpr uint32_t kBoxCodestream = box_type('j', 'p', '2', 'c');
constexpr uint32_t kBrandJp2 = box_type('j', 'p', '2', ' ');

// The signature box every JP2 file starts with.
constexpr uint8_t kSignatureBox[12] = {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// Enumerated colour spaces of "colr".
constexpr uint32_t kEnumSrgb = 16;
constexpr uint32_t kEnumGrey = 17;

// A resolution set before any box is read: numerators 0, denominators 1.
constexpr JP2_Resolution_Box kNoResolution = {0, 1, 0, 0, 1, 0};

// --- Probe: the first block read at Start, before any handle exists ---

enum ProbeKind : uint32_t {
  kProbeCodestream = 0,  // sized from Csiz at bytes 40 and 41
  kProbeJp2 = 1,         // sized from NC of the "ihdr" in the block
  kProbeJp2Unsized = 2,  // starts with the signature box, but no "ihdr" in the block:
                         // size it with jp2_codestream_components
};

struct Probe {
  uint32_t kind;        // ProbeKind
  uint32_t components;  // 0 for kProbeJp2Unsized; NC is not range-checked
};

// Decides how the handle is sized from the first `length` bytes of the input.
// A codestream needs 42 bytes (JP2_ERR_SHORT_DATA) and a Csiz of 1 to 16384
// (JP2_ERR_COMPONENTS); the JP2 kinds never fail.
int32_t probe_format(const uint8_t* block, uint32_t length, Probe* out);

// Component count of a file the probe found to start like a JP2 file but
// could not size: when detection takes it for a JP2 file, the boxes are walked
// to "jp2c" and Csiz is read from the SIZ there (JP2_ERR_SYNTAX when "jp2c"
// does not start with SOC and SIZ); otherwise the codestream rules apply at
// offset 0. Any stream works, e.g. one over the read callback with the cache
// disabled. Failures of the box walk are returned.
int32_t jp2_codestream_components(InputStream& s, uint32_t* components);

// --- Reading through the input stream ---

struct Jp2Detection {
  int32_t is_jp2;       // 0: read the input as a bare codestream from offset 0
  uint32_t boxes_from;  // where the box walk starts: just after "ftyp"
};

// Signature box at offset 0, then an "ftyp" with at least one compatibility
// entry, lying inside the input, whose brand or one of whose compatibility
// entries is "jp2 ". Never fails: any mismatch or read failure means a bare
// codestream.
Jp2Detection detect_jp2(InputStream& s);

// What the box walk records; the caller copies it into the handle.
struct Jp2Boxes {
  uint32_t codestream;         // offset of SOC: after the "jp2c" box header
  uint32_t colour_method;      // METH of the first "colr" holding one, else 0
  uint32_t enum_cs;            // its EnumCS when METH is 1, else 0
  JP2_Resolution_Box capture;  // from "resc"
  JP2_Resolution_Box display;  // from "resd"
};

// Walks the boxes from `offset` (Jp2Detection::boxes_from) to "jp2c".
// Every box may use the long form (LBox 1, then a 64-bit XLBox; its content
// starts 16 bytes in). Returns read failures (JP2_ERR_SHORT_DATA also for a
// box reaching beyond offset 2^32), JP2_ERR_RES_BOX for a "res " holding
// anything but "resc"/"resd" boxes with 10 bytes of content, and
// JP2_ERR_SYNTAX for a box before "jp2c" whose length is 0 or does not cover
// its header (LBox 2 to 7, XLBox below 16) or a sub-box that does not end
// inside its parent. "jp2c" itself may have length 0 (to the end of the
// input); its length is not otherwise used.
int32_t walk_boxes(InputStream& s, uint32_t offset, Jp2Boxes* out);

// Colour types of the image (property 20): grey, and colour (sRGB, or the
// component transform).
constexpr int32_t kColourGrey = 10;
constexpr int32_t kColourRgb = 20;

// --- Writing ---

struct Jp2HeaderValues {
  uint32_t width;              // Xsiz - XOsiz
  uint32_t height;             // Ysiz - YOsiz
  uint32_t components;         // Csiz, 1 to 16384
  const int8_t* depth;         // per component: +depth unsigned, -depth signed
  int32_t colour_type;         // 10 writes EnumCS 17 (grey), anything else 16 (sRGB)
  JP2_Resolution_Box capture;  // written when a numerator is nonzero
  JP2_Resolution_Box display;
};

// Writes the signature, "ftyp", "jp2h" (with "ihdr", "bpcc" when the
// components differ in depth or sign, "colr", and "res " when a resolution is
// set) and the "jp2c" header with length 0 at `offset`. *written receives the
// byte count (the codestream starts at offset + written), 0 on failure.
// Returns the output's status; JP2_ERR_COMPONENTS for a count outside 1 to
// 16384.
int32_t write_jp2_header(OutputBuffer& o, uint32_t offset, const Jp2HeaderValues& v, uint32_t* written);

}  // namespace kestrove
