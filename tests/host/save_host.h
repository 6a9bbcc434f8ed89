// A small image editor for the save side: it holds an image, hands it to
// the plug-in through advanceState, draws the preview with displayPixels,
// keeps scripting descriptors, runs the save selectors into a real file and
// reads the file back with the codec. Callbacks reach the one open host
// through a process-wide pointer, as a host's callbacks carry no user data.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jp2_codec.h"
#include "plugin/host_interface.h"
#include "tests/host/host_support.h"

namespace host {

using kestrove::plugin::FormatRecord;
using kestrove::plugin::fourcc;

// An image as the host keeps it: planes of samples (bitmaps: 1 black, 0
// white), 8 or 16 bits, or 1 for bitmaps.
struct HostImage {
  int width = 0, height = 0, planes = 1, depth = 8;
  int16_t mode = kestrove::plugin::kModeGrayscale;
  std::vector<uint16_t> samples;  // plane by plane, row by row
  uint16_t& at(int plane, int x, int y) { return samples[(static_cast<size_t>(plane) * height + y) * width + x]; }
  uint16_t at(int plane, int x, int y) const { return samples[(static_cast<size_t>(plane) * height + y) * width + x]; }

  static HostImage make(int width, int height, int planes, int depth, int16_t mode,
                        const std::function<uint16_t(int, int, int)>& sample) {
    HostImage im;
    im.width = width, im.height = height, im.planes = planes, im.depth = depth, im.mode = mode;
    im.samples.resize(static_cast<size_t>(planes) * width * height);
    for (int p = 0; p < planes; ++p)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) im.at(p, x, y) = sample(p, x, y);
    return im;
  }
};

// A smooth picture with some detail: what a photograph compresses like.
inline uint16_t smooth_sample(int plane, int x, int y) {
  const int v = (x * 3 + y * 2 + plane * 60 + ((x / 16 + y / 16) % 2) * 40) % 256;
  return static_cast<uint16_t>(v);
}

// One entry of a scripting descriptor.
struct DescriptorItem {
  uint32_t key;
  bool enumerated;  // else an integer
  int32_t value;
};

// Scripted save settings as descriptor items.
namespace scripted {
inline const DescriptorItem kLossy = {fourcc("jkmO"), true, static_cast<int32_t>(fourcc("jelY"))};
inline const DescriptorItem kLossless = {fourcc("jkmO"), true, static_cast<int32_t>(fourcc("jelL"))};
inline const DescriptorItem kJp2 = {fourcc("jkfF"), true, static_cast<int32_t>(fourcc("jefF"))};
inline const DescriptorItem kCodestream = {fourcc("jkfF"), true, static_cast<int32_t>(fourcc("jecS"))};
inline DescriptorItem rate(int32_t v) { return {fourcc("jkrT"), false, v}; }
inline DescriptorItem quality(int32_t v) { return {fourcc("jkqU"), false, v}; }
inline DescriptorItem size(int32_t v) { return {fourcc("jkmX"), false, v}; }
}  // namespace scripted

struct DisplayCall {
  kestrove::plugin::PSPixelMap map;
  kestrove::plugin::VRect source;
  std::vector<uint8_t> pixels;  // rows of the bounds, rowBytes each
};

// The plug-in's own global memory, counted through its import table: what
// it allocates and frees with GlobalAlloc and GlobalFree, and an optional
// refusal of blocks from a given size up.
struct PluginMemory {
  long live = 0;
  uint32_t refuse_from = 0;  // 0: refuse nothing
  uint32_t refuse_size = 0;  // a block of exactly this size is refused
};
PluginMemory& plugin_memory();
// Routes the loaded plug-in's GlobalAlloc and GlobalFree through the
// counters (once per module).
void count_plugin_memory(HMODULE module);

class SaveHost {
 public:
  explicit SaveHost(HostImage image, uint32_t host_sig = fourcc("8BIM"));
  ~SaveHost();
  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;

  // The plug-in's selectors with this host's record and data word.
  int16_t call(int16_t selector);
  // Options prepare and start; then, if they succeed, estimate and write
  // into `file_name` in the artefact folder (opened read-only when
  // `read_only`). Returns the first nonzero result, or 0.
  int16_t options();
  int16_t write(const std::string& file_name, bool read_only = false);
  int16_t save(const std::string& file_name, bool read_only = false);

  // Scripting: the descriptor the next options step reads, and what the
  // last write finish recorded. Without suites the record has none.
  void script(std::vector<DescriptorItem> items, int16_t play);
  void drop_descriptor_suites() { record_.descriptorParameters = nullptr; }
  std::vector<DescriptorItem>& recorded() { return recorded_; }

  std::vector<uint8_t> file_bytes() const;
  std::string file_path() const { return path_; }

  // Another copy of the plug-in (a module of its own, with fresh
  // process-wide state) instead of the one loaded for all tests.
  void use_entry(EntryPoint entry) { entry_ = entry; }

  FormatRecord& record() { return record_; }
  HostImage& image() { return image_; }
  intptr_t& data_word() { return data_; }

  // What the plug-in asked of the host.
  int advance_calls = 0;
  int fail_advance_from = -1;  // advanceState fails from this call on
  bool fail_advance_in_options = false;
  int32_t last_progress_done = -1, last_progress_total = -1, progress_calls = 0;
  std::vector<DisplayCall> displays;
  int selector_running = 0;

  static SaveHost* current();

 private:
  static kestrove::plugin::OSErr __cdecl advance_state();
  static kestrove::plugin::OSErr __cdecl display_pixels(const kestrove::plugin::PSPixelMap* map,
                                                        const kestrove::plugin::VRect* source, int32_t row,
                                                        int32_t column, void* context);
  static void __cdecl progress(int32_t done, int32_t total);
  kestrove::plugin::OSErr copy_out();

  HostImage image_;
  FormatRecord record_ = {};
  kestrove::plugin::PlatformData platform_ = {};
  kestrove::plugin::PIDescriptorParameters descriptor_ = {};
  std::vector<DescriptorItem> script_;
  std::vector<DescriptorItem> recorded_;
  intptr_t data_ = 0;
  std::string path_;
  EntryPoint entry_ = nullptr;
};

// A file read back with the codec.
struct Decoded {
  int32_t status = -1;
  uint32_t width = 0, height = 0, components = 0, depth = 0;
  int32_t tiles_across = 0, tiles_down = 0, transform = -1;
  uint32_t h_res = 0, v_res = 0;              // capture resolution in dots per inch
  std::vector<std::vector<uint32_t>> planes;  // row by row
};
Decoded decode(const std::vector<uint8_t>& file);

// A copy of the plug-in under another file name, loaded as a module of its
// own; null entry when copying or loading fails.
Plugin fresh_plugin_copy(const std::string& name);

// Peak signal-to-noise ratio of two equal-sized 8-bit planes, in dB.
double psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// Writes the image as PGM or PPM (8 bits, or 16 big-endian) next to the
// saved files, for the native check with the peer decoder.
void write_reference(const HostImage& image, const std::string& file_name);

}  // namespace host
