// Interoperability: streams made by the peer encoders (opj_compress,
// grk_compress), decoded through the public interface; the cases are in
// interop_cases.h. Reversible streams decoded with all layers must give
// back the source image exactly; irreversible ones must keep to the lossy
// bounds against opj_decompress (peer_support.h). Where a case lists
// properties, the decoder must report them. A second table moves packet
// headers of SOP/EPH streams into PPM or PPT segments, which must decode
// exactly as the original.
//
// Natively the peers make each case's files on the spot. The Windows build
// runs the cases marked `all` on the files the peers made beforehand, in
// the directory KESTROVE_PEER_CORPUS names (peer_tool corpus DIR; ctest
// does it first). Missing peers or files skip a case, or fail it where CI
// is set.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <tuple>

#if defined(_WIN32) && defined(__i386__)
#include <float.h>  // _controlfp
#endif

#include "interop_cases.h"
#include "interop_support.h"

namespace kestrove::interop {
namespace {

// A case's files: made by the peers into `scratch` (native), or read from
// the corpus (Windows). `missing` names what is missing when they cannot be
// had for want of peers or of the corpus; `error` any other failure.
struct Obtained {
  CaseFiles files;
  fs::path dir;
  std::string missing, error;
};

Obtained obtain(const Case& c, [[maybe_unused]] const fs::path& scratch) {
  Obtained o;
#ifdef _WIN32
  const fs::path root = corpus_root();
  std::error_code ec;
  if (root.empty()) {
    o.missing = "KESTROVE_PEER_CORPUS is not set: no streams made by the peers beforehand";
    return o;
  }
  o.dir = root / c.name;
  if (!fs::is_directory(o.dir, ec)) {
    o.missing = "the peer corpus " + root.string() + " has no case " + c.name;
    return o;
  }
#else
  o.missing = missing_peers(c);
  if (!o.missing.empty()) return o;
  o.dir = scratch;
  if (!make_case_files(c, o.dir, &o.error)) return o;
  o.error.clear();
#endif
  if (!load_case_files(c, o.dir, &o.files, &o.error)) return o;
  o.error.clear();
  return o;
}

// Problems with what the decoder reports after opening `file`, against the
// case's "name=value" list; empty when all is as listed.
std::string check_properties(const std::vector<uint8_t>& file, const char* properties) {
  static const std::map<std::string, int32_t> kIds = {
      {"width", JP2_PROP_WIDTH},
      {"height", JP2_PROP_HEIGHT},
      {"components", JP2_PROP_COMPONENTS},
      {"depth", JP2_PROP_BIT_DEPTH},
      {"signed", JP2_PROP_SIGNED},
      {"tile_width", JP2_PROP_TILE_WIDTH},
      {"tile_height", JP2_PROP_TILE_HEIGHT},
      {"tiles", JP2_PROP_TILES},
      {"jp2", JP2_PROP_FILE_FORMAT},
      {"grid_width", JP2_PROP_GRID_WIDTH},
      {"grid_height", JP2_PROP_GRID_HEIGHT},
      {"x0", JP2_PROP_IMAGE_OFFSET_X},
      {"y0", JP2_PROP_IMAGE_OFFSET_Y},
      {"tile_x0", JP2_PROP_TILE_OFFSET_X},
      {"tile_y0", JP2_PROP_TILE_OFFSET_Y},
      {"colour", JP2_PROP_COLOUR_TYPE},
      {"markers", JP2_PROP_MARKERS},
      {"progression", JP2_PROP_PROGRESSION},
      {"layers", JP2_PROP_LAYERS},
      {"guard_bits", JP2_PROP_GUARD_BITS},
      {"reversible", JP2_PROP_REVERSIBLE},
      {"levels", JP2_PROP_LEVELS},
      {"cb_width", JP2_PROP_CODEBLOCK_WIDTH},
      {"cb_height", JP2_PROP_CODEBLOCK_HEIGHT},
      {"cb_style", JP2_PROP_CODEBLOCK_STYLE},
  };
  test::MemoryInput in;
  in.bytes = file;
  JP2_Decompress_Handle h = nullptr;
  if (int32_t st = JP2_Decompress_Start(&h, nullptr, 0, nullptr, 0, test::MemoryInput::read, in.user())) {
    if (h) JP2_Decompress_End(h);
    return "JP2_Decompress_Start returned " + std::to_string(st);
  }
  std::ostringstream out;
  std::istringstream items(properties);
  for (std::string item; items >> item;) {
    const size_t eq = item.find('=');
    const std::string name = item.substr(0, eq), want = eq == std::string::npos ? "" : item.substr(eq + 1);
    std::string got;
    if (name.rfind("precinct", 0) == 0) {
      uint32_t pw = 0, ph = 0;
      const int32_t st = JP2_Decompress_GetPrecinct(h, &pw, &ph, 0, 0, std::stoi(name.substr(8)));
      got = st ? "status " + std::to_string(st) : std::to_string(pw) + "," + std::to_string(ph);
    } else if (const auto it = kIds.find(name); it != kIds.end()) {
      uintptr_t v = 0;
      const int32_t st = JP2_Decompress_GetProp(h, it->second, &v, 0, 0);
      got = st ? "status " + std::to_string(st) : std::to_string(v);
    } else {
      got = "not a property the test knows";
    }
    if (got != want) out << name << " is " << got << ", not " << want << "; ";
  }
  JP2_Decompress_End(h);
  return out.str();
}

class InteropPeers : public ::testing::TestWithParam<Case> {};

TEST_P(InteropPeers, DecodesAsReference) {
  const Case& c = GetParam();
#ifdef _WIN32
  const fs::path scratch;  // the files are read from the corpus
#else
  ASSERT_FALSE(work_root().empty()) << "no temporary directory";
  const fs::path scratch = case_dir(c.name);
#endif
  const Obtained got = obtain(c, scratch);
  KESTROVE_NEED_PEERS(got.missing);
  ASSERT_EQ(got.error, "");
  SCOPED_TRACE("image " + describe(c.image) + "; encoded with: " + got.files.command + "; files in " +
               got.dir.string());
  const std::vector<uint8_t>& file = got.files.stream;
  if (*c.properties) {
    EXPECT_EQ(check_properties(file, c.properties), "");
  }

  std::vector<Plane> reference;
  double peer_mse = 0;
  if (c.reference == Reference::source) {
    reference = make_image(c.image);
  } else {
    reference = got.files.reference;
    if (c.reference == Reference::nearer) {
      const Difference theirs = compare(make_image(c.image), reference);
      ASSERT_TRUE(theirs.shape.empty()) << theirs.shape;
      peer_mse = theirs.mse;
      reference = make_image(c.image);
    }
  }
  // Both byte orders where samples take two bytes.
  const bool wide = c.image.depth > 8;
  for (int32_t order = 0; order < (wide ? 2 : 1); ++order) {
    const Decoded d = decode(file, wide ? order : 1);
    EXPECT_TRUE(clean(d)) << describe(d);
    const Difference diff = compare(reference, d.planes);
    if (c.reference == Reference::source) {
      EXPECT_TRUE(diff.shape.empty() && diff.mismatches == 0)
          << "against the source (byte order " << order << "): " << describe(diff);
    } else if (c.reference == Reference::nearer) {
      EXPECT_TRUE(diff.shape.empty() && diff.mse <= peer_mse * 1.01 + 0.01)
          << "against the source (byte order " << order << "): " << describe(diff) << "; opj_decompress MSE "
          << peer_mse;
      if (order == 0)
        std::printf("[ %s ] MSE against the source %.4f, opj_decompress %.4f\n", c.name, diff.mse, peer_mse);
    } else {
      EXPECT_EQ(outside_lossy_bounds(diff), "")
          << "against opj_decompress (byte order " << order << "): " << describe(diff);
      if (order == 0) std::printf("[ %s ] against opj_decompress: %s\n", c.name, describe(diff).c_str());
    }
  }
#ifndef _WIN32
  // For a failing reversible case, whether the peer gets the source back.
  if (HasFailure() && c.reference == Reference::source) {
    std::vector<Plane> theirs;
    std::string message;
    const std::string verdict = reference_decode(stream_file(c, got.dir), got.dir, &message) &&
                                        read_reference(got.dir, c.image.components, &theirs, &message)
                                    ? describe(compare(reference, theirs))
                                    : message;
    std::printf("[ %s ] opj_decompress against the source: %s\n", c.name, verdict.c_str());
  }
#endif
  std::error_code ec;
  if (!HasFailure() && !scratch.empty()) fs::remove_all(scratch, ec);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Interop, InteropPeers, ::testing::ValuesIn(cases_here(std::begin(kCases), std::end(kCases))),
                         case_name);

#if defined(_WIN32) && defined(__i386__)
// A host process may set the x87 unit to single precision (Direct3D does);
// the 32-bit build's lossy results must not change with it.
TEST(InteropHost, X87PrecisionLeavesLossyResultsAlone) {
  int compared = 0;
  for (const Case& c : cases_here(std::begin(kCases), std::end(kCases))) {
    if (c.reference == Reference::source) continue;
    const Obtained got = obtain(c, {});
    KESTROVE_NEED_PEERS(got.missing);
    ASSERT_EQ(got.error, "") << c.name;
    const Decoded plain = decode(got.files.stream, 1);
    const unsigned int saved = _controlfp(0, 0);
    _controlfp(_PC_24, _MCW_PC);
    const Decoded single = decode(got.files.stream, 1);
    _controlfp(saved, _MCW_PC);
    const Difference d = compare(plain.planes, single.planes);
    EXPECT_TRUE(d.shape.empty() && d.mismatches == 0) << c.name << " with 24-bit x87 precision: " << describe(d);
    ++compared;
  }
  EXPECT_GT(compared, 30);
}
#endif

// ---------------------------------------------------------------------------
// Packet headers moved into PPM or PPT segments.

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
void append(std::vector<uint8_t>& b, const std::vector<uint8_t>& src, size_t from, size_t to) {
  b.insert(b.end(), src.begin() + static_cast<std::ptrdiff_t>(from), src.begin() + static_cast<std::ptrdiff_t>(to));
}

// One packet of a SOP/EPH stream as [begin, end) ranges of the original.
struct Packet {
  size_t sop, header, body, end;  // SOP segment, header (EPH included), body, end of body
};

struct TilePart {
  uint32_t tile, psot;
  size_t sot, markers, sod;  // SOT, first marker after SOT, SOD
  std::vector<Packet> packets;
};

struct Packing {
  const char* name;
  bool main_header;  // PPM, else PPT
  bool keep_sop;
  size_t segment_bytes;  // most packed-header bytes per segment
};

// Splits a SOP/EPH codestream into its main header and tile-parts; false
// (with a reason) where the layout is not the expected one.
bool split(const std::vector<uint8_t>& s, size_t* main_end, std::vector<TilePart>* parts, std::string* why) {
  if (s.size() < 4 || be16(s, 0) != 0xFF4F) return *why = "no SOC", false;
  size_t p = 2;
  while (p + 4 <= s.size() && be16(s, p) != 0xFF90) p += 2 + be16(s, p + 2);
  *main_end = p;
  while (p + 12 <= s.size() && be16(s, p) == 0xFF90) {
    TilePart t{be16(s, p + 4), be32(s, p + 6), p, p + 12, 0, {}};
    size_t q = t.markers;
    while (q + 4 <= s.size() && be16(s, q) != 0xFF93) q += 2 + be16(s, q + 2);
    t.sod = q;
    const size_t end = t.psot ? p + t.psot : s.size() - 2;
    if (q + 2 > end || end > s.size()) return *why = "tile-part runs past the stream", false;
    size_t i = q + 2;
    while (i < end) {
      if (i + 6 > end || be16(s, i) != 0xFF91 || be16(s, i + 2) != 4) return *why = "packet without SOP", false;
      Packet k{i, i + 6, 0, 0};
      size_t j = k.header;
      while (j + 1 < end && !(s[j] == 0xFF && s[j + 1] == 0x92)) ++j;
      if (j + 1 >= end) return *why = "packet header without EPH", false;
      k.body = j + 2;
      size_t n = k.body;
      while (n + 1 < end && !(s[n] == 0xFF && s[n + 1] == 0x91)) ++n;
      k.end = n + 1 < end ? n : end;
      t.packets.push_back(k);
      i = k.end;
    }
    parts->push_back(t);
    p = end;
  }
  if (p + 2 != s.size() || be16(s, p) != 0xFFD9) return *why = "no EOC after the last tile-part", false;
  return true;
}

// Appends packed-header segments (PPM or PPT) carrying data, at most
// `limit` bytes each, never cutting a 4-byte Nppm field (`fields` lists
// their offsets in data). The index continues from *index.
bool put_packed(std::vector<uint8_t>& out, uint32_t marker, const std::vector<uint8_t>& data,
                const std::vector<size_t>& fields, size_t limit, uint32_t* index) {
  size_t at = 0;
  while (at < data.size()) {
    size_t n = std::min(limit, data.size() - at);
    for (size_t f : fields)
      if (f < at + n && f + 4 > at + n) n = f - at;
    if (n == 0 || *index > 255) return false;
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(marker));
    put16(out, static_cast<uint32_t>(n + 3));
    out.push_back(static_cast<uint8_t>((*index)++));
    append(out, data, at, at + n);
    at += n;
  }
  return true;
}

// The stream with every packet header moved into PPM or PPT segments;
// *moved counts the packets.
bool pack_headers(const std::vector<uint8_t>& s, const Packing& how, std::vector<uint8_t>* out, size_t* moved,
                  std::string* why) {
  size_t main_end = 0;
  std::vector<TilePart> parts;
  if (!split(s, &main_end, &parts, why)) return false;
  out->clear();
  append(*out, s, 0, main_end);
  if (how.main_header) {
    std::vector<uint8_t> data;
    std::vector<size_t> fields;
    for (const TilePart& t : parts) {
      size_t bytes = 0;
      for (const Packet& k : t.packets) bytes += k.body - k.header;
      fields.push_back(data.size());
      put32(data, static_cast<uint32_t>(bytes));
      for (const Packet& k : t.packets) append(data, s, k.header, k.body);
    }
    uint32_t zppm = 0;
    if (!put_packed(*out, 0x60, data, fields, how.segment_bytes, &zppm)) return *why = "too many PPM segments", false;
  }
  // Zppt counts on through all tile-parts of a tile (opj_decompress refuses
  // a restart at 0 in a later tile-part).
  std::map<uint32_t, uint32_t> zppt;
  for (const TilePart& t : parts) {
    const size_t sot = out->size();
    append(*out, s, t.sot, t.sod);
    if (!how.main_header) {
      std::vector<uint8_t> data;
      for (const Packet& k : t.packets) append(data, s, k.header, k.body);
      if (!put_packed(*out, 0x61, data, {}, how.segment_bytes, &zppt[t.tile]))
        return *why = "too many PPT segments", false;
    }
    append(*out, s, t.sod, t.sod + 2);
    for (const Packet& k : t.packets) {
      ++*moved;
      if (how.keep_sop) append(*out, s, k.sop, k.header);
      append(*out, s, k.body, k.end);
    }
    if (t.psot) {
      const uint32_t psot = static_cast<uint32_t>(out->size() - sot);
      for (int b = 0; b < 4; ++b) (*out)[sot + 6 + static_cast<size_t>(b)] = static_cast<uint8_t>(psot >> (24 - 8 * b));
    }
  }
  put16(*out, 0xFFD9);
  return true;
}

const Packing kPackings[] = {
    {"ppm_keep_sop", true, true, 65000},     {"ppm_drop_sop", true, false, 65000},
    {"ppm_small_segments", true, false, 37}, {"ppt_keep_sop", false, true, 65000},
    {"ppt_drop_sop", false, false, 65000},   {"ppt_small_segments", false, true, 29},
};

void PrintTo(const Packing& p, std::ostream* os) { *os << p.name; }

using PackedCase = std::tuple<Case, Packing>;

class InteropPacked : public ::testing::TestWithParam<PackedCase> {};

TEST_P(InteropPacked, DecodesAsOriginal) {
  const auto& [src, packing] = GetParam();
  ASSERT_FALSE(work_root().empty()) << "no temporary directory";
  const fs::path scratch = case_dir(std::string(src.name) + "_" + packing.name);
  const Obtained got = obtain(src, scratch);
  KESTROVE_NEED_PEERS(got.missing);
  ASSERT_EQ(got.error, "");
  SCOPED_TRACE("image " + describe(src.image) + "; encoded with: " + got.files.command + "; files in " +
               got.dir.string());

  const std::vector<uint8_t>& original = got.files.stream;
  std::vector<uint8_t> packed;
  size_t moved = 0;
  std::string why;
  ASSERT_TRUE(pack_headers(original, packing, &packed, &moved, &why)) << why;
  ASSERT_GT(moved, 0u);
  ASSERT_TRUE(write_file(scratch / "packed.j2k", packed));

  const Decoded a = decode(original, 1);
  const Decoded b = decode(packed, 1);
  EXPECT_TRUE(clean(a)) << "original: " << describe(a);
  EXPECT_TRUE(clean(b)) << "packed: " << describe(b);
  const Difference same = compare(a.planes, b.planes);
  EXPECT_TRUE(same.shape.empty() && same.mismatches == 0) << "packed against original: " << describe(same);
  if (src.reference == Reference::source) {
    const Difference exact_diff = compare(make_image(src.image), b.planes);
    EXPECT_TRUE(exact_diff.shape.empty() && exact_diff.mismatches == 0)
        << "packed against the source: " << describe(exact_diff);
  } else {
    const Difference lossy = compare(got.files.reference, b.planes);
    EXPECT_EQ(outside_lossy_bounds(lossy), "") << "packed against opj_decompress: " << describe(lossy);
  }
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(scratch, ec);
}

std::string packed_name(const ::testing::TestParamInfo<PackedCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropPacked,
                         ::testing::Combine(::testing::ValuesIn(cases_here(std::begin(kPackedSources),
                                                                           std::end(kPackedSources))),
                                            ::testing::ValuesIn(kPackings)),
                         packed_name);

}  // namespace
}  // namespace kestrove::interop
