/* The public header used from C99: every type by its name alone. */
#include "jp2_codec.h"

/* Compiles the public header as C: one object of each listed type is declared under its plain
   name, and the functions are then called through their C prototypes on null handles or a null
   output pointer. Each check has its own return number from 1 to 9, so a nonzero result names the
   first check that failed, and 0 means that they passed. */
static void* c_alloc(uint32_t size, uintptr_t user) {
  (void)size;
  (void)user;
  return 0;
}

int c_header_probe(void) {
  JP2_Resolution_Box box = {0};
  JP2_Image_Info info = {0};
  JP2_Tile_Info tile = {0};
  JP2_Tile_Component_Info component = {0};
  JP2_Resolution_Info resolution = {0};
  JP2_Precinct_Info precinct = {0};
  JP2_Decompress_Handle decoder = 0;
  JP2_Compress_Handle encoder = 0;
  JP2_Callback_Alloc alloc = c_alloc;
  JP2_Callback_Free release = 0;
  JP2_Callback_Read read = 0;
  JP2_Callback_Write write = 0;
  JP2_Callback_Line line = 0;
  JP2_Callback_Progress progress = 0;
  (void)box;
  (void)info;
  (void)tile;
  (void)component;
  (void)resolution;
  (void)precinct;
  (void)encoder;
  (void)alloc;
  (void)release;
  (void)read;
  (void)write;
  (void)line;
  (void)progress;
  if (sizeof(uintptr_t) != sizeof(void*)) return 1;
  if (JP2_Decompress_End(decoder) != JP2_ERR_HANDLE) return 2;
  /* Every compression function by its C prototype, on a null handle. */
  if (JP2_Compress_Start(0, alloc, 0, release, 0, 1) != JP2_ERR_NULL_ARGUMENT) return 3;
  if (JP2_Compress_SetProp(encoder, JP2_PROP_WIDTH, 1, -1, -1) != JP2_ERR_HANDLE) return 4;
  /* The box here is real though zeroed, so the expected status also shows that the handle is
     judged before the resolution values. */
  if (JP2_Compress_SetResolution(encoder, 1, 1, &box, 0, 0) != JP2_ERR_HANDLE) return 5;
  if (JP2_Compress_SetPrecinct(encoder, 15, 15, -1, -1, -1) != JP2_ERR_HANDLE) return 6;
  if (JP2_Compress_SetROI(encoder, 0, 0, 0, 0) != JP2_ERR_HANDLE) return 7;
  if (JP2_Compress_SetROI_Enhance(encoder, 1) != JP2_ERR_HANDLE) return 8;
  return JP2_Compress_End(encoder) == JP2_ERR_HANDLE ? 0 : 9;
}
