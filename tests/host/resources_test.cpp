// The plug-in's resources read back from the built module as data, each
// language asked for explicitly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "resource_ids.h"
#include "tests/host/host_support.h"

namespace {

// 2048 is 0x0800, the neutral language with the system-default sublanguage, so lookups with it
// match resources filed under that id and not under an English locale such as 1033.
constexpr WORD kEnglish = 2048;
constexpr WORD kGerman = 1031;

// Owns one mapping of the plug-in for the length of a test. LOAD_LIBRARY_AS_DATAFILE maps the
// module without running its code, so resources can be read even where its imports could not be
// resolved. A failed load leaves module_ null and is visible only through module().
class DataFile {
 public:
  DataFile() : module_(LoadLibraryExA(host::plugin_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~DataFile() {
    if (module_) FreeLibrary(module_);
  }
  // A copy would hold the same handle and free it a second time.
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  HMODULE module() const { return module_; }

  // The resource's bytes, or nothing when this exact language is missing.
  bool find(LPCSTR type, int id, WORD language, std::vector<uint8_t>* bytes) const {
    // `type` is either a name such as "PIPL" or an integer wrapped by MAKEINTRESOURCEA. On a miss
    // the function returns early and `bytes` keeps its old content.
    HRSRC found = FindResourceExA(module_, type, MAKEINTRESOURCEA(id), language);
    if (!found) return false;
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* p = static_cast<const uint8_t*>(LockResource(loaded));
    if (!p) return false;
    // The locked pointer refers to memory of the module itself, so the bytes are copied out.
    // Nothing has to be released, and the result may outlive this object.
    bytes->assign(p, p + SizeofResource(module_, found));
    return true;
  }

  // String `id` of the table in `language`; false when its block is missing.
  bool string(int id, WORD language, std::wstring* text) const {
    std::vector<uint8_t> block;
    // Type 6 is a string table. Strings are stored in blocks of sixteen, numbered from 1: id 35 is
    // in block 35 / 16 + 1 = 3, at slot 35 % 16 = 3.
    if (!find(MAKEINTRESOURCEA(6), id / 16 + 1, language, &block)) return false;
    size_t at = 0;
    // A block has no index, so the walk steps over each earlier string by its length word until it
    // reaches the wanted slot.
    for (int i = 0; i < 16 && at + 2 <= block.size(); ++i) {
      uint16_t length = static_cast<uint16_t>(block[at] | block[at + 1] << 8);
      at += 2;
      if (i == id % 16) {
        text->clear();
        for (uint16_t k = 0; k < length; ++k)
          text->push_back(static_cast<wchar_t>(block[at + 2 * k] | block[at + 2 * k + 1] << 8));
        // An unused slot is stored as a zero length, so an empty string counts as missing even
        // though its block exists.
        return length > 0;
      }
      // The length counts 16-bit units, not bytes, and includes no terminator.
      at += 2u * length;
    }
    return false;
  }

 private:
  HMODULE module_;
};

// Little-endian bytes as the host reads them.
struct Bytes {
  // The appenders return the object itself so that a record can be written as one chain. The wider
  // ones are built from u8, which fixes the byte order in one place: u16(0x1234) appends 34 12.
  std::vector<uint8_t> v;
  Bytes& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u16(uint16_t x) { return u8(x & 0xFF).u8(x >> 8); }
  Bytes& u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
  // A four-character code 'abcd' as the 32-bit value 0x61626364.
  Bytes& code(const char (&c)[5]) {
    // The casts to uint8_t keep a character above 0x7F from being sign-extended over the other
    // bytes. Because u32 writes the low byte first, "kind" ends up in the buffer as "dnik".
    return u32(static_cast<uint32_t>(static_cast<uint8_t>(c[0])) << 24 | static_cast<uint8_t>(c[1]) << 16 |
               static_cast<uint8_t>(c[2]) << 8 | static_cast<uint8_t>(c[3]));
  }
  Bytes& text(const std::string& s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& zstring(const std::string& s) { return text(s).u8(0); }
  // The length prefix is a single byte, so the text must not exceed 255 characters.
  Bytes& pstring(const std::string& s) { return u8(static_cast<uint8_t>(s.size())).text(s); }
  Bytes& bytes(const Bytes& b) {
    v.insert(v.end(), b.v.begin(), b.v.end());
    return *this;
  }
  // Padding is counted from the start of this buffer, so a field has to be padded while it stands
  // alone, before it is appended to a longer one. A pstring of "Kestrove.jp2" takes 1 + 12 = 13
  // bytes and gets three zeros to reach 16.
  Bytes& zero_to_multiple_of(size_t n) {
    while (v.size() % n) v.push_back(0);
    return *this;
  }
};

Bytes expected_property_list() {
  struct Property {
    // Five characters, terminator included, because code() accepts only an array of exactly that
    // size and not a pointer.
    char key[5];
    Bytes data;
  };
  Bytes channels;
  for (int mode = 0; mode < 12; ++mode) channels.u16(16);
  const Property properties[] = {
      {"kind", Bytes().code("8BIF")},
      {"name", Bytes().pstring("Kestrove.jp2").zero_to_multiple_of(16)},
      {"vers", Bytes().u32(65536)},
      {"wx86", Bytes().zstring("ENTRYPOINT")},
      {"hstm", Bytes().u32(0).code("simP").code("null").u16(16000).zstring("Ostrel Halvoric Kestrove.jp2")},
      {"mode", Bytes().u8(0xD0).u8(0)},
      {"enbl", Bytes().zstring("in (PSHOP_ImageMode, BitMapMode, GrayScaleMode, RGBMode, Gray16Mode, RGB48Mode)")},
      {"fmTC", Bytes().code("8B1F").code("8BIM")},
      {"fftT", Bytes().code("8B1F").code("    ")},
      {"RdEx", Bytes().code("jp2 ").code("jpc ").code("j2k ")},
      {"WrEx", Bytes().code("jp2 ")},
      {"fmtf", Bytes().u8(0x30).u8(0).u8(0).u8(0)},
      {"mxsz", Bytes().u16(32767).u16(32767)},
      {"mxch", channels},
  };
  Bytes list;
  // The last number is the count of entries and must follow the table above. This header takes 2 +
  // 4 + 4 = 10 bytes, which puts the first key at byte 14, after the first "8BIM".
  list.u16(1).u32(0).u32(14);
  for (const Property& p : properties) {
    Bytes data = p.data;
    // Padding comes before the size is taken, so the stored size includes it: "ENTRYPOINT" with
    // its terminator is 11 bytes and is recorded as 12.
    data.zero_to_multiple_of(4);
    list.code("8BIM").code(p.key).u32(0).u32(static_cast<uint32_t>(data.v.size()));
    list.bytes(data);
  }
  return list;
}

Bytes expected_terminology() {
  struct Property {
    const char* name;
    char key[5];
    char type[5];
    const char* description;
  };
  // The types "jtmO" and "jtfF" refer to the two enumerations written at the end of the record, so
  // a code has to be changed in both places.
  const Property properties[] = {
      {"<Inheritance>", "c@#^", "Fmt ", "parent class format"},
      {"Mode", "jkmO", "jtmO", "Lossy/lossless compression"},
      {"Maximum File Size (Bytes)", "jkmX", "long", "Maximum file size in bytes"},
      {"Compression Rate 1", "jkrT", "long", "Compression Rate (1:x)"},
      {"File Format", "jkfF", "jtfF", "Decision whether code stream only or JP2 file format should be written"},
      {"Quality", "jkqU", "long", "Compression quality (1..100)"},
  };
  Bytes t;
  t.u8(1).u8(1).u16(0).u16(0).u16(1);
  t.pstring("Ostrel Halvoric").pstring("Plug-In for Kestrove.jp2 File Format").code("sdK4").u16(1).u16(1);
  t.u16(0);  // events
  t.u16(1).pstring("Kestrove.jp2").code("simP").pstring("Kestrove.jp2 Photoshop Plug-In");
  // Counts the rows of the table, "<Inheritance>" included. Unlike the property list, this record
  // has no padding, and each item starts right after the string before it.
  t.u16(6);
  for (const Property& p : properties)
    t.pstring(p.name).code(p.key).code(p.type).pstring(p.description).u16(0x1000);
  t.u16(0);  // elements
  t.u16(0);  // comparison operators
  t.u16(2);
  t.code("jtmO").u16(2);
  t.pstring("Lossless").code("jelL").pstring("Lossless");
  t.pstring("Lossy").code("jelY").pstring("Lossy");
  t.code("jtfF").u16(2);
  t.pstring("Codestream only").code("jecS").pstring("");
  t.pstring("JP2 File Format").code("jefF").pstring("");
  return t;
}

// Gives the failure message a position in place of two long dumps. If one buffer is a prefix of
// the other, the position is the shorter size: 10 bytes against 12 with the same start report byte
// 10.
std::string hex_diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // Enough for three 20-digit sizes: 34 characters of fixed text, 60 digits and the terminator
  // make 95.
  char buf[96];
  std::snprintf(buf, sizeof buf, "sizes %zu/%zu, first difference at byte %zu", got.size(), want.size(), i);
  return buf;
}

TEST(Resources, PropertyListHasTheFourteenPropertiesByteForByte) {
  DataFile dll;
  ASSERT_NE(dll.module(), nullptr) << host::plugin_path();
  std::vector<uint8_t> got;
  ASSERT_TRUE(dll.find("PIPL", ID_PROPERTY_LIST, kEnglish, &got));
  const Bytes want = expected_property_list();
  EXPECT_EQ(got, want.v) << hex_diff(got, want.v);
  // The four-character codes are stored with their last character first.
  EXPECT_EQ(std::string(got.begin() + 14, got.begin() + 18), "dnik");
}

TEST(Resources, TerminologyHasOneSuiteOneClassSixPropertiesTwoEnumerations) {
  DataFile dll;
  std::vector<uint8_t> got;
  // The terminology shares its id with the property list; only the resource type tells them apart.
  ASSERT_TRUE(dll.find("AETE", ID_PROPERTY_LIST, kEnglish, &got));
  const Bytes want = expected_terminology();
  EXPECT_EQ(got, want.v) << hex_diff(got, want.v);
}

TEST(Resources, StringsInTheirLanguages) {
  DataFile dll;
  struct Case {
    int id;
    const wchar_t* english;  // null: only present
    bool german;
  };
  const Case cases[] = {
      {IDS_UNSUPPORTED_FEATURES, nullptr, true},
      {IDS_COMPRESSION_ERROR, L"An error has occured during Kestrove.jp2 compression.", true},
      {IDS_DECOMPRESSION_ERROR, L"An error has occured during Kestrove.jp2 decompression.", true},
      {IDS_WEB_ADDRESS, nullptr, true},
      {IDS_NEEDS_HOST_VERSION, L"This plug-in requires Adobe Photoshop\u00ae ^1 or later functionality.", false},
      {IDS_INCOMPATIBLE_HOST, L"This plug-in is incompatible with this version of the host program.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::wstring english;
    ASSERT_TRUE(dll.string(c.id, kEnglish, &english));
    if (c.english) {
      EXPECT_EQ(english, c.english);
    }
    std::wstring german;
    // Checked in both directions: a row with `german` false requires the lookup to fail, so adding
    // a translation means changing the row too.
    EXPECT_EQ(dll.string(c.id, kGerman, &german), c.german);
    // The address may be the same in both languages, so only the other strings must differ from
    // the English.
    if (c.german && c.id != IDS_WEB_ADDRESS) {
      EXPECT_NE(german, english);
    }
  }
}

// The about dialog: English only, an empty borderless pop-up of 224 x 183 units.
TEST(Resources, AboutDialogTemplate) {
  DataFile dll;
  std::vector<uint8_t> t;
  EXPECT_FALSE(dll.find(MAKEINTRESOURCEA(5), IDD_ABOUT, kGerman, &t));
  ASSERT_TRUE(dll.find(MAKEINTRESOURCEA(5), IDD_ABOUT, kEnglish, &t));
  // The extended header reaches its height field at bytes 24 and 25, so 26 bytes cover the fixed
  // part of either layout.
  ASSERT_GE(t.size(), 26u);
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(t[at] | t[at + 1] << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | u16(at + 2) << 16); };
  // An extended template opens with version 1 and the signature 0xFFFF, where a plain one has its
  // style at once.
  const bool extended = u16(0) == 1 && u16(2) == 0xFFFF;
  const size_t head = extended ? 12 : 0;  // version, signature, help id and extended style first
  const uint32_t style = extended ? u32(head) : u32(0);
  const size_t items = extended ? 16 : 8;  // after style and extended style
  EXPECT_EQ(style & WS_POPUP, static_cast<uint32_t>(WS_POPUP));
  EXPECT_EQ(style & DS_CENTER, static_cast<uint32_t>(DS_CENTER));
  EXPECT_EQ(style & (WS_CAPTION | WS_BORDER | WS_THICKFRAME | DS_MODALFRAME), 0u);
  // Without DS_SETFONT a template ends after its title, and the font read below would not be
  // there.
  ASSERT_TRUE(style & DS_SETFONT);
  EXPECT_EQ(u16(items), 0) << "controls";
  EXPECT_EQ(u16(items + 6), 224);
  EXPECT_EQ(u16(items + 8), 183);
  // Menu, class and title (empty or ordinals), then the font.
  size_t at = items + 10;
  // An ordinal takes four bytes, 0xFFFF and the number. A string runs through its zero word, so an
  // empty one takes two.
  for (int field = 0; field < 3; ++field) {
    if (u16(at) == 0xFFFF) {
      at += 4;
    } else {
      while (u16(at) != 0) at += 2;
      at += 2;
    }
  }
  EXPECT_EQ(u16(at), 8) << "point size";
  // The extended form has weight, italic and character set, four bytes in all, between the point
  // size and the face name.
  at += extended ? 6 : 2;
  std::string face;
  for (; u16(at) != 0; at += 2) face.push_back(static_cast<char>(u16(at)));
  EXPECT_EQ(face, "MS Sans Serif");
}

TEST(Resources, BitmapsSizesAndDepths) {
  DataFile dll;
  struct Case {
    int id, width, height, bits;
  };
  const Case cases[] = {
      {IDB_ABOUT_BACKGROUND, 385, 260, 24},
      {IDB_BUTTON_NORMAL, 30, 30, 4},
      {IDB_BUTTON_PRESSED, 30, 30, 4},
      {IDB_BUTTON_HOVER, 30, 30, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<uint8_t> b;
    ASSERT_TRUE(dll.find(MAKEINTRESOURCEA(2), c.id, kEnglish, &b));
    ASSERT_GE(b.size(), sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER info;
    // A bitmap resource starts directly with this header, without the file header of a .bmp.
    // Copying it out avoids reading a structure through a byte pointer.
    std::memcpy(&info, b.data(), sizeof info);
    EXPECT_EQ(info.biWidth, c.width);
    EXPECT_EQ(info.biHeight, c.height);
    EXPECT_EQ(info.biBitCount, c.bits);
    // Rows are padded to four bytes: 385 pixels of 24 bits are 1155 bytes, stored as 1156.
    const size_t row = (static_cast<size_t>(c.width) * c.bits + 31) / 32 * 4;
    // A zero biClrUsed means the full palette, 16 entries of four bytes at 4 bits per pixel. The
    // 24-bit picture has none.
    const size_t table = c.bits <= 8 ? (info.biClrUsed ? info.biClrUsed : 1u << c.bits) * 4 : 0;
    EXPECT_GE(b.size(), sizeof info + table + row * c.height);
  }
  // The three faces of the button differ.
  std::vector<uint8_t> normal, hover, pressed;
  ASSERT_TRUE(dll.find(MAKEINTRESOURCEA(2), IDB_BUTTON_NORMAL, kEnglish, &normal));
  ASSERT_TRUE(dll.find(MAKEINTRESOURCEA(2), IDB_BUTTON_HOVER, kEnglish, &hover));
  ASSERT_TRUE(dll.find(MAKEINTRESOURCEA(2), IDB_BUTTON_PRESSED, kEnglish, &pressed));
  EXPECT_NE(normal, hover);
  EXPECT_NE(normal, pressed);
  EXPECT_NE(hover, pressed);
}

// Failures come back as placeholder texts, so a comparison in the test fails and prints the
// reason.
std::string version_string(const char* name) {
  const std::string path = host::plugin_path();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  std::vector<char> data(size);
  char* value = nullptr;
  UINT length = 0;
  // The size is tested first, so the second call is not made with an empty buffer.
  if (size == 0 || !GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return "(no version resource)";
  // 0409 is US English and 04b0 is code page 1200, Unicode; the strings are found only under this
  // exact pair.
  std::string query = std::string("\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) return "(missing)";
  // `value` points into `data`, so the conversion to std::string has to copy the text before the
  // buffer goes away.
  return value;
}

TEST(Resources, VersionResourceCarriesTheProjectVersion) {
  EXPECT_EQ(version_string("ProductVersion"), KESTROVE_PROJECT_VERSION);
  EXPECT_NE(version_string("LegalCopyright").find("Halvoric"), std::string::npos);
  DataFile dll;
  std::vector<uint8_t> v;
  // Type 16 is the version resource, whose id is 1 by convention. The version functions above take
  // no language, so its language is checked here.
  EXPECT_TRUE(dll.find(MAKEINTRESOURCEA(16), 1, kEnglish, &v)) << "version resource in the default language";
}

}  // namespace
