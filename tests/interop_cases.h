// The interoperability cases: what the peer encoders are asked to make,
// and what a decode of it must give. Shared by the tests (interop_test.cpp)
// and by the host program that makes the streams the Windows build decodes
// (peer_tool.cpp corpus DIR).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "peer_support.h"

namespace kestrove::interop {

// source: reproduce it exactly; peer: within the lossy bounds of
// opj_decompress (peer_support.h); nearer: no further from the source than
// opj_decompress (truncated reversible streams, whose reconstruction differs
// between decoders; depths where the peer rounds less exactly; irreversible
// streams without decomposition levels, whose step of exactly 1 makes every
// reconstructed value a tie, rounded up here and to even by the peer).
enum class Reference { source, peer, nearer };
// native: only where the peers run; all: also in the Windows build, from a
// stream and reference decode the peers made beforehand (every lossy case,
// and a few reversible ones of more than 8 bits, with regions of interest,
// offsets or sub-sampling).
enum class Platforms { native, all };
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
  Platforms platforms;
  // What the decoder reports after opening the stream, as "name=value"
  // pairs: property names as in interop_test.cpp, "precinct<r>=PPx,PPy" for
  // resolution r of tile 0, component 0.
  const char* properties = "";
  const char* extension = ".j2k";
  Fixup fixup = Fixup::none;
};

// GoogleTest names a case by its name.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Encoder opj = Encoder::opj;
constexpr Encoder grk = Encoder::grk;
constexpr Reference exact = Reference::source;
constexpr Reference peer = Reference::peer;
constexpr Reference nearer = Reference::nearer;
constexpr Platforms native = Platforms::native;
constexpr Platforms all = Platforms::all;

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
inline const Case kCases[] = {
  // Progression orders, with layers and precincts so that the order matters.
  {"lrcp", opj, "-p LRCP -r 30,10,1 -n 4 -c [32,32],[16,16]",
   rgb(67, 45), exact, native, "progression=0 layers=3 levels=3"},
  {"rlcp", opj, "-p RLCP -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact, native, "progression=1"},
  {"rpcl", opj, "-p RPCL -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact, native, "progression=2"},
  {"pcrl", opj, "-p PCRL -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact, native, "progression=3"},
  {"cprl", opj, "-p CPRL -r 30,10,1 -n 4 -c [32,32],[16,16]", rgb(67, 45), exact, native},
  {"rpcl_tiles_subsampled", opj, "-p RPCL -t 32,32 -c [16,16] -n 3", sub(66, 44, 3, "1x1:2x2:2x2"), exact, native},
  {"pcrl_tiles_subsampled", opj, "-p PCRL -t 32,32 -c [16,16] -n 3", sub(66, 44, 3, "1x1:2x1:1x2"), exact, native},
  {"cprl_tiles_lossy", opj, "-p CPRL -t 48,32 -c [32,32],[16,16] -n 3 -I -r 20,8",
   rgb(97, 65), peer, all, "progression=4 layers=2 levels=2 reversible=0 tile_width=48 tile_height=32 tiles=9"},
  // Progression order changes. opj_compress writes packets its own POC does
  // not describe when entries overlap (every layer split does): no decoder
  // gets the source back. Its streams here split by resolution or
  // component; layer splits come from grk_compress.
  {"poc_resolutions", opj, "-POC T1=0,0,3,2,3,RPCL/T1=2,0,3,4,3,PCRL -r 20,8,1 -n 4 -c [16,16]",
   rgb(67, 45), exact, native},
  {"poc_components", opj, "-POC T1=0,0,3,4,1,LRCP/T1=0,1,3,4,3,RLCP -r 20,8,1 -n 4", rgb(67, 45), exact, native},
  {"poc_tiles", opj, "-t 40,32 -n 3 -r 15,1 -POC T1=0,0,2,3,3,RLCP/T3=0,0,2,2,3,CPRL/T3=2,0,2,3,3,PCRL",
   rgb(67, 45), exact, native},
  {"poc_layers", grk, "-P T0=0,0,1,4,3,CPRL/T0=0,0,3,6,3,LRCP -r 20,5,1",
   rgb(130, 97), exact, native, "", ".j2k", Fixup::drop_tile_part_poc},
  // Tile-parts.
  {"tileparts_r", opj, "-t 32,32 -TP R -n 4", rgb(67, 45), exact, native},
  {"tileparts_l", opj, "-t 32,32 -TP L -r 20,5,1 -n 3", rgb(67, 45), exact, native},
  {"tileparts_c", opj, "-t 32,32 -TP C -n 3 -p CPRL", rgb(67, 45), exact, native},
  {"tileparts_r_lossy", opj, "-t 48,48 -TP R -n 4 -I -r 10", rgb(97, 65), peer, all},
  // SOP and EPH markers, PLT and TLM, comments.
  {"sop", opj, "-SOP -r 20,1 -n 3", grey(67, 45), exact, native, "markers=1"},
  {"eph", opj, "-EPH -r 20,1 -n 3", grey(67, 45), exact, native, "markers=2"},
  {"sop_eph_tiles", opj, "-SOP -EPH -t 32,16 -r 20,1 -n 3",
   rgb(67, 45), exact, native, "markers=3 layers=2 tile_width=32 tile_height=16 tiles=9"},
  {"plt_tlm", opj, "-PLT -TLM -t 32,32 -TP R -n 3 -r 10,1", rgb(67, 45), exact, native},
  {"comment", opj, "-C kestrove -n 3", grey(33, 21), exact, native},
  // Precincts and code-block sizes.
  {"precincts_one_size", opj, "-c [16,16] -n 4", grey(97, 65), exact, native},
  {"precincts_per_level", opj, "-c [64,64],[32,32],[16,16],[8,8] -b 8,8 -n 5",
   grey(97, 65), exact, native, "precinct4=6,6 precinct3=5,5 precinct2=4,4 precinct1=3,3 cb_width=8 cb_height=8"},
  {"precincts_oblong", opj, "-c [32,16],[16,32] -b 16,8 -n 3 -r 8,1",
   rgb(67, 45), exact, native, "precinct2=5,4 precinct1=4,5 cb_width=16 cb_height=8"},
  {"precincts_lossy", opj, "-c [32,32],[16,16] -b 16,16 -n 4 -I -r 12", grey(97, 65), peer, all},
  {"codeblocks_4x4", opj, "-b 4,4 -n 3", grey(33, 21), exact, native, "cb_width=4 cb_height=4"},
  {"codeblocks_128x32", opj, "-b 128,32 -n 3", grey(130, 97), exact, native, "cb_width=128 cb_height=32"},
  {"codeblocks_16x256", opj, "-b 16,256 -n 2", grey(67, 300), exact, native, "cb_width=16 cb_height=256 levels=1"},
  // Layers.
  {"layers_ratio", opj, "-r 80,40,20,10,5,1 -n 4", rgb(97, 65), exact, all},
  {"layers_ratio_reversible_truncated", opj, "-r 40,12 -n 4", rgb(97, 65), nearer, all},
  {"layers_ratio_lossy", opj, "-r 60,30,10 -n 4 -I", rgb(97, 65), peer, all, "layers=3 levels=3 reversible=0"},
  {"layers_ratio_lossy_to_full", opj, "-r 40,10,1 -n 4 -I", rgb(67, 45), peer, all},
  {"layers_psnr_lossy", opj, "-q 28,34,40 -n 4 -I", grey(97, 65), peer, all},
  // Code-block style switches, alone and combined.
  {"mode_bypass", opj, "-M 1 -n 3", grey(67, 45), exact, native},
  {"mode_reset", opj, "-M 2 -n 3", grey(67, 45), exact, native},
  {"mode_restart", opj, "-M 4 -n 3", grey(67, 45), exact, native},
  {"mode_causal", opj, "-M 8 -n 3", grey(67, 45), exact, native},
  {"mode_erterm", opj, "-M 16 -n 3", grey(67, 45), exact, native},
  {"mode_segmark", opj, "-M 32 -n 3", grey(67, 45), exact, native},
  {"mode_bypass_layers", opj, "-M 1 -r 30,10,3,1 -n 3", rgb(67, 45), exact, native},
  {"mode_restart_layers", opj, "-M 4 -r 30,10,1 -n 3", rgb(67, 45), exact, native},
  {"mode_bypass_restart", opj, "-M 5 -r 20,1 -n 3", grey(67, 45), exact, native},
  {"mode_bypass_erterm", opj, "-M 17 -r 20,1 -n 3", grey(67, 45), exact, native, "cb_style=17"},
  {"mode_causal_segmark", opj, "-M 40 -n 3", grey(67, 45), exact, native, "cb_style=40"},
  {"mode_reset_restart_segmark", opj, "-M 38 -r 20,1 -n 3", grey(67, 45), exact, native},
  {"mode_all", opj, "-M 63 -r 30,10,1 -n 4", rgb(67, 45), exact, native, "cb_style=63"},
  {"mode_all_lossy", opj, "-M 63 -I -r 10 -n 4", rgb(67, 45), peer, all},
  {"mode_bypass_lossy_layers", opj, "-M 1 -I -r 40,10,4 -n 3", grey(67, 45), peer, all},
  // Region of interest (maximum shift).
  {"roi_grey", opj, "-ROI c=0,U=5 -n 3", grey(67, 45), exact, all},
  {"roi_rgb", opj, "-ROI c=1,U=12 -n 3 -r 10,1", rgb(67, 45), exact, all},
  {"roi_lossy", opj, "-ROI c=0,U=20 -I -n 3 -r 8", rgb(67, 45), peer, all},
  // Bit depths (raw input; opj_compress takes only even depths that way),
  // signed samples.
  {"depth_1", grk, "-n 3", raw(67, 45, 1, 1), exact, all},
  {"depth_2", opj, "-n 3", raw(67, 45, 1, 2), exact, native},
  {"depth_3", grk, "-n 3", raw(67, 45, 1, 3), exact, native},
  {"depth_4", opj, "-n 3", raw(67, 45, 1, 4), exact, native},
  {"depth_5", grk, "-n 3", raw(67, 45, 1, 5), exact, native},
  {"depth_6", opj, "-n 3", raw(67, 45, 1, 6), exact, native},
  {"depth_7", grk, "-n 3", raw(67, 45, 1, 7), exact, native},
  {"depth_9", grk, "-n 3", raw(67, 45, 1, 9), exact, native},
  {"depth_10", opj, "-n 3", raw(67, 45, 1, 10), exact, native},
  {"depth_11", grk, "-n 3", raw(67, 45, 1, 11), exact, native},
  {"depth_12", opj, "-n 3", raw(67, 45, 3, 12), exact, all, "depth=12 signed=0 components=3"},
  {"depth_13", grk, "-n 3", raw(67, 45, 1, 13), exact, native},
  {"depth_14", opj, "-n 3", raw(67, 45, 1, 14), exact, native},
  {"depth_15", grk, "-n 3", raw(67, 45, 1, 15), exact, native},
  {"depth_16", opj, "-n 6", raw(67, 45, 3, 16), exact, all},
  {"depth_4_lossy", opj, "-n 3 -I", raw(67, 45, 1, 4), peer, all},
  {"depth_12_lossy", opj, "-n 4 -I -r 6", raw(67, 45, 3, 12), peer, all},
  {"depth_16_lossy", opj, "-n 4 -I", raw(67, 45, 1, 16), nearer, all},
  {"signed_8", opj, "-n 3", raw(67, 45, 1, 8, true), exact, native},
  {"signed_3", grk, "-n 3", raw(67, 45, 1, 3, true), exact, native},
  {"signed_12_rgb", opj, "-n 4", raw(67, 45, 3, 12, true), exact, all},
  {"signed_16", opj, "-n 4", raw(67, 45, 1, 16, true), exact, all, "depth=16 signed=1"},
  {"signed_8_lossy", opj, "-n 3 -I", raw(67, 45, 3, 8, true), peer, all},
  {"signed_12_lossy", opj, "-n 3 -I -r 5", raw(67, 45, 1, 12, true), peer, all},
  // Component counts and the component transform.
  {"components_2", opj, "-n 3", raw(67, 45, 2, 8), exact, native},
  {"components_3_no_mct", opj, "-n 3 -mct 0", raw(67, 45, 3, 8), exact, native, "colour=10"},
  {"components_4", opj, "-n 3", raw(67, 45, 4, 8), exact, native},
  {"components_5_mct", opj, "-n 3 -mct 1", raw(67, 45, 5, 10), exact, all},
  {"components_4_lossy", opj, "-n 3 -I", raw(67, 45, 4, 8), peer, all},
  {"components_3_lossy_no_mct", opj, "-n 3 -I -mct 0", raw(67, 45, 3, 8), peer, all},
  // Sub-sampled components. opj_compress reads w*h/(dx*dy) raw samples per
  // component, so sizes are multiples of the factors; the peer decoders turn
  // three components sub-sampled like 4:2:0 into RGB, so the lossy cases
  // avoid that pattern.
  {"subsampled_420", opj, "-n 3", sub(66, 44, 3, "1x1:2x2:2x2"), exact, all},
  {"subsampled_mixed", opj, "-n 2", sub(66, 42, 4, "1x1:2x1:1x2:3x3"), exact, native},
  {"subsampled_lossy", opj, "-n 3 -I", sub(66, 44, 3, "1x1:1x2:2x1"), peer, all},
  {"subsampled_4_lossy", opj, "-n 3 -I", sub(66, 44, 4, "1x1:2x2:2x2:1x1"), peer, all},
  {"subsampled_offset", opj, "-n 2", offset(sub(34, 22, 3, "1x1:2x2:2x2"), 4, 6), exact, native},
  {"subsampled_offset_tiles", opj, "-n 2 -t 16,16 -T 2,2", offset(sub(34, 22, 2, "1x1:2x2"), 4, 6), exact, native},
  // Image and tile offsets.
  {"offset_image", opj, "-n 3", offset(grey(67, 45), 13, 7), exact, native},
  {"offset_image_tiles", opj, "-n 3 -T 5,3 -t 64,64",
   offset(rgb(130, 97), 13, 7), exact, all,
   "x0=13 y0=7 tile_x0=5 tile_y0=3 width=130 height=97 grid_width=143 grid_height=104 tile_width=64 tile_height=64 "
   "tiles=6"},
  {"offset_tiles_small", opj, "-n 2 -T 1,2 -t 16,16", offset(grey(33, 21), 3, 5), exact, native},
  {"offset_tiles_lossy", opj, "-n 3 -T 5,3 -t 32,32 -I", offset(rgb(67, 45), 13, 7), peer, all},
  {"tiles_uneven", opj, "-t 20,12 -n 2", rgb(67, 45), exact, native, "colour=20 components=3 tiles=16"},
  {"tiles_lossy", opj, "-t 32,32 -n 3 -I", rgb(67, 45), peer, all},
  // Decomposition levels 0 to 8.
  {"levels_0", opj, "-n 1", grey(67, 45), exact, native},
  {"levels_1", opj, "-n 2", grey(67, 45), exact, native},
  {"levels_2", opj, "-n 3", grey(67, 45), exact, native,
   "colour=10 jp2=0 components=1 width=67 height=45 levels=2 markers=0 guard_bits=2 reversible=1 precinct0=15,15 "
   "precinct2=15,15"},
  {"levels_3", opj, "-n 4", grey(67, 45), exact, native},
  {"levels_4", opj, "-n 5", grey(67, 45), exact, native},
  {"levels_5", opj, "-n 6", grey(67, 45), exact, native},
  {"levels_6", opj, "-n 7", grey(130, 97), exact, native},
  {"levels_7", opj, "-n 8", grey(130, 130), exact, native},
  {"levels_8", opj, "-n 9", grey(260, 256), exact, native, "levels=8"},
  {"levels_0_lossy", opj, "-n 1 -I", grey(67, 45), nearer, all},
  {"levels_5_lossy", opj, "-n 6 -I", grey(67, 45), peer, all},
  {"levels_8_lossy", opj, "-n 9 -I -r 10", grey(260, 256), peer, all},
  // Degenerate sizes.
  {"size_1x1", opj, "-n 1", raw(1, 1, 1, 8), exact, native},
  {"size_1x1_rgb", opj, "-n 1", raw(1, 1, 3, 8), exact, native},
  {"size_1x37", opj, "-n 1", raw(1, 37, 1, 8), exact, native},
  {"size_37x1", opj, "-n 1", raw(37, 1, 1, 8), exact, native},
  {"size_2x3", opj, "-n 2", raw(2, 3, 1, 8), exact, native},
  {"size_1x1_lossy", opj, "-n 1 -I", raw(1, 1, 1, 8), peer, all},
  {"size_37x1_lossy", opj, "-n 1 -I", raw(37, 1, 1, 8), nearer, all},
  {"size_5x37_lossy", opj, "-n 3 -I", raw(5, 37, 1, 8), peer, all},
  // The irreversible path more broadly; guard bits.
  {"lossy_grey", opj, "-I", grey(97, 65), peer, all},
  {"lossy_rgb", opj, "-I -n 5", rgb(97, 65), peer, all},
  {"lossy_large", opj, "-I -n 6 -r 8", rgb(300, 200), peer, all},
  {"lossless_large", opj, "-n 6", rgb(300, 200), exact, native},
  {"guard_bits_1", opj, "-GuardBits 1 -n 3", grey(67, 45), exact, native, "guard_bits=1"},
  {"guard_bits_4_lossy", opj, "-GuardBits 4 -n 3 -I", grey(67, 45), peer, all, "guard_bits=4 reversible=0"},
  // JP2 files.
  {"jp2_grey", opj, "-n 3", grey(67, 45), exact, native, "colour=10 jp2=1", ".jp2"},
  {"jp2_rgb_no_mct", opj, "-n 3 -mct 0", rgb(67, 45), exact, native, "colour=20 jp2=1", ".jp2"},
  {"jp2_rgb_lossy", opj, "-n 3 -I", rgb(67, 45), peer, all, "colour=20 jp2=1 reversible=0", ".jp2"},
  {"jp2_depth_12", opj, "-n 3", raw(67, 45, 3, 12), exact, all, "", ".jp2"},
  {"jp2_components_4", opj, "-n 3", raw(67, 45, 4, 8), exact, native, "", ".jp2"},
  {"jp2_signed", opj, "-n 3", raw(67, 45, 1, 10, true), exact, native, "", ".jp2"},
  // Codestreams from grk_compress.
  {"grk_rgb", grk, "-n 4", rgb(67, 45), exact, native},
  {"grk_layers_sop_eph_tileparts", grk, "-S -E -u R -p RPCL -r 20,5,1 -t 32,32 -n 3", rgb(67, 45), exact, native},
  {"grk_precincts_pcrl", grk, "-p PCRL -c [32,32],[16,16] -b 16,16 -n 4", grey(97, 65), exact, native},
  {"grk_mode_all", grk, "-M 63 -r 20,1 -n 3", grey(67, 45), exact, native},
  {"grk_poc", grk, "-P T0=0,0,1,3,3,CPRL/T0=0,0,2,4,3,LRCP -r 10,1 -n 4",
   rgb(67, 45), exact, native, "", ".j2k", Fixup::drop_tile_part_poc},
  {"grk_offsets", grk, "-T 5,3 -t 32,32 -n 3", offset(rgb(67, 45), 13, 7), exact, native},
  {"grk_depth_1_tiles", grk, "-t 16,16 -n 2 -M 4", raw(33, 21, 1, 1), exact, native},
  // (grk_compress misreads signed raw samples above 8 bits.)
  {"grk_signed_8", grk, "-n 3", raw(33, 21, 2, 8, true), exact, native},
  {"grk_lossy", grk, "-I -n 4 -r 10", rgb(67, 45), peer, all},
  {"grk_lossy_jp2", grk, "-I -n 3 -q 35", grey(67, 45), peer, all, "", ".jp2"},

};

// Sources for moving packet headers into PPM and PPT segments: every packet
// starts with SOP and its header ends with EPH.
inline const Case kPackedSources[] = {
  {"packed_layers_precincts", opj, "-SOP -EPH -r 30,10,1 -n 4 -c [32,32],[16,16] -p RLCP", rgb(67, 45), exact, all},
  {"packed_tiles_tileparts", opj, "-SOP -EPH -t 32,32 -TP R -p RPCL -r 20,1 -n 3", rgb(67, 45), exact, all},
  {"packed_lossy_tiles", opj, "-SOP -EPH -I -r 40,20 -t 48,32 -p PCRL -n 3 -b 16,16", grey(97, 65), peer, all},
  {"packed_tiles_rgb", opj, "-SOP -EPH -t 32,32 -r 20,1 -n 3", rgb(67, 45), exact, all},
  {"packed_tileparts_grey", opj, "-SOP -EPH -t 32,32 -TP R -r 20,1 -n 3", grey(67, 45), exact, all},
  {"packed_poc_tiles", opj,
   "-SOP -EPH -t 40,32 -r 8,3,1 -n 3 -POC T1=0,0,3,2,3,CPRL/T1=2,0,3,3,3,LRCP/T4=0,0,3,3,2,RLCP/T4=0,2,3,3,3,RPCL",
   rgb(67, 45), exact, all},
};
// clang-format on

// The cases this build runs: all of them where the peers can run, else
// those that the Windows build reads from files.
inline std::vector<Case> cases_here(const Case* begin, const Case* end) {
  std::vector<Case> out;
  for (const Case* c = begin; c != end; ++c) {
#ifdef _WIN32
    if (c->platforms != Platforms::all) continue;
#endif
    out.push_back(*c);
  }
  return out;
}

inline uint32_t be16(const std::vector<uint8_t>& b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// The codestream without the given marker segments in tile-part headers
// (Psot adjusted); empty when the layout is unexpected.
inline std::vector<uint8_t> drop_tile_part_segments(const std::vector<uint8_t>& s, uint32_t marker) {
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
        out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(q),
                   s.begin() + static_cast<std::ptrdiff_t>(next));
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

// ---------------------------------------------------------------------------
// The files of a case, made by the peers into one directory: the stream
// (fixed up), the encoder's command line and, where the case compares with
// it, opj_decompress's decode. Native tests make them on the spot; the
// Windows build reads them from the corpus made beforehand.

// Empty when the peers a case needs are on PATH, else which are missing.
inline std::string missing_peers(const Case& c) {
  return c.reference == Reference::source ? missing_tools({program(c.encoder)})
                                          : missing_tools({program(c.encoder), "opj_decompress"});
}

inline fs::path stream_file(const Case& c, const fs::path& dir) { return dir / (std::string("stream") + c.extension); }

inline bool make_case_files(const Case& c, const fs::path& dir, std::string* message) {
  const fs::path stream = encode(c.encoder, c.options, c.image, c.extension, dir, message);
  if (stream.empty()) return false;
  if (!write_file(dir / "command.txt", std::vector<uint8_t>(message->begin(), message->end()))) {
    *message = "cannot write " + (dir / "command.txt").string();
    return false;
  }
  if (c.fixup == Fixup::drop_tile_part_poc) {
    const std::vector<uint8_t> fixed = drop_tile_part_segments(read_file(stream), 0xFF5F);
    if (fixed.empty() || !write_file(stream, fixed)) {
      *message = "unexpected codestream layout from " + *message;
      return false;
    }
  }
  return c.reference == Reference::source || reference_decode(stream, dir, message);
}

struct CaseFiles {
  std::vector<uint8_t> stream;
  std::vector<Plane> reference;  // opj_decompress's decode; empty for Reference::source
  std::string command;           // how the stream was made
};

inline bool load_case_files(const Case& c, const fs::path& dir, CaseFiles* out, std::string* message) {
  out->stream = read_file(stream_file(c, dir));
  out->command = read_text(dir / "command.txt");
  if (out->stream.empty()) {
    *message = "no stream " + stream_file(c, dir).string();
    return false;
  }
  return c.reference == Reference::source || read_reference(dir, c.image.components, &out->reference, message);
}

}  // namespace kestrove::interop
