/* Builds against the installed package alone and calls into the library. */
#include <jp2_codec.h>
#include <stdio.h>

static int32_t empty_input(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
  (void)dst;
  (void)offset;
  (void)count;
  (void)user;
  return 0;
}

int main(void) {
  JP2_Resolution_Box box = {0};
  JP2_Decompress_Handle handle = 0;
  /* The callback hands over no bytes, so Start must report short data and leave the handle null.
     End is then called on that null handle on purpose and must answer with the handle error. */
  int32_t start = JP2_Decompress_Start(&handle, 0, 0, 0, 0, empty_input, 0);
  int32_t end = JP2_Decompress_End(handle);
  (void)box;
  if (start != JP2_ERR_SHORT_DATA || handle != 0 || end != JP2_ERR_HANDLE) {
    fprintf(stderr, "unexpected statuses %d %d\n", (int)start, (int)end);
    return 1;
  }
  puts("consumer: ok");
  return 0;
}
