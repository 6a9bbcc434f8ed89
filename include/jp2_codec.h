/* Kestrove.jp2 codec: public C interface.
 *
 * Every function returns a 32-bit status: 0 for success, a negative JP2_ERR_*
 * code for failure, or a nonzero value returned unchanged from a caller's
 * callback. User-data words and property values are pointer-sized, so a
 * pointer passed through them survives on every platform. */
#ifndef KESTROVE_JP2_CODEC_H
#define KESTROVE_JP2_CODEC_H

#include <stdint.h>

#if defined(_WIN32) && defined(KESTROVE_BUILDING_DLL)
#define JP2_API __declspec(dllexport)
#elif defined(_WIN32) && defined(KESTROVE_USING_DLL)
#define JP2_API __declspec(dllimport)
#elif defined(__GNUC__) && defined(KESTROVE_BUILDING_DLL)
#define JP2_API __attribute__((visibility("default")))
#else
#define JP2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles, one per direction. */
typedef struct JP2_Decompress_Record* JP2_Decompress_Handle;
typedef struct JP2_Compress_Record* JP2_Compress_Handle;

/* Callbacks. The last argument is the user-data word registered with each. */
typedef void* (*JP2_Callback_Alloc)(uint32_t size, uintptr_t user);
typedef int32_t (*JP2_Callback_Free)(void* block, uintptr_t user);
/* Returns the number of bytes delivered; fewer than count means the input
 * ends there. */
typedef int32_t (*JP2_Callback_Read)(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user);
typedef int32_t (*JP2_Callback_Write)(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user);
typedef int32_t (*JP2_Callback_Line)(unsigned char* line, int32_t component, uint32_t line_number,
                                     uint32_t first_column, uint32_t samples, uintptr_t user);
typedef int32_t (*JP2_Callback_Progress)(uintptr_t user);

/* Status codes. */
#define JP2_ERR_MEMORY (-1)
#define JP2_ERR_SHORT_DATA (-2)
#define JP2_ERR_BUFFER_FULL (-3)
#define JP2_ERR_HANDLE (-4)
#define JP2_ERR_NULL_ARGUMENT (-5)
#define JP2_ERR_COMPONENTS (-6)
#define JP2_ERR_COMPONENT_INDEX (-7)
#define JP2_ERR_VALUE (-8)
#define JP2_ERR_PROPERTY (-9)
#define JP2_ERR_NO_WIDTH (-10)
#define JP2_ERR_NO_HEIGHT (-11)
#define JP2_ERR_BIT_DEPTH (-12)
#define JP2_ERR_OFFSETS (-13)
#define JP2_ERR_COLOUR_TYPE (-14)
#define JP2_ERR_MCT_COMPONENTS (-15)
#define JP2_ERR_TILE_INDEX (-16)
#define JP2_ERR_RESOLUTION_INDEX (-17)
#define JP2_ERR_MCT_TRANSFORM (-18)
#define JP2_ERR_SYNTAX (-19)
#define JP2_ERR_NOT_PER_COMPONENT (-20)
#define JP2_ERR_NOT_PER_TILE (-21)
#define JP2_ERR_READ_ONLY (-22)
#define JP2_ERR_DECOMPRESS_ONLY (-25)
#define JP2_ERR_COMPRESS_ONLY (-26)
#define JP2_ERR_DEPTH_RANGE (-27)
#define JP2_ERR_NO_INPUT (-28)
#define JP2_ERR_NO_OUTPUT (-29)
#define JP2_ERR_NO_READ (-30)
#define JP2_ERR_GEOMETRY (-31)
#define JP2_ERR_TARGET_TOO_SMALL (-33)
#define JP2_ERR_SUBSAMPLING (-34)
#define JP2_ERR_UNSUPPORTED (-35)
#define JP2_ERR_QUANTISATION (-37)
#define JP2_ERR_PRECINCT (-38)
#define JP2_ERR_ROI_SHIFT (-39)
#define JP2_ERR_SCALE (-40)
#define JP2_ERR_RESOLUTION_VALUE (-41)
#define JP2_ERR_RESOLUTION_UNIT (-42)
#define JP2_ERR_RESOLUTION_KIND (-43)
#define JP2_ERR_ROI_COUNT (-45)
#define JP2_ERR_PACKET_HEADER (-50)
#define JP2_ERR_CANCELLED (-51)
#define JP2_ERR_INTERNAL (-100)
#define JP2_ERR_RES_BOX (-999)

/* Property numbers, shared by both directions. */
#define JP2_PROP_WIDTH 1
#define JP2_PROP_HEIGHT 2
#define JP2_PROP_COMPONENTS 3
#define JP2_PROP_BIT_DEPTH 4
#define JP2_PROP_SIGNED 5
#define JP2_PROP_TILE_WIDTH 6
#define JP2_PROP_TILE_HEIGHT 7
#define JP2_PROP_TILES 8
#define JP2_PROP_FILE_FORMAT 9
#define JP2_PROP_GRID_WIDTH 10
#define JP2_PROP_GRID_HEIGHT 11
#define JP2_PROP_IMAGE_OFFSET_X 12
#define JP2_PROP_IMAGE_OFFSET_Y 13
#define JP2_PROP_TILE_OFFSET_X 14
#define JP2_PROP_TILE_OFFSET_Y 15
#define JP2_PROP_COLOUR_TYPE 20
#define JP2_PROP_BYTE_ORDER 21
#define JP2_PROP_OUTPUT_BUFFER 22
#define JP2_PROP_REDUCE 23
#define JP2_PROP_ENLARGE 24
#define JP2_PROP_CACHE 25
#define JP2_PROP_INPUT_CALLBACK 40
#define JP2_PROP_INPUT_PARAM 41
#define JP2_PROP_OUTPUT_CALLBACK 42
#define JP2_PROP_OUTPUT_PARAM 43
#define JP2_PROP_LINE_CALLBACK 50
#define JP2_PROP_LINE_PARAM 51
#define JP2_PROP_PROGRESS_CALLBACK 52
#define JP2_PROP_PROGRESS_PARAM 53
#define JP2_PROP_MARKERS 60
#define JP2_PROP_PROGRESSION 61
#define JP2_PROP_LAYERS 62
#define JP2_PROP_TARGET_SIZE 63
#define JP2_PROP_GUARD_BITS 70
#define JP2_PROP_REVERSIBLE 71
#define JP2_PROP_LEVELS 72
#define JP2_PROP_CODEBLOCK_WIDTH 73
#define JP2_PROP_CODEBLOCK_HEIGHT 74
#define JP2_PROP_CODEBLOCK_STYLE 75
#define JP2_PROP_QUANTISATION 76
/* Threads a call may use, the caller's included: 1 (the default) works on
 * the caller's thread alone, 0 takes one per processor, at most 256. The
 * decoder's workers start in JP2_Decompress_Image and end with the handle;
 * the encoder's start and end within JP2_Compress_Image, where they convert
 * and transform the lines of three components under the component transform
 * and code the code-blocks. Every callback is still called on the caller's
 * thread, in the same order, and the output is the same for every count. */
#define JP2_PROP_THREADS 80

/* Image description returned by the decoder; lives inside the handle. */
typedef struct JP2_Precinct_Info {
  int32_t x0, y0, width, height;
  uint32_t* layer_starts;  /* one per layer: first input offset */
  uint32_t* layer_lengths; /* one per layer: 0 when the layer has no data */
} JP2_Precinct_Info;

typedef struct JP2_Resolution_Info {
  int32_t precincts_across, precincts_down;
  int32_t x0, y0, width, height;
  JP2_Precinct_Info* precincts; /* row by row */
} JP2_Resolution_Info;

typedef struct JP2_Tile_Component_Info {
  uint8_t levels;
  int32_t transform; /* 1 reversible 5/3, 0 irreversible 9/7 */
  int32_t x0, y0, width, height;
  JP2_Resolution_Info* resolutions; /* levels + 1, lowest first */
} JP2_Tile_Component_Info;

typedef struct JP2_Tile_Info {
  uint16_t layers;
  uint8_t component_transform;
  int32_t x0, y0, width, height;
  JP2_Tile_Component_Info* components;
} JP2_Tile_Info;

typedef struct JP2_Image_Info {
  uint16_t components;
  uint8_t* bit_depths;
  uint8_t* signed_flags;
  uint8_t* x_subsampling;
  uint8_t* y_subsampling;
  uint32_t grid_width, grid_height;
  uint32_t offset_x, offset_y;
  int32_t tiles_across, tiles_down;
  JP2_Tile_Info* tiles; /* row by row */
} JP2_Image_Info;

/* Resolution as numerator / denominator * 10^exponent grid points per metre. */
typedef struct JP2_Resolution_Box {
  uint16_t vertical_numerator;
  uint16_t vertical_denominator;
  int8_t vertical_exponent;
  uint16_t horizontal_numerator;
  uint16_t horizontal_denominator;
  int8_t horizontal_exponent;
} JP2_Resolution_Box;

/* Opens a JP2 file or bare codestream through the read callback and reads its
 * main header. Missing allocation or release callbacks default to the
 * standard library's. On failures after the handle exists, *handle is live
 * and must be passed to JP2_Decompress_End. */
JP2_API int32_t JP2_Decompress_Start(JP2_Decompress_Handle* handle, JP2_Callback_Alloc alloc, uintptr_t alloc_user,
                                     JP2_Callback_Free release, uintptr_t release_user, JP2_Callback_Read read,
                                     uintptr_t read_user);
/* Decoder properties: values are pointer-sized words (callbacks and user
 * data included). */
JP2_API int32_t JP2_Decompress_SetProp(JP2_Decompress_Handle handle, int32_t property, uintptr_t value);
/* Tile and component select per-tile and per-component properties; the
 * component is taken as a signed 16-bit number. */
JP2_API int32_t JP2_Decompress_GetProp(JP2_Decompress_Handle handle, int32_t property, uintptr_t* value, int32_t tile,
                                       int32_t component);
/* Reads every tile-part and packet header and describes the image: tiles,
 * tile-components, resolutions, precincts and the input ranges of each
 * layer. The record lives in the handle until JP2_Decompress_End. */
JP2_API int32_t JP2_Decompress_GetInformation(JP2_Decompress_Handle handle, JP2_Image_Info** info);
/* Capture (kind 0) or display (kind 1) resolution in unit 0 (dots per inch),
 * 1 (hundredths of dots per inch) or 2 (dots per metre); box may be null. */
JP2_API int32_t JP2_Decompress_GetResolution(JP2_Decompress_Handle handle, uint32_t* vertical, uint32_t* horizontal,
                                             JP2_Resolution_Box* box, int32_t unit, int32_t kind);
/* Precinct width and height exponents of one resolution level. */
JP2_API int32_t JP2_Decompress_GetPrecinct(JP2_Decompress_Handle handle, uint32_t* width_exponent,
                                           uint32_t* height_exponent, int32_t tile, int32_t component,
                                           int32_t resolution);
/* Decodes the whole image and hands every line of every tile, component by
 * component, to the line callback (property 50, required). Damaged data
 * decodes as far as it goes; a nonzero callback status is returned. */
JP2_API int32_t JP2_Decompress_Image(JP2_Decompress_Handle handle);
/* Releases every block the handle owns, then the handle itself. */
JP2_API int32_t JP2_Decompress_End(JP2_Decompress_Handle handle);

/* Opens a compression handle for 1 to 16384 components. Missing allocation
 * or release callbacks default to the standard library's. */
JP2_API int32_t JP2_Compress_Start(JP2_Compress_Handle* handle, JP2_Callback_Alloc alloc, uintptr_t alloc_user,
                                   JP2_Callback_Free release, uintptr_t release_user, int32_t components);
/* Encoder properties. The value is a pointer-sized word (callbacks and user
 * data included); tile and component select per-tile and per-component
 * properties, -1 meaning all; the component is taken as a signed 16-bit
 * number. */
JP2_API int32_t JP2_Compress_SetProp(JP2_Compress_Handle handle, int32_t property, uintptr_t value, int32_t tile,
                                     int32_t component);
/* Capture (kind 0) or display (kind 1) resolution: the box's values as they
 * are, or vertical and horizontal in unit 0 (dots per inch), 1 (hundredths
 * of dots per inch) or 2 (dots per metre) when box is null. */
JP2_API int32_t JP2_Compress_SetResolution(JP2_Compress_Handle handle, uint32_t vertical, uint32_t horizontal,
                                           const JP2_Resolution_Box* box, int32_t unit, int32_t kind);
/* Precinct width and height exponents of one resolution level (0 lowest, up
 * to 32) or, with -1, of all; tile and component -1 mean all. */
JP2_API int32_t JP2_Compress_SetPrecinct(JP2_Compress_Handle handle, uint32_t width_exponent, uint32_t height_exponent,
                                         int32_t tile, int32_t component, int32_t resolution);
/* Adds a region of interest in thousandths of the image's width and height
 * (at most 16). */
JP2_API int32_t JP2_Compress_SetROI(JP2_Compress_Handle handle, uint32_t x, uint32_t y, uint32_t width,
                                    uint32_t height);
/* How strongly regions of interest are favoured, 0 to 10 (larger values
 * count as 10). */
JP2_API int32_t JP2_Compress_SetROI_Enhance(JP2_Compress_Handle handle, uint32_t value);
/* Encodes the image: pulls every source line through the input callback,
 * tile by tile, and writes the file through the write callback at
 * consecutive offsets from 0. The last bytes are written by End. Once per
 * handle. */
JP2_API int32_t JP2_Compress_Image(JP2_Compress_Handle handle);
/* Writes the last buffered output bytes, then releases every block the
 * handle owns and the handle itself. A failing write or release is returned
 * with the handle still live, and End may be called again. */
JP2_API int32_t JP2_Compress_End(JP2_Compress_Handle handle);

#ifdef __cplusplus
}
#endif

#endif
