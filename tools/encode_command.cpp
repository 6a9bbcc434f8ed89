// kestrove encode: reads a PNM, PGX or PNG image and encodes it into a JP2
// file or a bare codestream, the encoder pulling each line piece from the
// input as it needs it and writing the output at the offsets it gives.
// kestrove compare: PSNR of one image against another.
#include "encode_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "console.h"
#include "encode_options.h"
#include "image_readers.h"
#include "image_writers.h"
#include "jp2_codec.h"
#include "png_reader.h"
#include "status_names.h"

namespace kestrove::tool {

// The header's extern declaration gives this const array external linkage; without that include it
// would be private to this file and the tool's help could not link to it.
const char kEncodeHelp[] =
    "encode  encodes IN (.pgm .ppm .pnm: binary P5/P6, 8 or 16 bits; .pgx: one\n"
    "        file per component, signed or not, 1 to 32 bits, either byte order;\n"
    "        .png: grey, grey+alpha, RGB, RGBA or palette) into OUT, a JP2 file\n"
    "        (.jp2) or a bare codestream (.j2k .j2c .jpc), and prints one line:\n"
    "        size, components, depth, encoding time, bytes and ratio.\n"
    "        For .pgx, IN a_0.pgx (or a.pgx when only a_0.pgx, a_1.pgx, ...\n"
    "        exist) reads every component file a_<c>.pgx in turn; components\n"
    "        of different sizes are sub-sampled where the sizes allow it.\n"
    "compare prints the PSNR of B against A (any input format of encode) and\n"
    "        their largest sample difference.\n"
    "\n"
    "Encode options:\n"
    "  --lossless          reversible 5/3 wavelet, no target (the default)\n"
    "  --rate N            lossy, 1:N of the raw size\n"
    "  --size BYTES        lossy, a file of at most BYTES bytes\n"
    "  --quality Q         lossy, Q from 1 to 100 (ratio 1:(501 - 5 Q))\n"
    "                      The lossy modes use the irreversible 9/7 wavelet with\n"
    "                      expounded quantisation. Raw size R: ((width x bits)\n"
    "                      >> 3) x height over the components; the target of\n"
    "                      --rate and --quality is at least 400 bytes.\n"
    "  --layers N          quality layers (default 1)\n"
    "  --levels N          decomposition levels (default 5)\n"
    "  --tile WxH          tiles of W x H (default one tile)\n"
    "  --progression P     LRCP (default), RLCP, RPCL, PCRL or CPRL\n"
    "  --sop, --eph        SOP marker segments before packets, EPH markers after\n"
    "                      packet headers\n"
    "  --precincts WxH[,WxH...]\n"
    "                      precinct sizes, powers of two, highest resolution first;\n"
    "                      the last is halved for each lower resolution left\n"
    "  --codeblock WxH     code-block size, powers of two (default 64x64)\n"
    "  --style N           code-block style bits: 2 reset, 4 terminate each pass,\n"
    "                      8 vertically causal, 16 predictable termination,\n"
    "                      32 segmentation symbols (1, selective bypass, is refused)\n"
    "  --roi x,y,w,h       region of interest in thousandths of the image;\n"
    "                      repeatable (up to 16)\n"
    "  --quantisation Q    none (lossless only), derived or expounded (lossy only)\n"
    "  --guard-bits G      guard bits (default 2)\n"
    "  --resolution DPI    capture resolution in dots per inch\n"
    "  --threads N         encode with N threads, 1 to 256; 0, the default, uses\n"
    "                      one per processor (the output is the same for any N)\n"
    "  --no-mct            no component transform: with 3 or more components the\n"
    "                      first three (of one size and depth) are otherwise coded\n"
    "                      as colour, through the component transform\n";

namespace {

constexpr int32_t kStopped = 1;  // from our callbacks: stop the encoder

// By IN's extension, as the decode command's outputs.
bool input_known(const std::string& path) { return format_for_path(path) != Format::none; }

// Anything that is neither PGX nor PNG goes to the PNM reader, so callers test input_known()
// first. Returns the error text, empty on success.
std::string open_source(const std::string& path, SourceImage& image) {
  switch (format_for_path(path)) {
    case Format::pgx: return open_pgx(path, image);
    case Format::png: return open_png(path, image);
    default: return open_pnm(path, image);
  }
}

// Appended to the offending path, hence the leading colon.
constexpr const char kUnknownInput[] = ": unknown input format; use .pgm, .ppm, .pnm, .pgx or .png";

// What the encoder's callbacks work on.
struct Job {
  // The three pointers are borrowed from encode(), whose locals they point to; progress stays null
  // when no progress is shown.
  SourceImage* image = nullptr;
  OutputFile* out = nullptr;
  Progress* progress = nullptr;
  uint64_t end = 0;   // the output's length so far
  std::string error;  // the first read or write failure
};

// Input callback: fills `line` with `samples` samples of one component's row, starting at
// first_column. The encoder only sees a stop code, so the reason is left in the Job for encode()
// to report.
int32_t on_line(unsigned char* line, int32_t component, uint32_t row, uint32_t first_column, uint32_t samples,
                uintptr_t user) {
  Job* j = reinterpret_cast<Job*>(user);
  // Tested while still signed: cast to uint32_t, -1 would turn into 4294967295 and the message
  // would name that instead.
  if (component < 0) {
    j->error = j->image->name + ": no component " + std::to_string(component);
    return kStopped;
  }
  j->error = j->image->read(static_cast<uint32_t>(component), row, first_column, samples, line);
  if (j->progress) j->progress->step();
  return j->error.empty() ? 0 : kStopped;
}

// Output callback: places `count` bytes at an absolute offset, so the encoder can go back and fill
// in bytes it wrote earlier.
int32_t on_write(const unsigned char* src, uint32_t offset, uint32_t count, uintptr_t user) {
  Job* j = reinterpret_cast<Job*>(user);
  std::string why = j->out->write_at(offset, src, count);
  // The length is the furthest byte reached, not the sum of the counts: 100 bytes at 0 and then 4
  // bytes at 20 leave it at 100. The sum is formed in 64 bits so that an offset near 4 GiB does
  // not wrap.
  j->end = std::max(j->end, uint64_t{offset} + count);
  if (why.empty()) return 0;
  // A failure already recorded is nearer the cause, so a later one does not replace it.
  if (j->error.empty()) j->error = why;
  return kStopped;
}

// The compression handle; ended when done with if nobody else did.
struct Encoder {
  // encode() ends the handle itself to get the status and then nulls it, so the destructor acts
  // only on the early returns and the handle is never ended twice.
  JP2_Compress_Handle handle = nullptr;
  ~Encoder() {
    if (handle) JP2_Compress_End(handle);
  }
};

// Sets the properties one by one; the first failure is kept with what was
// being set.
struct Setter {
  // Once error is set, set() no longer calls the encoder, which lets describe() list its settings
  // without testing each one. status belongs to that same first failure.
  JP2_Compress_Handle handle;
  std::string error;
  int32_t status = 0;

  // Takes the status of a call that has already been made. Code that passes a library call as the
  // argument must test error itself beforehand, or the call would still run after a failure.
  void check(int32_t st, const std::string& what) {
    if (st && error.empty()) {
      status = st;
      error = what + ": " + describe_status(st);
    }
  }
  // The default component of -1 is for settings that do not belong to one component.
  void set(int32_t property, uintptr_t value, const std::string& what, int32_t component = -1) {
    if (error.empty()) check(JP2_Compress_SetProp(handle, property, value, -1, component), what);
  }
};

// Only the first three components count, so a fourth one such as alpha may differ without ruling
// out the colour transform.
bool colour_components(const ImageDesc& d) {
  if (d.size() < 3) return false;
  for (size_t c = 1; c < 3; ++c)
    if (d[c].width != d[0].width || d[c].height != d[0].height || d[c].depth != d[0].depth) return false;
  return true;
}

// Lists every component's size for the geometry message, as in "640 x 480, 320 x 240".
std::string sizes_text(const ImageDesc& d) {
  std::string text;
  for (size_t c = 0; c < d.size(); ++c)
    text += (c ? ", " : "") + std::to_string(d[c].width) + " x " + std::to_string(d[c].height);
  return text;
}

// Everything before the callbacks: the image, then the coding options.
void describe(Setter& s, const EncodeOptions& o, const SourceImage& image, bool jp2, uint32_t target) {
  const ImageDesc& d = image.desc;
  const std::string& in = image.name;
  // Components are described first, one at a time, each message carrying the value that was
  // refused.
  for (size_t c = 0; c < d.size(); ++c) {
    const int32_t ci = static_cast<int32_t>(c);
    const std::string comp = in + ": component " + std::to_string(c);
    s.set(JP2_PROP_WIDTH, d[c].width, comp + " width " + std::to_string(d[c].width), ci);
    s.set(JP2_PROP_HEIGHT, d[c].height, comp + " height " + std::to_string(d[c].height), ci);
    s.set(JP2_PROP_BIT_DEPTH, d[c].depth, comp + " depth " + std::to_string(d[c].depth), ci);
    s.set(JP2_PROP_SIGNED, d[c].is_signed, comp + " signedness", ci);
  }
  // The loop above is the first to use the Setter, so this status can only come from a component.
  // The message is replaced because a geometry refusal concerns the sizes together, and naming one
  // component would not show which sizes clash.
  if (s.status == JP2_ERR_GEOMETRY)
    s.error = in + ": component sizes " + sizes_text(d) + " imply no sub-sampling the encoder can express (" +
              describe_status(JP2_ERR_GEOMETRY) + ")";
  s.set(JP2_PROP_FILE_FORMAT, jp2 ? 1 : 0, "file format");
  if (o.tile) {
    const std::string what = "--tile " + std::to_string(o.tile->width) + "x" + std::to_string(o.tile->height);
    s.set(JP2_PROP_TILE_WIDTH, o.tile->width, what);
    s.set(JP2_PROP_TILE_HEIGHT, o.tile->height, what);
  }
  // Three components of which the second and third are half size do not qualify and are coded
  // separately, as with --no-mct.
  const bool colour = colour_components(d) && !o.no_mct;
  s.set(JP2_PROP_COLOUR_TYPE, colour ? 20 : 10, "colour type");
  // Set for the lossy modes only; lossless relies on the encoder's default.
  if (o.mode != RateMode::lossless) s.set(JP2_PROP_REVERSIBLE, 0, "the irreversible wavelet");
  if (o.quantisation) s.set(JP2_PROP_QUANTISATION, *o.quantisation, "--quantisation");
  if (o.guard_bits) s.set(JP2_PROP_GUARD_BITS, *o.guard_bits, "--guard-bits " + std::to_string(*o.guard_bits));
  // These tests ask whether the option was given, not whether it is nonzero, so --levels 0 is
  // passed on, while an absent option leaves the encoder's default alone.
  if (o.levels) s.set(JP2_PROP_LEVELS, *o.levels, "--levels " + std::to_string(*o.levels));
  if (o.codeblock) {
    // Smaller side first: the two exponents may never sum above 12.
    const std::string what =
        "--codeblock " + std::to_string(o.codeblock->width) + "x" + std::to_string(o.codeblock->height);
    // For 4x1024 with the default 64x64, width first gives exponent sums 2 + 6 = 8 and then 2 + 10
    // = 12, both allowed. Height first would pass through 6 + 10 = 16 and be refused, although the
    // final size is valid.
    const bool width_first = o.codeblock->width <= o.codeblock->height;
    s.set(width_first ? JP2_PROP_CODEBLOCK_WIDTH : JP2_PROP_CODEBLOCK_HEIGHT,
          width_first ? o.codeblock->width : o.codeblock->height, what);
    s.set(width_first ? JP2_PROP_CODEBLOCK_HEIGHT : JP2_PROP_CODEBLOCK_WIDTH,
          width_first ? o.codeblock->height : o.codeblock->width, what);
  }
  if (o.style) s.set(JP2_PROP_CODEBLOCK_STYLE, *o.style, "--style " + std::to_string(*o.style));
  if (o.progression) s.set(JP2_PROP_PROGRESSION, *o.progression, "--progression");
  // One property holds both switches as bits: --sop alone gives 1, --eph alone 2, both 3.
  if (o.sop || o.eph) s.set(JP2_PROP_MARKERS, (o.sop ? 1u : 0u) | (o.eph ? 2u : 0u), "--sop/--eph");
  if (o.layers) s.set(JP2_PROP_LAYERS, *o.layers, "--layers " + std::to_string(*o.layers));
  s.set(JP2_PROP_THREADS, o.threads, "--threads " + std::to_string(o.threads));
  // Zero means lossless, which has no target.
  if (target) s.set(JP2_PROP_TARGET_SIZE, target, "target size " + std::to_string(target));
  // The 5 has to match the encoder's default number of levels, since precincts are set for each
  // resolution by index. Without --precincts the list is empty and the loop does nothing.
  const std::vector<Extent> precincts = precinct_exponents(o.precincts, o.levels.value_or(5));
  // The error test belongs in the loop condition because the library call is evaluated before
  // check() can look at the error.
  for (size_t r = 0; r < precincts.size() && s.error.empty(); ++r)
    s.check(
        JP2_Compress_SetPrecinct(s.handle, precincts[r].width, precincts[r].height, -1, -1, static_cast<int32_t>(r)),
        "--precincts (resolution " + std::to_string(r) + ": 2^" + std::to_string(precincts[r].width) + " x 2^" +
            std::to_string(precincts[r].height) + ")");
  // The same density goes to both axes.
  if (o.resolution && s.error.empty())
    s.check(JP2_Compress_SetResolution(s.handle, *o.resolution, *o.resolution, nullptr, 0, 0),
            "--resolution " + std::to_string(*o.resolution));
  for (const Region& r : o.regions)
    if (s.error.empty())
      s.check(JP2_Compress_SetROI(s.handle, r.x, r.y, r.width, r.height),
              "--roi " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
                  std::to_string(r.height));
}

// Encodes the opened image. The output file is created once the encoder
// has taken every setting; `created` tells whether it was.
std::string encode(const EncodeOptions& o, SourceImage& image, bool jp2, uint32_t target, double& seconds,
                   uint64_t& bytes, bool& created) {
  // Runs the whole encoder life cycle in the order the library needs: start, settings, callbacks,
  // image, end. `seconds` and `bytes` are filled only once encoding has been attempted.
  const ImageDesc& d = image.desc;
  Encoder enc;
  int32_t status = JP2_Compress_Start(&enc.handle, nullptr, 0, nullptr, 0, static_cast<int32_t>(d.size()));
  if (status) return image.name + ": cannot start the encoder: " + describe_status(status);
  Setter s{enc.handle, "", 0};
  describe(s, o, image, jp2, target);

  Progress progress;
  progress.label = "encoding";
  // One line request per component row of every tile across.
  uint32_t widest = 0;
  for (const ComponentDesc& c : d) widest = std::max(widest, c.width);
  // Tiles across, rounded up: 2500 samples with 1024-wide tiles give (2500 + 1023) / 1024 = 3, so
  // a component 1000 rows high counts 3000 line requests. The widest component stands for all of
  // them, and the total only drives the progress display.
  const uint64_t across = o.tile ? (uint64_t{widest} + o.tile->width - 1) / o.tile->width : 1;
  for (const ComponentDesc& c : d) progress.total += uint64_t{c.height} * across;
  // Progress appears only when stderr is a terminal and the first component has at least a million
  // samples, such as 1000 x 1000.
  const bool show = ::isatty(STDERR_FILENO) && uint64_t{d[0].width} * d[0].height >= 1000000;

  OutputFile out;
  // The encoder keeps the address of this Job as the callbacks' user value, so it must stay in
  // place until the encoder has been ended.
  Job job{&image, &out, show ? &progress : nullptr, 0, ""};
  // SourceImage::read delivers big-endian samples whatever the input's byte order, and the encoder
  // has to be told so.
  s.set(JP2_PROP_BYTE_ORDER, 1, "big-endian lines");
  s.set(JP2_PROP_OUTPUT_BUFFER, 1 << 16, "output buffer");
  s.set(JP2_PROP_INPUT_CALLBACK, reinterpret_cast<uintptr_t>(on_line), "input callback");
  s.set(JP2_PROP_INPUT_PARAM, reinterpret_cast<uintptr_t>(&job), "input callback");
  s.set(JP2_PROP_OUTPUT_CALLBACK, reinterpret_cast<uintptr_t>(on_write), "output callback");
  s.set(JP2_PROP_OUTPUT_PARAM, reinterpret_cast<uintptr_t>(&job), "output callback");
  // All refused settings surface here, before the output is created, so a bad option leaves an
  // existing file of that name untouched.
  if (!s.error.empty()) return s.error;

  std::string why = out.create(o.out);
  // Recorded before the error is looked at, so the caller removes the file even if creation failed
  // after opening it.
  created = out.is_open();
  if (!why.empty()) return why;
  const auto start = std::chrono::steady_clock::now();
  // The callbacks run inside this call and again inside End.
  status = JP2_Compress_Image(enc.handle);
  // End writes the last bytes; the handle is gone whatever it returns.
  const int32_t ended = JP2_Compress_End(enc.handle);
  // Keeps the Encoder's destructor from ending the handle a second time.
  enc.handle = nullptr;
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.clear();
  // The callback's own message comes first because the encoder's status would only tell that it
  // was stopped. End's status counts only if the encoding itself succeeded.
  if (!job.error.empty())
    why = job.error;
  else if (status == JP2_ERR_TARGET_TOO_SMALL)
    why = image.name + ": encoding failed: " + describe_status(status) + " (" + std::to_string(target) + " bytes)";
  else if (status)
    why = image.name + ": encoding failed: " + describe_status(status);
  else if (ended)
    why = o.out + ": writing the last bytes failed: " + describe_status(ended);
  // Read after End, whose last writes may extend the file.
  bytes = job.end;
  // The file is closed whatever happened, but a close error is reported only when nothing failed
  // before it.
  std::string closed = out.close();
  return why.empty() ? closed : why;
}

}  // namespace

int run_encode(const std::vector<std::string>& args) {
  EncodeOptions o;
  std::string why = parse_encode_options(args, o);
  if (!why.empty()) return usage(why);
  const std::string ext = lower_extension(o.out);
  const bool jp2 = ext == ".jp2";
  if (!jp2 && ext != ".j2k" && ext != ".j2c" && ext != ".jpc")
    return usage(o.out + ": unknown output format; use .jp2, .j2k, .j2c or .jpc");
  // Both names are judged by extension before a file is opened, so a wrong one is a command line
  // error and not a failed run.
  if (!input_known(o.in)) return usage(o.in + kUnknownInput);

  SourceImage image;
  why = open_source(o.in, image);
  if (!why.empty()) return fail(why);
  const uint64_t raw = raw_bytes(image.desc);
  // target_size() works in 32 bits and would wrap for these two modes, giving a target far too
  // small. A fixed size does not depend on the raw size, and lossless has no target.
  if ((o.mode == RateMode::rate || o.mode == RateMode::quality) && raw > 0xFFFFFFFFu)
    return fail(image.name + ": raw size " + std::to_string(raw) +
                " bytes is beyond the 32-bit arithmetic of --rate and --quality; use --size");
  const uint32_t target = target_size(o.mode, o.value, image.desc);

  double seconds = 0;
  uint64_t bytes = 0;
  bool created = false;
  why = encode(o, image, jp2, target, seconds, bytes, created);
  if (!why.empty()) {
    // Removes the partial output, but only if this run got as far as creating it.
    if (created) std::remove(o.out.c_str());
    return fail(why);
  }
  // The ratio is raw size over output size: 3,000,000 raw bytes in 150,000 print as 1:20.00. An
  // output of no bytes prints 0.00 instead of dividing by zero.
  std::printf("%s: %s; encoded in %.3f s -> %s, %llu bytes (1:%.2f)\n", image.name.c_str(),
              describe_image(image.desc).c_str(), seconds, o.out.c_str(), static_cast<unsigned long long>(bytes),
              bytes ? static_cast<double>(raw) / static_cast<double>(bytes) : 0.0);
  return 0;
}

int run_compare(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    // A lone "-" is not taken for an option but kept as a path.
    if (arg.size() > 1 && arg[0] == '-') return usage("unknown option '" + arg + "'");
    paths.push_back(arg);
  }
  if (paths.size() != 2) return usage("compare needs A and B");
  for (const std::string& p : paths)
    if (!input_known(p)) return usage(p + kUnknownInput);
  SourceImage a, b;
  // Each step runs only if the ones before it succeeded, so the first failure is the one reported.
  std::string why = open_source(paths[0], a);
  if (why.empty()) why = open_source(paths[1], b);
  Comparison r;
  if (why.empty()) why = compare_images(a, b, r);
  if (!why.empty()) return fail(why);
  // compare_images() returns an infinite PSNR exactly when the mean squared error is zero, so this
  // tests for identical samples.
  if (std::isinf(r.psnr)) {
    std::printf("%s vs %s: identical, %llu samples\n", a.name.c_str(), b.name.c_str(),
                static_cast<unsigned long long>(r.samples));
  } else {
    std::printf("%s vs %s: PSNR %.2f dB, largest difference %llu, %llu samples\n", a.name.c_str(), b.name.c_str(),
                r.psnr, static_cast<unsigned long long>(r.max_difference), static_cast<unsigned long long>(r.samples));
  }
  return 0;
}

}  // namespace kestrove::tool
