// JP2_Compress_Image: checks, the image block, the JP2 boxes and the main
// header, the target shared among the tiles, then tile by tile: source
// lines pulled and transformed, code-blocks coded as their rows complete,
// passes shared among the layers, the tile-part header and the packets.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/encoder.h"
#include "common/integer.h"
#include "packets/packet_encoder.h"
#include "rate/band_parameters.h"
#include "rate/hull.h"
#include "rate/layer_allocation.h"
#include "rate/layer_trim.h"
#include "rate/slope_floor.h"
#include "rate/tile_budgets.h"
#include "syntax/header_writer.h"
#include "syntax/jp2_boxes.h"
#include "transforms/sample_intake.h"
#include "transforms/strip_encoder.h"
#include "transforms/strip_intake.h"

namespace kestrove {
namespace {

uint32_t magnitude(int8_t depth) { return static_cast<uint32_t>(depth < 0 ? -depth : depth); }

bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// Checks of the parameters, in the order the interface fixes; nothing is
// written before they pass.
int32_t check_parameters(EncoderHandle& h) {
  MainHeader& m = h.main;
  if (!h.input.callback) return JP2_ERR_NO_INPUT;
  if (!h.output.write) return JP2_ERR_NO_OUTPUT;
  if (m.xsiz == 0 || m.ysiz == 0) return JP2_ERR_GEOMETRY;
  if (m.xtsiz == 0) m.xtsiz = m.xsiz;
  if (m.ytsiz == 0) m.ytsiz = m.ysiz;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    if (h.coding.width[c] == 0) return JP2_ERR_NO_WIDTH;
    if (h.coding.height[c] == 0) return JP2_ERR_NO_HEIGHT;
    if (m.depth[c] == 0) return JP2_ERR_BIT_DEPTH;
  }
  if (m.xosiz < m.xtosiz || m.yosiz < m.ytosiz || m.xosiz >= uint64_t{m.xtosiz} + m.xtsiz ||
      m.yosiz >= uint64_t{m.ytosiz} + m.ytsiz)
    return JP2_ERR_OFFSETS;
  // The tile grid the checks below walk.
  const uint64_t across = ceil_div(m.xsiz - m.xtosiz, m.xtsiz), down = ceil_div(m.ysiz - m.ytosiz, m.ytsiz);
  if (across * down != m.tile_count) return JP2_ERR_INTERNAL;
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    const uint8_t order = m.tiles[t].progression;
    if (order != kRPCL && order != kPCRL) continue;
    for (uint32_t c = 0; c < m.csiz; ++c)
      if (!power_of_two(m.xrsiz[c]) || !power_of_two(m.yrsiz[c])) return JP2_ERR_SUBSAMPLING;
  }
  h.coding.component_transform = 0;
  if (h.coding.colour_type == kColourRgb) {
    if (m.csiz < 3) return JP2_ERR_COMPONENTS;
    for (uint32_t c = 1; c < 3; ++c)
      if (m.xrsiz[c] != m.xrsiz[0] || m.yrsiz[c] != m.yrsiz[0] || m.depth[c] != m.depth[0])
        return JP2_ERR_MCT_COMPONENTS;
    // The three coded with the same wavelet in every tile (their levels may
    // differ).
    for (uint32_t t = 0; t < m.tile_count; ++t) {
      const ComponentCoding* cc = m.tiles[t].components;
      for (uint32_t c = 1; c < 3; ++c)
        if (cc[c].style.transform != cc[0].style.transform) return JP2_ERR_MCT_TRANSFORM;
    }
    h.coding.component_transform = 1;
  } else if (h.coding.colour_type != kColourGrey) {
    return JP2_ERR_COLOUR_TYPE;
  }
  for (uint32_t t = 0; t < m.tile_count; ++t)
    m.tiles[t].component_transform = static_cast<uint8_t>(h.coding.component_transform);
  m.component_transform = static_cast<uint8_t>(h.coding.component_transform);
  return 0;
}

// The image block: the source line buffer first, two rows of samples, the
// three component planes under the component transform, the output buffer.
int32_t carve_image_block(EncoderHandle& h) {
  const MainHeader& m = h.main;
  uint32_t widest = 1;
  for (uint32_t c = 0; c < m.csiz; ++c) widest = std::max(widest, magnitude(m.depth[c]));
  const uint64_t sample_bytes = widest <= 8 ? 1 : widest <= 16 ? 2 : 4;
  const uint64_t w = m.xtsiz;
  int32_t* rows[2] = {};
  int32_t* planes[3] = {};
  uint8_t* line = nullptr;
  uint8_t* out = nullptr;
  const bool mct = h.coding.component_transform != 0;
  auto layout = [&](Carve& k) {
    line = k.take<uint8_t>(sample_bytes * w);
    for (auto*& r : rows) r = k.take<int32_t>(w);
    for (uint32_t i = 0; mct && i < 3; ++i) planes[i] = k.take<int32_t>(w);
    out = k.take<uint8_t>(h.output.capacity);
  };
  if (int32_t st = carve_block(h.alloc, layout, &h.image_raw)) return st;
  h.coding.line = line;
  for (uint32_t i = 0; i < 3; ++i) h.coding.planes[i] = planes[i];
  h.coding.rows[0] = rows[0];
  h.coding.rows[1] = rows[1];
  h.output.buffer = out;
  return 0;
}

// Raw bits of the image: depth x width x height over the components.
uint64_t raw_image_bits(const EncoderHandle& h) {
  uint64_t bits = 0;
  for (uint32_t c = 0; c < h.main.csiz; ++c)
    bits += uint64_t{magnitude(h.main.depth[c])} * h.coding.width[c] * h.coding.height[c];
  return bits;
}

uint32_t band_count(uint32_t levels) { return 3 * levels + 1; }

// Orientation and resolution of band i (0 = LL, then HL, LH, HH from
// resolution 1 up).
uint32_t band_resolution(uint32_t i) { return i == 0 ? 0 : (i - 1) / 3 + 1; }
uint32_t band_orientation(uint32_t i) { return i == 0 ? 0 : (i - 1) % 3 + 1; }

BandInput band_input(const EncoderHandle& h, const ComponentCoding& cc, uint32_t component, uint32_t band,
                     double ratio) {
  BandInput in{};
  in.reversible = cc.style.transform == 1;
  in.style = cc.quant.style;
  in.depth = magnitude(h.main.depth[component]);
  in.guard_bits = cc.quant.guard_bits;
  in.roi = h.params.roi_count != 0;
  in.ratio = ratio;
  in.levels = cc.style.levels;
  in.resolution = band_resolution(band);
  in.orientation = band_orientation(band);
  in.mct = h.coding.component_transform != 0;
  in.component = component;
  return in;
}

// Exponents and mantissas of every band of every tile-component, for QCD
// and QCC, and the region shift.
int32_t set_quantisation(EncoderHandle& h, double ratio) {
  MainHeader& m = h.main;
  for (uint32_t t = 0; t < m.tile_count; ++t) {
    for (uint32_t c = 0; c < m.csiz; ++c) {
      ComponentCoding& cc = m.tiles[t].components[c];
      Quantisation& q = cc.quant;
      const uint32_t bands = band_count(cc.style.levels);
      int32_t largest_mb = 0;
      for (uint32_t b = 0; b < bands; ++b) {
        const BandParameters p = band_parameters(band_input(h, cc, c, b, ratio));
        q.exponents[b] = static_cast<uint8_t>(p.exponent);
        q.mantissas[b] = static_cast<uint16_t>(p.mantissa);
        largest_mb = std::max(largest_mb, p.mb);
      }
      q.count = static_cast<uint8_t>(q.style == kQuantDerived ? 1 : bands);
      cc.roi_shift = 0;
      if (h.params.roi_count) {
        // The shifted region keeps Mb planes above the shift: 2 Mb of the 31
        // a coefficient has.
        if (largest_mb > 16 || 2 * largest_mb > static_cast<int32_t>(kMaxBitPlanes)) return JP2_ERR_ROI_SHIFT;
        cc.roi_shift = static_cast<uint8_t>(largest_mb);
      }
    }
  }
  return 0;
}

// Precincts of a tile that hold part of its resolution: each takes at least
// one byte of a target.
uint64_t nonempty_precincts(const EncoderHandle& h, const Tile& t) {
  uint64_t n = 0;
  for (uint32_t c = 0; c < h.main.csiz; ++c) {
    const TileComponent& tc = t.components[c];
    for (uint32_t r = 0; r <= tc.style->levels; ++r) {
      Resolution res{};
      resolution_bounds(tc, r, &res);
      const uint64_t count = uint64_t{res.npw} * res.nph;
      for (uint64_t k = 0; k < count; ++k) {
        Precinct p{};
        precinct_bounds(res, static_cast<uint32_t>(k), &p);
        n += !p.empty;
      }
    }
  }
  return n;
}

// The least the tile's packets take: every layer's packet of a non-empty
// precinct has a header of at least one byte (a 1 bit and a tag-tree bit
// per band when no code-block gives anything), with its SOP segment and EPH
// marker when they are on.
uint64_t packet_floor(const EncoderHandle& h, const Tile& t) {
  const uint64_t packet = 1 + (t.coding->sop ? 6 : 0) + (t.coding->eph ? 2 : 0);
  return nonempty_precincts(h, t) * t.coding->layers * packet;
}

// A region in thousandths of the image, on the reference grid (inclusive).
RoiRect region_on_grid(const MainHeader& m, const RegionOfInterest& r) {
  const uint64_t w = m.xsiz - m.xosiz, hh = m.ysiz - m.yosiz;
  return RoiRect{static_cast<uint32_t>(m.xosiz + w * r.x / 1000), static_cast<uint32_t>(m.yosiz + hh * r.y / 1000),
                 static_cast<uint32_t>(m.xosiz + (uint64_t{r.x} + r.width) * w / 1000),
                 static_cast<uint32_t>(m.yosiz + (uint64_t{r.y} + r.height) * hh / 1000)};
}

uint64_t overlap(const RoiRect& r, const Tile& t) {
  const uint64_t x0 = std::max<uint64_t>(r.x0, t.tx0), x1 = std::min<uint64_t>(uint64_t{r.x1} + 1, t.tx1);
  const uint64_t y0 = std::max<uint64_t>(r.y0, t.ty0), y1 = std::min<uint64_t>(uint64_t{r.y1} + 1, t.ty1);
  return x0 < x1 && y0 < y1 ? (x1 - x0) * (y1 - y0) : 0;
}

// Shares a target among the tiles: every tile first gets the least its
// packets take (its floor), then a share of what is left after all headers;
// `region` receives the part of each share meant for the regions.
int32_t share_target(EncoderHandle& h, uint32_t main_end, uint32_t* budgets, uint32_t* floors, uint32_t* region,
                     uint32_t* last_header) {
  const MainHeader& m = h.main;
  const TileGrid& g = h.params.grid;
  uint64_t headers = uint64_t{main_end} + 2;
  uint64_t floor_total = 0;
  for (uint32_t t = 0; t < g.count; ++t) {
    uint32_t size = 0;
    if (int32_t st = tile_part_header_size(m, t, &size)) return st;
    headers += size;
    *last_header = size;
    const uint64_t n = packet_floor(h, g.tiles[t]);
    budgets[t] = floors[t] = static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu));
    region[t] = 0;
    floor_total += n;
  }
  const uint64_t target = h.coding.target_size;
  if (target < headers + floor_total) return JP2_ERR_TARGET_TOO_SMALL;
  const uint64_t data = target - headers - floor_total;
  auto grow = [&](uint32_t t, uint64_t extra) {
    budgets[t] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{budgets[t]} + extra, 0xFFFFFFFFu));
  };
  const uint64_t image_w = std::max<uint64_t>(m.xsiz - m.xosiz, 1), image_h = std::max<uint64_t>(m.ysiz - m.yosiz, 1);
  if (g.count > 1 && h.params.roi_count) {
    // The regions' part: what they need at full quality (about a quarter of
    // their raw size), less with a lower enhancement, at least their share
    // by area and at most half the data, so that the background always has
    // the rest.
    RoiRect rects[kMaxRegions];
    for (uint32_t i = 0; i < h.params.roi_count; ++i) rects[i] = region_on_grid(m, h.params.roi[i]);
    uint64_t region_area = 0, background_area = 0;
    for (uint32_t t = 0; t < g.count; ++t) {
      const uint64_t tile_area = uint64_t{g.tiles[t].tx1 - g.tiles[t].tx0} * (g.tiles[t].ty1 - g.tiles[t].ty0);
      uint64_t o = 0;
      for (uint32_t i = 0; i < h.params.roi_count; ++i) o += overlap(rects[i], g.tiles[t]);
      region_area += std::min(o, tile_area);
      background_area += tile_area - std::min(o, tile_area);
    }
    uint64_t raw = 0;
    for (uint32_t c = 0; c < m.csiz; ++c)
      raw += uint64_t{(magnitude(m.depth[c]) + 7) / 8} * h.coding.width[c] * h.coding.height[c];
    const double part = static_cast<double>(region_area) / static_cast<double>(region_area + background_area);
    const double need = static_cast<double>(raw) * part / 4 * h.params.roi_enhance / 10;
    const double d = static_cast<double>(data);
    const uint64_t share = region_area ? static_cast<uint64_t>(std::max(std::min(need, d / 2), d * part)) : 0;
    const uint64_t background = data - std::min(share, data);
    for (uint32_t t = 0; t < g.count; ++t) {
      const Tile& tile = g.tiles[t];
      const uint64_t tile_area = uint64_t{tile.tx1 - tile.tx0} * (tile.ty1 - tile.ty0);
      uint64_t o = 0;
      for (uint32_t i = 0; i < h.params.roi_count; ++i) o += overlap(rects[i], tile);
      o = std::min(o, tile_area);
      uint64_t extra = region_area ? static_cast<uint64_t>(static_cast<double>(o) * share / region_area) : 0;
      region[t] = static_cast<uint32_t>(std::min<uint64_t>(extra, 0xFFFFFFFFu));
      if (background_area)
        extra += static_cast<uint64_t>(static_cast<double>(tile_area - o) * background / background_area);
      grow(t, extra);
    }
  } else {
    for (uint32_t t = 0; t < g.count; ++t) {
      const Tile& tile = g.tiles[t];
      const double share = (static_cast<double>(tile.tx1 - tile.tx0) / image_w) *
                           (static_cast<double>(tile.ty1 - tile.ty0) / image_h) * static_cast<double>(data);
      grow(t, static_cast<uint64_t>(share));
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// One tile.

// Working state of the tile being coded, released whatever happens.
struct TileWork {
  const Allocator* a;
  uint32_t components;
  ComponentEncode* encode;  // per component
  StripEncoder** strips;
  StripIntake** intakes;
  void** strip_raw;
  void** intake_raw;
  BandCoding* coding;  // 3 NL + 1 per component, at band_base[c]
  uint32_t* band_base;
  RoiRect* rois;  // kMaxRegions per component
  RateBlock* blocks;
  uint32_t* block_base;  // first rate block of each component
  uint32_t block_count;
  uint32_t* rates;         // per block, as many entries as its band allows passes, plus one
  double* distortions;     // the same
  uint64_t* record_base;   // first entry of each block in rates and distortions
  uint32_t* header_capacity;  // per tile precinct
  uint32_t* precinct_base;    // first tile precinct of each component
  uint32_t precinct_count;
  uint64_t region_bytes;  // what the regions' planes take, all passes
  uint32_t budgets[kMaxLayers];
  SlopeFloor* floor;    // with a target and no regions: what later blocks need not code
  BlockCoders* coders;  // with a pool: the code-blocks' workers, shared by the components
  void* coders_raw;
  // With a pool and three components under the component transform: the
  // caller's lines held until they are converted together, ring_lines of
  // each of the three, ring_bytes apart, and a converted line of scratch per
  // thread, ring_width samples each.
  uint8_t* ring;
  uint32_t ring_lines;
  uint32_t ring_bytes;
  uint32_t ring_width;
  int32_t* scratch;
  void* ring_raw;
  void* raw;
  void* rate_raw;
};

// Releases every block of the tile's work, going on past a failure; the
// first failing release is returned.
int32_t release_tile_work(TileWork& w, Tile& t) {
  int32_t first = 0;
  auto note = [&](int32_t st) {
    if (!first) first = st;
  };
  // No block is left on the pool when coding stops early.
  if (w.coders) block_coders_wait(*w.coders);
  note(mem_release(*w.a, w.coders_raw));
  note(mem_release(*w.a, w.ring_raw));
  for (uint32_t c = 0; w.raw && c < w.components; ++c) {
    if (w.strip_raw[c]) note(mem_release(*w.a, w.strip_raw[c]));
    note(mem_release(*w.a, w.intake_raw[c]));
    note(release_encoder_subtree(*w.a, t.components[c], w.encode[c]));
  }
  note(mem_release(*w.a, w.rate_raw));
  note(mem_release(*w.a, w.raw));
  return first;
}

struct SinkContext {
  EncoderHandle* h;
  TileWork* w;
  uint32_t component;
  bool hull;           // rate allocation will run
  uint32_t roi_shift;  // of the tile-component
};

// A coded block: its bytes into the store, its figures into the rate
// records, its pass lengths into the packet encoder's.
int32_t store_block(void* user, const CodedBlock& b) {
  SinkContext& s = *static_cast<SinkContext*>(user);
  TileWork& w = *s.w;
  const BlockEncodeResult& r = *b.result;
  CodeBlock& cb = *b.block;
  const ComponentEncode& e = w.encode[s.component];
  // The band's Mb (and the region's shift) bound the planes a header can
  // announce: too few guard bits for the data.
  if (r.planes > b.precinct_band->mb + static_cast<int32_t>(s.roi_shift)) return JP2_ERR_VALUE;
  cb.passes = r.passes;
  cb.bytes = r.bytes;
  cb.coded_planes = r.planes;
  cb.data = nullptr;
  if (r.bytes) {
    cb.data = store_coded_bytes(s.h->store, s.h->alloc, b.data, r.bytes);
    if (!cb.data) return JP2_ERR_MEMORY;
  }
  if (e.pass_slots) {
    uint32_t* lengths = block_pass_lengths(e, cb);
    for (int32_t p = 0; p < r.passes && static_cast<uint32_t>(p) < e.pass_slots; ++p) lengths[p] = r.segments[p];
  }
  const uint32_t index = w.block_base[s.component] + cb.index;
  RateBlock& rb = w.blocks[index];
  uint32_t* rates = w.rates + w.record_base[index];
  double* distortions = w.distortions + w.record_base[index];
  const uint32_t n = static_cast<uint32_t>(r.passes);
  if (s.roi_shift && static_cast<uint32_t>(r.planes) > s.roi_shift && n) {
    // The passes of the planes above the shift.
    const uint32_t region = std::min(3 * (static_cast<uint32_t>(r.planes) - 1 - s.roi_shift) + 1, n);
    w.region_bytes += r.rates[n - region];
  }
  std::memcpy(rates, r.rates, sizeof(uint32_t) * (n + 1));
  std::memcpy(distortions, r.distortions, sizeof(double) * (n + 1));
  if (s.hull && n) convex_hull(rates, distortions, n);
  if (w.floor) slope_floor_add(*w.floor, rates, distortions, n);
  rb.R = rates;
  rb.D = distortions;
  rb.n = n;
  rb.total = r.bytes;
  return 0;
}

double next_slope_floor(void* user) { return slope_floor_next(*static_cast<SlopeFloor*>(user)); }

// The packet encoder behind the rate allocator's exact header sizes. The
// allocator's layer choices are copied into the packet encoder's records
// before each header pass.
struct Oracle {
  TileWork* w;
  TileEncode* te;
  Tile* tile;
  uint32_t components;
};

void copy_contributions(Oracle& o, uint32_t first_block, uint32_t count, uint32_t component, uint32_t layers) {
  const ComponentEncode& e = o.w->encode[component];
  for (uint32_t i = 0; i < count; ++i) {
    const RateBlock& rb = o.w->blocks[o.w->block_base[component] + first_block + i];
    Contribution* c = e.contributions + uint64_t{first_block + i} * e.layers;
    for (uint32_t l = 0; l < layers; ++l) c[l] = Contribution{rb.layer_passes[l], rb.layer_bytes[l]};
  }
}

void copy_all(Oracle& o, uint32_t layers) {
  for (uint32_t c = 0; c < o.components; ++c) copy_contributions(o, 0, o.tile->components[c].block_count, c, layers);
}

int32_t oracle_write(void* user, uint32_t layer, uint64_t* size) {
  Oracle& o = *static_cast<Oracle*>(user);
  copy_all(o, layer + 1);
  return write_tile_headers(*o.te, layer, size);
}

int32_t oracle_rewrite(void* user, uint32_t precinct, uint32_t layer, int64_t* change) {
  Oracle& o = *static_cast<Oracle*>(user);
  uint32_t c = 0;
  while (c + 1 < o.components && precinct >= o.w->precinct_base[c + 1]) ++c;
  const uint32_t local = precinct - o.w->precinct_base[c];
  // The precinct's blocks follow one another in the subtree.
  bool done = false;
  for_each_precinct(o.tile->components[c], [&](uint32_t, const Resolution&, const Precinct& p) {
    if (done || p.index != local) return;
    copy_contributions(o, p.first_block, p.code_blocks, c, layer + 1);
    done = true;
  });
  return rewrite_precinct_headers(*o.te, precinct, layer, change);
}

void oracle_reset(void* user) { reset_packet_sequence(*static_cast<Oracle*>(user)->te); }

// The tile's packets as the layers stand: every header written, all bytes.
int32_t oracle_measure(void* user, uint64_t* size) {
  Oracle& o = *static_cast<Oracle*>(user);
  const uint32_t layers = o.tile->coding->layers;
  copy_all(o, layers);
  uint64_t last = 0;
  if (int32_t st = write_tile_headers(*o.te, layers - 1, &last)) return st;
  reset_packet_sequence(*o.te);
  return tile_packet_bytes(*o.te, size);
}

// Plans and carves the tile's own records once its subtrees exist.
int32_t carve_tile_work(EncoderHandle& h, Tile& t, TileWork& w) {
  const uint32_t n = h.main.csiz;
  uint64_t bands = 0;
  for (uint32_t c = 0; c < n; ++c) bands += band_count(t.components[c].style->levels);
  auto layout = [&](Carve& k) {
    w.encode = k.take<ComponentEncode>(n);
    w.strips = k.take<StripEncoder*>(n);
    w.intakes = k.take<StripIntake*>(n);
    w.strip_raw = k.take<void*>(n);
    w.intake_raw = k.take<void*>(n);
    w.coding = k.take<BandCoding>(bands);
    w.band_base = k.take<uint32_t>(n);
    w.rois = k.take<RoiRect>(uint64_t{kMaxRegions} * n);
    w.block_base = k.take<uint32_t>(n);
    w.precinct_base = k.take<uint32_t>(n);
  };
  return carve_block(h.alloc, layout, &w.raw);
}

// Passes a block of band pb can have: its planes are at most Mb plus the
// region shift (store_block refuses more).
uint64_t pass_records(const PrecinctBand& pb, uint32_t roi_shift) {
  const int64_t planes = std::max<int64_t>(int64_t{pb.mb} + roi_shift, 0);
  const int64_t passes = std::min<int64_t>(planes ? 3 * planes - 2 : 0, kMaxCodeBlockPasses);
  return static_cast<uint64_t>(passes) + 1;
}

int32_t carve_rate_records(EncoderHandle& h, Tile& t, TileWork& w) {
  const uint32_t n = h.main.csiz;
  uint64_t blocks = 0, precincts = 0, records = 0;
  for (uint32_t c = 0; c < n; ++c) {
    w.block_base[c] = static_cast<uint32_t>(blocks);
    w.precinct_base[c] = static_cast<uint32_t>(precincts);
    blocks += t.components[c].block_count;
    precincts += t.components[c].precinct_count;
    const uint32_t shift = t.components[c].coding->roi_shift;
    for_each_precinct(t.components[c], [&](uint32_t, const Resolution& res, const Precinct& p) {
      for_each_block(res, p, [&](const PrecinctBand& pb, const CodeBlock&, uint32_t) {
        records += pass_records(pb, shift);
        return 0;
      });
    });
  }
  if (blocks > 0xFFFFFFFFu || precincts > 0xFFFFFFFFu) return JP2_ERR_MEMORY;
  auto layout = [&](Carve& k) {
    w.blocks = k.take<RateBlock>(blocks);
    w.record_base = k.take<uint64_t>(blocks);
    w.rates = k.take<uint32_t>(records);
    w.distortions = k.take<double>(records);
    w.header_capacity = k.take<uint32_t>(precincts);
    if (h.coding.rate_mode == kRateTarget && !h.params.roi_count) w.floor = k.take<SlopeFloor>(1);
  };
  if (int32_t st = carve_block(h.alloc, layout, &w.rate_raw)) return st;
  w.block_count = static_cast<uint32_t>(blocks);
  w.precinct_count = static_cast<uint32_t>(precincts);
  uint64_t next = 0;
  for (uint32_t c = 0; c < n; ++c) {
    const ComponentEncode& e = w.encode[c];
    const uint32_t shift = t.components[c].coding->roi_shift;
    for (uint32_t k = 0; k < t.components[c].precinct_count; ++k)
      w.header_capacity[w.precinct_base[c] + k] = e.precincts[k].capacity;
    for_each_precinct(t.components[c], [&](uint32_t, const Resolution& res, const Precinct& p) {
      for (uint32_t i = 0; i < p.code_blocks; ++i)
        w.blocks[w.block_base[c] + p.first_block + i].precinct = w.precinct_base[c] + p.index;
      for_each_block(res, p, [&](const PrecinctBand& pb, const CodeBlock& cb, uint32_t) {
        w.record_base[w.block_base[c] + cb.index] = next;
        next += pass_records(pb, shift);
        return 0;
      });
    });
  }
  return 0;
}

// Sets up the subtree, the coding parameters, the intake and the strip
// machine of every component of the tile.
int32_t set_up_tile(EncoderHandle& h, Tile& t, TileWork& w, SinkContext* sinks, bool hull, double ratio) {
  const MainHeader& m = h.main;
  uint32_t base = 0;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    TileComponent& tc = t.components[c];
    if (int32_t st = build_encoder_subtree(h.alloc, t, tc, magnitude(m.depth[c]), w.encode[c])) return st;
    set_band_parameters(tc);
    w.band_base[c] = base;
    const uint32_t bands = band_count(tc.style->levels);
    for (uint32_t b = 0; b < bands; ++b) {
      const BandParameters p = band_parameters(band_input(h, *tc.coding, c, b, ratio));
      const Resolution& res = tc.resolutions[band_resolution(b)];
      const float step = res.precincts[0].bands[b == 0 ? 0 : (b - 1) % 3].step;
      w.coding[base + b] = BandCoding{step, p.weight};
    }
    base += bands;
  }
  if (int32_t st = carve_rate_records(h, t, w)) return st;
  if (h.pool) {
    uint32_t max_w = 1, max_h = 1;
    for (uint32_t c = 0; c < m.csiz; ++c) intake_block_size(t.components[c], &max_w, &max_h);
    if (int32_t st = setup_block_coders(h.alloc, h.pool, max_w, max_h, &w.coders, &w.coders_raw)) return st;
  }
  for (uint32_t c = 0; c < m.csiz; ++c) {
    TileComponent& tc = t.components[c];
    RoiRect* rois = w.rois + uint64_t{kMaxRegions} * c;
    for (uint32_t i = 0; i < h.params.roi_count; ++i) {
      // The grid rectangle in the component's own samples.
      const RoiRect g = region_on_grid(m, h.params.roi[i]);
      rois[i] =
          RoiRect{static_cast<uint32_t>(ceil_div(g.x0, m.xrsiz[c])), static_cast<uint32_t>(ceil_div(g.y0, m.yrsiz[c])),
                  static_cast<uint32_t>(g.x1 / m.xrsiz[c]), static_cast<uint32_t>(g.y1 / m.yrsiz[c])};
    }
    sinks[c] = SinkContext{&h, &w, c, hull, tc.coding->roi_shift};
    const IntakeSetup setup{&tc,
                            w.coding + w.band_base[c],
                            tc.coding->roi_shift,
                            h.params.roi_enhance,
                            rois,
                            h.params.roi_count,
                            store_block,
                            &sinks[c],
                            w.floor ? next_slope_floor : nullptr,
                            w.floor};
    if (int32_t st = setup_strip_intake(h.alloc, setup, &w.intakes[c], &w.intake_raw[c])) return st;
    w.intakes[c]->coders = w.coders;
    if (!tc.height || !tc.width) continue;
    const StripShape shape{tc.width, tc.height,        tc.tcx0,
                           tc.tcy0,  tc.style->levels, static_cast<uint8_t>(tc.style->transform == 1)};
    if (int32_t st =
            setup_strip_encoder(h.alloc, shape, strip_intake_sink, w.intakes[c], &w.strips[c], &w.strip_raw[c]))
      return st;
  }
  if (h.pool && h.coding.component_transform && m.csiz == 3 && w.strips[0] && w.strips[1] && w.strips[2]) {
    // A strip's lines at most, and no more than 64.
    for (uint32_t c = 0; c < 3; ++c) {
      const uint32_t levels = t.components[c].style->levels;
      w.ring_lines = std::max(w.ring_lines, levels >= 6 ? 64u : 1u << levels);
      w.ring_width = std::max(w.ring_width, t.components[c].width);
    }
    const uint32_t p = magnitude(m.depth[0]);
    w.ring_bytes = (p <= 8 ? 1 : p <= 16 ? 2 : 4) * w.ring_width;
    auto layout = [&](Carve& k) {
      w.ring = k.take<uint8_t>(uint64_t{w.ring_lines} * 3 * w.ring_bytes);
      w.scratch = k.take<int32_t>(uint64_t{h.pool->threads} * w.ring_width);
    };
    if (int32_t st = carve_block(h.alloc, layout, &w.ring_raw)) return st;
  }
  return 0;
}

// Feeds one converted line of component c to its strip machine.
int32_t feed(TileWork& w, const TileComponent& tc, uint32_t c, const int32_t* line) {
  if (!w.strips[c]) return 0;
  return tc.style->transform == 1 ? strip_encode_line_53(*w.strips[c], line)
                                  : strip_encode_line_97(*w.strips[c], reinterpret_cast<const float*>(line));
}

// Components 0 to 2 of one line under the component transform, fed on the
// pool together.
struct JointFeed {
  TileWork* w;
  const Tile* t;
  int32_t* const* planes;
  int32_t status[3];
};

void joint_feed_task(void* context, uint32_t k, uint32_t) {
  JointFeed& j = *static_cast<JointFeed*>(context);
  TileWork& w = *j.w;
  j.status[k] = feed(w, j.t->components[k], k, j.planes[k]);
  // The copy of the next strip's first line need not wait for the strips to
  // move up.
  if (!j.status[k] && w.strips[k] && !strip_intake_pending(*w.intakes[k])) strip_encoder_shift_ahead(*w.strips[k]);
}

// Feeds components 0 to 2 their transformed lines. When two or more of them
// complete a strip, their strip machines and band intake run on the pool at
// once; their code-blocks are then queued component by component, as with
// one thread, coded together and stored in that order before the next line
// is asked for.
int32_t feed_joint(EncoderHandle& h, Tile& t, TileWork& w) {
  int32_t** p = h.coding.planes;
  uint32_t handing = 0;
  for (uint32_t k = 0; h.pool && k < 3; ++k) handing += w.strips[k] && strip_line_hands_over(*w.strips[k]);
  if (handing < 2) {
    for (uint32_t k = 0; k < 3; ++k)
      if (int32_t e = feed(w, t.components[k], k, p[k])) return e;
    return 0;
  }
  JointFeed j{&w, &t, p, {}};
  for (uint32_t k = 0; k < 3; ++k) strip_intake_collect(*w.intakes[k]);
  pool_run(*h.pool, joint_feed_task, &j, 3);
  int32_t st = 0;
  for (uint32_t k = 0; k < 3; ++k) {
    // A component after a failing one is not taken further.
    const int32_t released = strip_intake_release(*w.intakes[k], st == 0);
    if (!st && !released && j.status[k] && w.coders) block_coders_flush(*w.coders);
    if (!st) st = released ? released : j.status[k];
  }
  // The three components' blocks are coded together and stored in order.
  if (!st && w.coders) st = block_coders_flush(*w.coders);
  return st;
}

// Lines of components 0 to 2 held as the caller gave them while their strip
// machines run on the pool, or until the line that hands rows over; then
// converted on the pool straight into the strips.
struct Ahead {
  JointFeed j;
  PoolBatch batch;
  bool running;    // the strip machines are on the pool
  uint32_t lines;  // held in the ring
  uint32_t limit;  // lines that may be held: the one after them hands rows over
};

uint8_t* ring_line(const TileWork& w, uint32_t i, uint32_t k) { return w.ring + (uint64_t{i} * 3 + k) * w.ring_bytes; }

struct Conversion {
  const EncoderHandle* h;
  const Tile* t;
  const TileWork* w;
  int32_t* rows[3];  // where each component's first held line goes
};

// Held line i: unpacked, the component transform, into the strips.
void convert_task(void* context, uint32_t i, uint32_t worker) {
  const Conversion& v = *static_cast<const Conversion*>(context);
  const EncoderHandle& h = *v.h;
  const TileWork& w = *v.w;
  const TileComponent& tc = v.t->components[0];
  const uint32_t width = tc.width;
  int32_t* p[3];
  for (uint32_t k = 0; k < 3; ++k) p[k] = v.rows[k] + uint64_t{i} * width;
  if (tc.style->transform == 1) {
    for (uint32_t k = 0; k < 3; ++k) unpack_int(ring_line(w, i, k), p[k], width, h.main.depth[k], h.coding.byte_order);
    forward_rct(p[0], p[1], p[2], width);
    return;
  }
  int32_t* scratch = w.scratch + uint64_t{worker} * w.ring_width;
  for (uint32_t k = 0; k < 3; ++k)
    unpack_float(ring_line(w, i, k), scratch, reinterpret_cast<float*>(p[k]), width, h.main.depth[k],
                 v.t->components[k].quant->guard_bits, h.coding.byte_order);
  forward_ict(reinterpret_cast<float*>(p[0]), reinterpret_cast<float*>(p[1]), reinterpret_cast<float*>(p[2]), width);
}

// Waits for the strip machines, then converts the lines held meanwhile into
// them; with `take` false (a failure came first) only waits.
int32_t catch_up(EncoderHandle& h, Tile& t, TileWork& w, Ahead& a, bool take) {
  int32_t st = take ? 0 : 1;
  if (a.running) {
    pool_wait(*h.pool, a.batch);
    a.running = false;
    for (uint32_t k = 0; k < 3; ++k) {
      const int32_t released = strip_intake_release(*w.intakes[k], st == 0);
      if (!st) st = released ? released : a.j.status[k];
    }
  }
  if (!st && a.lines) {
    Conversion v{&h, &t, &w, {}};
    const bool reversible = t.components[0].style->transform == 1;
    for (uint32_t k = 0; k < 3; ++k) {
      StripEncoder& s = *w.strips[k];
      v.rows[k] = reversible ? strip_rows_ahead_53(s) : reinterpret_cast<int32_t*>(strip_rows_ahead_97(s));
      if (!v.rows[k] || strip_lines_to_hand_over(s) < a.lines) st = JP2_ERR_INTERNAL;
    }
    if (!st) pool_run(*h.pool, convert_task, &v, a.lines);
    for (uint32_t k = 0; k < 3 && !st; ++k) st = strip_rows_written(*w.strips[k], a.lines);
  }
  a.lines = 0;
  return take ? st : 0;
}

// Feeds components 0 to 2 the line in the planes. A line whose hand-overs
// complete no code-block and cannot fail (nothing of the caller's happens in
// them) leaves its strip machines running on the pool while the lines up to
// the next hand-over are asked for; any other goes as feed_joint has it.
int32_t feed_ahead(EncoderHandle& h, Tile& t, TileWork& w, Ahead& a) {
  uint32_t handing = 0, limit = w.ring_lines;
  bool quiet = true;
  for (uint32_t k = 0; k < 3; ++k) {
    const StripEncoder& s = *w.strips[k];
    limit = std::min(limit, strip_free_lines(s));
    if (!strip_line_hands_over(s)) continue;
    handing++;
    StripRows rows{};
    quiet = quiet && strip_next_hand_over(s, &rows) && strip_intake_quiet(*w.intakes[k], rows);
  }
  if (!handing || !quiet || !limit) return feed_joint(h, t, w);
  a.j = JointFeed{&w, &t, h.coding.planes, {}};
  for (uint32_t k = 0; k < 3; ++k) strip_intake_collect(*w.intakes[k]);
  pool_submit(*h.pool, a.batch, joint_feed_task, &a.j, 3);
  a.running = true;
  a.lines = 0;
  a.limit = limit;
  return 0;
}

// pull_lines for three components under the component transform with a
// pool: the same calls in the same order, the strip machines' work and the
// conversion of the lines between hand-overs done on the pool.
int32_t pull_lines_ahead(EncoderHandle& h, Tile& t, TileWork& w) {
  const MainHeader& m = h.main;
  // Unpacking fails only for depths out of range: such lines are not held,
  // so that the failure comes where one thread has it.
  bool hold = true;
  for (uint32_t k = 0; k < 3; ++k) hold = hold && magnitude(m.depth[k]) >= 1 && magnitude(m.depth[k]) <= 32;
  Ahead a{};
  int32_t st = 0;
  for (uint64_t y = t.ty0; y < t.ty1 && !st; ++y) {
    // The three are sampled alike.
    if (y % m.yrsiz[0] != 0) continue;
    if (!a.running && !a.lines) {
      a.limit = hold ? w.ring_lines : 0;
      for (uint32_t k = 0; k < 3; ++k) a.limit = std::min(a.limit, strip_lines_to_hand_over(*w.strips[k]));
    }
    const bool held = a.lines < a.limit;
    if (!held && (a.running || a.lines)) {
      st = catch_up(h, t, w, a, true);
      if (st) break;
    }
    int32_t** p = h.coding.planes;
    const TileComponent& tc = t.components[0];
    const bool reversible = tc.style->transform == 1;
    for (uint32_t c = 0; c < 3 && !st; ++c) {
      const uint32_t line = static_cast<uint32_t>(y / m.yrsiz[c] - ceil_div(m.yosiz, m.yrsiz[c]));
      const uint32_t first = static_cast<uint32_t>(ceil_div(t.tx0, m.xrsiz[c]) - ceil_div(m.xosiz, m.xrsiz[c]));
      const uint32_t width = t.components[c].width;
      uint8_t* buffer = held ? ring_line(w, a.lines, c) : h.coding.line;
      st = h.input.callback(buffer, static_cast<int32_t>(c), line, first, width, h.input.user);
      if (st || held) continue;
      st = reversible ? unpack_int(h.coding.line, p[c], width, m.depth[c], h.coding.byte_order)
                      : unpack_float(h.coding.line, h.coding.rows[1], reinterpret_cast<float*>(p[c]), width, m.depth[c],
                                     t.components[c].quant->guard_bits, h.coding.byte_order);
    }
    if (st) break;
    if (held) {
      a.lines++;
      continue;
    }
    if (reversible) {
      forward_rct(p[0], p[1], p[2], tc.width);
    } else {
      forward_ict(reinterpret_cast<float*>(p[0]), reinterpret_cast<float*>(p[1]), reinterpret_cast<float*>(p[2]),
                  tc.width);
    }
    st = feed_ahead(h, t, w, a);
  }
  if (a.running || a.lines) {
    const int32_t e = catch_up(h, t, w, a, st == 0);
    if (!st) st = e;
  }
  return st;
}

// Pulls every source line of the tile and codes it.
int32_t pull_lines(EncoderHandle& h, Tile& t, TileWork& w) {
  if (w.ring) return pull_lines_ahead(h, t, w);
  const MainHeader& m = h.main;
  const bool mct = h.coding.component_transform != 0;
  for (uint64_t y = t.ty0; y < t.ty1; ++y) {
    for (uint32_t c = 0; c < m.csiz; ++c) {
      const TileComponent& tc = t.components[c];
      if (y % m.yrsiz[c] != 0 || !tc.width) continue;
      const uint32_t line = static_cast<uint32_t>(y / m.yrsiz[c] - ceil_div(m.yosiz, m.yrsiz[c]));
      const uint32_t first = static_cast<uint32_t>(ceil_div(t.tx0, m.xrsiz[c]) - ceil_div(m.xosiz, m.xrsiz[c]));
      if (int32_t st = h.input.callback(h.coding.line, static_cast<int32_t>(c), line, first, tc.width, h.input.user))
        return st;
      const bool joint = mct && c < 3;
      int32_t* ints = joint ? h.coding.planes[c] : h.coding.rows[0];
      const bool reversible = tc.style->transform == 1;
      const int32_t st = reversible ? unpack_int(h.coding.line, ints, tc.width, m.depth[c], h.coding.byte_order)
                                    : unpack_float(h.coding.line, h.coding.rows[1], reinterpret_cast<float*>(ints),
                                                   tc.width, m.depth[c], tc.quant->guard_bits, h.coding.byte_order);
      if (st) return st;
      if (!joint) {
        if (int32_t e = feed(w, tc, c, ints)) return e;
        continue;
      }
      if (c != 2) continue;
      int32_t** p = h.coding.planes;
      if (reversible) {
        forward_rct(p[0], p[1], p[2], tc.width);
      } else {
        forward_ict(reinterpret_cast<float*>(p[0]), reinterpret_cast<float*>(p[1]), reinterpret_cast<float*>(p[2]),
                    tc.width);
      }
      if (int32_t e = feed_joint(h, t, w)) return e;
    }
  }
  return 0;
}

// Codes one tile, with a target within the budget `shares` gives it.
int32_t code_tile(EncoderHandle& h, uint32_t index, TileBudgets* shares, uint32_t* offset, uint32_t* last_header) {
  Tile& t = h.params.grid.tiles[index];
  const MainHeader& m = h.main;
  const uint32_t layers = t.coding->layers;
  const bool allocate = h.coding.rate_mode == kRateTarget || layers > 1;
  const double ratio =
      compression_ratio(raw_image_bits(h), h.coding.rate_mode == kRateTarget ? h.coding.target_size : 0);
  TileWork w{};
  w.a = &h.alloc;
  w.components = m.csiz;
  int32_t st = carve_tile_work(h, t, w);
  SinkContext* sinks = nullptr;
  void* sinks_raw = nullptr;
  if (!st)
    st = carve_block(
        h.alloc, [&](Carve& k) { sinks = k.take<SinkContext>(m.csiz); }, &sinks_raw);
  if (!st) st = set_up_tile(h, t, w, sinks, allocate, ratio);
  uint32_t budget = 0;
  if (!st && shares) budget = tile_budget(*shares);
  if (!st && w.floor) slope_floor_begin(*w.floor, budget);
  if (!st) st = pull_lines(h, t, w);
  if (!st && shares && h.params.roi_count) budget = tile_budget_for_regions(*shares, budget, w.region_bytes);

  TileEncode te{&t, w.encode, m.csiz, m.xrsiz, m.yrsiz, 0};
  if (!st) {
    // Layer budgets, then the passes shared among the layers.
    uint64_t raw_bits = 0;
    for (uint32_t c = 0; c < m.csiz; ++c)
      raw_bits += uint64_t{magnitude(m.depth[c])} * t.components[c].width * t.components[c].height;
    layer_budgets(budget, *last_header, raw_bits, layers, w.budgets);
    Oracle o{&w, &te, &t, m.csiz};
    if (!allocate) {
      single_layer(w.blocks, w.block_count);
    } else {
      RateTile rt{w.blocks, w.block_count, w.header_capacity, w.precinct_count, layers, w.budgets, 0};
      const HeaderOracle oracle{&o, oracle_write, oracle_rewrite, oracle_reset};
      st = allocate_layers(h.alloc, rt, oracle);
      // The layers' budgets do not bound the tile as a whole; its share of
      // the target does.
      if (!st && h.coding.rate_mode == kRateTarget) st = trim_to_budget(rt, TileMeasure{&o, oracle_measure}, budget);
    }
    if (!st) {
      copy_all(o, layers);
      uint64_t size = 0;
      st = write_tile_headers(te, layers - 1, &size);
    }
  }
  uint64_t data = 0;
  if (!st) st = tile_packet_bytes(te, &data);
  // What the tile leaves of its budget goes to the tiles after it.
  if (!st && shares) tile_budget_done(*shares, data < budget ? static_cast<uint32_t>(budget - data) : 0);
  uint32_t written = 0;
  if (!st) st = write_tile_part_header(h.output, *offset, m, index, data, &written);
  if (!st) {
    *last_header = written;
    reset_packet_sequence(te);
    uint32_t end = 0;
    st = write_tile_packets(h.alloc, te, h.output, *offset + written, &end);
    *offset = end;
  }
  if (int32_t rs = release_tile_work(w, t); !st) st = rs;
  if (int32_t rs = mem_release(h.alloc, sinks_raw); !st) st = rs;
  // The tile is written: its coded bytes are no longer needed.
  if (int32_t rs = release_coded_store(h.store, h.alloc); !st) st = rs;
  return st;
}

int32_t compress(EncoderHandle& h) {
  MainHeader& m = h.main;
  for (uint32_t c = 0; c < m.csiz; ++c) {
    const int8_t d = static_cast<int8_t>(magnitude(m.depth[c]));
    m.depth[c] = h.coding.is_signed[c] ? static_cast<int8_t>(-d) : d;
  }
  if (int32_t st = check_parameters(h)) return st;
  if (int32_t st = carve_image_block(h)) return st;
  uint64_t budget = kGeometryBudget;
  if (int32_t st = build_tile_grid(h.alloc, m, h.params.grid, &budget)) return st;

  const double ratio =
      compression_ratio(raw_image_bits(h), h.coding.rate_mode == kRateTarget ? h.coding.target_size : 0);
  if (int32_t st = set_quantisation(h, ratio)) return st;
  const Jp2HeaderValues boxes{m.xsiz - m.xosiz,     m.ysiz - m.yosiz, m.csiz,          m.depth,
                              h.coding.colour_type, h.coding.capture, h.coding.display};
  uint32_t boxes_size = 0, main_size = 0;
  if (h.params.file_format == 1) {
    // The boxes' size, from a write into a sink that keeps nothing.
    uint8_t scratch[64];
    OutputBuffer count{sizeof scratch,
                       0,
                       0,
                       0,
                       scratch,
                       [](const unsigned char*, uint32_t, uint32_t, uintptr_t) {
                         return int32_t{0}; },
                       0};
    if (int32_t st = write_jp2_header(count, 0, boxes, &boxes_size)) return st;
  }
  if (int32_t st = main_header_size(m, &main_size)) return st;

  // The target is shared among the tiles before anything is written, so that
  // a target too small leaves the output untouched.
  const TileGrid& g = h.params.grid;
  uint32_t *budgets = nullptr, *floors = nullptr, *region = nullptr;
  void* budgets_raw = nullptr;
  auto layout = [&](Carve& k) {
    budgets = k.take<uint32_t>(g.count);
    floors = k.take<uint32_t>(g.count);
    region = k.take<uint32_t>(g.count);
  };
  if (int32_t st = carve_block(h.alloc, layout, &budgets_raw)) return st;
  uint32_t last_header = 0;
  int32_t st = 0;
  const bool target = h.coding.rate_mode == kRateTarget;
  if (target) st = share_target(h, boxes_size + main_size, budgets, floors, region, &last_header);
  uint32_t offset = 0, written = 0;
  if (!st && h.params.file_format == 1) st = write_jp2_header(h.output, 0, boxes, &written);
  offset = written;
  if (!st) st = write_main_header(h.output, offset, m, &written);
  offset += written;
  TileBudgets shares{};
  if (target) tile_budgets_begin(shares, g.count, budgets, floors, region);
  for (uint32_t t = 0; t < g.count && !st; ++t) st = code_tile(h, t, target ? &shares : nullptr, &offset, &last_header);
  mem_release(h.alloc, budgets_raw);
  if (st) return st;
  uint32_t eoc = 0;
  return write_eoc(h.output, &eoc);
}

}  // namespace
}  // namespace kestrove

using namespace kestrove;

extern "C" JP2_API int32_t JP2_Compress_Image(JP2_Compress_Handle handle) {
  EncoderHandle* h = valid_encoder(handle);
  if (!h) return JP2_ERR_HANDLE;
  if (h->image_raw) return JP2_ERR_HANDLE;  // one image per handle
  // The workers live for this call only: a handle codes one image.
  const uint32_t threads = resolve_threads(h->params.threads);
  if (threads > 1) {
    if (int32_t st = pool_create(h->alloc, threads, &h->pool)) return st;
  }
  int32_t st = compress(*h);
  if (h->pool) {
    if (int32_t rs = pool_destroy(h->alloc, h->pool); !st) st = rs;
  }
  return st;
}
