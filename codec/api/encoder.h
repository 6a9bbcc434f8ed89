// The compression handle: its records, creation and validity. The per-tile
// and per-tile-component coding parameters live in the syntax records
// (TileCoding, ComponentCoding) reached through main.tiles, so the header
// writer and the geometry read them as they are.
#pragma once

#include <cstdint>

#include "common/memory.h"
#include "common/thread_pool.h"
#include "jp2_codec.h"
#include "packets/geometry.h"
#include "syntax/codestream.h"
#include "syntax/coding_params.h"
#include "syntax/output_buffer.h"

namespace kestrove {

// Source lines (properties 40 and 41).
struct LineInput {
  JP2_Callback_Line callback;
  uintptr_t user;
};

// Rate control chosen by property 63.
enum RateMode : int32_t { kRateNone = 0, kRateTarget = 2 };

// Per-component and image-wide parameters that the syntax records do not
// hold. The tile parameters of a one-tile image are kept here too
// (single_tile with single_components); with more tiles they move to a
// block of their own (main.coding_raw).
struct EncoderCoding {
  TileCoding single_tile;
  ComponentCoding* single_components;  // one per component
  uint32_t* width;                     // per component, in its own samples
  uint32_t* height;
  uint32_t* is_signed;   // 1 signed, 0 unsigned
  uint32_t target_size;  // bytes of the whole output; 0 none
  int32_t rate_mode;
  int32_t byte_order;  // of multi-byte line samples: 0 little, 1 big
  int32_t machine_byte_order;
  int32_t colour_type;                  // 10 or 20
  int32_t component_transform;          // set when encoding starts
  JP2_Resolution_Box capture, display;  // all zero: not set
  // Carved by JP2_Compress_Image in its image block.
  uint8_t* line;       // source line buffer, the block's first record
  int32_t* rows[2];    // a converted line and the integer scratch of the float path
  int32_t* planes[3];  // components 0 to 2 under the component transform
};

// A region of interest in thousandths of the image's width and height.
struct RegionOfInterest {
  uint32_t x, y, width, height;
};

constexpr uint32_t kMaxRegions = 16;
constexpr uint8_t kDefaultRoiEnhance = 10;
constexpr uint32_t kDefaultOutputCapacity = 2048;

// The image-wide parameters beside the SIZ values of main.
struct EncoderParams {
  uint16_t rsiz;
  int32_t file_format;  // 1 JP2 file, 0 bare codestream
  uint32_t roi_count;
  RegionOfInterest roi[kMaxRegions];
  uint8_t roi_enhance;
  uintptr_t threads;  // as set: 0 one per processor
  TileGrid grid;      // built by JP2_Compress_Image
};

}  // namespace kestrove

struct JP2_Compress_Record {
  uint32_t magic;
  kestrove::Allocator alloc;
  kestrove::LineInput input;
  kestrove::EncoderCoding coding;
  // SIZ values, per-component depth (unsigned until encoding starts) and
  // sub-sampling, tile counts and the per-tile coding parameters.
  kestrove::MainHeader main;
  kestrove::EncoderParams params;
  kestrove::OutputBuffer output;  // buffer carved by JP2_Compress_Image
  kestrove::CodedStore store;
  void* image_raw;  // JP2_Compress_Image's block
  kestrove::ThreadPool* pool;  // JP2_Compress_Image's workers, with more than one thread
  void* raw;        // this handle's own block
};

namespace kestrove {

using EncoderHandle = JP2_Compress_Record;

// Plans, allocates and carves a compression handle for `components`
// components with every default set.
int32_t encoder_create(JP2_Callback_Alloc alloc, uintptr_t alloc_user, JP2_Callback_Free release,
                       uintptr_t release_user, int32_t components, EncoderHandle** out);

// A live compression handle, or null.
EncoderHandle* valid_encoder(JP2_Compress_Handle h);

// The tile-component parameters of a fresh handle.
void default_component_coding(ComponentCoding& cc);

}  // namespace kestrove
