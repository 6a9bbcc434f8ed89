/* Builds against the installed package alone and calls into the library. */
#include <jp2_codec.h>
#include <stdio.h>

int main(void) {
  JP2_Resolution_Box box = {0};
  JP2_Decompress_Handle handle = 0;
  int32_t status = JP2_Decompress_End(handle);
  (void)box;
  if (status != JP2_ERR_HANDLE) {
    fprintf(stderr, "unexpected status %d\n", (int)status);
    return 1;
  }
  puts("consumer: ok");
  return 0;
}
