// Rate-distortion driver for bench/rd.sh, on the public interface only.
//
//   rd_driver encode IN.ppm OUT.j2k TARGET_BYTES [TILE_SIDE [LAYERS [STYLE [X Y W H [ENHANCE]]]]]
//     9/7 with the colour transform, expounded quantisation, one tile per
//     TILE_SIDE x TILE_SIDE (0: one tile), to a target size in bytes (0: none),
//     with code-block style bits STYLE and a region of interest in
//     thousandths of the image (enhancement ENHANCE, default 10).
//   rd_driver psnr A.ppm B.ppm [X0 Y0 X1 Y1]
//     PSNR over all samples of two 8-bit PPM/PGM files of equal size; with a
//     rectangle (pixels, exclusive ends), inside it and outside it.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jp2_codec.h"

namespace {

// Samples are stored row by row without padding, width x height x components bytes in all.
struct Image {
  uint32_t width = 0, height = 0, components = 0;
  std::vector<uint8_t> samples;  // interleaved
};

// The next header number, past white space and comments.
bool header_number(FILE* f, unsigned* v) {
  int ch = std::fgetc(f);
  // Skipping a comment leaves ch on its newline, and the read below moves past it. EOF is neither
  // '#' nor white space, so it ends the loop and fails the digit test.
  while (ch == '#' || std::isspace(ch)) {
    if (ch == '#')
      while (ch != '\n' && ch != EOF) ch = std::fgetc(f);
    ch = std::fgetc(f);
  }
  if (!std::isdigit(ch)) return false;
  *v = 0;
  while (std::isdigit(ch)) {
    *v = *v * 10 + static_cast<unsigned>(ch - '0');
    ch = std::fgetc(f);
  }
  // Exactly one byte after the digits is consumed. After the third number the file therefore
  // stands on the first sample, and a number followed by anything but white space is refused.
  return std::isspace(ch) != 0;  // the single white-space byte before the samples
}

// Accepts binary PGM (P5) and PPM (P6) with a maximum of 255 only. On failure im may already be
// partly filled, so callers must not use it.
bool read_pnm(const char* path, Image& im) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char magic[2] = {};
  unsigned w = 0, h = 0, max = 0;
  // The && chain fixes the reading order: magic, width, height, maximum. It stops at the first
  // part that fails.
  bool ok = std::fread(magic, 1, 2, f) == 2 && magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6') &&
            header_number(f, &w) && header_number(f, &h) && header_number(f, &max) && max == 255;
  if (ok) {
    im.width = w;
    im.height = h;
    im.components = magic[1] == '6' ? 3 : 1;
    im.samples.resize(size_t{w} * h * im.components);
    // A file with too few samples fails here; bytes after the last sample are ignored.
    ok = std::fread(im.samples.data(), 1, im.samples.size(), f) == im.samples.size();
  }
  std::fclose(f);
  return ok;
}

// What both callbacks need, reached through their `user` value. It lives on encode's stack and
// must last until the handle has been ended.
struct Job {
  const Image* image;
  FILE* out;
};

// Source callback: picks one component out of the interleaved samples, one byte each to match the
// bit depth of 8. With width 100 and 3 components, row 2, first 10, component 1 starts at (200 +
// 10) x 3 + 1 = 631 and goes on to 634, 637.
int32_t line(unsigned char* dst, int32_t component, uint32_t row, uint32_t first, uint32_t count, uintptr_t user) {
  const Job& j = *reinterpret_cast<const Job*>(user);
  const Image& im = *j.image;
  const uint8_t* src = im.samples.data() + (size_t{row} * im.width + first) * im.components + component;
  for (uint32_t i = 0; i < count; ++i) dst[i] = src[size_t{i} * im.components];
  return 0;
}

// Output callback: offset counts from the start of the file, so it seeks before each write and
// does not rely on the calls coming in file order. A failed seek or a short write returns -1.
int32_t write(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
  const Job& j = *reinterpret_cast<const Job*>(user);
  if (std::fseek(j.out, static_cast<long>(offset), SEEK_SET)) return -1;
  return std::fwrite(src, 1, count, j.out) == count ? 0 : -1;
}

// `set` tells a requested region from the zeroed default; without it the other fields are not
// used.
struct Region {
  uint32_t x, y, w, h, enhance;
  bool set;
};

int encode(const char* in, const char* out, uint32_t target, uint32_t tile, uint32_t layers, uint32_t style,
           const Region& roi) {
  Image im;
  if (!read_pnm(in, im)) {
    std::fprintf(stderr, "cannot read %s\n", in);
    return 1;
  }
  // Opened only after the input has been read, so an unreadable input does not truncate an
  // existing output file.
  Job job{&im, std::fopen(out, "wb")};
  if (!job.out) return 1;
  JP2_Compress_Handle h = nullptr;
  int32_t st = JP2_Compress_Start(&h, nullptr, 0, nullptr, 0, static_cast<int32_t>(im.components));
  struct Prop {
    int32_t property;
    uintptr_t value;
  };
  // The callbacks and the job's address travel as integers, like the plain numbers, so one loop
  // can set them all.
  const Prop props[] = {
      {JP2_PROP_WIDTH, im.width},
      {JP2_PROP_HEIGHT, im.height},
      {JP2_PROP_BIT_DEPTH, 8},
      {JP2_PROP_TILE_WIDTH, tile},
      {JP2_PROP_TILE_HEIGHT, tile},
      {JP2_PROP_FILE_FORMAT, 0},
      {JP2_PROP_COLOUR_TYPE, im.components == 3 ? 20u : 10u},
      {JP2_PROP_REVERSIBLE, 0},
      {JP2_PROP_QUANTISATION, 2},
      {JP2_PROP_LAYERS, layers},
      {JP2_PROP_CODEBLOCK_STYLE, style},
      {JP2_PROP_TARGET_SIZE, target},
      {JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(&line)},
      {JP2_PROP_INPUT_PARAM, reinterpret_cast<uintptr_t>(&job)},
      {JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(&write)},
      {JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&job)},
  };
  // The first failure stops the loop, and every later step tests st, so the first error is the one
  // reported.
  for (const Prop& p : props) {
    if (st) break;
    st = JP2_Compress_SetProp(h, p.property, p.value, -1, -1);
    if (st) std::fprintf(stderr, "property %d: %d\n", p.property, st);
  }
  if (!st && roi.set) st = JP2_Compress_SetROI(h, roi.x, roi.y, roi.w, roi.h);
  if (!st && roi.set) st = JP2_Compress_SetROI_Enhance(h, roi.enhance);
  if (!st) st = JP2_Compress_Image(h);
  if (h) {
    // The handle is ended after a failure too, but its status counts only if nothing failed
    // earlier. The output file is closed afterwards, since the handle holds a callback that writes
    // to it.
    const int32_t end = JP2_Compress_End(h);
    if (!st) st = end;
  }
  std::fclose(job.out);
  if (st) std::fprintf(stderr, "encoding failed: %d\n", st);
  return st ? 1 : 0;
}

// PSNR from a sum of squared errors over n samples: a mean error of 1 gives about 48.13 dB. A zero
// sum, from identical samples or an empty area, gives 99.99 and avoids a division by zero.
double db(double sum, double n) { return sum > 0 ? 10.0 * std::log10(255.0 * 255.0 * n / sum) : 99.99; }

int psnr(const char* a_path, const char* b_path, const uint32_t* rect) {
  Image a, b;
  if (!read_pnm(a_path, a) || !read_pnm(b_path, b) || a.samples.size() != b.samples.size()) {
    std::fprintf(stderr, "cannot compare %s and %s\n", a_path, b_path);
    return 1;
  }
  // Slot 0 collects samples outside the rectangle, slot 1 those inside.
  double sum[2] = {}, n[2] = {};
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double d = static_cast<double>(a.samples[i]) - b.samples[i];
    // All components of a pixel share its position: with 3 components and width 100, sample 631
    // belongs to pixel 210, which is x 10, y 2.
    const size_t pixel = i / a.components;
    const uint32_t x = static_cast<uint32_t>(pixel % a.width), y = static_cast<uint32_t>(pixel / a.width);
    // Without a rectangle this is 0 for every sample, so slot 0 holds the whole image.
    const int inside = rect && x >= rect[0] && y >= rect[1] && x < rect[2] && y < rect[3];
    sum[inside] += d * d;
    n[inside] += 1;
  }
  if (!rect) {
    std::printf("%.3f\n", db(sum[0], n[0]));
  } else {
    std::printf("inside %.3f outside %.3f\n", db(sum[1], n[1]), db(sum[0], n[0]));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && !std::strcmp(argv[1], "encode")) {
    // strtoul gives 0 for text that is not a number, so such an argument acts like a 0.
    const uint32_t tile = argc > 5 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 0;
    const uint32_t layers = argc > 6 ? static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)) : 1;
    const uint32_t style = argc > 7 ? static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10)) : 0;
    Region roi{};
    // A region needs all four numbers, argv[8] to argv[11]; with fewer, they are ignored and no
    // region is set.
    if (argc > 11) {
      roi.set = true;
      uint32_t* v[] = {&roi.x, &roi.y, &roi.w, &roi.h};
      for (int i = 0; i < 4; ++i) *v[i] = static_cast<uint32_t>(std::strtoul(argv[8 + i], nullptr, 10));
      roi.enhance = argc > 12 ? static_cast<uint32_t>(std::strtoul(argv[12], nullptr, 10)) : 10;
    }
    return encode(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)), tile, layers, style,
                  roi);
  }
  // The argument count must match exactly: 4 for the whole image, 8 with a rectangle. Anything
  // else falls through to the usage text.
  if (argc == 4 && !std::strcmp(argv[1], "psnr")) return psnr(argv[2], argv[3], nullptr);
  if (argc == 8 && !std::strcmp(argv[1], "psnr")) {
    uint32_t rect[4];
    for (int i = 0; i < 4; ++i) rect[i] = static_cast<uint32_t>(std::strtoul(argv[4 + i], nullptr, 10));
    return psnr(argv[2], argv[3], rect);
  }
  std::fprintf(stderr,
               "usage: rd_driver encode IN.ppm OUT.j2k TARGET_BYTES [TILE_SIDE [LAYERS [STYLE [X Y W H [ENHANCE]]]]]\n"
               "       rd_driver psnr A.ppm B.ppm [X0 Y0 X1 Y1]\n");
  // 2 marks wrong usage, apart from the 1 that encode and psnr return on failure.
  return 2;
}
