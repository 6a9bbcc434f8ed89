/*
 * Checks how JP2 boxes are sized, recognised, walked and written, on files assembled byte by byte
 * in memory. Small builders nest into one another to give well-formed boxes or boxes whose length
 * field disagrees with the content, and tables of such files are run against expected statuses and
 * values. Reading follows one path: probe_format looks at the first block, detect_jp2 gives the
 * offset behind ftyp, and walk_boxes goes from there to the codestream. The round trips send the
 * output of write_jp2_header back along that path, and the last tests decode whole files through
 * the public JP2_Decompress calls. Expected offsets rest on a 12-byte signature and a 20-byte
 * short ftyp, so changing those builders shifts the tables.
 */
#include "syntax/jp2_boxes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrove {
namespace {

using test::Bytes;
using test::MemoryInput;

// --- Building files ---

Bytes type4(const char* t) { return Bytes().raw({uint8_t(t[0]), uint8_t(t[1]), uint8_t(t[2]), uint8_t(t[3])}); }

// A box whose length field says `length`, whatever its content.
Bytes box_len(uint32_t length, const char* type, const Bytes& content = {}) {
  // The length is not checked against the content, so a case can claim too much or too little, or
  // use the two special values: 0 for a box that runs to the end of the file and 1 for the long
  // form.
  return Bytes().u32(length).append(type4(type)).append(content);
}
// A box length counts its own header, hence the 8 for length field and type. Three bytes of
// content give length 11, and an empty box says 8.
Bytes box(const char* type, const Bytes& content = {}) {
  return box_len(static_cast<uint32_t>(8 + content.size()), type, content);
}

// A box in the long form: LBox 1, then XLBox (high and low word), whatever
// its content; long_box gives the true length.
Bytes long_box_len(uint32_t high, uint32_t low, const char* type, const Bytes& content = {}) {
  // The header grows to 16 bytes here. Taking the two words apart lets a case set the high one
  // alone: 1 and 16 mean 2^32 + 16, which a reader that kept only 32 bits would take for an empty
  // long box.
  return Bytes().u32(1).append(type4(type)).u32(high).u32(low).append(content);
}
// The high word stays 0, and 16 stands for the long header. An ihdr with 14 bytes of content takes
// 30 bytes this way, against 22 in the short form.
Bytes long_box(const char* type, const Bytes& content = {}) {
  return long_box_len(0, static_cast<uint32_t>(16 + content.size()), type, content);
}

// The length field counts itself, so 12 covers the whole box and ftyp starts at offset 12.
Bytes signature() { return Bytes().raw({0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}); }
// The same type and content as the short signature, but 20 bytes long. Detection must turn it
// down, since the signature has to match in its short form.
Bytes long_signature() { return long_box("jP  ", Bytes().raw({0x0D, 0x0A, 0x87, 0x0A})); }
// Brand, minor version 0 and one compatibility entry make 8 + 12 = 20 bytes, the shortest ftyp
// that detection accepts. The boxes after it therefore start at 12 + 20 = 32, the offset the walk
// tests pass in.
Bytes ftyp_jp2() { return box("ftyp", type4("jp2 ").u32(0).append(type4("jp2 "))); }

// Height comes before width in this box. NC sits 8 bytes into the content, so it is bytes 16 and
// 17 of a short ihdr, which is 22 bytes long in all.
Bytes ihdr(uint32_t nc) { return box("ihdr", Bytes().u32(4).u32(5).u16(nc).raw({7, 7, 0, 0})); }
// Method 1 means an enumerated colour space, whose 4-byte value follows two further bytes. With 7
// bytes of content the box is 15 long, so a jp2h holding one ihdr and one colr is 8 + 22 + 15 =
// 45.
Bytes colr(uint32_t enum_cs) { return box("colr", Bytes().raw({1, 0, 0}).u32(enum_cs)); }

// SOC and a SIZ with one 8-bit component per Csiz entry (as far as Csiz 16).
Bytes codestream(uint32_t csiz) {
  // Holds the payload of the SIZ segment, without marker and length.
  Bytes siz;
  // Csiz comes after 2 + 8 * 4 = 34 payload bytes. Adding SOC, the SIZ marker and the segment
  // length, 2 bytes apiece, puts it at bytes 40 and 41 of the codestream, so 42 bytes are the
  // least that can be sized.
  siz.u16(0).u32(4).u32(5).u32(0).u32(0).u32(4).u32(5).u32(0).u32(0).u16(csiz);
  // Stopping at 16 keeps the files for Csiz 16384 and 16385 small. They announce more components
  // than they describe, which is enough here because the count alone is under test.
  for (uint32_t i = 0; i < csiz && i < 16; ++i) siz.raw({7, 1, 1});
  return Bytes().u16(0xFF4F).segment(0xFF51, siz);
}

// The first n bytes.
Bytes cut(Bytes b, size_t n) {
  // The parameter is a copy, so the file passed in stays whole. n has to be no larger than the
  // size, or resize would add zero bytes instead of cutting.
  b.v.resize(n);
  return b;
}

// Signature and ftyp, then the given boxes.
Bytes jp2_file(const Bytes& boxes) { return signature().append(ftyp_jp2()).append(boxes); }

// A stream over a file, either as Start leaves it (first 64 KiB cached) or
// with the cache off (every read through the callback).
struct Stream {
  // Held beside the stream that reads from it, so the bytes live as long as s does.
  MemoryInput in;
  Allocator a = make_allocator(nullptr, 0, nullptr, 0);
  InputStream s{};

  // Both modes have to give the same answers, which is why the tests below run their tables once
  // with each. EXPECT is used because the ASSERT macros of GoogleTest return from the function and
  // cannot stand in a constructor.
  Stream(const Bytes& file, bool cached) {
    in.bytes = file.v;
    s.read = MemoryInput::read;
    s.read_user = in.user();
    if (cached) {
      // The buffer has the full block size, but a short file fills only part of it. The count that
      // the read returns, not the buffer size, is handed on as the length of the block.
      std::vector<uint8_t> first(kCacheBlockBytes);
      int32_t n = MemoryInput::read(first.data(), 0, kCacheBlockBytes, in.user());
      EXPECT_EQ(input_first_block(s, a, first.data(), static_cast<uint32_t>(n)), 0);
    }
  }
  // Runs at the end of each loop pass, also when an ASSERT leaves the test early, and expects the
  // release to succeed with the cache off as well. It must use the allocator that the block was
  // set up with.
  ~Stream() { EXPECT_EQ(release_cache(s, a), 0); }
};

// Compares the raw fields, so equal ratios written differently count as different: 1/2 is not 2/4.
// That is wanted here, since the values should come through reading and writing unchanged.
bool same(const JP2_Resolution_Box& a, const JP2_Resolution_Box& b) {
  return a.vertical_numerator == b.vertical_numerator && a.vertical_denominator == b.vertical_denominator &&
         a.vertical_exponent == b.vertical_exponent && a.horizontal_numerator == b.horizontal_numerator &&
         a.horizontal_denominator == b.horizontal_denominator && a.horizontal_exponent == b.horizontal_exponent;
}

// --- Probe ---

TEST(Jp2Probe, SizesJp2FilesAndCodestreamsFromTheFirstBlock) {
  Bytes bad_signature = jp2_file(box("jp2h", ihdr(3)));
  // Byte 10 is the third of the four content bytes of the signature, 0x87 in a good one. One wrong
  // byte is enough for the file to be treated as a bare codestream.
  bad_signature.v[10] = 0x88;
  // Three outcomes are told apart. kProbeJp2 means NC was read from ihdr; kProbeJp2Unsized, still
  // with status 0, means the signature matched but a box length or the block end kept ihdr out of
  // reach; anything without the signature is sized from Csiz, and only there do the range 1 to
  // 16384 and the 42-byte minimum give errors.
  struct Case {
    const char* name;
    // The cuts are placed inside a field. In the case of 12 + 20 + 8 + 17 = 57 bytes, ihdr starts
    // at 40 and NC lies at bytes 56 and 57, so just its first byte is left. In the case of 32 + 12
    // bytes, the block ends halfway through XLBox.
    Bytes file;
    int32_t status;
    // Compared only when status is 0, so in the rows that expect an error these two have no
    // effect.
    uint32_t kind, components;
  } cases[] = {
      {"ihdr first in jp2h", jp2_file(box("jp2h", ihdr(3).append(colr(16)))), 0, kProbeJp2, 3},
      {"ihdr after colr, jp2h after another box",
       jp2_file(box("xml ", Bytes().raw({1, 2, 3})).append(box("jp2h", colr(16).append(ihdr(2))))), 0, kProbeJp2, 2},
      {"NC is not range-checked", jp2_file(box("jp2h", ihdr(0))), 0, kProbeJp2, 0},
      // The long form, box by box.
      {"long box before jp2h", jp2_file(long_box("xml ", Bytes().raw({1, 2, 3})).append(box("jp2h", ihdr(4)))), 0,
       kProbeJp2, 4},
      {"jp2h and ihdr in the long form",
       jp2_file(long_box("jp2h", colr(16).append(long_box("ihdr", Bytes().u32(4).u32(5).u16(5).raw({7, 7, 0, 0}))))), 0,
       kProbeJp2, 5},
      {"long ihdr running past jp2h",
       jp2_file(box("jp2h", long_box_len(0, 40, "ihdr", Bytes().u32(4).u32(5).u16(5).raw({7, 7, 0, 0})))), 0,
       kProbeJp2Unsized, 0},
      {"long ihdr too short to hold NC", jp2_file(box("jp2h", long_box("ihdr", Bytes().u32(4).u32(5).u8(0)))), 0,
       kProbeJp2Unsized, 0},
      {"XLBox 15 before jp2h", jp2_file(long_box_len(0, 15, "xml ").append(box("jp2h", ihdr(3)))), 0, kProbeJp2Unsized,
       0},
      {"XLBox beyond 2^32 before jp2h", jp2_file(long_box_len(1, 16, "xml ").append(box("jp2h", ihdr(3)))), 0,
       kProbeJp2Unsized, 0},
      {"XLBox 2^64 - 1 before jp2h",
       jp2_file(long_box_len(0xFFFFFFFFu, 0xFFFFFFFFu, "xml ").append(box("jp2h", ihdr(3)))), 0, kProbeJp2Unsized, 0},
      {"jp2h XLBox cut off by the block end", cut(jp2_file(long_box("jp2h", ihdr(3))), 32 + 12), 0, kProbeJp2Unsized,
       0},
      {"bare codestream", codestream(3), 0, kProbeCodestream, 3},
      {"Csiz 1", codestream(1), 0, kProbeCodestream, 1},
      {"Csiz 16384", codestream(16384), 0, kProbeCodestream, 16384},
      {"Csiz 0", codestream(0), JP2_ERR_COMPONENTS, kProbeCodestream, 0},
      {"Csiz 16385", codestream(16385), JP2_ERR_COMPONENTS, kProbeCodestream, 0},
      {"41 bytes", cut(codestream(3), 41), JP2_ERR_SHORT_DATA, kProbeCodestream, 0},
      {"empty", Bytes(), JP2_ERR_SHORT_DATA, kProbeCodestream, 0},
      {"11 bytes of the signature", cut(signature(), 11), JP2_ERR_SHORT_DATA, kProbeCodestream, 0},
      // Not a signature: sized as a codestream from bytes 40, 41, here the
      // high half of the ihdr length.
      {"signature differs in one byte", bad_signature, JP2_ERR_COMPONENTS, kProbeCodestream, 0},
      // Started like JP2 but not sized from the block.
      {"ihdr cut off by the block end", cut(jp2_file(box("jp2h", ihdr(3))), 12 + 20 + 8 + 17), 0, kProbeJp2Unsized, 0},
      {"no jp2h", jp2_file(box("jp2c", codestream(3))), 0, kProbeJp2Unsized, 0},
      {"box of length 0 before jp2h", jp2_file(box_len(0, "xml ").append(box("jp2h", ihdr(3)))), 0, kProbeJp2Unsized,
       0},
      {"box of length 5 before jp2h", jp2_file(box_len(5, "xml ").append(box("jp2h", ihdr(3)))), 0, kProbeJp2Unsized,
       0},
      {"sub-box of length 0 before ihdr", jp2_file(box("jp2h", box_len(0, "colr").append(ihdr(3)))), 0,
       kProbeJp2Unsized, 0},
      {"ihdr running past jp2h", jp2_file(box_len(8 + 20, "jp2h", ihdr(3))), 0, kProbeJp2Unsized, 0},
      {"ihdr too short to hold NC",
       jp2_file(box("jp2h", box_len(16, "ihdr", Bytes().u32(4).u32(5))).append(box("jp2c", codestream(3)))), 0,
       kProbeJp2Unsized, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exactly sized copy, so that a read past the block is caught.
    std::vector<uint8_t> block(c.file.v);
    // Starts from values that no row expects, so a field the probe left untouched would show up as
    // a mismatch.
    Probe p{99, 99};
    EXPECT_EQ(probe_format(block.data(), static_cast<uint32_t>(block.size()), &p), c.status);
    if (c.status == 0) {
      EXPECT_EQ(p.kind, c.kind);
      EXPECT_EQ(p.components, c.components);
    }
  }
}

// jp2_codestream_components is the slower way to a component count: it walks the boxes through the
// stream and reads Csiz from the codestream itself, so it also works when the first block does not
// reach jp2h.
TEST(Jp2Probe, FileSizedFromTheCodestreamWhenJp2hLiesBeyondTheFirstBlock) {
  Bytes padding;
  // 70000 bytes are more than the 64 KiB of the first block. The free box begins at 32, so jp2h
  // starts at 32 + 8 + 70000 = 70040, out of the probe's sight.
  padding.v.assign(70000, 0);
  struct Case {
    const char* name;
    // In the row without a jp2 brand, signature and ftyp take 32 bytes and the free box header 8,
    // so the 5 written first in its content falls on bytes 40 and 41, where a bare codestream
    // keeps Csiz.
    Bytes file;
    // Errors come from three stages: the box walk (a resc of the wrong size fails although a good
    // jp2c follows), the check that the codestream opens with SOC and SIZ, and the reading of Csiz
    // with its range.
    int32_t status;
    uint32_t components;
  } cases[] = {
      {"jp2h and jp2c after 70000 bytes",
       jp2_file(box("free", padding).append(box("jp2h", ihdr(3))).append(box_len(0, "jp2c", codestream(3)))), 0, 3},
      {"no jp2 brand: Csiz from bytes 40, 41",
       signature()
           .append(box("ftyp", type4("jpx ").u32(0).append(type4("jpx "))))
           .append(box("free", Bytes().u16(5).u16(0).u32(0))),
       0, 5},
      {"jp2c not holding SOC SIZ", jp2_file(box("jp2c", Bytes().u16(0xFF51).append(codestream(3)))), JP2_ERR_SYNTAX, 0},
      {"Csiz 0 in jp2c", jp2_file(box("jp2c", codestream(0))), JP2_ERR_COMPONENTS, 0},
      {"codestream cut short", jp2_file(box_len(0, "jp2c", Bytes().u16(0xFF4F).u16(0xFF51).u16(41))),
       JP2_ERR_SHORT_DATA, 0},
      {"walk failure",
       jp2_file(box("jp2h", box("res ", box("resc", Bytes().u32(0)))).append(box("jp2c", codestream(3)))),
       JP2_ERR_RES_BOX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool cached : {false, true}) {
      Stream st(c.file, cached);
      // Not an expected count in this table, so a success that forgets to store the result fails.
      uint32_t n = 99;
      EXPECT_EQ(jp2_codestream_components(st.s, &n), c.status);
      if (c.status == 0) {
        EXPECT_EQ(n, c.components);
      }
    }
  }
  // The first case is the one the probe hands over.
  std::vector<uint8_t> block(cases[0].file.v.begin(), cases[0].file.v.begin() + kCacheBlockBytes);
  Probe p{};
  EXPECT_EQ(probe_format(block.data(), kCacheBlockBytes, &p), 0);
  EXPECT_EQ(p.kind, kProbeJp2Unsized);
}

// --- Detection ---

TEST(Jp2Detect, NeedsSignatureAndJp2InFtyp) {
  // To be accepted, a file needs the short signature, an ftyp directly after it that lies wholly
  // inside the input, and "jp2 " as the brand or as a complete compatibility entry. The minor
  // version does not count, and at least one compatibility entry must be present: 20 bytes in the
  // short form, 28 in the long one.
  struct Case {
    const char* name;
    // Two lengths are chosen to mislead. Length 23 on a 24-byte ftyp cuts the last byte off its
    // final "jp2 " entry, so that entry must be ignored. Length 0xFFFFFFF8 at offset 12 would wrap
    // to 4 in 32 bits and look as if it ended inside the input.
    Bytes file;
    int32_t is_jp2;
    // The first offset behind ftyp, where the walk begins: 12 + 20 = 32 for the plain file, 12 +
    // 24 = 36 with a second compatibility entry, 12 + 28 = 40 for the long form.
    uint32_t boxes_from;
  } cases[] = {
      {"brand jp2", jp2_file(box("jp2c")), 1, 32},
      {"other brand, jp2 among the compatibility entries",
       signature()
           .append(box("ftyp", type4("jpx ").u32(0).append(type4("jpxb")).append(type4("jp2 "))))
           .append(box("jp2c")),
       1, 36},
      // The signature box is fixed: neither peer reads a long-form one either.
      {"signature in the long form", long_signature().append(ftyp_jp2()).append(box("jp2c")), 0, 0},
      {"ftyp in the long form", signature().append(long_box("ftyp", type4("jp2 ").u32(0).append(type4("jp2 ")))), 1,
       40},
      {"long ftyp, jp2 only among the compatibility entries",
       signature().append(long_box("ftyp", type4("jpx ").u32(0).append(type4("jpxb")).append(type4("jp2 ")))), 1,
       12 + 32},
      {"long signature with XLBox 21",
       long_box_len(0, 21, "jP  ", Bytes().raw({0x0D, 0x0A, 0x87, 0x0A, 0})).append(ftyp_jp2()), 0, 0},
      {"long signature with other content", long_box("jP  ", Bytes().raw({0x0D, 0x0A, 0x87, 0x0B})).append(ftyp_jp2()),
       0, 0},
      {"long ftyp without a compatibility entry", signature().append(long_box("ftyp", type4("jp2 ").u32(0))), 0, 0},
      {"ftyp XLBox 15", signature().append(long_box_len(0, 15, "ftyp", type4("jp2 ").u32(0).append(type4("jp2 ")))), 0,
       0},
      {"ftyp XLBox running past the input",
       signature().append(long_box_len(0, 40, "ftyp", type4("jp2 ").u32(0).append(type4("jp2 ")))), 0, 0},
      {"ftyp XLBox high word set",
       signature().append(long_box_len(1, 28, "ftyp", type4("jp2 ").u32(0).append(type4("jp2 ")))), 0, 0},
      {"ftyp XLBox cut off by the input end", signature().append(Bytes().u32(1).append(type4("ftyp")).u32(0)), 0, 0},
      {"jp2 only as minor version",
       signature().append(box("ftyp", type4("jpx ").append(type4("jp2 ")).append(type4("jpx ")))), 0, 0},
      {"no jp2 at all", signature().append(box("ftyp", type4("jpx ").u32(0).append(type4("jpx ")))).append(box("jp2c")),
       0, 0},
      {"compatibility entry cut by the box end",
       signature().append(box_len(23, "ftyp", type4("jpx ").u32(0).append(type4("jpx ")).append(type4("jp2 ")))), 0, 0},
      {"ftyp length 19", signature().append(box_len(19, "ftyp", type4("jp2 ").u32(0).u32(0))), 0, 0},
      {"ftyp length 1", signature().append(box_len(1, "ftyp", type4("jp2 ").u32(0).append(type4("jp2 ")))), 0, 0},
      {"not ftyp", signature().append(box("ftyq", type4("jp2 ").u32(0).append(type4("jp2 ")))), 0, 0},
      {"ftyp running past the input",
       signature().append(box_len(40, "ftyp", type4("jp2 ").u32(0).append(type4("jp2 ")))), 0, 0},
      {"ftyp reaching past 2^32",
       signature().append(box_len(0xFFFFFFF8u, "ftyp", type4("jp2 ").u32(0).append(type4("jp2 ")))), 0, 0},
      {"signature damaged", Bytes().raw({0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0B}).append(ftyp_jp2()),
       0, 0},
      {"bare codestream", codestream(3), 0, 0},
      {"nothing", Bytes(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool cached : {false, true}) {
      Stream st(c.file, cached);
      // Detection returns no error code. Truncated or empty input simply gives is_jp2 0, and
      // boxes_from is looked at only for a file that was accepted.
      const Jp2Detection d = detect_jp2(st.s);
      EXPECT_EQ(d.is_jp2, c.is_jp2);
      if (c.is_jp2) {
        EXPECT_EQ(d.boxes_from, c.boxes_from);
      }
    }
  }
}

// --- Box walk ---

TEST(Jp2Walk, FindsTheCodestreamAndEndsOnDamagedBoxes) {
  // 8 + 22 + 15 = 45 bytes, the 45 in the expected offsets below. The rows write Bytes(header) to
  // append to a copy, because append changes the object it is called on.
  const Bytes header = box("jp2h", ihdr(3).append(colr(16)));
  const Bytes cs = codestream(3);
  // The status tells where a length goes wrong. JP2_ERR_SYNTAX is for a length below its own
  // header size, a length of 0 on a box other than jp2c, and a sub-box that does not fit its jp2h.
  // JP2_ERR_SHORT_DATA is for a box at file level that reaches past the input, and for input that
  // ends before jp2c.
  struct Case {
    const char* name;
    // Some lengths are off by little. A long colr is 16 + 7 = 23 bytes, so XLBox 24 oversteps jp2h
    // by one. A jp2h of 8 + 22 + 4 leaves only half of the next sub-box header inside. Both must
    // fail even though the following jp2c supplies bytes that could be read.
    Bytes boxes;  // after signature and ftyp (offset 32)
    int32_t status;
    // The offset of the first codestream byte, behind the jp2c header: 8 bytes further for a short
    // header, 16 for a long one. For the plain file that is 32 + 45 + 8 = 85.
    uint32_t codestream;
  } cases[] = {
      {"jp2c of length 0", Bytes(header).append(box_len(0, "jp2c", cs)), 0, 32 + 45 + 8},
      {"jp2c with its length", Bytes(header).append(box("jp2c", cs)), 0, 32 + 45 + 8},
      {"jp2c with a 64-bit length", Bytes(header).append(box_len(1, "jp2c", Bytes().u32(0).u32(16 + 45).append(cs))), 0,
       32 + 45 + 16},
      {"other boxes skipped", box("xml ", Bytes().u32(7)).append(header).append(box("uuid")).append(box("jp2c", cs)), 0,
       32 + 12 + 45 + 8 + 8},
      {"jp2c without jp2h", box("jp2c", cs), 0, 40},
      // The long form elsewhere; jp2c's length itself is never used.
      {"jp2c with a 64-bit length beyond 2^32", Bytes(header).append(long_box_len(1, 0, "jp2c", cs)), 0, 32 + 45 + 16},
      {"long boxes skipped",
       long_box("xml ", Bytes().u32(7)).append(header).append(long_box("uuid")).append(box("jp2c", cs)), 0,
       32 + 20 + 45 + 16 + 8},
      {"jp2h and its sub-boxes in the long form",
       long_box("jp2h", long_box("ihdr", Bytes().u32(4).u32(5).u16(3).raw({7, 7, 0, 0}))
                            .append(long_box("colr", Bytes().raw({1, 0, 0}).u32(16)))
                            .append(long_box("free")))
           .append(box("jp2c", cs)),
       0, 32 + 16 + 30 + 23 + 16 + 8},
      // Damaged long lengths.
      {"XLBox 15 before jp2c", long_box_len(0, 15, "xml ", Bytes().u32(0)).append(box("jp2c", cs)), JP2_ERR_SYNTAX, 0},
      {"XLBox 0 before jp2c", long_box_len(0, 0, "xml ").append(box("jp2c", cs)), JP2_ERR_SYNTAX, 0},
      {"XLBox running past the input", Bytes(header).append(long_box_len(0, 1000, "xml ")).append(box("jp2c", cs)),
       JP2_ERR_SHORT_DATA, 0},
      {"XLBox high word set", long_box_len(1, 16, "xml ").append(box("jp2c", cs)), JP2_ERR_SHORT_DATA, 0},
      // 32 + (2^64 - 1) wraps to 31 in 64 bits.
      {"XLBox 2^64 - 1", long_box_len(0xFFFFFFFFu, 0xFFFFFFFFu, "xml ").append(box("jp2c", cs)), JP2_ERR_SHORT_DATA, 0},
      {"jp2h XLBox high word set",
       long_box_len(1, 16 + 45 - 8, "jp2h", ihdr(3).append(colr(16))).append(box("jp2c", cs)), JP2_ERR_SHORT_DATA, 0},
      {"XLBox cut off by the input end", Bytes(header).u32(1).append(type4("xml ")).u32(0), JP2_ERR_SHORT_DATA, 0},
      {"jp2c XLBox cut off by the input end", Bytes(header).u32(1).append(type4("jp2c")).u16(0), JP2_ERR_SHORT_DATA, 0},
      {"sub-box XLBox 15",
       box("jp2h", ihdr(3).append(long_box_len(0, 15, "colr", Bytes().raw({1, 0, 0}).u32(16)))).append(box("jp2c", cs)),
       JP2_ERR_SYNTAX, 0},
      {"sub-box XLBox running past jp2h",
       box("jp2h", long_box_len(0, 24, "colr", Bytes().raw({1, 0, 0}).u32(16))).append(box("jp2c", cs)), JP2_ERR_SYNTAX,
       0},
      {"sub-box XLBox high word set",
       box("jp2h", long_box_len(1, 23, "colr", Bytes().raw({1, 0, 0}).u32(16))).append(box("jp2c", cs)), JP2_ERR_SYNTAX,
       0},
      {"sub-box XLBox 2^64 - 1",
       box("jp2h", long_box_len(0xFFFFFFFFu, 0xFFFFFFFFu, "colr", Bytes().raw({1, 0, 0}).u32(16)))
           .append(box("jp2c", cs)),
       JP2_ERR_SYNTAX, 0},
      // LBox 1 in the last 8 bytes of jp2h: its XLBox would lie in jp2c.
      {"sub-box XLBox beyond jp2h", box("jp2h", ihdr(3).u32(1).append(type4("colr"))).append(box("jp2c", cs)),
       JP2_ERR_SYNTAX, 0},
      // Damaged layouts.
      {"length 0 before jp2c", Bytes(header).append(box_len(0, "xml ")).append(box("jp2c", cs)), JP2_ERR_SYNTAX, 0},
      {"length 7 before jp2c", box_len(7, "xml ").append(box("jp2c", cs)), JP2_ERR_SYNTAX, 0},
      {"jp2h of length 0", box_len(0, "jp2h", ihdr(3)).append(box("jp2c", cs)), JP2_ERR_SYNTAX, 0},
      {"jp2c of length 4", box_len(4, "jp2c", cs), JP2_ERR_SYNTAX, 0},
      {"jp2c with a 64-bit length below 16", box_len(1, "jp2c", Bytes().u32(0).u32(15).append(cs)), JP2_ERR_SYNTAX, 0},
      {"box running past the input", Bytes(header).append(box_len(1000, "xml ")).append(box("jp2c", cs)),
       JP2_ERR_SHORT_DATA, 0},
      // 32 + 0xFFFFFFEC wraps to 12 in 32 bits: back to ftyp, a loop.
      {"box reaching past 2^32", box_len(0xFFFFFFECu, "xml ").append(box("jp2c", cs)), JP2_ERR_SHORT_DATA, 0},
      {"input ends before jp2c", Bytes(header), JP2_ERR_SHORT_DATA, 0},
      {"box header cut off", Bytes(header).raw({0, 0, 0}), JP2_ERR_SHORT_DATA, 0},
      {"sub-box of length 0", box("jp2h", ihdr(3).append(box_len(0, "colr")).append(colr(16))).append(box("jp2c", cs)),
       JP2_ERR_SYNTAX, 0},
      {"sub-box of length 6", box("jp2h", box_len(6, "colr").append(ihdr(3))).append(box("jp2c", cs)), JP2_ERR_SYNTAX,
       0},
      {"sub-box ending beyond jp2h", box_len(8 + 22 + 10, "jp2h", ihdr(3).append(colr(16))).append(box("jp2c", cs)),
       JP2_ERR_SYNTAX, 0},
      {"jp2h ending inside a sub-box header",
       box_len(8 + 22 + 4, "jp2h", ihdr(3).append(colr(16))).append(box("jp2c", cs)), JP2_ERR_SYNTAX, 0},
      {"jp2h running past the input", box_len(200, "jp2h", ihdr(3).append(colr(16))), JP2_ERR_SHORT_DATA, 0},
      {"sub-box running past the input", box_len(600, "jp2h", ihdr(3).append(box_len(500, "colr"))), JP2_ERR_SHORT_DATA,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool cached : {false, true}) {
      Stream st(jp2_file(c.boxes), cached);
      Jp2Boxes b{};
      EXPECT_EQ(walk_boxes(st.s, 32, &b), c.status);
      if (c.status == 0) {
        EXPECT_EQ(b.codestream, c.codestream);
        // Looks at the file itself, so a wrong sum in the table cannot agree with a wrong result
        // by chance: the offset has to land on the SOC and SIZ markers.
        EXPECT_EQ(std::vector<uint8_t>(st.in.bytes.begin() + b.codestream, st.in.bytes.begin() + b.codestream + 4),
                  (std::vector<uint8_t>{0xFF, 0x4F, 0xFF, 0x51}));
      }
    }
  }
}

TEST(Jp2Walk, ColourAndResolutionBoxes) {
  // The box keeps both ratios first, vertical then horizontal, and the two exponents last, while
  // the struct keeps each exponent beside its ratio. Exponents are signed bytes: 0xFE is -2 and
  // 0x80 is -128.
  const Bytes resc = box("resc", Bytes().u16(300).u16(2).u16(0xFFFF).u16(7).raw({0xFE, 0x05}));
  // The vertical denominator is 0 on purpose. The walk hands ratios on as they are stored, so code
  // that divides by one has to check it first.
  const Bytes resd = box("resd", Bytes().u16(1).u16(0).u16(9).u16(3).raw({0x7F, 0x80}));
  const JP2_Resolution_Box capture{300, 2, -2, 0xFFFF, 7, 5};
  const JP2_Resolution_Box display{1, 0, 127, 9, 3, -128};
  // What the walk reports for a resolution box that is absent: 0/1 with exponent 0 in both
  // directions, so the denominators are not 0.
  const JP2_Resolution_Box none{0, 1, 0, 0, 1, 0};
  struct Case {
    const char* name;
    // What is skipped and what fails differs by box. The first usable colr counts and later ones
    // are ignored, and a colr with 4 bytes of content is passed over. Inside res nothing is passed
    // over: only resc and resd may appear, 18 bytes long or 26 in the long form, with no bytes
    // left behind them.
    Bytes jp2h_content;
    int32_t status;
    JP2_Resolution_Box capture, display;
    // Both stay 0 without a usable colr. For method 2 the content is a profile, so enum_cs stays 0
    // there too, whatever bytes follow.
    uint32_t method, enum_cs;
  } cases[] = {
      {"no res, no colr", ihdr(3), 0, none, none, 0, 0},
      {"capture only, sRGB", ihdr(3).append(colr(16)).append(box("res ", resc)), 0, capture, none, 1, 16},
      {"display only, grey first of two colr", ihdr(1).append(box("res ", resd)).append(colr(17)).append(colr(16)), 0,
       none, display, 1, 17},
      {"both", ihdr(3).append(box("res ", Bytes(resc).append(resd))), 0, capture, display, 0, 0},
      {"empty res", ihdr(3).append(box("res ")), 0, none, none, 0, 0},
      {"colr by ICC profile", ihdr(3).append(box("colr", Bytes().raw({2, 0, 0}).u32(0x12345678).u32(0))), 0, none, none,
       2, 0},
      {"colr too short is skipped", ihdr(3).append(box("colr", Bytes().raw({1, 0, 0, 0}))), 0, none, none, 0, 0},
      {"resc of length 19",
       ihdr(3).append(box("res ", box("resc", Bytes().u16(300).u16(2).u16(1).u16(7).raw({0, 0, 0})))), JP2_ERR_RES_BOX,
       none, none, 0, 0},
      {"resc claiming 19 inside an 18-byte slot",
       ihdr(3).append(box("res ", box_len(19, "resc", Bytes().u16(300).u16(2).u16(1).u16(7).raw({0, 0})))),
       JP2_ERR_RES_BOX, none, none, 0, 0},
      {"resc of length 0", ihdr(3).append(box("res ", box_len(0, "resc", Bytes().u32(0).u32(0).u16(0)))),
       JP2_ERR_RES_BOX, none, none, 0, 0},
      {"other sub-box in res",
       ihdr(3).append(box("res ", Bytes(resc).append(box("resx", Bytes().u32(0).u32(0).u16(0))))), JP2_ERR_RES_BOX,
       none, none, 0, 0},
      {"trailing bytes in res", ihdr(3).append(box("res ", Bytes(resc).raw({0, 0, 0, 0}))), JP2_ERR_RES_BOX, none, none,
       0, 0},
      {"long colr, res, resc and resd",
       ihdr(3)
           .append(long_box("colr", Bytes().raw({1, 0, 0}).u32(17)))
           .append(
               long_box("res ", long_box("resc", Bytes().u16(300).u16(2).u16(0xFFFF).u16(7).raw({0xFE, 0x05}))
                                    .append(long_box("resd", Bytes().u16(1).u16(0).u16(9).u16(3).raw({0x7F, 0x80}))))),
       0, capture, display, 1, 17},
      {"long resc among short ones",
       ihdr(3).append(box(
           "res ", Bytes(resd).append(long_box("resc", Bytes().u16(300).u16(2).u16(0xFFFF).u16(7).raw({0xFE, 0x05}))))),
       0, capture, display, 0, 0},
      {"long colr too short is skipped", ihdr(3).append(long_box("colr", Bytes().raw({1, 0, 0, 0}))), 0, none, none, 0,
       0},
      {"long resc with 11 bytes of content",
       ihdr(3).append(box("res ", long_box("resc", Bytes().u16(300).u16(2).u16(1).u16(7).raw({0, 0, 0})))),
       JP2_ERR_RES_BOX, none, none, 0, 0},
      {"long resc running past res",
       ihdr(3).append(box_len(8 + 20, "res ", long_box("resc", Bytes().u16(300).u16(2).u16(1).u16(7).raw({0, 0})))),
       JP2_ERR_RES_BOX, none, none, 0, 0},
      {"long resc with XLBox high word set",
       ihdr(3).append(box("res ", long_box_len(1, 26, "resc", Bytes().u16(300).u16(2).u16(1).u16(7).raw({0, 0})))),
       JP2_ERR_RES_BOX, none, none, 0, 0},
      {"res running beyond jp2h", ihdr(3).append(box_len(26 + 4, "res ", resc)), JP2_ERR_SYNTAX, none, none, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // jp2c has length 0, so it needs no length of its own. It also puts readable bytes behind
    // jp2h, so the row with an overlong res fails because of the jp2h boundary and not because the
    // input ends.
    Stream st(jp2_file(box("jp2h", c.jp2h_content).append(box_len(0, "jp2c", codestream(3)))), true);
    Jp2Boxes b{};
    ASSERT_EQ(walk_boxes(st.s, 32, &b), c.status);
    // After an error the contents of b are not looked at; the values in those rows have no effect.
    if (c.status) continue;
    EXPECT_TRUE(same(b.capture, c.capture));
    EXPECT_TRUE(same(b.display, c.display));
    EXPECT_EQ(b.colour_method, c.method);
    EXPECT_EQ(b.enum_cs, c.enum_cs);
  }
}

// The file opj_compress -n 1 wrote for a 4x3 8-bit grey PGM.
const uint8_t kOpjFile[] = {
    0x00, 0x00, 0x00, 0x0c, 0x6a, 0x50, 0x20, 0x20, 0x0d, 0x0a, 0x87, 0x0a, 0x00, 0x00, 0x00, 0x14, 0x66, 0x74, 0x79,
    0x70, 0x6a, 0x70, 0x32, 0x20, 0x00, 0x00, 0x00, 0x00, 0x6a, 0x70, 0x32, 0x20, 0x00, 0x00, 0x00, 0x2d, 0x6a, 0x70,
    0x32, 0x68, 0x00, 0x00, 0x00, 0x16, 0x69, 0x68, 0x64, 0x72, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00,
    0x01, 0x07, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x63, 0x6f, 0x6c, 0x72, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x11, 0x00, 0x00, 0x00, 0x91, 0x6a, 0x70, 0x32, 0x63, 0xff, 0x4f, 0xff, 0x51, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
    0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x01, 0xff, 0x52, 0x00,
    0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x04, 0x00, 0x01, 0xff, 0x5c, 0x00, 0x04, 0x40, 0x40, 0xff, 0x64,
    0x00, 0x25, 0x00, 0x01, 0x43, 0x72, 0x65, 0x61, 0x74, 0x65, 0x64, 0x20, 0x62, 0x79, 0x20, 0x4f, 0x70, 0x65, 0x6e,
    0x4a, 0x50, 0x45, 0x47, 0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x20, 0x32, 0x2e, 0x35, 0x2e, 0x30, 0xff,
    0x90, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f, 0x00, 0x01, 0xff, 0x93, 0xcf, 0xb4, 0x38, 0x02, 0xb2, 0x9b,
    0xcb, 0x4b, 0xf5, 0xcc, 0xd1, 0x46, 0x0e, 0x87, 0x4a, 0xd3, 0xe7, 0xff, 0xd9};

// --- Writing ---

using test::Output;
using test::Sink;

// The sign of an entry says whether the component is signed, and its size is the depth in bits.
const int8_t kThree8[] = {8, 8, 8};
// Differing entries force a bpcc box, and ihdr then says 0xFF for the depth. In the stored form,
// depth minus 1 with the top bit set for signed, 8 becomes 0x07 and -12 becomes 0x80 + 11 = 0x8B.
const int8_t kMixed[] = {8, -12};
// Gives 0x80 + 15 = 0x8F in ihdr. A single component has nothing to differ from, so no bpcc is
// written.
const int8_t kOneSigned16[] = {-16};
const int8_t kOne8[] = {8};

TEST(Jp2Write, ExactHeaderBytes) {
  const JP2_Resolution_Box none{0, 1, 0, 0, 1, 0};
  // clang-format off
  struct Case {
    const char* name;
    uint32_t offset;
    // Width comes first here but height first in ihdr: 640 by 480 is stored as 0x1E0, then 0x280.
    // Colour 20 turns into enumerated value 16 and colour 10 into 17. A resolution box is left out
    // when both numerators are 0, as with {0, 7, 1, 0, 7, 1}, but kept when only one is.
    Jp2HeaderValues v;
    // Ends with a jp2c header of length 0, meaning that the box runs to the end of the file. The
    // codestream can thus be added behind it without going back to fill in a length.
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"three 8-bit unsigned, display only", 0,
       {640, 480, 3, kThree8, 20, none, {0x1234, 2, 3, 0x5678, 4, -2}},
       {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,
        0x00, 0x00, 0x00, 0x14, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' ',
        0x00, 0x00, 0x00, 0x47, 'j', 'p', '2', 'h',  // 8 + 22 + 15 + 26 = 71
        0x00, 0x00, 0x00, 0x16, 'i', 'h', 'd', 'r', 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x02, 0x80, 0x00, 0x03,
                                                    0x07, 0x07, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x0F, 'c', 'o', 'l', 'r', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
        0x00, 0x00, 0x00, 0x1A, 'r', 'e', 's', ' ',
        0x00, 0x00, 0x00, 0x12, 'r', 'e', 's', 'd', 0x12, 0x34, 0x00, 0x02, 0x56, 0x78, 0x00, 0x04, 0x03, 0xFE,
        0x00, 0x00, 0x00, 0x00, 'j', 'p', '2', 'c'}},
      {"mixed depths, grey, both resolutions, at offset 5", 5,
       {0x00010002, 3, 2, kMixed, 10, {1, 0x0100, 127, 0, 1, -128}, {0, 1, 0, 9, 3, 1}},
       {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,
        0x00, 0x00, 0x00, 0x14, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' ',
        0x00, 0x00, 0x00, 0x63, 'j', 'p', '2', 'h',  // 8 + 22 + 10 + 15 + 44 = 99
        0x00, 0x00, 0x00, 0x16, 'i', 'h', 'd', 'r', 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02,
                                                    0xFF, 0x07, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x0A, 'b', 'p', 'c', 'c', 0x07, 0x8B,
        0x00, 0x00, 0x00, 0x0F, 'c', 'o', 'l', 'r', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11,
        0x00, 0x00, 0x00, 0x2C, 'r', 'e', 's', ' ',
        0x00, 0x00, 0x00, 0x12, 'r', 'e', 's', 'c', 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7F, 0x80,
        0x00, 0x00, 0x00, 0x12, 'r', 'e', 's', 'd', 0x00, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00, 'j', 'p', '2', 'c'}},
      {"one signed 16-bit, no resolution", 0,
       {1, 1, 1, kOneSigned16, 10, none, {0, 7, 1, 0, 7, 1}},
       {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,
        0x00, 0x00, 0x00, 0x14, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' ',
        0x00, 0x00, 0x00, 0x2D, 'j', 'p', '2', 'h',  // 8 + 22 + 15 = 45
        0x00, 0x00, 0x00, 0x16, 'i', 'h', 'd', 'r', 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                                                    0x8F, 0x07, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x0F, 'c', 'o', 'l', 'r', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11,
        0x00, 0x00, 0x00, 0x00, 'j', 'p', '2', 'c'}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t capacity : {2048u, 7u}) {  // one flush, and many mid-box ones
      // Both buffer sizes must produce identical bytes. With 7 the buffer is smaller than any box
      // here, so fields are split across flushes.
      Output w(capacity, 0xEE);
      uint32_t written = 0;
      ASSERT_EQ(write_jp2_header(w.o, c.offset, c.v, &written), 0);
      ASSERT_EQ(output_flush(w.o), 0);
      // written counts the header alone, while highest and the size of the sink include the
      // offset. With offset 5 and 139 header bytes, written is 139 and the other two are 144.
      EXPECT_EQ(written, c.bytes.size());
      EXPECT_EQ(w.o.highest, c.offset + c.bytes.size());
      ASSERT_EQ(w.sink.out.size(), c.offset + c.bytes.size());
      // The bytes in front of the offset are left out of the comparison, as the header does not
      // own them.
      EXPECT_EQ(std::vector<uint8_t>(w.sink.out.begin() + c.offset, w.sink.out.end()), c.bytes);
    }
  }
}

TEST(Jp2Write, MatchesOpjCompressHeaderForAGreyImage) {
  const JP2_Resolution_Box none{0, 1, 0, 0, 1, 0};
  Output w(2048, 0xEE);
  uint32_t written = 0;
  ASSERT_EQ(write_jp2_header(w.o, 0, Jp2HeaderValues{4, 3, 1, kOne8, 10, none, none}, &written), 0);
  ASSERT_EQ(output_flush(w.o), 0);
  // 12 for the signature, 20 for ftyp, 45 for jp2h and 8 for the jp2c header. The last 8 are
  // compared separately below, hence the split at 77.
  ASSERT_EQ(written, 85u);
  // Identical up to the jp2c length, which that tool fills in.
  EXPECT_EQ(std::vector<uint8_t>(w.sink.out.begin(), w.sink.out.begin() + 77),
            std::vector<uint8_t>(kOpjFile, kOpjFile + 77));
  EXPECT_EQ(std::vector<uint8_t>(w.sink.out.begin() + 77, w.sink.out.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 'j', 'p', '2', 'c'}));
}

TEST(Jp2Write, FailuresAreReturned) {
  const JP2_Resolution_Box none{0, 1, 0, 0, 1, 0};
  // A 7-byte buffer fills up during the header, so the sink's error must come out of
  // write_jp2_header itself and not wait for a later flush.
  Output w(7, 0xEE);
  w.sink.fail_with = 77;
  uint32_t written = 99;
  // The sink's own code, 77, has to come back unchanged, and written has to be set to 0 although
  // part of the header had already been produced.
  EXPECT_EQ(write_jp2_header(w.o, 0, Jp2HeaderValues{4, 3, 3, kThree8, 20, none, none}, &written), 77);
  EXPECT_EQ(written, 0u);
  Output z(2048, 0xEE);
  written = 99;
  // A component count of 0 is refused before the first byte goes out, which the unchanged highest
  // confirms.
  EXPECT_EQ(write_jp2_header(z.o, 0, Jp2HeaderValues{4, 3, 0, kThree8, 20, none, none}, &written), JP2_ERR_COMPONENTS);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(z.o.highest, 0u);  // nothing written
}

// --- Round trips ---

TEST(Jp2RoundTrip, WrittenHeaderIsFoundAgain) {
  // Chosen to reach the edges: exponents 127 and -128, a denominator of 256 that shows swapped
  // bytes, and a zero numerator in one direction only, which must not make the box disappear.
  const JP2_Resolution_Box capture{1, 0x0100, 127, 0, 1, -128};
  const JP2_Resolution_Box display{0, 1, 0, 9, 3, 1};
  const JP2_Resolution_Box none{0, 1, 0, 0, 1, 0};
  struct Case {
    const char* name;
    Jp2HeaderValues v;
    uint32_t enum_cs;
  } cases[] = {
      {"mixed depths, both resolutions", {7, 3, 2, kMixed, 10, capture, display}, 17},
      {"three components, display only", {640, 480, 3, kThree8, 20, none, display}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output w(2048, 0xEE);
    uint32_t written = 0;
    ASSERT_EQ(write_jp2_header(w.o, 0, c.v, &written), 0);
    ASSERT_EQ(output_flush(w.o), 0);
    Bytes file;
    file.v = w.sink.out;
    // Works as a complete file because the jp2c length is 0. The codestream gives its size as 4 by
    // 5, which does not match the header; the functions called here use its component count only.
    file.append(codestream(c.v.components));

    Probe p{};
    ASSERT_EQ(probe_format(file.v.data(), static_cast<uint32_t>(file.size()), &p), 0);
    EXPECT_EQ(p.kind, kProbeJp2);
    EXPECT_EQ(p.components, c.v.components);

    Stream st(file, true);
    const Jp2Detection d = detect_jp2(st.s);
    ASSERT_EQ(d.is_jp2, 1);
    EXPECT_EQ(d.boxes_from, 32u);
    Jp2Boxes b{};
    ASSERT_EQ(walk_boxes(st.s, d.boxes_from, &b), 0);
    // written includes the jp2c header, so it is also the offset of the first codestream byte. For
    // the mixed-depth case that is 32 + 99 + 8 = 139.
    EXPECT_EQ(b.codestream, written);
    EXPECT_TRUE(same(b.capture, c.v.capture));
    EXPECT_TRUE(same(b.display, c.v.display));
    EXPECT_EQ(b.colour_method, 1u);
    EXPECT_EQ(b.enum_cs, c.enum_cs);
    uint32_t n = 0;
    // This count comes from Csiz in the appended codestream, whereas the probe's count above came
    // from NC in ihdr.
    EXPECT_EQ(jp2_codestream_components(st.s, &n), 0);
    EXPECT_EQ(n, c.v.components);
  }
}

TEST(Jp2RoundTrip, FileFromOpjCompressIsWalked) {
  const uint32_t size = sizeof kOpjFile;
  Probe p{};
  ASSERT_EQ(probe_format(kOpjFile, size, &p), 0);
  EXPECT_EQ(p.kind, kProbeJp2);
  EXPECT_EQ(p.components, 1u);
  Bytes file;
  file.v.assign(kOpjFile, kOpjFile + size);
  Stream st(file, true);
  const Jp2Detection d = detect_jp2(st.s);
  ASSERT_EQ(d.is_jp2, 1);
  Jp2Boxes b{};
  ASSERT_EQ(walk_boxes(st.s, d.boxes_from, &b), 0);
  // 0x4D is 77, the end of jp2h, and the jp2c header adds 8 to give 85. Unlike the written header,
  // this jp2c carries a real length, which makes no difference to the offset.
  EXPECT_EQ(b.codestream, 0x55u);  // SOC follows the jp2c header at 0x4D
  EXPECT_EQ(b.colour_method, 1u);
  EXPECT_EQ(b.enum_cs, 17u);
  EXPECT_TRUE(same(b.capture, kNoResolution));
  EXPECT_TRUE(same(b.display, kNoResolution));
}

// --- Decoding files whose boxes use the long form ---

std::vector<uint8_t> fixture(const std::string& name) {
  // Found beside this source file through __FILE__, so the source tree must still be in place when
  // the test runs, and a relative __FILE__ needs the matching working directory.
  const std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / "data" / name;
  std::ifstream f(p, std::ios::binary);
  std::vector<uint8_t> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  // ADD_FAILURE marks the test as failed but does not stop it. The caller goes on with an empty
  // vector, so further failures after this message are to be expected.
  if (b.empty()) ADD_FAILURE() << "missing fixture " << p.string();
  return b;
}

// Which boxes of a file are written in the long form.
enum LongForm : uint32_t {
  // Flags start at bit 1. The signature has no flag, because its long form is not accepted as JP2.
  kLongFileType = 1 << 1,
  kLongOther = 1 << 2,  // an "xml " box before jp2h and a "uuid" after it
  kLongHeader = 1 << 3,
  kLongImageHeader = 1 << 4,
  kLongColour = 1 << 5,
  kLongResolution = 1 << 6,
  kLongCapture = 1 << 7,
  kLongDisplay = 1 << 8,
  kLongCodestream = 1 << 9,
  // 1024 - 2 = 1022 sets bits 1 to 9, the nine flags above. A new flag needs this shift raised as
  // well, or the all-long file will leave its box short.
  kLongAll = (1 << 10) - 2,
};

// A JP2 file around a 3-component codestream of `width` x `height`, naming
// sRGB and both resolutions (those of decoded_file below).
Bytes file_with(const std::vector<uint8_t>& cs, uint32_t width, uint32_t height, uint32_t form) {
  // Chooses the header form for one box. Lengths are worked out from the content passed in, so
  // sub-boxes must be built before their parent, as res and header are below; a parent then grows
  // by 8 for each long child.
  auto put = [form](uint32_t bit, const char* type, const Bytes& content) {
    return (form & bit) ? long_box(type, content) : box(type, content);
  };
  Bytes f = signature();
  f.append(put(kLongFileType, "ftyp", type4("jp2 ").u32(0).append(type4("jp2 "))));
  f.append(put(kLongOther, "xml ", Bytes().raw({'<', 'a', '/', '>'})));
  const Bytes res = put(kLongCapture, "resc", Bytes().u16(11811).u16(1).u16(5906).u16(1).raw({0, 0}))
                        .append(put(kLongDisplay, "resd", Bytes().u16(72).u16(1).u16(96).u16(1).raw({2, 1})));
  // 11 is the depth of 12 bits less 1, unsigned, to go with the 12-bit components of the stream.
  const Bytes header = put(kLongImageHeader, "ihdr", Bytes().u32(height).u32(width).u16(3).raw({11, 7, 0, 0}))
                           .append(put(kLongColour, "colr", Bytes().raw({1, 0, 0}).u32(kEnumSrgb)))
                           .append(put(kLongResolution, "res ", res));
  f.append(put(kLongHeader, "jp2h", header));
  f.append(put(kLongOther, "uuid", Bytes().u32(0x01020304).u32(0).u32(0).u32(0)));
  Bytes c;
  c.v = cs;
  return f.append(put(kLongCodestream, "jp2c", c));
}

struct Line {
  int32_t component;
  uint32_t line, column;
  std::vector<uint8_t> bytes;
  // Position and samples both count, and comparing two vectors of lines also compares their order.
  // Two decodes are equal only if the callback was called the same way in both.
  bool operator==(const Line& o) const {
    return component == o.component && line == o.line && column == o.column && bytes == o.bytes;
  }
};

// What a file gives through the public interface: Start's status, then the
// format, colour type, both resolutions and every line (two bytes a sample).
struct Decoded {
  // Both start as non-zero, so a decode that was never reached cannot pass for a success. When
  // Start fails, image stays 1.
  int32_t start = 1, image = 1;
  uint32_t format = 0, colour = 0;
  JP2_Resolution_Box capture{}, display{};
  std::vector<Line> lines;
};

// user carries the address of the vector of lines. n counts samples, and the samples here take two
// bytes apiece, so 2 * n bytes are copied out of buf.
int32_t collect(unsigned char* buf, int32_t c, uint32_t line, uint32_t column, uint32_t n, uintptr_t user) {
  reinterpret_cast<std::vector<Line>*>(user)->push_back({c, line, column, std::vector<uint8_t>(buf, buf + 2 * n)});
  return 0;
}

Decoded decoded_file(const Bytes& file) {
  // Declared ahead of the handle and alive until after JP2_Decompress_End, as the decoder reads
  // through it while decoding as well as in Start.
  MemoryInput in;
  in.bytes = file.v;
  Decoded d;
  JP2_Decompress_Handle h = nullptr;
  d.start = JP2_Decompress_Start(&h, nullptr, 0, nullptr, 0, MemoryInput::read, in.user());
  if (!d.start) {
    uintptr_t v = 0;
    EXPECT_EQ(JP2_Decompress_GetProp(h, JP2_PROP_FILE_FORMAT, &v, 0, 0), 0);
    d.format = static_cast<uint32_t>(v);
    EXPECT_EQ(JP2_Decompress_GetProp(h, JP2_PROP_COLOUR_TYPE, &v, 0, 0), 0);
    d.colour = static_cast<uint32_t>(v);
    uint32_t vertical = 0, horizontal = 0;
    // The last argument chooses the box: 0 for capture, 1 for display, as the values that come
    // back in the long-form test show.
    EXPECT_EQ(JP2_Decompress_GetResolution(h, &vertical, &horizontal, &d.capture, 2, 0), 0);
    EXPECT_EQ(JP2_Decompress_GetResolution(h, &vertical, &horizontal, &d.display, 2, 1), 0);
    JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&collect));
    // The address of d.lines is handed to the decoder as a number, so d must stay where it is
    // until JP2_Decompress_Image has returned.
    JP2_Decompress_SetProp(h, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&d.lines));
    d.image = JP2_Decompress_Image(h);
  }
  // Depends on the handle and not on the status, so a handle left behind by a failed Start is
  // ended too.
  if (h) {
    EXPECT_EQ(JP2_Decompress_End(h), 0);
  }
  return d;
}

TEST(Jp2LongForm, EveryBoxInTheLongFormDecodesLikeTheShortForm) {
  // The peer's 45x37 stream of three 12-bit components, sub-sampled so that
  // it has no component transform: the colour type 20 comes from colr alone.
  const std::vector<uint8_t> cs = fixture("decode_api_sub.j2k");
  // Form 0 writes all boxes short. This result is checked against fixed values first and then
  // serves as the reference for the long forms.
  const Decoded want = decoded_file(file_with(cs, 45, 37, 0));
  ASSERT_EQ(want.start, 0);
  ASSERT_EQ(want.image, 0);
  EXPECT_EQ(want.format, 1u);
  EXPECT_EQ(want.colour, 20u);
  EXPECT_TRUE(same(want.capture, JP2_Resolution_Box{11811, 1, 0, 5906, 1, 0}));
  EXPECT_TRUE(same(want.display, JP2_Resolution_Box{72, 1, 2, 96, 1, 1}));
  // Two empty lists would compare equal, so without this check the comparison at the end of the
  // loop could pass with nothing decoded.
  ASSERT_FALSE(want.lines.empty());
  const struct {
    const char* name;
    uint32_t form;
  } cases[] = {
      {"ftyp", kLongFileType},   {"boxes around jp2h", kLongOther},
      {"jp2h", kLongHeader},     {"ihdr", kLongImageHeader},
      {"colr", kLongColour},     {"res", kLongResolution},
      {"resc", kLongCapture},    {"resd", kLongDisplay},
      {"jp2c", kLongCodestream}, {"all", kLongAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = file_with(cs, 45, 37, c.form);
    // Sized from ihdr by the probe, not by the fallback through the walk.
    Probe p{};
    // Going through the probe first matters because Start could also succeed by the slower walk,
    // and the test would then not notice a probe that fails on long boxes.
    ASSERT_EQ(probe_format(file.v.data(), static_cast<uint32_t>(file.size()), &p), 0);
    EXPECT_EQ(p.kind, kProbeJp2);
    EXPECT_EQ(p.components, 3u);
    const Decoded got = decoded_file(file);
    ASSERT_EQ(got.start, 0);
    EXPECT_EQ(got.image, 0);
    EXPECT_EQ(got.format, 1u);
    EXPECT_EQ(got.colour, want.colour);
    EXPECT_TRUE(same(got.capture, want.capture));
    EXPECT_TRUE(same(got.display, want.display));
    // Compared as one bool, since Line has no printer and a mismatch would otherwise print long
    // runs of raw bytes.
    EXPECT_TRUE(got.lines == want.lines);
  }
}

TEST(Jp2LongForm, DamagedLongLengthsFailStart) {
  const std::vector<uint8_t> cs = fixture("decode_api_sub.j2k");
  const Bytes good = file_with(cs, 45, 37, kLongAll);
  // Offsets in the all-long file: signature 12, ftyp 28, xml 20, then jp2h
  // at 60 with ihdr at 76.
  auto patched = [&](size_t box, uint64_t xlbox) {
    Bytes b = good;
    for (size_t i = 0; i < 8; ++i) b.v[box + 8 + i] = static_cast<uint8_t>(xlbox >> (56 - 8 * i));
    return b;
  };
  // Guards the offsets used in the table. The type is 4 bytes into a box, so jp2h at 60 has its
  // name at 64; if file_with changes its boxes, this stops the test before it patches the wrong
  // bytes.
  ASSERT_EQ(std::string(good.v.begin() + 64, good.v.begin() + 68), "jp2h");
  ASSERT_EQ(std::string(good.v.begin() + 80, good.v.begin() + 84), "ihdr");
  const struct {
    const char* name;
    // Where the high word is set, the low word is the true length: 20 for the xml box, 16 + 14 =
    // 30 for ihdr. A reader that dropped the high word would decode these files without complaint.
    // The ihdr value 256 is beyond the 121 content bytes of jp2h.
    Bytes file;
    int32_t status;
  } cases[] = {
      {"xml XLBox 15", patched(40, 15), JP2_ERR_SYNTAX},
      {"xml XLBox high word set", patched(40, (uint64_t{1} << 32) + 20), JP2_ERR_SHORT_DATA},
      {"jp2h XLBox past the input", patched(60, 65536), JP2_ERR_SHORT_DATA},
      {"ihdr XLBox past jp2h", patched(76, 256), JP2_ERR_SYNTAX},
      {"ihdr XLBox high word set", patched(76, (uint64_t{1} << 32) + 30), JP2_ERR_SYNTAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start has to report the status that the box walk gives for the same damage: a file-level box
    // past the input is short data, while a sub-box past its jp2h is a syntax error.
    EXPECT_EQ(decoded_file(c.file).start, c.status);
  }
}

}  // namespace
}  // namespace kestrove
