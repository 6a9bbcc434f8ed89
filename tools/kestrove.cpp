// kestrove: decodes JPEG 2000 files and codestreams to PGM/PPM, PNG or PGX,
// streaming row by row, prints image information, and dispatches the encode
// and compare commands (encode_command.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "encode_command.h"
#include "image_writers.h"
#include "jp2_codec.h"
#include "png_writer.h"
#include "row_window.h"
#include "status_names.h"

namespace {

using namespace kestrove::tool;

// Returned from our callbacks to stop the decoder; outside the codec's codes.
constexpr int32_t kStopped = 1;

// The limits quoted here, such as 32 for --enlarge and 256 for --threads, are written out again in
// parse, so a change has to be made in both places.
constexpr const char kHelp[] =
    "Usage:\n"
    "  kestrove decode IN OUT [--reduce F | --enlarge F] [--threads N]\n"
    "  kestrove encode IN OUT [options]\n"
    "  kestrove info IN [--reduce F | --enlarge F]\n"
    "  kestrove compare A B\n"
    "  kestrove --help\n"
    "\n"
    "decode  decodes IN, a JP2 file or a bare JPEG 2000 codestream, into OUT and\n"
    "        prints one line: size, components, bit depth and decoding time.\n"
    "info    prints IN's size, components, bit depths, signedness and tiles.\n"
    "\n"
    "Decode and info options:\n"
    "  --reduce F   decode at 1/F of the size, F a power of two\n"
    "  --enlarge F  decode at F times the size, F a power of two up to 32\n"
    "  --threads N  decode with N threads, 1 to 256 (decode and encode); 0, the\n"
    "               default, uses one per processor\n"
    "  -h, --help   show this help\n"
    "\n"
    "OUT's extension chooses the format:\n"
    "  .pgm .ppm .pnm  Netpbm: one grey (.pgm) or three RGB (.ppm) components,\n"
    "                  unsigned, 1 to 16 bits, maxval 2^bits - 1; one byte per\n"
    "                  sample up to 8 bits, two big-endian bytes above.\n"
    "  .png            1 to 4 components (grey, grey+alpha, RGB, RGBA), unsigned,\n"
    "                  1 to 16 bits. 8 and 16 bits are stored unchanged; 1 to 7\n"
    "                  bits are scaled to 8 and 9 to 15 bits to 16 (n), as\n"
    "                  v * (2^n - 1) / (2^bits - 1) rounded, with an sBIT chunk\n"
    "                  giving the original depth.\n"
    "  .pgx            any image: one file OUTSTEM_<c>.pgx per component (e.g.\n"
    "                  out.pgx -> out_0.pgx, out_1.pgx, ...), signed or unsigned,\n"
    "                  1 to 32 bits, big-endian, 1, 2 or 4 bytes per sample.\n"
    "Images a format cannot hold (signed samples, components of different sizes\n"
    "or depths, the wrong number of components, too many bits) are refused;\n"
    "PGX holds them all.\n"
    "\n";
constexpr const char kExitHelp[] =
    "\n"
    "Exit status: 0 done, 1 failed (the message says why), 2 bad command line.\n";

int help() {
  // The encode section comes from encode_command.h and is printed between the general help and the
  // exit codes; the blank lines around it belong to the neighbouring strings.
  std::fputs(kHelp, stdout);
  std::fputs(kEncodeHelp, stdout);
  std::fputs(kExitHelp, stdout);
  return 0;
}

// ---- Command line

struct Options {
  std::string command, in, out;
  uint32_t reduce = 1, enlarge = 1;
  uint32_t threads = 0;  // one per processor
  bool threads_given = false;
};

// Empty on success, else the usage error.
std::string parse_factor(const std::string& option, const std::string& text, uint32_t& factor) {
  char* end = nullptr;
  errno = 0;
  // Empty text and a leading minus skip strtoul, which would accept "-4" and wrap it to a huge
  // number. end then stays null, which the next test rejects.
  unsigned long v = text.empty() || text[0] == '-' ? 0 : std::strtoul(text.c_str(), &end, 10);
  // *end catches trailing characters as in "4x", and errno a number out of range. A power of two
  // has a single bit set, so v & (v - 1) is 0: 8 & 7 = 0, but 12 & 11 = 8.
  if (!end || *end || errno || v == 0 || v > (1ul << 30) || (v & (v - 1)))
    return option + " needs a power of two, not '" + text + "'";
  factor = static_cast<uint32_t>(v);
  return "";
}

std::string parse(int argc, char** argv, Options& o) {
  std::vector<std::string> positional;
  // Starts at 2 because argv[1] is the command, which main has already stored in o.command.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    // Splits "--reduce=4" into name and value, so both spellings take the same path below. Only
    // arguments starting with "--" are split; a file name such as "a=b.jp2" stays whole.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    if (arg == "--reduce" || arg == "--enlarge") {
      if (!has_value) {
        if (i + 1 >= argc) return arg + " needs a value";
        value = argv[++i];
      }
      // A repeated option overwrites the earlier value.
      std::string why = parse_factor(arg, value, arg == "--reduce" ? o.reduce : o.enlarge);
      if (!why.empty()) return why;
    } else if (arg == "--threads") {
      if (!has_value) {
        if (i + 1 >= argc) return arg + " needs a value";
        value = argv[++i];
      }
      char* end = nullptr;
      errno = 0;
      // 257 is just past the limit, so an empty or negative value fails the range test as well as
      // the null end test.
      unsigned long v = value.empty() || value[0] == '-' ? 257 : std::strtoul(value.c_str(), &end, 10);
      if (!end || *end || errno || v > 256) return "--threads needs a number from 0 to 256, not '" + value + "'";
      o.threads = static_cast<uint32_t>(v);
      o.threads_given = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option '" + arg + "'";
    } else {
      positional.push_back(arg);
    }
  }
  // A factor of 1 means no scaling, so "--reduce 1 --enlarge 4" is accepted.
  if (o.reduce > 1 && o.enlarge > 1) return "--reduce and --enlarge cannot be combined";
  if (o.enlarge > 32) return "--enlarge goes up to 32";
  // threads_given is needed because "--threads 0" leaves the same value as no option at all, yet
  // must still be refused for info.
  if (o.threads_given && o.command != "decode") return "--threads applies to decode";
  // Only decode and info get here; encode and compare parse their own arguments.
  size_t wanted = o.command == "decode" ? 2 : 1;
  if (positional.size() != wanted) return o.command == "decode" ? "decode needs IN and OUT" : "info needs IN";
  o.in = positional[0];
  if (wanted == 2) o.out = positional[1];
  return "";
}

// ---- Input through the read callback

struct Input {
  int fd = -1;
  int error = 0;  // errno of a failed read
  ~Input() {
    if (fd >= 0) ::close(fd);
  }
};

int32_t read_input(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
  Input* in = reinterpret_cast<Input*>(user);
  // The result is a signed 32-bit count, so a larger request is cut to what it can express.
  count = std::min<uint32_t>(count, INT32_MAX);
  uint32_t done = 0;
  while (done < count) {
    // pread takes an explicit offset and leaves the descriptor's position alone, so calls do not
    // depend on each other's order. The loop is needed because one call may return fewer bytes
    // than asked.
    ssize_t n = ::pread(in->fd, dst + done, count - done, static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    // A failure is returned as a short count, just like the end of the file; the saved errno is
    // what lets codec_failure tell them apart later.
    if (n < 0) in->error = errno;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

// The input file and the decoder reading it; ends the decoder when done.
struct Decoder {
  // The codec is given this member's address as its callback argument, so a Decoder must stay
  // where it is while the handle is in use. The destructor body runs before the members are
  // destroyed, so the descriptor is still open when the decoder ends.
  Input input;
  JP2_Decompress_Handle handle = nullptr;
  ~Decoder() {
    if (handle) JP2_Decompress_End(handle);
  }
};

std::string codec_failure(const std::string& path, const Decoder& d, const char* doing, int32_t status) {
  std::string why = path + ": " + doing + ": " + describe_status(status);
  if (d.input.error) why += " (read error: " + std::string(std::strerror(d.input.error)) + ")";
  return why;
}

// Opens the file and the decoder on it; on failure returns the message.
std::string open_decoder(const std::string& path, Decoder& d) {
  d.input.fd = ::open(path.c_str(), O_RDONLY);
  if (d.input.fd < 0) return path + ": cannot open: " + std::strerror(errno);
  struct stat st;
  // Opening a directory read-only can succeed, and only the reads would fail later, with a less
  // helpful message. If fstat itself fails, the decoder is left to find out.
  if (::fstat(d.input.fd, &st) == 0 && S_ISDIR(st.st_mode)) return path + ": is a directory";
  int32_t status =
      JP2_Decompress_Start(&d.handle, nullptr, 0, nullptr, 0, read_input, reinterpret_cast<uintptr_t>(&d.input));
  if (!status) return "";
  // The decoder has refused the input; the first 12 bytes are read again to tell a file of another
  // kind from a damaged JPEG 2000 one. A shorter file gives a smaller got. After a read error the
  // bytes prove nothing, so the general message is used.
  unsigned char start[12] = {};
  const int32_t got = read_input(start, 0, sizeof start, reinterpret_cast<uintptr_t>(&d.input));
  if (!d.input.error && !starts_like_jpeg2000(start, static_cast<size_t>(got)))
    return path + ": not a JPEG 2000 file (neither a JP2 file nor a codestream)";
  return codec_failure(path, d, "not a readable JPEG 2000 file or codestream", status);
}

std::string get(const Decoder& d, const std::string& path, int32_t property, int32_t component, uint32_t& out) {
  uintptr_t v = 0;
  int32_t status = JP2_Decompress_GetProp(d.handle, property, &v, 0, component);
  // Stored even on failure, so callers must look at the returned message before using the value.
  out = static_cast<uint32_t>(v);
  return status ? codec_failure(path, d, "cannot read image properties", status) : "";
}

std::string read_image(const Decoder& d, const std::string& path, ImageDesc& image) {
  uint32_t count = 0;
  std::string why = get(d, path, JP2_PROP_COMPONENTS, 0, count);
  // On failure the entries not yet reached keep their zero defaults. Sizes reflect the scaling in
  // force at the time of the call, which is why run_decode calls this both before and after
  // set_scaling.
  image.assign(count, ComponentDesc{});
  for (uint32_t c = 0; c < count && why.empty(); ++c) {
    ComponentDesc& cd = image[c];
    uint32_t is_signed = 0;
    int32_t ci = static_cast<int32_t>(c);
    why = get(d, path, JP2_PROP_WIDTH, ci, cd.width);
    if (why.empty()) why = get(d, path, JP2_PROP_HEIGHT, ci, cd.height);
    if (why.empty()) why = get(d, path, JP2_PROP_BIT_DEPTH, ci, cd.depth);
    if (why.empty()) why = get(d, path, JP2_PROP_SIGNED, ci, is_signed);
    cd.is_signed = is_signed != 0;
  }
  return why;
}

struct Tiling {
  // tiles, width and height come from the codec; across and down are computed in read_tiling and
  // stay 0 when the grid values give no usable tile layout.
  uint32_t tiles = 0, across = 0, down = 0, width = 0, height = 0;
};

// The sum is made in 64 bits because a + b - 1 can exceed 32. For a = 1000 and b = 256 it is 1255
// / 256 = 4 tiles. b must not be 0.
uint32_t ceil_div(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }

std::string read_tiling(const Decoder& d, const std::string& path, Tiling& t) {
  uint32_t grid_w = 0, grid_h = 0, off_x = 0, off_y = 0;
  std::string why = get(d, path, JP2_PROP_TILES, 0, t.tiles);
  if (why.empty()) why = get(d, path, JP2_PROP_TILE_WIDTH, 0, t.width);
  if (why.empty()) why = get(d, path, JP2_PROP_TILE_HEIGHT, 0, t.height);
  if (why.empty()) why = get(d, path, JP2_PROP_GRID_WIDTH, 0, grid_w);
  if (why.empty()) why = get(d, path, JP2_PROP_GRID_HEIGHT, 0, grid_h);
  if (why.empty()) why = get(d, path, JP2_PROP_TILE_OFFSET_X, 0, off_x);
  if (why.empty()) why = get(d, path, JP2_PROP_TILE_OFFSET_Y, 0, off_y);
  // Guards the division by a zero tile size and the unsigned subtractions, which would wrap if an
  // offset lay beyond the grid.
  if (why.empty() && t.width && t.height && grid_w > off_x && grid_h > off_y) {
    t.across = ceil_div(grid_w - off_x, t.width);
    t.down = ceil_div(grid_h - off_y, t.height);
  }
  return why;
}

std::string set_scaling(Decoder& d, const std::string& path, const Options& o) {
  int32_t status = 0;
  // A factor of 1 leaves the property untouched. parse lets at most one of the two exceed 1, so at
  // most one is set.
  if (o.reduce > 1) status = JP2_Decompress_SetProp(d.handle, JP2_PROP_REDUCE, o.reduce);
  if (status) return codec_failure(path, d, ("cannot reduce by " + std::to_string(o.reduce)).c_str(), status);
  if (o.enlarge > 1) status = JP2_Decompress_SetProp(d.handle, JP2_PROP_ENLARGE, o.enlarge);
  if (status) return codec_failure(path, d, ("cannot enlarge by " + std::to_string(o.enlarge)).c_str(), status);
  return "";
}

// One field per component, joined by `separator`.
template <typename Field>
std::string join(const ImageDesc& image, size_t count, char separator, Field field) {
  std::string text;
  for (size_t c = 0; c < count; ++c) {
    if (c) text += separator;
    text += field(image[c]);
  }
  return text;
}

// ---- info

int run_info(const Options& o) {
  Decoder d;
  std::string why = open_decoder(o.in, d);
  ImageDesc image;
  Tiling tiling;
  uint32_t format = 0;
  // Each step runs only while why is empty, so the first failure skips the rest and is the one
  // reported. Scaling comes before read_image so that the printed sizes are the scaled ones.
  if (why.empty()) why = set_scaling(d, o.in, o);
  if (why.empty()) why = read_image(d, o.in, image);
  if (why.empty()) why = read_tiling(d, o.in, tiling);
  if (why.empty()) why = get(d, o.in, JP2_PROP_FILE_FORMAT, 0, format);
  if (!why.empty()) return fail(why);

  std::printf("file: %s\n", o.in.c_str());
  std::printf("format: %s\n", format == 1 ? "JP2 file" : "JPEG 2000 codestream");
  std::printf("width: %u\nheight: %u\ncomponents: %zu\n", image[0].width, image[0].height, image.size());
  const size_t n = image.size();
  std::string depths = join(image, n, ' ', [](const ComponentDesc& c) { return std::to_string(c.depth); });
  std::string signs =
      join(image, n, ' ', [](const ComponentDesc& c) { return std::string(c.is_signed ? "yes" : "no"); });
  std::string sizes = join(
      image, n, ' ', [](const ComponentDesc& c) { return std::to_string(c.width) + "x" + std::to_string(c.height); });
  // The width and height lines show component 0 only, so the full list of sizes is printed when
  // another component differs, as with subsampled colour.
  bool same_size = std::all_of(image.begin(), image.end(), [&](const ComponentDesc& c) {
    return c.width == image[0].width && c.height == image[0].height;
  });
  std::printf("depth: %s\nsigned: %s\n", depths.c_str(), signs.c_str());
  if (!same_size) std::printf("component sizes: %s\n", sizes.c_str());
  std::printf("tiles: %u (%u x %u), %u x %u each on the grid\n", tiling.tiles, tiling.across, tiling.down, tiling.width,
              tiling.height);
  return 0;
}

// ---- decode

int32_t on_progress(uintptr_t user) {
  reinterpret_cast<Progress*>(user)->step();
  return 0;
}

// Where decoded lines go: straight into the PGX files, or through the row
// window into a PNM or PNG writer.
struct Sink {
  // Exactly one of the two pointers is set before decoding starts; on_line takes the window
  // whenever pgx is null.
  PgxWriter* pgx = nullptr;
  RowWindow* window = nullptr;
  std::string error;
};

int32_t on_line(unsigned char* line, int32_t component, uint32_t line_number, uint32_t first_column, uint32_t samples,
                uintptr_t user) {
  Sink* s = reinterpret_cast<Sink*>(user);
  // The message is kept in the sink because the callback can hand the codec only a number.
  // decode_to picks it up once the decoder has returned.
  s->error = s->pgx ? s->pgx->put(component, line_number, first_column, samples, line)
                    : s->window->put(component, line_number, first_column, samples, line);
  return s->error.empty() ? 0 : kStopped;
}

// Rows one row of tiles spans in the output: the window's bound.
uint32_t rows_per_tile_row(const Tiling& t, const Options& o, uint32_t height) {
  // Rounds up after scaling: a tile height of 1000 at --reduce 16 gives (1000 + 15) / 16 = 63
  // rows. The product is made in 64 bits, since the height times 32 may not fit in 32, and the
  // clamp keeps the window within the image.
  uint64_t rows = (uint64_t{t.height} * o.enlarge + o.reduce - 1) / o.reduce;
  return static_cast<uint32_t>(std::clamp<uint64_t>(rows, 1, height));
}

std::string shown_output(Format format, const std::string& out, size_t components) {
  if (format != Format::pgx) return out;
  if (components == 1) return pgx_component_path(out, 0);
  return pgx_component_path(out, 0) + " .. " + pgx_component_path(out, static_cast<uint32_t>(components - 1));
}

// Writer messages about a file begin with its name; the others are about
// what the decoder delivered, so they name the input.
std::string blame(const std::string& message, const std::string& in, const std::vector<std::string>& outputs) {
  for (const std::string& path : outputs)
    if (message.rfind(path + ": ", 0) == 0) return message;
  return message.empty() ? message : in + ": decoder output: " + message;
}

std::string decode_to(Decoder& d, const Options& o, Format format, const ImageDesc& image, const Tiling& tiling,
                      Progress* progress, std::vector<std::string>& created, double& seconds) {
  // Runs one decode from codec settings to closed output. Big-endian order is required because the
  // writers store lines as they come. These settings precede the opening of any output, so a
  // refusal here leaves no file behind.
  int32_t status = JP2_Decompress_SetProp(d.handle, JP2_PROP_BYTE_ORDER, 1);
  if (status) return codec_failure(o.in, d, "cannot choose big-endian lines", status);
  status = JP2_Decompress_SetProp(d.handle, JP2_PROP_THREADS, o.threads);
  if (status) return codec_failure(o.in, d, ("cannot use " + std::to_string(o.threads) + " threads").c_str(), status);

  Sink sink;
  PgxWriter pgx;
  PnmWriter pnm;
  PngWriter png;
  // Declared after the writers and so destroyed before them, since the window is given a reference
  // to one of them.
  std::unique_ptr<RowWindow> window;
  std::string why;
  const ComponentDesc& first = image[0];
  if (format == Format::pgx) {
    why = pgx.open(o.out, image);
    // Copied before why is examined: if a later component file cannot be created, the earlier ones
    // exist already and the caller must remove them.
    created = pgx.paths();
    sink.pgx = &pgx;
  } else {
    // The window needs only the RowSink interface, so the PNM and PNG writers are interchangeable
    // from here on.
    RowSink* rows = &pnm;
    if (format == Format::png) {
      why = png.open(o.out, image);
      rows = &png;
      if (png.created()) created.push_back(o.out);
    } else {
      why = pnm.open(o.out, image);
      if (pnm.created()) created.push_back(o.out);
    }
    // One sample size and one width serve all components, which holds because check_format refuses
    // mixed sizes and depths for these formats.
    window =
        std::make_unique<RowWindow>(first.width, first.height, static_cast<uint32_t>(image.size()),
                                    container_bytes(first.depth), rows_per_tile_row(tiling, o, first.height), *rows);
    sink.window = window.get();
  }
  if (!why.empty()) return why;

  // The sink has to be complete by now, and it must outlive the decoding call, as the codec holds
  // only its address.
  status = JP2_Decompress_SetProp(d.handle, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(on_line));
  if (!status) status = JP2_Decompress_SetProp(d.handle, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&sink));
  if (!status && progress) {
    status = JP2_Decompress_SetProp(d.handle, JP2_PROP_PROGRESS_CALLBACK, reinterpret_cast<uintptr_t>(on_progress));
    if (!status)
      status = JP2_Decompress_SetProp(d.handle, JP2_PROP_PROGRESS_PARAM, reinterpret_cast<uintptr_t>(progress));
  }
  if (status) return codec_failure(o.in, d, "cannot set up decoding", status);

  // The time covers decoding and the writing done inside the line callback, but not the final
  // flush and close.
  auto start = std::chrono::steady_clock::now();
  status = JP2_Decompress_Image(d.handle);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Comes before any return, so that a message is not printed onto the progress line.
  if (progress) progress->clear();
  // Checked before the status: when on_line stops the decoder, the codec's status says only that
  // it was stopped, while sink.error has the cause.
  if (!sink.error.empty()) return blame(sink.error, o.in, created);
  if (status) return codec_failure(o.in, d, "decoding failed", status);

  // Closing is part of the result here, as it fails when samples are missing or the last data
  // cannot be written.
  if (format == Format::pgx) return blame(pgx.close(), o.in, created);
  // The window has to finish before the writer is closed, since the writer takes its rows from the
  // window.
  why = window->finish();
  if (!why.empty()) return blame(why, o.in, created);
  return format == Format::png ? png.close() : pnm.close();
}

int run_decode(const Options& o) {
  // Settled from the name alone, so a wrong extension is reported before the input is opened.
  Format format = format_for_path(o.out);
  if (format == Format::none) return usage(o.out + ": unknown output format; use .pgm, .ppm, .pnm, .png or .pgx");

  Decoder d;
  std::string why = open_decoder(o.in, d);
  ImageDesc full, image;
  Tiling tiling;
  if (why.empty()) why = read_image(d, o.in, full);
  // Read before scaling is set, because rows_per_tile_row applies the factors to the tile height
  // itself.
  if (why.empty()) why = read_tiling(d, o.in, tiling);
  if (why.empty()) why = set_scaling(d, o.in, o);
  if (why.empty()) why = read_image(d, o.in, image);
  if (!why.empty()) return fail(why);
  // Judges the scaled image before any output is created. It also refuses an image without
  // components, so image[0] exists from here on.
  why = check_format(format, image);
  if (!why.empty()) return fail(o.out + ": " + why);

  // The decoder reports one line per component line of every tile, before
  // scaling: tiles across times the full-size heights.
  Progress progress;
  progress.label = "decoding";
  uint64_t pixels = uint64_t{image[0].width} * image[0].height;
  // Shown only on a terminal and for outputs of at least a million pixels, such as 1000 x 1000.
  // Otherwise decode_to gets a null pointer and installs no progress callback.
  bool show_progress = ::isatty(STDERR_FILENO) && pixels >= 1000000;
  // Three components 4000 lines high in 5 tiles across make 3 * 4000 * 5 = 60000 steps. The max
  // covers an across of 0, which would leave the total at 0.
  for (const ComponentDesc& c : full) progress.total += uint64_t{c.height} * std::max<uint32_t>(1, tiling.across);

  std::vector<std::string> created;
  double seconds = 0;
  why = decode_to(d, o, format, image, tiling, show_progress ? &progress : nullptr, created, seconds);
  if (!why.empty()) {
    // By now decode_to has returned and its writers are destroyed, so the files are closed when
    // they are removed. Only outputs that were actually created are listed.
    for (const std::string& path : created) std::remove(path.c_str());
    return fail(why);
  }
  std::printf("%s: %s; decoded in %.3f s -> %s\n", o.in.c_str(), describe_image(image).c_str(), seconds,
              shown_output(format, o.out, image.size()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") return help();
  // Looks at all arguments before dispatching, so a help option works after any command, even
  // beside arguments that would be errors.
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return help();
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (command == "encode") return run_encode(rest);
  if (command == "compare") return run_compare(rest);
  if (command != "decode" && command != "info") return usage("unknown command '" + command + "'");
  Options o;
  // Must be set before parse, which uses it to decide how many file names to expect and whether
  // --threads is allowed.
  o.command = command;
  std::string why = parse(argc, argv, o);
  if (!why.empty()) return usage(why);
  return command == "decode" ? run_decode(o) : run_info(o);
}
