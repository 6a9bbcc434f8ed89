// Saving: options start settles the settings (scripting and the save
// dialog), write start compresses the image straight from the host into the
// host's open file, write finish records the settings for scripting.
#include <windows.h>

#include <cstdint>

#include "plugin/plugin_globals.h"
#include "plugin/save_target.h"
#include "plugin/scripting_write.h"
#include "ui/save_dialog.h"

namespace kestrove::plugin {
namespace {

constexpr int16_t kResultDialogCancelled = 104;
constexpr uint32_t kTileSide = 2048;

// The image as the host describes it now.
void describe_image(PluginGlobals& g) {
  const FormatRecord& r = *g.format_record;
  g.components = r.planes;
  g.bits_per_sample = r.depth == 16 ? 15 : static_cast<uint32_t>(r.depth);
  g.height = static_cast<uint16_t>(r.imageSize.v);
  g.width = static_cast<uint16_t>(r.imageSize.h);
  JP2_Resolution_Box& res = g.resolution;
  res.horizontal_numerator = static_cast<uint16_t>(r.imageHRes >> 16);
  res.vertical_numerator = static_cast<uint16_t>(r.imageVRes >> 16);
  res.horizontal_denominator = res.vertical_denominator = 254;
  res.horizontal_exponent = res.vertical_exponent = 4;
  const int16_t mode = r.imageMode;
  g.colour_type = mode == kModeBitmap || mode == kModeGrayscale || mode == kModeGray16 ? 10 : 20;
}

void apply_first_defaults(PluginGlobals& g) {
  if (!g.first_options) return;
  g.lossy = 1;
  g.quality_mode = 0;
  g.size_mode = 0;
  g.value = 10;
  g.levels = 5;
  g.preview_buffer = nullptr;
  g.compress_handle = nullptr;
  g.first_options = 0;
}

bool is_bitmap(const PluginGlobals& g) { return g.bits_per_sample == 1 && g.components == 1; }

// What the encoder's callbacks share during one write.
struct WriteJob {
  PluginGlobals* g;
  bool discarding;  // a write has failed: later bytes go nowhere
};

// One line segment of one component, fetched from the host.
int32_t fetch_segment(unsigned char* line, int32_t component, uint32_t row, uint32_t first_column, uint32_t count,
                      uintptr_t user) {
  PluginGlobals& g = *reinterpret_cast<WriteJob*>(user)->g;
  FormatRecord& r = *g.format_record;
  describe_segment(g, line, component, row, first_column, count);
  const int32_t s = static_cast<int32_t>((g.bits_per_sample + 7) >> 3);
  const OSErr moved = r.advanceState();
  if (moved != kNoErr) *g.result = moved;
  if (*g.result != kNoErr) return JP2_ERR_SHORT_DATA;

  if (s > 1) {
    // The host's 16-bit range reaches 32768; the file holds 15 bits.
    auto* samples = reinterpret_cast<uint16_t*>(line);
    for (uint32_t i = 0; i < count; ++i)
      if (samples[i] > 32767) samples[i] = 32767;
  } else if (is_bitmap(g)) {
    // Eight pixels to a byte, the first in the top bit; a set bit is black.
    for (uint32_t i = count; i-- > 0;) line[i] = (line[i >> 3] >> (7 - (i & 7)) & 1) ? 0 : 1;
  }
  return 0;
}

int32_t write_bytes(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
  auto* job = reinterpret_cast<WriteJob*>(user);
  if (job->discarding) return 0;
  const int32_t st = write_data_fork(*job->g, src, offset, count);
  if (st) job->discarding = true;
  return st;
}

int32_t set_prop(JP2_Compress_Handle h, int32_t property, uintptr_t value) {
  return JP2_Compress_SetProp(h, property, value, -1, -1);
}

int32_t configure(PluginGlobals& g, WriteJob& job) {
  JP2_Compress_Handle h = g.compress_handle;
  const auto user = reinterpret_cast<uintptr_t>(&job);
  int32_t st = set_prop(h, JP2_PROP_FILE_FORMAT, g.codestream_only ? 0 : 1);
  if (!st) st = set_prop(h, JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&fetch_segment));
  if (!st) st = set_prop(h, JP2_PROP_INPUT_PARAM, user);
  if (!st) st = set_prop(h, JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&write_bytes));
  if (!st) st = set_prop(h, JP2_PROP_OUTPUT_PARAM, user);
  if (!st) st = set_prop(h, JP2_PROP_WIDTH, g.width);
  if (!st) st = set_prop(h, JP2_PROP_HEIGHT, g.height);
  if (!st) st = set_prop(h, JP2_PROP_BIT_DEPTH, g.bits_per_sample);
  if (!st) st = JP2_Compress_SetResolution(h, 0, 0, &g.resolution, 0, 0);
  if (!st) st = set_prop(h, JP2_PROP_COLOUR_TYPE, static_cast<uint32_t>(g.colour_type));
  if (!st) st = set_prop(h, JP2_PROP_REVERSIBLE, g.lossy ? 0 : 1);
  if (!st) st = set_prop(h, JP2_PROP_LEVELS, static_cast<uint32_t>(g.levels));
  if (st) return st;

  uint32_t tiles_across = 1;
  if (g.width > kTileSide) {
    if ((st = set_prop(h, JP2_PROP_TILE_WIDTH, kTileSide))) return st;
    tiles_across = (g.width + kTileSide - 1) >> 11;
  }
  if (g.height > kTileSide && (st = set_prop(h, JP2_PROP_TILE_HEIGHT, kTileSide))) return st;
  g.progress_total = static_cast<int32_t>(static_cast<uint32_t>(g.components) * g.height * tiles_across);
  g.progress_done = 0;

  if (g.lossy) {
    const uint32_t raw = raw_size(g.width, g.bits_per_sample, static_cast<uint32_t>(g.components), g.height);
    const uint32_t target = save_target(raw, target_mode(g.quality_mode, g.size_mode), g.value);
    if ((st = set_prop(h, JP2_PROP_TARGET_SIZE, target))) return st;
  }
  return 0;
}

}  // namespace

void options_start(PluginGlobals& g) {
  if (!host_suites_usable(g)) return;
  describe_image(g);
  apply_first_defaults(g);
  g.show_dialog = host_kind(g) == HostKind::kPhotoshop ? read_save_settings(g) : 1;
  if (*g.result == kNoErr) {
    if (ui::run_save_dialog(g) != IDOK)
      *g.result = host_kind(g) == HostKind::kPspi ? kErrPlugInHostInsufficient : kResultDialogCancelled;
  }
  if (g.preview_buffer) {
    codec_release(g.preview_buffer, 0);
    g.preview_buffer = nullptr;
  }
  g.format_record->data = nullptr;
}

void write_start(PluginGlobals& g) {
  if (host_kind(g) == HostKind::kPhotoshop) {
    read_save_settings(g);
    if (*g.result != kNoErr) return;
  }
  if (!host_suites_usable(g)) return;
  describe_image(g);
  if (g.first_options) apply_first_defaults(g);

  WriteJob job = {&g, false};
  int32_t st = JP2_Compress_Start(&g.compress_handle, codec_alloc, 0, codec_release, 0, g.components);
  if (!st) st = configure(g, job);
  if (!st) st = JP2_Compress_Image(g.compress_handle);
  if (g.compress_handle) {
    // End delivers the last bytes, EOC among them: its failure fails the
    // save. After a failed write the rest is discarded and End runs again
    // to release the handle.
    const int32_t ended = JP2_Compress_End(g.compress_handle);
    if (ended && job.discarding) JP2_Compress_End(g.compress_handle);
    if (!st) st = ended;
    g.compress_handle = nullptr;
  }
  if (st) *g.result = result_from_status(st);
  g.format_record->data = nullptr;
}

void write_finish(PluginGlobals& g) {
  if (host_kind(g) == HostKind::kPhotoshop) write_save_settings(g);
}

}  // namespace kestrove::plugin
