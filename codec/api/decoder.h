// The decompression handle and its creation and release.
#pragma once

#include <cstdint>

#include "common/memory.h"
#include "common/thread_pool.h"
#include "jp2_codec.h"
#include "packets/packet_decoder.h"
#include "syntax/codestream.h"
#include "syntax/input_stream.h"
#include "syntax/jp2_boxes.h"

namespace kestrove {

constexpr uint32_t kDecompressMagic = 67890;
constexpr uint32_t kCompressMagic = 12345;

// The per-component arrays of the image, in grid samples and after scaling.
struct ComponentGeometry {
  uint32_t* width;
  uint32_t* height;
  uint32_t* x0;
  uint32_t* y0;
  uint32_t* out_width;
  uint32_t* out_height;
};

struct ImageRecord {
  ComponentGeometry components;  // image and output sizes per component
  int32_t byte_order;            // of multi-byte line samples: 0 little, 1 big
  int32_t machine_byte_order;
  int32_t colour_type;
  JP2_Resolution_Box capture, display;
  int32_t* line;  // one row of working samples
  int32_t* planes[3];
  void* line_raw;
};

struct LineOutput {
  JP2_Callback_Line callback;
  uintptr_t user;
};

struct Scaling {
  uint32_t reduce;
  uint32_t enlarge;
};

// 0 on a little-endian machine, 1 on a big-endian one.
int32_t machine_byte_order();

}  // namespace kestrove

struct JP2_Decompress_Record {
  uint32_t magic;
  kestrove::Allocator alloc;
  JP2_Callback_Progress progress;
  uintptr_t progress_user;
  kestrove::InputStream input;
  int32_t file_format;  // 1 JP2 file, 0 bare codestream
  kestrove::MainHeader main;
  kestrove::HeaderReading reading;
  kestrove::TileGrid grid;
  kestrove::TileDecode* tile_decode;             // one per tile
  kestrove::ComponentDecode* component_decode;   // one per tile-component
  JP2_Tile_Info* tile_info;                      // one per tile
  JP2_Tile_Component_Info* tile_component_info;  // one per tile-component
  void* tile_state_raw;
  // Bytes the tile records and geometry subtrees may still take: a bound on
  // what a small file can make the decoder allocate.
  uint64_t geometry_budget;
  kestrove::PacketScratch packets;
  kestrove::ImageRecord image;
  kestrove::LineOutput line;
  kestrove::Scaling scaling;
  JP2_Image_Info info;
  uintptr_t threads;          // as set: 0 one per processor
  kestrove::ThreadPool* pool; // made by JP2_Decompress_Image for more than one thread
  void* raw;                  // this handle's own block
};

namespace kestrove {

using DecoderHandle = JP2_Decompress_Record;

// Plans, allocates and carves a decompression handle for `components`
// components, with the callbacks stored and the defaults set. The input has
// no cache block yet.
int32_t decoder_create(JP2_Callback_Alloc alloc, uintptr_t alloc_user, JP2_Callback_Free release,
                       uintptr_t release_user, JP2_Callback_Read read, uintptr_t read_user, uint32_t components,
                       DecoderHandle** out);

// A live decompression handle, or null.
DecoderHandle* valid_decoder(JP2_Decompress_Handle h);

// Builds the geometry subtree of every tile-component, at the end of the
// main header.
int32_t build_all_subtrees(DecoderHandle& h);

// One pass over every tile-part: headers read, packet headers decoded.
int32_t packet_pass(DecoderHandle& h);

// Fills the image information record from the last pass.
void fill_image_info(DecoderHandle& h);

inline PacketContext packet_context(DecoderHandle& h) {
  return PacketContext{h.input,
                       h.alloc,
                       h.main,
                       h.reading,
                       h.grid,
                       h.tile_decode,
                       h.component_decode,
                       h.tile_component_info,
                       &h.geometry_budget,
                       h.packets};
}

// The header readers' view of a handle.
inline HeaderContext header_context(DecoderHandle& h) {
  return HeaderContext{h.input, h.alloc, h.main, h.reading, &h.geometry_budget};
}

// After the main header: the tile grid, the decoder's per-tile records and
// the image's per-component sizes.
int32_t build_decoder_tiles(DecoderHandle& h);

}  // namespace kestrove
