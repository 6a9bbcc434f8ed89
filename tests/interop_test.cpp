// Interoperability: streams made by the peer encoders (opj_compress,
// grk_compress), decoded through the public interface. Reversible streams
// decoded with all layers must give back the source image exactly;
// irreversible ones must lie within 1 of opj_decompress. A second table
// moves packet headers of SOP/EPH streams into PPM or PPT segments, which
// must decode exactly as the original. The whole suite is skipped where
// the peers are not installed (the Windows build).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <tuple>

#include "interop_support.h"

namespace kestrove::interop {
namespace {

enum class Encoder { opj, grk };
// source: reproduce it exactly; peer: within 1 of opj_decompress; nearer: no
// further from the source than opj_decompress (truncated reversible streams,
// whose reconstruction differs between decoders, and depths where the peer
// rounds less exactly).
enum class Reference { source, peer, nearer };
// grk_compress repeats a main-header POC in the tile-part header with the
// first entry's progression order lost; such streams are read with the
// tile-part copy removed, which leaves the order the packets follow.
enum class Fixup { none, drop_tile_part_poc };

struct Case {
  const char* name;
  Encoder encoder;
  const char* options;
  ImageSpec image;
  Reference reference;
  const char* extension = ".j2k";
  Fixup fixup = Fixup::none;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Encoder opj = Encoder::opj;
constexpr Encoder grk = Encoder::grk;
constexpr Reference exact = Reference::source;
constexpr Reference peer = Reference::peer;
constexpr Reference nearer = Reference::nearer;

constexpr ImageSpec grey(uint32_t w, uint32_t h) { return {.width = w, .height = h, .pnm = true}; }
constexpr ImageSpec rgb(uint32_t w, uint32_t h) { return {.width = w, .height = h, .components = 3, .pnm = true}; }
constexpr ImageSpec raw(uint32_t w, uint32_t h, uint32_t nc, uint32_t depth, bool is_signed = false) {
  return {.width = w, .height = h, .components = nc, .depth = depth, .is_signed = is_signed};
}
constexpr ImageSpec sub(uint32_t w, uint32_t h, uint32_t nc, const char* factors, uint32_t depth = 8) {
  return {.width = w, .height = h, .components = nc, .depth = depth, .subsampling = factors};
}
constexpr ImageSpec offset(ImageSpec s, uint32_t x0, uint32_t y0) {
  s.x0 = x0;
  s.y0 = y0;
  return s;
}

// clang-format off
const Case kCases[] = {
  // Progression orders, with layers and precincts so that the order matters.
  {"lrcp", opj, "-p LRCP -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact},
  {"rlcp", opj, "-p RLCP -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact},
  {"rpcl", opj, "-p RPCL -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact},
  {"pcrl", opj, "-p PCRL -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact},
  {"cprl", opj, "-p CPRL -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact},
  {"rpcl_tiles_subsampled", opj, "-p RPCL -t 32,32 -c [16,16] -n 3", sub(66, 44, 3, "1x1:2x2:2x2"), exact},
  {"pcrl_tiles_subsampled", opj, "-p PCRL -t 32,32 -c [16,16] -n 3", sub(66, 44, 3, "1x1:2x1:1x2"), exact},
  {"cprl_tiles_lossy", opj, "-p CPRL -t 48,32 -c [32,32],[16,16] -n 3 -I -r 20,8", rgb(97, 65), peer},
  // Progression order changes. opj_compress writes packets its own POC does
  // not describe when entries overlap (every layer split does): no decoder
  // gets the source back. Its streams here split by resolution or
  // component; layer splits come from grk_compress.
  {"poc_resolutions", opj, "-POC T1=0,0,3,2,3,RPCL/T1=2,0,3,4,3,PCRL -r 20,8,1 -n 4 -c [16,16]", rgb(67, 45), exact},
  {"poc_components", opj, "-POC T1=0,0,3,4,1,LRCP/T1=0,1,3,4,3,RLCP -r 20,8,1 -n 4", rgb(67, 45), exact},
  {"poc_tiles", opj, "-t 40,32 -n 3 -r 15,1 -POC T1=0,0,2,3,3,RLCP/T3=0,0,2,2,3,CPRL/T3=2,0,2,3,3,PCRL", rgb(67, 45), exact},
  {"poc_layers", grk, "-P T0=0,0,1,4,3,CPRL/T0=0,0,3,6,3,LRCP -r 20,5,1", rgb(130, 97), exact, ".j2k",
   Fixup::drop_tile_part_poc},
  // Tile-parts.
  {"tileparts_r", opj, "-t 32,32 -TP R -n 4", rgb(67, 45), exact},
  {"tileparts_l", opj, "-t 32,32 -TP L -r 20,5,1 -n 3", rgb(67, 45), exact},
  {"tileparts_c", opj, "-t 32,32 -TP C -n 3 -p CPRL", rgb(67, 45), exact},
  {"tileparts_r_lossy", opj, "-t 48,48 -TP R -n 4 -I -r 10", rgb(97, 65), peer},
  // SOP and EPH markers, PLT and TLM, comments.
  {"sop", opj, "-SOP -r 20,1 -n 3", grey(67, 45), exact},
  {"eph", opj, "-EPH -r 20,1 -n 3", grey(67, 45), exact},
  {"sop_eph_tiles", opj, "-SOP -EPH -t 32,16 -r 20,1 -n 3", rgb(67, 45), exact},
  {"plt_tlm", opj, "-PLT -TLM -t 32,32 -TP R -n 3 -r 10,1", rgb(67, 45), exact},
  {"comment", opj, "-C kestrove -n 3", grey(33, 21), exact},
  // Precincts and code-block sizes.
  {"precincts_one_size", opj, "-c [16,16] -n 4", grey(97, 65), exact},
  {"precincts_per_level", opj, "-c [64,64],[32,32],[16,16],[8,8] -b 8,8 -n 5", grey(97, 65), exact},
  {"precincts_oblong", opj, "-c [32,16],[16,32] -b 16,8 -n 3 -r 8,1", rgb(67, 45), exact},
  {"precincts_lossy", opj, "-c [32,32],[16,16] -b 16,16 -n 4 -I -r 12", grey(97, 65), peer},
  {"codeblocks_4x4", opj, "-b 4,4 -n 3", grey(33, 21), exact},
  {"codeblocks_128x32", opj, "-b 128,32 -n 3", grey(130, 97), exact},
  {"codeblocks_16x256", opj, "-b 16,256 -n 2", grey(67, 300), exact},
  // Layers.
  {"layers_ratio", opj, "-r 80,40,20,10,5,1 -n 4", rgb(97, 65), exact},
  {"layers_ratio_reversible_truncated", opj, "-r 40,12 -n 4", rgb(97, 65), nearer},
  {"layers_ratio_lossy", opj, "-r 60,30,10 -n 4 -I", rgb(97, 65), peer},
  {"layers_ratio_lossy_to_full", opj, "-r 40,10,1 -n 4 -I", rgb(67, 45), peer},
  {"layers_psnr_lossy", opj, "-q 28,34,40 -n 4 -I", grey(97, 65), peer},
  // Code-block style switches, alone and combined.
  {"mode_bypass", opj, "-M 1 -n 3", grey(67, 45), exact},
  {"mode_reset", opj, "-M 2 -n 3", grey(67, 45), exact},
  {"mode_restart", opj, "-M 4 -n 3", grey(67, 45), exact},
  {"mode_causal", opj, "-M 8 -n 3", grey(67, 45), exact},
  {"mode_erterm", opj, "-M 16 -n 3", grey(67, 45), exact},
  {"mode_segmark", opj, "-M 32 -n 3", grey(67, 45), exact},
  {"mode_bypass_layers", opj, "-M 1 -r 30,10,3,1 -n 3", rgb(67, 45), exact},
  {"mode_restart_layers", opj, "-M 4 -r 30,10,1 -n 3", rgb(67, 45), exact},
  {"mode_bypass_restart", opj, "-M 5 -r 20,1 -n 3", grey(67, 45), exact},
  {"mode_bypass_erterm", opj, "-M 17 -r 20,1 -n 3", grey(67, 45), exact},
  {"mode_causal_segmark", opj, "-M 40 -n 3", grey(67, 45), exact},
  {"mode_reset_restart_segmark", opj, "-M 38 -r 20,1 -n 3", grey(67, 45), exact},
  {"mode_all", opj, "-M 63 -r 30,10,1 -n 4", rgb(67, 45), exact},
  {"mode_all_lossy", opj, "-M 63 -I -r 10 -n 4", rgb(67, 45), peer},
  {"mode_bypass_lossy_layers", opj, "-M 1 -I -r 40,10,4 -n 3", grey(67, 45), peer},
  // Region of interest (maximum shift).
  {"roi_grey", opj, "-ROI c=0,U=5 -n 3", grey(67, 45), exact},
  {"roi_rgb", opj, "-ROI c=1,U=12 -n 3 -r 10,1", rgb(67, 45), exact},
  {"roi_lossy", opj, "-ROI c=0,U=20 -I -n 3 -r 8", rgb(67, 45), peer},
  // Bit depths (raw input; opj_compress takes only even depths that way),
  // signed samples.
  {"depth_1", grk, "-n 3", raw(67, 45, 1, 1), exact},
  {"depth_2", opj, "-n 3", raw(67, 45, 1, 2), exact},
  {"depth_3", grk, "-n 3", raw(67, 45, 1, 3), exact},
  {"depth_4", opj, "-n 3", raw(67, 45, 1, 4), exact},
  {"depth_5", grk, "-n 3", raw(67, 45, 1, 5), exact},
  {"depth_6", opj, "-n 3", raw(67, 45, 1, 6), exact},
  {"depth_7", grk, "-n 3", raw(67, 45, 1, 7), exact},
  {"depth_9", grk, "-n 3", raw(67, 45, 1, 9), exact},
  {"depth_10", opj, "-n 3", raw(67, 45, 1, 10), exact},
  {"depth_11", grk, "-n 3", raw(67, 45, 1, 11), exact},
  {"depth_12", opj, "-n 3", raw(67, 45, 3, 12), exact},
  {"depth_13", grk, "-n 3", raw(67, 45, 1, 13), exact},
  {"depth_14", opj, "-n 3", raw(67, 45, 1, 14), exact},
  {"depth_15", grk, "-n 3", raw(67, 45, 1, 15), exact},
  {"depth_16", opj, "-n 6", raw(67, 45, 3, 16), exact},
  {"depth_4_lossy", opj, "-n 3 -I", raw(67, 45, 1, 4), peer},
  {"depth_12_lossy", opj, "-n 4 -I -r 6", raw(67, 45, 3, 12), peer},
  {"depth_16_lossy", opj, "-n 4 -I", raw(67, 45, 1, 16), nearer},
  {"signed_8", opj, "-n 3", raw(67, 45, 1, 8, true), exact},
  {"signed_3", grk, "-n 3", raw(67, 45, 1, 3, true), exact},
  {"signed_12_rgb", opj, "-n 4", raw(67, 45, 3, 12, true), exact},
  {"signed_16", opj, "-n 4", raw(67, 45, 1, 16, true), exact},
  {"signed_8_lossy", opj, "-n 3 -I", raw(67, 45, 3, 8, true), peer},
  {"signed_12_lossy", opj, "-n 3 -I -r 5", raw(67, 45, 1, 12, true), peer},
  // Component counts and the component transform.
  {"components_2", opj, "-n 3", raw(67, 45, 2, 8), exact},
  {"components_3_no_mct", opj, "-n 3 -mct 0", raw(67, 45, 3, 8), exact},
  {"components_4", opj, "-n 3", raw(67, 45, 4, 8), exact},
  {"components_5_mct", opj, "-n 3 -mct 1", raw(67, 45, 5, 10), exact},
  {"components_4_lossy", opj, "-n 3 -I", raw(67, 45, 4, 8), peer},
  {"components_3_lossy_no_mct", opj, "-n 3 -I -mct 0", raw(67, 45, 3, 8), peer},
  // Sub-sampled components. opj_compress reads w*h/(dx*dy) raw samples per
  // component, so sizes are multiples of the factors; the peer decoders turn
  // three components sub-sampled like 4:2:0 into RGB, so the lossy cases
  // avoid that pattern.
  {"subsampled_420", opj, "-n 3", sub(66, 44, 3, "1x1:2x2:2x2"), exact},
  {"subsampled_mixed", opj, "-n 2", sub(66, 42, 4, "1x1:2x1:1x2:3x3"), exact},
  {"subsampled_lossy", opj, "-n 3 -I", sub(66, 44, 3, "1x1:1x2:2x1"), peer},
  {"subsampled_4_lossy", opj, "-n 3 -I", sub(66, 44, 4, "1x1:2x2:2x2:1x1"), peer},
  {"subsampled_offset", opj, "-n 2", offset(sub(34, 22, 3, "1x1:2x2:2x2"), 4, 6), exact},
  {"subsampled_offset_tiles", opj, "-n 2 -t 16,16 -T 2,2", offset(sub(34, 22, 2, "1x1:2x2"), 4, 6), exact},
  // Image and tile offsets.
  {"offset_image", opj, "-n 3", offset(grey(67, 45), 13, 7), exact},
  {"offset_image_tiles", opj, "-n 3 -T 5,3 -t 64,64", offset(rgb(130, 97), 13, 7), exact},
  {"offset_tiles_small", opj, "-n 2 -T 1,2 -t 16,16", offset(grey(33, 21), 3, 5), exact},
  {"offset_tiles_lossy", opj, "-n 3 -T 5,3 -t 32,32 -I", offset(rgb(67, 45), 13, 7), peer},
  {"tiles_uneven", opj, "-t 20,12 -n 2", rgb(67, 45), exact},
  {"tiles_lossy", opj, "-t 32,32 -n 3 -I", rgb(67, 45), peer},
  // Decomposition levels 0 to 8.
  {"levels_0", opj, "-n 1", grey(67, 45), exact},
  {"levels_1", opj, "-n 2", grey(67, 45), exact},
  {"levels_2", opj, "-n 3", grey(67, 45), exact},
  {"levels_3", opj, "-n 4", grey(67, 45), exact},
  {"levels_4", opj, "-n 5", grey(67, 45), exact},
  {"levels_5", opj, "-n 6", grey(67, 45), exact},
  {"levels_6", opj, "-n 7", grey(130, 97), exact},
  {"levels_7", opj, "-n 8", grey(130, 130), exact},
  {"levels_8", opj, "-n 9", grey(260, 256), exact},
  {"levels_0_lossy", opj, "-n 1 -I", grey(67, 45), peer},
  {"levels_5_lossy", opj, "-n 6 -I", grey(67, 45), peer},
  {"levels_8_lossy", opj, "-n 9 -I -r 10", grey(260, 256), peer},
  // Degenerate sizes.
  {"size_1x1", opj, "-n 1", raw(1, 1, 1, 8), exact},
  {"size_1x1_rgb", opj, "-n 1", raw(1, 1, 3, 8), exact},
  {"size_1x37", opj, "-n 1", raw(1, 37, 1, 8), exact},
  {"size_37x1", opj, "-n 1", raw(37, 1, 1, 8), exact},
  {"size_2x3", opj, "-n 2", raw(2, 3, 1, 8), exact},
  {"size_1x1_lossy", opj, "-n 1 -I", raw(1, 1, 1, 8), peer},
  {"size_37x1_lossy", opj, "-n 1 -I", raw(37, 1, 1, 8), peer},
  {"size_5x37_lossy", opj, "-n 3 -I", raw(5, 37, 1, 8), peer},
  // The irreversible path more broadly; guard bits.
  {"lossy_grey", opj, "-I", grey(97, 65), peer},
  {"lossy_rgb", opj, "-I -n 5", rgb(97, 65), peer},
  {"lossy_large", opj, "-I -n 6 -r 8", rgb(300, 200), peer},
  {"lossless_large", opj, "-n 6", rgb(300, 200), exact},
  {"guard_bits_1", opj, "-GuardBits 1 -n 3", grey(67, 45), exact},
  {"guard_bits_4_lossy", opj, "-GuardBits 4 -n 3 -I", grey(67, 45), peer},
  // JP2 files.
  {"jp2_grey", opj, "-n 3", grey(67, 45), exact, ".jp2"},
  {"jp2_rgb_lossy", opj, "-n 3 -I", rgb(67, 45), peer, ".jp2"},
  {"jp2_depth_12", opj, "-n 3", raw(67, 45, 3, 12), exact, ".jp2"},
  {"jp2_components_4", opj, "-n 3", raw(67, 45, 4, 8), exact, ".jp2"},
  {"jp2_signed", opj, "-n 3", raw(67, 45, 1, 10, true), exact, ".jp2"},
  // Codestreams from grk_compress.
  {"grk_rgb", grk, "-n 4", rgb(67, 45), exact},
  {"grk_layers_sop_eph_tileparts", grk, "-S -E -u R -p RPCL -r 20,5,1 -t 32,32 -n 3", rgb(67, 45), exact},
  {"grk_precincts_pcrl", grk, "-p PCRL -c [32,32],[16,16] -b 16,16 -n 4", grey(97, 65), exact},
  {"grk_mode_all", grk, "-M 63 -r 20,1 -n 3", grey(67, 45), exact},
  {"grk_poc", grk, "-P T0=0,0,1,3,3,CPRL/T0=0,0,2,4,3,LRCP -r 10,1 -n 4", rgb(67, 45), exact, ".j2k",
   Fixup::drop_tile_part_poc},
  {"grk_offsets", grk, "-T 5,3 -t 32,32 -n 3", offset(rgb(67, 45), 13, 7), exact},
  {"grk_depth_1_tiles", grk, "-t 16,16 -n 2 -M 4", raw(33, 21, 1, 1), exact},
  // (grk_compress misreads signed raw samples above 8 bits.)
  {"grk_signed_8", grk, "-n 3", raw(33, 21, 2, 8, true), exact},
  {"grk_lossy", grk, "-I -n 4 -r 10", rgb(67, 45), peer},
  {"grk_lossy_jp2", grk, "-I -n 3 -q 35", grey(67, 45), peer, ".jp2"},
};
// clang-format on

uint32_t be16(const std::vector<uint8_t>& b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// The codestream without the given marker segments in tile-part headers
// (Psot adjusted); empty when the layout is unexpected.
std::vector<uint8_t> drop_tile_part_segments(const std::vector<uint8_t>& s, uint32_t marker) {
  std::vector<uint8_t> out;
  if (s.size() < 4 || be16(s, 0) != 0xFF4F) return out;
  size_t p = 2;
  while (p + 4 <= s.size() && be16(s, p) != 0xFF90) p += 2 + be16(s, p + 2);
  out.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(p));
  while (p + 12 <= s.size() && be16(s, p) == 0xFF90) {
    const uint32_t psot = be32(s, p + 6);
    const size_t end = psot ? p + psot : s.size() - 2;
    if (end > s.size()) return {};
    const size_t sot = out.size();
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(p), s.begin() + static_cast<std::ptrdiff_t>(p + 12));
    size_t q = p + 12;
    while (q + 4 <= end && be16(s, q) != 0xFF93) {
      const size_t next = q + 2 + be16(s, q + 2);
      if (be16(s, q) != marker)
        out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(q), s.begin() + static_cast<std::ptrdiff_t>(next));
      q = next;
    }
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(q), s.begin() + static_cast<std::ptrdiff_t>(end));
    if (psot) {
      const uint32_t n = static_cast<uint32_t>(out.size() - sot);
      for (size_t k = 0; k < 4; ++k) out[sot + 6 + k] = static_cast<uint8_t>(n >> (24 - 8 * k));
    }
    p = end;
  }
  out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(p), s.end());
  return out;
}

bool peers_installed() { return on_path("opj_compress") && on_path("opj_decompress"); }

// Encodes the case's image into dir; returns the stream file, or an empty
// path with a message.
fs::path encode(const Case& c, const fs::path& dir, std::string* message) {
  const std::vector<Plane> src = make_image(c.image);
  fs::path input;
  std::string raw_format;
  if (!write_image(c.image, src, dir / "source", &input, &raw_format)) {
    *message = "cannot write " + input.string();
    return {};
  }
  const fs::path out = dir / (std::string("stream") + c.extension);
  std::string cmd = std::string(c.encoder == Encoder::opj ? "opj_compress" : "grk_compress") + " -i " +
                    quoted(input) + " -o " + quoted(out);
  if (!raw_format.empty()) cmd += " -F " + raw_format;
  if (c.image.x0 || c.image.y0)
    cmd += " -d " + std::to_string(c.image.x0) + "," + std::to_string(c.image.y0);
  cmd += std::string(" ") + c.options;
  const fs::path log = dir / "encoder.log";
  const bool ok = run(cmd, log);
  std::error_code ec;
  // opj_compress may exit with 0 after refusing the options.
  if (!ok || !fs::is_regular_file(out, ec) || fs::file_size(out, ec) == 0 ||
      read_text(log).find("[ERROR]") != std::string::npos || read_text(log).find("[error]") != std::string::npos) {
    *message = "encoder failed: " + cmd + "\n" + read_text(log);
    return {};
  }
  *message = cmd;
  return out;
}

// opj_decompress's PGX output, one plane per component.
bool peer_decode(const fs::path& stream, const fs::path& dir, size_t components, std::vector<Plane>* planes,
                 std::string* message) {
  const std::string cmd = "opj_decompress -i " + quoted(stream) + " -o " + quoted(dir / "peer.pgx");
  if (!run(cmd, dir / "decoder.log")) {
    *message = "opj_decompress failed: " + cmd + "\n" + read_text(dir / "decoder.log");
    return false;
  }
  planes->resize(components);
  for (size_t c = 0; c < components; ++c) {
    const fs::path p = dir / ("peer_" + std::to_string(c) + ".pgx");
    if (!read_pgx(p, &(*planes)[c])) {
      *message = "cannot read " + p.string() + " from " + cmd;
      return false;
    }
  }
  return true;
}

fs::path case_dir(const std::string& name) {
  const fs::path dir = work_root() / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir;
}

class InteropPeers : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!peers_installed()) GTEST_SKIP() << "opj_compress and opj_decompress are not on PATH";
    if (GetParam().encoder == Encoder::grk && !on_path("grk_compress")) GTEST_SKIP() << "grk_compress is not on PATH";
    ASSERT_FALSE(work_root().empty()) << "no temporary directory";
  }
};

TEST_P(InteropPeers, DecodesAsReference) {
  const Case& c = GetParam();
  const fs::path dir = case_dir(c.name);
  std::string how;
  const fs::path stream = encode(c, dir, &how);
  ASSERT_FALSE(stream.empty()) << how;
  SCOPED_TRACE("image " + describe(c.image) + "; encoded with: " + how + "; files in " + dir.string());
  std::vector<uint8_t> file = read_file(stream);
  if (c.fixup == Fixup::drop_tile_part_poc) {
    file = drop_tile_part_segments(file, 0xFF5F);
    ASSERT_FALSE(file.empty()) << "unexpected codestream layout";
    ASSERT_TRUE(write_file(stream, file));
  }

  std::vector<Plane> reference;
  double peer_mse = 0;
  if (c.reference == Reference::source) {
    reference = make_image(c.image);
  } else {
    std::string message;
    ASSERT_TRUE(peer_decode(stream, dir, c.image.components, &reference, &message)) << message;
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
      if (order == 0) std::printf("[ %s ] MSE against the source %.4f, opj_decompress %.4f\n", c.name, diff.mse, peer_mse);
    } else {
      EXPECT_TRUE(diff.shape.empty() && diff.peak <= 1)
          << "against opj_decompress (byte order " << order << "): " << describe(diff);
      if (order == 0) std::printf("[ %s ] against opj_decompress: %s\n", c.name, describe(diff).c_str());
    }
  }
  // For a failing reversible case, whether the peer gets the source back.
  std::vector<Plane> theirs;
  std::string message;
  if (HasFailure() && c.reference == Reference::source) {
    const std::string verdict = peer_decode(stream, dir, c.image.components, &theirs, &message)
                                    ? describe(compare(reference, theirs))
                                    : message;
    std::printf("[ %s ] opj_decompress against the source: %s\n", c.name, verdict.c_str());
  }
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Interop, InteropPeers, ::testing::ValuesIn(kCases), case_name);

// --- Packet headers moved into PPM or PPT segments ---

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

struct PackedSource {
  const char* name;
  const char* options;
  ImageSpec image;
  bool lossless;  // also compared with the source
};

// clang-format off
const PackedSource kPackedSources[] = {
  {"layers_precincts", "-r 30,10,1 -n 4 -c [32,32],[16,16] -p RLCP", rgb(67, 45), true},
  {"tiles_tileparts", "-t 32,32 -TP R -p RPCL -r 20,1 -n 3", rgb(67, 45), true},
  {"lossy_tiles", "-I -r 40,20 -t 48,32 -p PCRL -n 3 -b 16,16", grey(97, 65), false},
  {"tiles_rgb", "-t 32,32 -r 20,1 -n 3", rgb(67, 45), true},
  {"tileparts_grey", "-t 32,32 -TP R -r 20,1 -n 3", grey(67, 45), true},
  {"poc_tiles", "-t 40,32 -r 8,3,1 -n 3 -POC T1=0,0,3,2,3,CPRL/T1=2,0,3,3,3,LRCP/T4=0,0,3,3,2,RLCP/T4=0,2,3,3,3,RPCL",
   rgb(67, 45), true},
};

const Packing kPackings[] = {
  {"ppm_keep_sop", true, true, 65000},
  {"ppm_drop_sop", true, false, 65000},
  {"ppm_small_segments", true, false, 37},
  {"ppt_keep_sop", false, true, 65000},
  {"ppt_drop_sop", false, false, 65000},
  {"ppt_small_segments", false, true, 29},
};
// clang-format on

void PrintTo(const PackedSource& s, std::ostream* os) { *os << s.name; }
void PrintTo(const Packing& p, std::ostream* os) { *os << p.name; }

using PackedCase = std::tuple<PackedSource, Packing>;

class InteropPacked : public ::testing::TestWithParam<PackedCase> {
 protected:
  void SetUp() override {
    if (!peers_installed()) GTEST_SKIP() << "opj_compress and opj_decompress are not on PATH";
    ASSERT_FALSE(work_root().empty()) << "no temporary directory";
  }
};

TEST_P(InteropPacked, DecodesAsOriginal) {
  const auto& [src, packing] = GetParam();
  const std::string name = std::string(src.name) + "_" + packing.name;
  const fs::path dir = case_dir(name);
  const std::string options = std::string("-SOP -EPH ") + src.options;
  const Case c{src.name, Encoder::opj, options.c_str(), src.image, Reference::source};
  std::string how;
  const fs::path stream = encode(c, dir, &how);
  ASSERT_FALSE(stream.empty()) << how;
  SCOPED_TRACE("image " + describe(c.image) + "; encoded with: " + how + "; files in " + dir.string());

  const std::vector<uint8_t> original = read_file(stream);
  std::vector<uint8_t> packed;
  size_t moved = 0;
  std::string why;
  ASSERT_TRUE(pack_headers(original, packing, &packed, &moved, &why)) << why;
  ASSERT_GT(moved, 0u);
  ASSERT_TRUE(write_file(dir / "packed.j2k", packed));

  const Decoded a = decode(original, 1);
  const Decoded b = decode(packed, 1);
  EXPECT_TRUE(clean(a)) << "original: " << describe(a);
  EXPECT_TRUE(clean(b)) << "packed: " << describe(b);
  const Difference same = compare(a.planes, b.planes);
  EXPECT_TRUE(same.shape.empty() && same.mismatches == 0) << "packed against original: " << describe(same);
  if (src.lossless) {
    const Difference exact_diff = compare(make_image(src.image), b.planes);
    EXPECT_TRUE(exact_diff.shape.empty() && exact_diff.mismatches == 0)
        << "packed against the source: " << describe(exact_diff);
  }
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

std::string packed_name(const ::testing::TestParamInfo<PackedCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropPacked,
                         ::testing::Combine(::testing::ValuesIn(kPackedSources), ::testing::ValuesIn(kPackings)),
                         packed_name);

}  // namespace
}  // namespace kestrove::interop
