// The plug-in's own record, kept in a host handle between selectors, and the
// services every selector shares: host classification, suite tests, result
// mapping and the file over the host's data fork.
#pragma once

#include <windows.h>

#include <cstdint>

#include "jp2_codec.h"
#include "plugin/host_interface.h"

namespace kestrove::plugin {

// 568 bytes on the 32-bit target; fields in their fixed order.
struct PluginGlobals {
  int16_t* result;              // the host's result of the current call
  FormatRecord* format_record;  // the current call's record
  uint8_t writing;              // 1 in an options, estimate or write sequence
  uint32_t bits_per_sample;
  uint32_t width, height;
  int32_t components;
  int32_t colour_type;  // 10 grey, 20 colour
  int32_t progress_done, progress_total;
  JP2_Resolution_Box resolution;  // capture resolution
  int32_t signed_samples;         // component 0 is signed
  uint8_t expand_table[128];      // 1- to 7-bit values to 8 bits
  JP2_Decompress_Handle decompress_handle;
  JP2_Compress_Handle compress_handle;
  int32_t levels;
  uint8_t show_dialog;
  uint8_t lossy;
  void* preview_buffer;
  void* preview_rect;
  uint32_t preview_stream_length;
  uint32_t preview_half;
  uint8_t quality_mode;
  uint8_t size_mode;
  uint32_t value;  // rate, quality or size, by mode
  uint8_t codestream_only;
  uint8_t first_options;
  uint8_t reserved[342];  // keeps the record's size for hosts that store it
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(PluginGlobals) == 568);
static_assert(offsetof(PluginGlobals, expand_table) == 56);
static_assert(offsetof(PluginGlobals, decompress_handle) == 184);
static_assert(offsetof(PluginGlobals, first_options) == 225);
#endif

enum class HostKind { kPhotoshop, kPspi, kPlain };

// The module the plug-in's resources come from.
HINSTANCE module_instance();

HostKind host_kind(const PluginGlobals& g);

// Owner window from a platform record (null when there is none).
HWND owner_window(const PlatformData* platform);

// True when the host's buffer, advance and handle suites are usable; on
// false the host has been told and the result is set.
bool host_suites_usable(PluginGlobals& g);

// Codec status to host result: -1 to memFullErr, others to 300 + status.
int16_t result_from_status(int32_t status);

// After a selector: the message box for results of 200 and above, by the
// result and whether a write sequence ran.
void report_result(int16_t result, bool writing, HWND owner);

// Reads count bytes at an absolute offset of the host's file; returns the
// bytes delivered and leaves 0 or readErr in the result.
uint32_t read_data_fork(PluginGlobals& g, uint8_t* dst, uint32_t offset, uint32_t count);

// Progress, then the host's transfer area for one segment of one
// component's row at `line`: samples of (bits_per_sample + 7) / 8 bytes.
void describe_segment(PluginGlobals& g, void* line, int32_t component, uint32_t row, uint32_t first_column,
                      uint32_t count);

// Writes count bytes at an absolute offset; 0, or JP2_ERR_BUFFER_FULL with
// writErr in the result.
int32_t write_data_fork(PluginGlobals& g, const uint8_t* src, uint32_t offset, uint32_t count);

// Allocation callbacks for the codec: zero-filled, locked moveable memory.
void* codec_alloc(uint32_t size, uintptr_t user);
int32_t codec_release(void* block, uintptr_t user);

// Resources in the user's language: German for a German user interface,
// else English; English where a resource has no German version.
int load_text(UINT id, wchar_t* text, int capacity);
const DLGTEMPLATE* find_dialog(UINT id);

// Selectors.
void filter_file(PluginGlobals& g);
void estimate_start(PluginGlobals& g);
void read_start(PluginGlobals& g);
void read_continue(PluginGlobals& g);
void read_finish(PluginGlobals& g);
void options_start(PluginGlobals& g);
void write_start(PluginGlobals& g);
void write_finish(PluginGlobals& g);

}  // namespace kestrove::plugin
