// The decoder's public interface: damaged and cut input, allocation failure,
// cancellation, scaling checked against the rules applied to the full decode,
// properties, opening, image information and the line callback's arguments.
//
// Most streams come from the codestream builder (codestream_builder.h):
// valid codestreams whose packets are all empty, wrapped in JP2 boxes where
// needed. Two small files under data/ were written by opj_compress:
//   decode_api_rgb.j2k  from a 45x37 PPM with the samples of rgb_source():
//     -d 3,5 -T 1,2 -t 16,16 -n 3 -b 8,8 -c [8,8],[8,8],[8,8] -r 6,3,1
//   decode_api_sub.j2k  from a 45x37 raw file of three 12-bit components
//     sub-sampled 1x1, 2x1, 1x2 (sample (x*97 + y*61 + c*700 + (x*y)%29*31)
//     % 4096, big-endian, component after component):
//     -F 45,37,3,12,u@1x1:2x1:1x2 -d 4,6 -T 1,2 -t 16,16 -n 3 -TP R
// Streams of other encoder settings, and the properties the decoder reports
// for them, are cases of the interoperability table (interop_cases.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "codestream_builder.h"
#include "jp2_codec.h"
#include "test_support.h"

namespace kestrove {
namespace {

using namespace test;  // the codestream builder, allocator and input

// ---------------------------------------------------------------------------
// Fixtures on disk.

Buffer fixture(const std::string& name) {
  // The path is taken from this source file's own location, so the tests find data/ whatever
  // directory they run from, as long as the source tree is still in the place where it was
  // compiled.
  const std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / "data" / name;
  std::ifstream f(p, std::ios::binary);
  Buffer b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  // A missing file and an empty one look the same here. ADD_FAILURE records the failure but does
  // not stop the test, so callers that would index into the buffer assert that it is not empty
  // first.
  if (b.empty()) ADD_FAILURE() << "missing fixture " << p.string();
  return b;
}

// The samples of decode_api_rgb.j2k's source image.
int32_t rgb_source(uint32_t c, uint32_t x, uint32_t y) {
  // x and y count from the image's own top-left corner, not from the grid's, so callers subtract
  // the image offset first. Component 1 at x = 3, y = 2 gives 21 + 26 + 53 + 6 + 9 = 115.
  return static_cast<int32_t>((x * 7 + y * 13 + c * 53 + (x * y) % 17 + ((x ^ y) & 5) * 9) % 256);
}

// ---------------------------------------------------------------------------
// Decoding: a session over one input, and what its line callback received.

struct Piece {
  int32_t component;
  uint32_t line, column;
  std::vector<int32_t> samples;
  Buffer bytes;
  // The raw bytes are left out of the comparison, so two pieces are equal when their positions and
  // decoded values agree. Tests that care about byte order look at `bytes` themselves.
  bool operator==(const Piece& o) const {
    return component == o.component && line == o.line && column == o.column && samples == o.samples;
  }
};

// Receives the line and progress callbacks through a pointer to itself passed as the user value.
// `depth` has to be filled before lines arrive, because the sample size and the sign are worked
// out from it; Session::attach does that.
struct Sink {
  std::vector<Piece> pieces;
  std::vector<int8_t> depth;  // +P unsigned, -P signed
  bool little_endian = true;
  // Both counters are raised before they are compared, so they start at 1 and a stop_at or
  // cancel_at of 0 never matches: 0 means run to the end.
  int calls = 0, stop_at = 0;
  int32_t stop_status = 0;
  int progress_calls = 0, cancel_at = 0;

  static int32_t line(unsigned char* buf, int32_t c, uint32_t line, uint32_t column, uint32_t n, uintptr_t user) {
    auto* s = reinterpret_cast<Sink*>(user);
    Piece p{c, line, column, {}, {}};
    const bool known = c >= 0 && static_cast<size_t>(c) < s->depth.size();
    // An index outside `depth` is read as unsigned 8-bit, so the piece is still recorded and
    // check_pieces can name it as unexpected, instead of this callback indexing past the vector.
    const int32_t bits = known ? std::abs(s->depth[static_cast<size_t>(c)]) : 8;
    const uint32_t size = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
    p.bytes.assign(buf, buf + uint64_t{n} * size);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t v = 0;
      for (uint32_t k = 0; k < size; ++k) {
        // k counts bytes from the least significant one. In big-endian data that byte comes last,
        // hence size - 1 - k: for two bytes, k = 0 reads offset 1 and k = 1 reads offset 0.
        const uint32_t byte = buf[uint64_t{i} * size + (s->little_endian ? k : size - 1 - k)];
        v |= byte << (8 * k);
      }
      int32_t x = static_cast<int32_t>(v);
      // Sign extension from the container size, not from the bit depth, so the decoder must
      // already have extended a 12-bit sample to 16 bits. For two bytes 0xFFFE becomes 0x7FFE =
      // 32766, and minus 32768 that is -2. Four-byte samples need no step, as the cast above
      // already gives the signed value.
      if (known && s->depth[static_cast<size_t>(c)] < 0 && size < 4) {
        const uint32_t sign = 1u << (8 * size - 1);
        x = static_cast<int32_t>((v ^ sign)) - static_cast<int32_t>(sign);
      }
      p.samples.push_back(x);
    }
    s->pieces.push_back(std::move(p));
    // The piece is stored before the status is chosen, so the line whose callback stops the decode
    // is itself among the recorded pieces.
    return ++s->calls == s->stop_at ? s->stop_status : 0;
  }
  static int32_t progress(uintptr_t user) {
    auto* s = reinterpret_cast<Sink*>(user);
    // Any progress call but the chosen one returns 0 to go on; the chosen one returns 1, which the
    // decoder must turn into JP2_ERR_CANCELLED.
    return ++s->progress_calls == s->cancel_at ? 1 : 0;
  }
  uintptr_t user() { return reinterpret_cast<uintptr_t>(this); }
};

// One decoder handle with the input it reads and the sink it delivers to, all released together. A
// test that passes a CountingAllocator must declare it before the Session, because the destructor
// may still release blocks through it.
struct Session {
  MemoryInput in;
  JP2_Decompress_Handle h = nullptr;
  Sink sink;

  Session() = default;
  // The handle holds the address of `sink` once attach() has run, and two owners would both end
  // the same handle, so a session cannot be copied.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { end(); }

  // The bytes are copied into the session first, so the caller's buffer may be a temporary.
  // Without an allocator both memory callbacks are null with user values of 0, and the library has
  // to do without them.
  int32_t start(const Buffer& bytes, CountingAllocator* a = nullptr) {
    in.bytes = bytes;
    return JP2_Decompress_Start(&h, a ? CountingAllocator::alloc : nullptr, a ? a->user() : 0,
                                a ? CountingAllocator::release : nullptr, a ? a->user() : 0, MemoryInput::read,
                                in.user());
  }
  // Registers the sink with little-endian samples and reads the precisions.
  void attach() {
    // Needs a handle whose start succeeded. The statuses are not looked at here: a count that
    // cannot be read leaves `depth` empty, and the lines would then be taken as 8-bit.
    uintptr_t n = 0;
    JP2_Decompress_GetProp(h, JP2_PROP_COMPONENTS, &n, 0, 0);
    sink.depth.assign(n, 0);
    for (uint32_t c = 0; c < n; ++c) {
      uintptr_t d = 0, s = 0;
      JP2_Decompress_GetProp(h, JP2_PROP_BIT_DEPTH, &d, 0, static_cast<int32_t>(c));
      JP2_Decompress_GetProp(h, JP2_PROP_SIGNED, &s, 0, static_cast<int32_t>(c));
      // Depth and sign share one number: 12-bit signed is stored as -12, 12-bit unsigned as 12.
      // Sink::line takes the absolute value for the size and the sign for the extension.
      sink.depth[c] = static_cast<int8_t>(s ? -static_cast<int32_t>(d) : static_cast<int32_t>(d));
    }
    JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&Sink::line));
    JP2_Decompress_SetProp(h, JP2_PROP_LINE_PARAM, sink.user());
    // Order 0 is little-endian and has to agree with Sink::little_endian, which is true by
    // default. A test that changes the property afterwards must change the flag too, or look only
    // at the raw bytes.
    JP2_Decompress_SetProp(h, JP2_PROP_BYTE_ORDER, 0);
  }
  void track_progress() {
    JP2_Decompress_SetProp(h, JP2_PROP_PROGRESS_CALLBACK, reinterpret_cast<uintptr_t>(&Sink::progress));
    JP2_Decompress_SetProp(h, JP2_PROP_PROGRESS_PARAM, sink.user());
  }
  // The sink is attached only after a successful start. After a failed one the handle may still
  // exist, because an error in the main header leaves it for End, so the session must be ended
  // either way.
  int32_t open(const Buffer& bytes, CountingAllocator* a = nullptr) {
    const int32_t st = start(bytes, a);
    if (!st) attach();
    return st;
  }
  int32_t image() { return JP2_Decompress_Image(h); }
  // A failing read is recorded as a test failure but does not end the test; the value returned is
  // then whatever the call left in `v`.
  uintptr_t prop(int32_t p, int32_t tile = 0, int32_t comp = 0) {
    uintptr_t v = 0;
    EXPECT_EQ(JP2_Decompress_GetProp(h, p, &v, tile, comp), 0) << "property " << p;
    return v;
  }
  // With no handle this returns 0 instead of calling End, which would answer JP2_ERR_HANDLE, so
  // tests can expect 0 after a start that gave no handle. Clearing `h` makes a second call, such
  // as the destructor's, do nothing.
  int32_t end() {
    const int32_t st = h ? JP2_Decompress_End(h) : 0;
    h = nullptr;
    return st;
  }
};

// ---------------------------------------------------------------------------
// What the line callback must receive.

using Key = std::tuple<int32_t, uint32_t, uint32_t>;  // component, line, first column
using Expected = std::map<Key, std::vector<int32_t>>;

std::string describe(const Key& k) {
  std::ostringstream s;
  s << "(component " << std::get<0>(k) << ", line " << std::get<1>(k) << ", column " << std::get<2>(k) << ")";
  return s.str();
}

// Unscaled: one piece per line of every tile-component, as wide as it.
std::map<Key, uint32_t> plain_pieces(const Layout& l) {
  // Keys are relative to the component's origin, while the rectangles are in component
  // coordinates: a tile-component starting at column 7 of a component that starts at column 3 is
  // expected with first column 4.
  std::map<Key, uint32_t> want;
  for (uint32_t t = 0; t < tile_count(l); ++t) {
    for (uint32_t c = 0; c < l.comps.size(); ++c) {
      const Rect tc = tile_comp(l, t, c), comp = component_rect(l, c);
      // A tile-component can have rows but no columns when sub-sampling is coarse against the tile
      // size. No piece is wanted for it, so an empty line delivered there would be reported as
      // unexpected.
      if (!tc.w()) continue;
      for (uint32_t y = tc.y0; y < tc.y1; ++y) want[{int32_t(c), y - comp.y0, tc.x0 - comp.x0}] = tc.w();
    }
  }
  return want;
}

// Problems with the pieces received against the sample counts wanted: each
// wanted piece exactly once, nothing else. Empty when all is well.
std::string check_pieces(const std::vector<Piece>& got, const std::map<Key, uint32_t>& want) {
  // Two passes: the first looks up each received piece and finds unknown positions and wrong
  // lengths, the second goes over the wanted keys and finds lines that are missing or came more
  // than once.
  std::map<Key, int> seen;
  std::ostringstream out;
  int problems = 0;
  auto note = [&](const std::string& s) {
    // Six problems are written out and the rest only counted, so a badly broken decode still gives
    // a message that can be read.
    if (++problems <= 6) out << s << "; ";
  };
  for (const Piece& p : got) {
    const Key k{p.component, p.line, p.column};
    const auto it = want.find(k);
    if (it == want.end()) {
      note("unexpected " + describe(k));
      continue;
    }
    if (p.samples.size() != it->second)
      note(describe(k) + " has " + std::to_string(p.samples.size()) + " samples, not " + std::to_string(it->second));
    // A piece of the wrong length still counts as arrived, so it is reported once for its length
    // and not a second time as missing.
    seen[k]++;
  }
  for (const auto& [k, n] : want) {
    const int times = seen.count(k) ? seen[k] : 0;
    if (times != 1) note(describe(k) + " arrived " + std::to_string(times) + " times");
  }
  if (problems > 6) out << "and " << problems - 6 << " more";
  return out.str();
}

// Turns expected samples into the position-and-length form that check_pieces takes, so the scaled
// decodes go through the same completeness check as the plain ones.
std::map<Key, uint32_t> sizes(const Expected& e) {
  std::map<Key, uint32_t> m;
  for (const auto& [k, v] : e) m[k] = static_cast<uint32_t>(v.size());
  return m;
}

// Pieces against expected samples (after check_pieces has passed).
std::string check_samples(const std::vector<Piece>& got, const Expected& want) {
  // Reports the first differing sample of each bad line, for at most four lines, and counts the
  // others. Pieces at positions that are not expected are passed over, since check_pieces reports
  // those.
  std::ostringstream out;
  int problems = 0;
  for (const Piece& p : got) {
    const auto it = want.find({p.component, p.line, p.column});
    if (it == want.end() || it->second == p.samples) continue;
    if (++problems <= 4) {
      out << describe(it->first) << ":";
      // The index runs over the received samples and is used on the expected ones as well, so both
      // must have the same length. That is why check_pieces has to pass first.
      for (size_t i = 0; i < p.samples.size(); ++i) {
        if (p.samples[i] != it->second[i]) {
          out << " sample " << i << " is " << p.samples[i] << ", not " << it->second[i] << ";";
          break;
        }
      }
    }
  }
  if (problems > 4) out << " and " << problems - 4 << " more lines";
  return out.str();
}

// The full decode as one plane per component, indexed from the component's
// origin.
struct Planes {
  // `rect` is in component coordinates and at() takes coordinates of the same kind, not offsets
  // from the plane's corner. With a component starting at (3, 1) and 38 wide, at(c, 5, 2) reads
  // index 1 * 38 + 5 - 3 = 40. There is no range check.
  std::vector<Rect> rect;
  std::vector<std::vector<int32_t>> v;
  int32_t at(uint32_t c, uint32_t x, uint32_t y) const {
    return v[c][uint64_t{y - rect[c].y0} * rect[c].w() + x - rect[c].x0];
  }
};

Planes assemble(const std::vector<Piece>& pieces, const Layout& l) {
  Planes p;
  for (uint32_t c = 0; c < l.comps.size(); ++c) {
    p.rect.push_back(component_rect(l, c));
    // Planes start as zeros, so a line that was never delivered shows up as zeros and not as an
    // error. Callers use this on decodes that returned 0.
    p.v.emplace_back(uint64_t{p.rect[c].w()} * p.rect[c].h(), 0);
  }
  for (const Piece& q : pieces) {
    const auto c = static_cast<uint32_t>(q.component);
    // Piece positions are already relative to the component's origin, so the row index needs no
    // subtraction here, unlike in at().
    const uint64_t row = uint64_t{q.line} * p.rect[c].w() + q.column;
    std::copy(q.samples.begin(), q.samples.end(), p.v[c].begin() + static_cast<std::ptrdiff_t>(row));
  }
  return p;
}

// Reduction by f, tile-component by tile-component: groups of f lines from
// the tile-component's first row, sample j of a line into output sample
// floor(j * outW / w), the mean of each group's samples by integer division,
// then a running mean over the group's lines.
Expected reduced(const Planes& full, const Layout& l, uint32_t f) {
  Expected e;
  for (uint32_t t = 0; t < tile_count(l); ++t) {
    for (uint32_t c = 0; c < l.comps.size(); ++c) {
      const Rect tc = tile_comp(l, t, c), comp = component_rect(l, c);
      const uint32_t w = tc.w(), h = tc.h();
      // The output size is the difference of the rounded-up edges, not the rounded size. Columns 5
      // to 14 at factor 4 give 4 - 2 = 2 output columns, although 9 / 4 rounded up is 3. Taken
      // this way, the outputs of neighbouring tiles meet without gap or overlap.
      const uint32_t out_w = cdiv(tc.x1, f) - cdiv(tc.x0, f), out_h = cdiv(tc.y1, f) - cdiv(tc.y0, f);
      if (!w || !h || !out_w) continue;
      // Groups start at the tile-component's first row, while out_h follows the grid, so trailing
      // rows can go unused. Rows 3 to 8 at factor 4 give out_h = 2 - 1 = 1: rows 3 to 6 are
      // averaged and row 7 enters no output line.
      for (uint32_t m = 0; m < out_h && uint64_t{m} * f < h; ++m) {
        // The last group may be short: with 10 rows from row 0 and factor 4, the third group has
        // only rows 8 and 9, and its mean is taken over those two.
        const uint32_t k = std::min(f, h - m * f);
        std::vector<int32_t> out(out_w, 0);
        for (uint32_t i = 0; i < k; ++i) {
          std::vector<int32_t> sum(out_w, 0), count(out_w, 0);
          for (uint32_t j = 0; j < w; ++j) {
            // With 9 samples and 2 outputs, samples 0 to 4 go to output 0 and samples 5 to 8 to
            // output 1. out_w is at most w, so each output gets at least one sample and the
            // division by count[o] below cannot be by zero.
            const uint32_t o = static_cast<uint32_t>(uint64_t{j} * out_w / w);
            sum[o] += full.at(c, tc.x0 + j, tc.y0 + m * f + i);
            count[o]++;
          }
          for (uint32_t o = 0; o < out_w; ++o) {
            const int32_t mean = sum[o] / count[o];
            // The integer division at each step is part of the rule and cannot be swapped for one
            // mean at the end. Line means of 10, 11 and 12 give 10, then 21 / 2 = 10, then 32 / 3
            // = 10, where the plain mean would be 11.
            out[o] = (out[o] * static_cast<int32_t>(i) + mean) / static_cast<int32_t>(i + 1);
          }
        }
        // Line and column use the same difference of rounded-up edges as the sizes, so the pieces
        // of all tiles lie side by side in the reduced component.
        e[{int32_t(c), cdiv(tc.y0, f) - cdiv(comp.y0, f) + m, cdiv(tc.x0, f) - cdiv(comp.x0, f)}] = out;
      }
    }
  }
  return e;
}

// Enlargement by f: between each line and the next, f lines interpolated
// vertically, each expanded horizontally to f samples per sample (the last
// sample repeated); the last line is expanded against itself.
Expected enlarged(const Planes& full, const Layout& l, uint32_t f) {
  Expected e;
  // A signed copy of the factor: the sample differences in expand() can be negative, and dividing
  // them by an unsigned factor would turn them into large positive numbers.
  const auto n = static_cast<int32_t>(f);
  for (uint32_t t = 0; t < tile_count(l); ++t) {
    for (uint32_t c = 0; c < l.comps.size(); ++c) {
      const Rect tc = tile_comp(l, t, c), comp = component_rect(l, c);
      const uint32_t w = tc.w(), h = tc.h();
      if (!w || !h) continue;
      auto row = [&](uint32_t y) {
        std::vector<int32_t> r(w);
        for (uint32_t j = 0; j < w; ++j) r[j] = full.at(c, tc.x0 + j, tc.y0 + y);
        return r;
      };
      // Interpolates between two lines first and then along the result, with an integer division
      // in each step. Between 10 and 20 at factor 4, step 1 gives 10 + 10 / 4 = 12; from 20 down
      // to 10 it gives 20 - 2 = 18, because the division truncates towards zero. Step 0 is the
      // earlier line itself.
      auto expand = [&](const std::vector<int32_t>& prev, const std::vector<int32_t>& cur, int32_t i) {
        std::vector<int32_t> a(w), out(uint64_t{w} * f);
        for (uint32_t j = 0; j < w; ++j) a[j] = prev[j] + (cur[j] - prev[j]) * i / n;
        for (uint32_t j = 0; j < w; ++j) {
          // The last sample of a line has no right neighbour within its tile and is paired with
          // itself, so its f outputs are equal. Tiles are enlarged on their own: the neighbouring
          // tile's samples are not used.
          const int32_t next = j + 1 < w ? a[j + 1] : a[j];
          for (int32_t k = 0; k < n; ++k)
            out[uint64_t{j} * f + static_cast<uint32_t>(k)] = a[j] + k * (next - a[j]) / n;
        }
        return out;
      };
      const uint32_t top = f * (tc.y0 - comp.y0), column = f * (tc.x0 - comp.x0);
      for (uint32_t y = 0; y < h; ++y) {
        // The last row is its own successor, which makes the vertical difference 0 and repeats
        // that row f times.
        const std::vector<int32_t> cur = row(y), next = y + 1 < h ? row(y + 1) : cur;
        for (uint32_t i = 0; i < f; ++i) e[{int32_t(c), top + f * y + i, column}] = expand(cur, next, int32_t(i));
      }
    }
  }
  return e;
}

// ---------------------------------------------------------------------------
// Hand-built layouts used by several tests.

// Multi-tile with an image offset, a tile offset and four components with
// different sub-sampling.
Layout subsampled_layout(uint8_t levels) {
  // The odd offsets and the 3x3 sub-sampling make the tile-component edges round differently in
  // each component. The grid is cut into 3 x 3 tiles: across, from 5 to 14, 14 to 26 and 26 to 37.
  Layout l;
  l.xsiz = 37, l.ysiz = 29, l.xo = 5, l.yo = 3, l.xt = 12, l.yt = 10, l.xto = 2, l.yto = 1;
  l.comps = {{8, false, 1, 1}, {8, false, 2, 1}, {8, false, 1, 2}, {8, false, 3, 3}};
  l.levels = levels;
  return l;
}

// Three components alike in depth, sign and sampling, as the component transform requires; tests
// for refused streams break one of these at a time. The image offset makes the first column of
// tiles 13 wide and the last one 9, where a full tile is 16.
Layout rgb_layout(uint8_t levels) {
  Layout l;
  l.xsiz = 41, l.ysiz = 30, l.xo = 3, l.yo = 1, l.xt = 16, l.yt = 12;
  l.comps = {{8, false, 1, 1}, {8, false, 1, 1}, {8, false, 1, 1}};
  l.levels = levels;
  l.mct = true;
  return l;
}

// Three components, several tiles, precincts, SOP and EPH, RPCL, 3 layers.
Layout property_layout() {
  // Settings are chosen so that few of the reported values coincide, which lets the property tests
  // tell a mixed-up property or component from a right one. The three components differ in depth,
  // and the second is also signed.
  Layout l;
  l.xsiz = 61, l.ysiz = 47, l.xo = 3, l.yo = 4, l.xt = 20, l.yt = 16, l.xto = 1, l.yto = 2;
  l.comps = {{8, false, 1, 1}, {12, true, 2, 1}, {16, false, 1, 2}};
  // The block sizes are exponents here: 5 and 4 stand for code-blocks of 32 x 16, which is what
  // the property tests expect to read back.
  l.levels = 2, l.xcb = 5, l.ycb = 4, l.style = 0x2B;
  l.progression = 2, l.layers = 3, l.sop = true, l.eph = true;
  // One byte per resolution, lowest first, so levels + 1 entries. The low four bits are the width
  // exponent and the high four the height exponent: 0x43 is 8 wide and 16 high.
  l.precincts = {0x22, 0x43, 0x44};
  return l;
}

// ===========================================================================
// 1. Damage: cut and corrupted files still deliver every line.

struct DamageCase {
  const char* fixture;
};

class DecodeApiDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DecodeApiDamage, CutFileDeliversEveryLineWhenItOpens) {
  const Buffer whole = fixture(GetParam().fixture);
  ASSERT_FALSE(whole.empty());
  // The wanted lines come from the undamaged file's header, so a cut or corrupted stream is
  // measured against the full image and not against what is left of it.
  const Layout l = read_layout(whole);
  const auto want = plain_pieces(l);
  int opened = 0;
  for (uint32_t k = 0; k < 64; ++k) {
    const size_t cut = whole.size() * k / 64;
    // Declared before the session so that it outlives it: the session's destructor may still
    // release blocks through this allocator.
    CountingAllocator ca;
    Session s;
    const int32_t st = s.open(Buffer(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), &ca);
    // Either outcome of opening is accepted for a single cut. Once the file opens, though, Image
    // must succeed and deliver every line, however little packet data is left.
    if (st == 0) {
      ++opened;
      EXPECT_EQ(s.image(), 0) << "cut at " << cut;
      EXPECT_EQ(check_pieces(s.sink.pieces, want), "") << "cut at " << cut;
    }
    EXPECT_EQ(s.end(), 0) << "cut at " << cut;
    EXPECT_EQ(ca.live(), 0) << "cut at " << cut;
  }
  // At least 49 of the 64 cuts must open, so no more than the first 15 may fall inside the main
  // header. Without this bound the test would also pass if nothing opened at all.
  EXPECT_GT(opened, 48);  // every cut after the main header opens
}

TEST_P(DecodeApiDamage, FlippedPacketBytesDeliverEveryLine) {
  const Buffer whole = fixture(GetParam().fixture);
  ASSERT_FALSE(whole.empty());
  const Layout l = read_layout(whole);
  const auto want = plain_pieces(l);
  std::vector<uint32_t> data;  // offsets of packet bytes
  for (const TilePart& p : tile_parts(whole))
    for (uint32_t o = p.body; o < p.end; ++o) data.push_back(o);
  // Guards the index arithmetic below, which takes a remainder by data.size(), and makes sure that
  // there is enough packet data for the seeds to hit different places.
  ASSERT_GT(data.size(), 1000u);
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    // std::mt19937 gives the same sequence on every platform for a given seed, so the seed number
    // in a failure message is enough to repeat that damage.
    std::mt19937 rng(seed);
    Buffer bytes = whole;
    const uint32_t flips = 1 + rng() % 6;
    // The mask is 1 to 255 and never 0, so a flip changes the byte it hits. Only offsets inside
    // packet data are drawn: the headers stay whole, which is why opening must succeed below.
    for (uint32_t i = 0; i < flips; ++i) bytes[data[rng() % data.size()]] ^= static_cast<uint8_t>(1 + rng() % 255);
    CountingAllocator ca;
    Session s;
    ASSERT_EQ(s.open(bytes, &ca), 0) << "seed " << seed;
    JP2_Image_Info* info = nullptr;
    // The information pass runs over the damaged packets before Image does, so both ways of
    // reading the packet headers meet the same corruption on one handle.
    EXPECT_EQ(JP2_Decompress_GetInformation(s.h, &info), 0) << "seed " << seed;
    EXPECT_EQ(s.image(), 0) << "seed " << seed;
    EXPECT_EQ(check_pieces(s.sink.pieces, want), "") << "seed " << seed;
    EXPECT_EQ(s.end(), 0);
    EXPECT_EQ(ca.live(), 0) << "seed " << seed;
  }
}

// The name generator skips the 11 characters of "decode_api_" and keeps the next three, giving
// "rgb" and "sub". A fixture with another prefix, or with the same three letters, would give a
// wrong or repeated test name.
INSTANTIATE_TEST_SUITE_P(DecodeApi, DecodeApiDamage,
                         ::testing::Values(DamageCase{"decode_api_rgb.j2k"}, DamageCase{"decode_api_sub.j2k"}),
                         [](const auto& info) { return std::string(info.param.fixture).substr(11, 3); });

// ===========================================================================
// 2. Allocation failure at every allocation.

TEST(DecodeApiMemory, EveryAllocationFailureReportsMemoryAndLeaksNothing) {
  // The second input carries JP2 boxes with a capture resolution besides the codestream, so
  // reading the boxes is also exercised with failing allocations.
  Bytes res = resolution_box("resc", {11811, 1, 0, 11811, 1, 0});
  const Layout sub = subsampled_layout(2);
  const std::vector<std::pair<const char*, Buffer>> inputs = {
      {"rgb fixture", fixture("decode_api_rgb.j2k")},
      {"sub-sampled JP2", jp2_file(codestream(sub), sub, kGrey, &res)},
  };
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(bytes.empty());
    const auto want = plain_pieces(read_layout(bytes));
    // The body runs again for each allocation that is made to fail and has to return the status it
    // met, so the helper can tell a failing run from a complete one.
    const int failures = fail_each_allocation([&](CountingAllocator& ca) {
      Session s;
      int32_t st = s.open(bytes, &ca);
      if (st == 0) {
        st = s.image();
        // `st` keeps the memory error although the repeated Image succeeds: the value returned
        // must describe the injected failure. The pieces are dropped before the repeat, because
        // lines delivered before the failure would otherwise count twice.
        if (st == JP2_ERR_MEMORY) {
          // The failure is over; the handle decodes the whole image again.
          s.sink.pieces.clear();
          EXPECT_EQ(s.image(), 0) << "after the failure in Image";
        }
        EXPECT_EQ(check_pieces(s.sink.pieces, want), "");
      }
      // Expected even when opening failed: end() gives 0 without a handle, and a handle that is
      // left over must end normally.
      EXPECT_EQ(s.end(), 0);
      return st;
    });
    EXPECT_GT(failures, 5);
  }
}

// ===========================================================================
// 3. Callbacks: cancellation, a failing line callback, none, repeated Image.

TEST(DecodeApiCallbacks, ProgressIsAskedOncePerComponentLineAndCancels) {
  const Buffer bytes = fixture("decode_api_sub.j2k");
  ASSERT_FALSE(bytes.empty());
  const Layout l = read_layout(bytes);
  // The expected number of progress calls is the sum of the heights of all tile-components, which
  // is also the number of lines delivered here.
  int lines = 0;
  for (uint32_t t = 0; t < tile_count(l); ++t)
    for (uint32_t c = 0; c < l.comps.size(); ++c) lines += static_cast<int>(tile_comp(l, t, c).h());
  {
    Session s;
    ASSERT_EQ(s.open(bytes), 0);
    s.track_progress();
    ASSERT_EQ(s.image(), 0);
    EXPECT_EQ(s.sink.progress_calls, lines);
  }
  // Cancels at the first, the second, a middle and the very last question, so both ends of the
  // decode are covered.
  for (int cancel_at : {1, 2, lines / 2, lines}) {
    CountingAllocator ca;
    Session s;
    ASSERT_EQ(s.open(bytes, &ca), 0);
    s.track_progress();
    s.sink.cancel_at = cancel_at;
    EXPECT_EQ(s.image(), JP2_ERR_CANCELLED) << cancel_at;
    EXPECT_EQ(s.sink.progress_calls, cancel_at);
    // Fewer lines than questions: the question that cancels comes before its line, so that line
    // must not have been delivered.
    EXPECT_LT(static_cast<int>(s.sink.pieces.size()), cancel_at);
    // Cancelling spoils nothing: the next call delivers everything.
    s.sink.pieces.clear();
    // progress_calls keeps its count from the cancelled run. That does no harm, because the
    // counter is above 0 and cannot equal a cancel_at of 0.
    s.sink.cancel_at = 0;
    EXPECT_EQ(s.image(), 0);
    EXPECT_EQ(check_pieces(s.sink.pieces, plain_pieces(l)), "") << cancel_at;
    EXPECT_EQ(s.end(), 0);
    EXPECT_EQ(ca.live(), 0) << cancel_at;
  }
}

TEST(DecodeApiCallbacks, LineCallbackStatusStopsImageAtOnce) {
  const Buffer bytes = fixture("decode_api_rgb.j2k");
  ASSERT_FALSE(bytes.empty());
  // What a completed call leaves allocated: the handle's own blocks.
  CountingAllocator full;
  // This session stays open to the end of the test, so full.live() keeps showing what a finished
  // decode holds. A stopped decode must hold just as much: more would mean that working memory was
  // left behind by the early return.
  Session done;
  ASSERT_EQ(done.open(bytes, &full), 0);
  ASSERT_EQ(done.image(), 0);
  const int total = done.sink.calls;
  // `total` makes the very last line fail. Its status must still come back, although there is
  // nothing left to deliver.
  for (int stop_at : {1, 10, total}) {
    CountingAllocator ca;
    Session s;
    ASSERT_EQ(s.open(bytes, &ca), 0);
    s.sink.stop_at = stop_at;
    // A positive number that is none of the library's negative errors, so getting 7 back shows
    // that the callback's status was passed on unchanged.
    s.sink.stop_status = 7;
    EXPECT_EQ(s.image(), 7) << stop_at;
    EXPECT_EQ(s.sink.calls, stop_at);
    EXPECT_EQ(ca.live(), full.live()) << stop_at;
    EXPECT_EQ(s.end(), 0);
    EXPECT_EQ(ca.live(), 0);
  }
}

TEST(DecodeApiCallbacks, ImageNeedsALineCallback) {
  const Layout l = rgb_layout(1);
  Session s;
  // start() and not open(), because open() would register the line callback whose absence is
  // tested here.
  ASSERT_EQ(s.start(codestream(l)), 0);
  s.track_progress();
  EXPECT_EQ(s.image(), JP2_ERR_NULL_ARGUMENT);
  // The missing callback has to be noticed before any line is processed, so the progress callback,
  // which is registered, must not have been asked.
  EXPECT_EQ(s.sink.progress_calls, 0);
  s.attach();
  EXPECT_EQ(s.image(), 0);
  EXPECT_EQ(check_pieces(s.sink.pieces, plain_pieces(l)), "");
}

TEST(DecodeApiCallbacks, ImageTwiceDeliversTheSameLines) {
  for (const char* name : {"decode_api_rgb.j2k", "decode_api_sub.j2k"}) {
    Session s;
    ASSERT_EQ(s.open(fixture(name)), 0) << name;
    ASSERT_EQ(s.image(), 0);
    // A copy, because the sink's list is cleared for the second run. The comparison below covers
    // the order of the deliveries as well as their contents.
    const std::vector<Piece> first = s.sink.pieces;
    s.sink.pieces.clear();
    JP2_Image_Info* info = nullptr;
    ASSERT_EQ(JP2_Decompress_GetInformation(s.h, &info), 0);  // a pass in between changes nothing
    ASSERT_EQ(s.image(), 0);
    EXPECT_TRUE(first == s.sink.pieces) << name;
    EXPECT_EQ(first.size(), plain_pieces(read_layout(s.in.bytes)).size());
  }
}

// ===========================================================================
// 4. Reduction and enlargement against the rules applied to the full decode.

TEST(DecodeApiScaling, FixtureDecodesToItsSourceImage) {
  // The baseline the scaling tests build on: the RGB fixture is lossless.
  Session s;
  ASSERT_EQ(s.open(fixture("decode_api_rgb.j2k")), 0);
  ASSERT_EQ(s.image(), 0);
  const Layout l = read_layout(s.in.bytes);
  const Planes p = assemble(s.sink.pieces, l);
  // Counts all wrong samples but keeps only the position of the first. The planes use grid
  // coordinates, as no component is sub-sampled, so the image offset is taken off before asking
  // rgb_source.
  int wrong = 0, first_x = -1, first_y = -1;
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t y = p.rect[c].y0; y < p.rect[c].y1; ++y)
      for (uint32_t x = p.rect[c].x0; x < p.rect[c].x1; ++x)
        if (p.at(c, x, y) != rgb_source(c, x - l.xo, y - l.yo) && wrong++ == 0)
          first_x = static_cast<int>(x), first_y = static_cast<int>(y);
  EXPECT_EQ(wrong, 0) << "first wrong sample at grid (" << first_x << ", " << first_y << ")";
}

// One scaling request for one fixture. `property` selects reduction or enlargement and so decides
// which of the two models, reduced() or enlarged(), gives the expected samples.
struct ScaleCase {
  const char* fixture;
  int32_t property;
  uint32_t factor;
};

class DecodeApiScalingRules : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(DecodeApiScalingRules, MatchFullDecode) {
  const ScaleCase& sc = GetParam();
  // The full decode is the reference: its samples, not those of the source image, go into the
  // model. The lossy fixture can therefore be used as well as the lossless one.
  Session full;
  ASSERT_EQ(full.open(fixture(sc.fixture)), 0);
  ASSERT_EQ(full.image(), 0);
  const Layout l = read_layout(full.in.bytes);
  const Planes planes = assemble(full.sink.pieces, l);
  const uint32_t f = sc.factor;
  const bool reduce = sc.property == JP2_PROP_REDUCE;

  Session s;
  ASSERT_EQ(s.open(full.in.bytes), 0);
  // Reduction is refused as a whole if a single component would lose all its columns or rows. A
  // component spanning columns 2 to 25 at factor 32 has both edges rounded up to 1, which leaves 0
  // columns.
  bool empty = false;  // a component would vanish
  for (uint32_t c = 0; c < l.comps.size() && reduce; ++c) {
    const Rect r = component_rect(l, c);
    empty |= cdiv(r.x1, f) == cdiv(r.x0, f) || cdiv(r.y1, f) == cdiv(r.y0, f);
  }
  if (empty) {
    EXPECT_EQ(JP2_Decompress_SetProp(s.h, sc.property, f), JP2_ERR_SCALE);
    return;
  }
  // The sizes are read back before Image, so they must follow from the property alone.
  ASSERT_EQ(JP2_Decompress_SetProp(s.h, sc.property, f), 0);
  for (uint32_t c = 0; c < l.comps.size(); ++c) {
    const Rect r = component_rect(l, c);
    const int32_t ci = static_cast<int32_t>(c);
    EXPECT_EQ(s.prop(JP2_PROP_WIDTH, 0, ci), reduce ? cdiv(r.x1, f) - cdiv(r.x0, f) : f * r.w()) << c;
    EXPECT_EQ(s.prop(JP2_PROP_HEIGHT, 0, ci), reduce ? cdiv(r.y1, f) - cdiv(r.y0, f) : f * r.h()) << c;
  }
  ASSERT_EQ(s.image(), 0);
  const Expected want = reduce ? reduced(planes, l, f) : enlarged(planes, l, f);
  // A tile-component left without columns may or may not deliver empty lines.
  std::vector<Piece> got;
  for (const Piece& p : s.sink.pieces)
    if (!p.samples.empty()) got.push_back(p);
  // Positions and lengths first; the samples are compared only if those are right, because
  // check_samples indexes both sides with one counter.
  const std::string pieces = check_pieces(got, sizes(want));
  EXPECT_EQ(pieces, "");
  if (pieces.empty()) {
    EXPECT_EQ(check_samples(got, want), "");
  }
}

INSTANTIATE_TEST_SUITE_P(DecodeApi, DecodeApiScalingRules,
                         ::testing::Values(ScaleCase{"decode_api_rgb.j2k", JP2_PROP_REDUCE, 2},
                                           ScaleCase{"decode_api_rgb.j2k", JP2_PROP_REDUCE, 4},
                                           ScaleCase{"decode_api_rgb.j2k", JP2_PROP_REDUCE, 32},
                                           ScaleCase{"decode_api_sub.j2k", JP2_PROP_REDUCE, 2},
                                           ScaleCase{"decode_api_sub.j2k", JP2_PROP_REDUCE, 8},
                                           ScaleCase{"decode_api_sub.j2k", JP2_PROP_REDUCE, 32},
                                           ScaleCase{"decode_api_rgb.j2k", JP2_PROP_ENLARGE, 1},
                                           ScaleCase{"decode_api_rgb.j2k", JP2_PROP_ENLARGE, 2},
                                           ScaleCase{"decode_api_sub.j2k", JP2_PROP_ENLARGE, 4}),
                         [](const auto& info) {
                           // Builds names such as rgbReduce2 or subEnlarge4. googletest wants them
                           // unique and without punctuation, so the file's ending and the
                           // underscores stay out.
                           return std::string(info.param.fixture).substr(11, 3) +
                                  (info.param.property == JP2_PROP_REDUCE ? "Reduce" : "Enlarge") +
                                  std::to_string(info.param.factor);
                         });

TEST(DecodeApiScaling, ScaledSizesAndErrors) {
  struct Row {
    uint32_t xsiz, ysiz, xo, yo;
    int32_t property;
    uintptr_t factor;
    int32_t status;
    uint32_t width, height;  // after success
  };
  // Reduced sizes are differences of rounded-up edges: 101 columns with offset 1 at factor 2 give
  // 51 - 1 = 50. Enlarged ones multiply the image without its offset: (101 - 1) * 32 = 3200. When
  // enlarging, 33 gives the scale error and not the value error, so the upper limit of 32 is
  // checked before the power of two; reduction accepts 128.
  const Row rows[] = {
      {101, 40, 0, 0, JP2_PROP_REDUCE, 2, 0, 51, 20},
      {101, 40, 1, 0, JP2_PROP_REDUCE, 2, 0, 50, 20},
      {101, 40, 0, 3, JP2_PROP_REDUCE, 4, 0, 26, 9},
      {101, 40, 0, 0, JP2_PROP_REDUCE, 128, 0, 1, 1},
      {20, 17, 0, 0, JP2_PROP_REDUCE, 32, 0, 1, 1},              // larger than the image: one sample
      {23, 17, 3, 0, JP2_PROP_REDUCE, 32, JP2_ERR_SCALE, 0, 0},  // with an offset nothing is left
      {20, 37, 0, 5, JP2_PROP_REDUCE, 64, JP2_ERR_SCALE, 0, 0},
      {101, 40, 0, 0, JP2_PROP_REDUCE, 1, 0, 101, 40},
      {101, 40, 0, 0, JP2_PROP_REDUCE, 3, JP2_ERR_VALUE, 0, 0},
      {101, 40, 0, 0, JP2_PROP_REDUCE, 0, JP2_ERR_VALUE, 0, 0},
      {101, 40, 0, 0, JP2_PROP_ENLARGE, 4, 0, 404, 160},
      {101, 40, 1, 2, JP2_PROP_ENLARGE, 32, 0, 3200, 1216},
      {101, 40, 0, 0, JP2_PROP_ENLARGE, 64, JP2_ERR_SCALE, 0, 0},
      {101, 40, 0, 0, JP2_PROP_ENLARGE, 33, JP2_ERR_SCALE, 0, 0},
      {101, 40, 0, 0, JP2_PROP_ENLARGE, 3, JP2_ERR_VALUE, 0, 0},
      {101, 40, 0, 0, JP2_PROP_ENLARGE, 0, JP2_ERR_VALUE, 0, 0},
  };
  for (const Row& r : rows) {
    Layout l;
    l.xsiz = r.xsiz, l.ysiz = r.ysiz, l.xo = r.xo, l.yo = r.yo, l.xt = 16, l.yt = 16;
    l.comps = {{8, false, 1, 1}};
    Session s;
    ASSERT_EQ(s.open(codestream(l)), 0);
    // Doubled first; a failing call must leave that in place, a successful
    // one starts again from the unscaled size.
    ASSERT_EQ(JP2_Decompress_SetProp(s.h, JP2_PROP_ENLARGE, 2), 0);
    const std::string what = std::to_string(r.xsiz) + "x" + std::to_string(r.ysiz) + " offset " + std::to_string(r.xo) +
                             "," + std::to_string(r.yo) + " property " + std::to_string(r.property) + " factor " +
                             std::to_string(r.factor);
    EXPECT_EQ(JP2_Decompress_SetProp(s.h, r.property, r.factor), r.status) << what;
    // After a refused factor the expected size is still twice the image, left over from the
    // enlargement set above. After an accepted one it is the row's own size, without that
    // doubling.
    const uint32_t w = r.status ? 2 * (r.xsiz - r.xo) : r.width, h = r.status ? 2 * (r.ysiz - r.yo) : r.height;
    EXPECT_EQ(s.prop(JP2_PROP_WIDTH), w) << what;
    EXPECT_EQ(s.prop(JP2_PROP_HEIGHT), h) << what;
  }
}

// ===========================================================================
// 5. Properties.

bool in(int32_t p, std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
  // Both ends of a range are included, so a single property is written as a pair of equal numbers.
  for (const auto& [lo, hi] : ranges)
    if (p >= lo && p <= hi) return true;
  return false;
}

// These two are registered only for their addresses, which the property tests write and read back;
// no test that uses them calls Image.
int32_t dummy_line(unsigned char*, int32_t, uint32_t, uint32_t, uint32_t, uintptr_t) { return 0; }
int32_t dummy_progress(uintptr_t) { return 0; }

TEST(DecodeApiProperties, SetPropByClass) {
  Session s;
  ASSERT_EQ(s.start(codestream(property_layout())), 0);
  // Each settable property comes with a value it accepts, so that a failure below is about the
  // class of the property and not about its value.
  const std::map<int32_t, uintptr_t> settable = {
      {JP2_PROP_COLOUR_TYPE, 20},
      {JP2_PROP_BYTE_ORDER, 1},
      {JP2_PROP_REDUCE, 1},
      {JP2_PROP_ENLARGE, 1},
      {JP2_PROP_CACHE, 0},
      {JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&dummy_line)},
      {JP2_PROP_LINE_PARAM, 1234},
      {JP2_PROP_PROGRESS_CALLBACK, reinterpret_cast<uintptr_t>(&dummy_progress)},
      {JP2_PROP_PROGRESS_PARAM, 5678},
      {JP2_PROP_THREADS, 3},
  };
  // Runs past both ends of the defined numbers, so negative and unknown properties are covered
  // too. The settable map is asked first; the ranges only sort the remaining numbers into
  // compress-only, read-only and unknown.
  for (int32_t p = -3; p <= 140; ++p) {
    int32_t want = JP2_ERR_PROPERTY;
    uintptr_t value = 1;
    if (settable.count(p)) {
      want = 0;
      value = settable.at(p);
    } else if (in(p, {{22, 22}, {40, 43}})) {
      want = JP2_ERR_COMPRESS_ONLY;
    } else if (in(p, {{1, 7}, {9, 15}, {60, 62}, {70, 76}})) {
      want = JP2_ERR_READ_ONLY;
    }
    EXPECT_EQ(JP2_Decompress_SetProp(s.h, p, value), want) << "property " << p;
  }
  // Properties that can be set, but with values outside what they take: the error must be the
  // value error and not one of the class errors above. 257 threads is already too many.
  const std::pair<int32_t, uintptr_t> bad_values[] = {
      {JP2_PROP_COLOUR_TYPE, 30}, {JP2_PROP_COLOUR_TYPE, 0}, {JP2_PROP_BYTE_ORDER, 2}, {JP2_PROP_THREADS, 257}};
  for (const auto& [p, v] : bad_values) EXPECT_EQ(JP2_Decompress_SetProp(s.h, p, v), JP2_ERR_VALUE) << p << " " << v;
  EXPECT_EQ(JP2_Decompress_SetProp(nullptr, JP2_PROP_CACHE, 0), JP2_ERR_HANDLE);
}

TEST(DecodeApiProperties, GetPropValuesAndClasses) {
  const Layout l = property_layout();
  for (bool jp2 : {false, true}) {
    Session s;
    ASSERT_EQ(s.start(jp2 ? jp2_file(codestream(l), l, kSrgb) : codestream(l)), 0);
    const uintptr_t line = reinterpret_cast<uintptr_t>(&dummy_line),
                    progress = reinterpret_cast<uintptr_t>(&dummy_progress);
    ASSERT_EQ(JP2_Decompress_SetProp(s.h, JP2_PROP_LINE_CALLBACK, line), 0);
    ASSERT_EQ(JP2_Decompress_SetProp(s.h, JP2_PROP_LINE_PARAM, 1234), 0);
    ASSERT_EQ(JP2_Decompress_SetProp(s.h, JP2_PROP_PROGRESS_CALLBACK, progress), 0);
    ASSERT_EQ(JP2_Decompress_SetProp(s.h, JP2_PROP_PROGRESS_PARAM, 5678), 0);
    const uint16_t one = 1;
    // The machine's own byte order, found by looking at the first byte of a 16-bit 1: 0 when the
    // low byte comes first, otherwise 1. A fresh handle must report this value.
    const uintptr_t machine = *reinterpret_cast<const uint8_t*>(&one) == 1 ? 0 : 1;
    // The last tile is asked, so that tile-dependent properties are read with an index other than
    // 0.
    const uint32_t last_tile = tile_count(l) - 1;
    for (uint32_t c = 0; c < l.comps.size(); ++c) {
      const Rect r = component_rect(l, c);
      // clang-format off
      const std::map<int32_t, uintptr_t> want = {
          {1, r.w()}, {2, r.h()}, {3, 3}, {4, l.comps[c].depth}, {5, l.comps[c].is_signed}, {6, l.xt}, {7, l.yt},
          {8, tile_count(l)}, {9, jp2}, {10, l.xsiz}, {11, l.ysiz}, {12, l.xo}, {13, l.yo}, {14, l.xto},
          {15, l.yto}, {20, jp2 ? 20u : 10u}, {21, machine}, {50, line}, {51, 1234}, {52, progress},
          {53, 5678}, {60, 3}, {61, 2}, {62, 3}, {70, 2}, {71, 1}, {72, 2}, {73, 32}, {74, 16}, {75, 0x2B},
          {80, 1},
      };
      // clang-format on
      for (int32_t p = -3; p <= 140; ++p) {
        // A value that the call has to replace, so the check for 0 after a failure cannot pass
        // just because nothing was written.
        uintptr_t v = 99;
        const int32_t st = JP2_Decompress_GetProp(s.h, p, &v, static_cast<int32_t>(last_tile), static_cast<int32_t>(c));
        if (want.count(p)) {
          EXPECT_EQ(st, 0) << "property " << p << " component " << c;
          EXPECT_EQ(v, want.at(p)) << "property " << p << " component " << c << (jp2 ? " in JP2" : "");
        } else {
          // Numbers missing from the map must fail, and with the right one of two errors: encoder
          // settings say compress-only, everything else is unknown.
          EXPECT_EQ(st, in(p, {{22, 22}, {40, 43}, {63, 64}}) ? JP2_ERR_COMPRESS_ONLY : JP2_ERR_PROPERTY)
              << "property " << p;
          EXPECT_EQ(v, 0u) << "property " << p << ": the value is cleared on failure";
        }
      }
    }
  }
}

TEST(DecodeApiProperties, GetPropIndexChecksComeFirst) {
  const Layout l = property_layout();
  Session s;
  ASSERT_EQ(s.start(codestream(l)), 0);
  // The number of tiles is the first tile index out of range, so `tiles` in the rows below means
  // one too far and `tiles - 1` the last valid tile.
  const int32_t tiles = static_cast<int32_t>(tile_count(l));
  struct Row {
    int32_t property, tile, component, status;
  };
  // Properties of the whole image ignore indices they do not need, so a width is given for a tile
  // that does not exist. Where an index counts, it is checked before the property itself:
  // quantisation with component -1 reports the index, with component 0 the property. The component
  // is cut to 16 bits first: 0x10001 is component 1, 0x1FFFF is 65535 and out of range.
  const Row rows[] = {
      {JP2_PROP_WIDTH, 0, 3, JP2_ERR_COMPONENT_INDEX},
      {JP2_PROP_WIDTH, 0, -1, JP2_ERR_COMPONENT_INDEX},
      {JP2_PROP_WIDTH, tiles, 0, 0},
      {JP2_PROP_BIT_DEPTH, -1, 2, 0},
      {JP2_PROP_BIT_DEPTH, 0, 0x10001, 0},
      {JP2_PROP_BIT_DEPTH, 0, 0x1FFFF, JP2_ERR_COMPONENT_INDEX},
      {JP2_PROP_COMPONENTS, tiles, 7, 0},
      {JP2_PROP_GRID_WIDTH, -1, -1, 0},
      {JP2_PROP_LINE_PARAM, tiles, 9, 0},
      {JP2_PROP_PROGRESS_PARAM, tiles, 0, JP2_ERR_TILE_INDEX},
      {JP2_PROP_LAYERS, tiles, 0, JP2_ERR_TILE_INDEX},
      {JP2_PROP_LAYERS, -1, 0, JP2_ERR_TILE_INDEX},
      {JP2_PROP_LEVELS, 0, 3, JP2_ERR_COMPONENT_INDEX},
      {JP2_PROP_LEVELS, tiles - 1, 2, 0},
      {JP2_PROP_QUANTISATION, 0, -1, JP2_ERR_COMPONENT_INDEX},
      {JP2_PROP_REDUCE, tiles, 0, JP2_ERR_TILE_INDEX},
      {JP2_PROP_INPUT_CALLBACK, 0, 3, JP2_ERR_COMPONENT_INDEX},
      {JP2_PROP_OUTPUT_BUFFER, 0, 3, JP2_ERR_COMPRESS_ONLY},
      {JP2_PROP_TARGET_SIZE, tiles, 0, JP2_ERR_COMPRESS_ONLY},
      {JP2_PROP_QUANTISATION, 0, 0, JP2_ERR_PROPERTY},
  };
  for (const Row& r : rows) {
    uintptr_t v = 99;
    EXPECT_EQ(JP2_Decompress_GetProp(s.h, r.property, &v, r.tile, r.component), r.status)
        << "property " << r.property << " tile " << r.tile << " component " << r.component;
    if (r.status) {
      EXPECT_EQ(v, 0u);
    }
  }
  uintptr_t v = 0;
  ASSERT_EQ(JP2_Decompress_GetProp(s.h, JP2_PROP_BIT_DEPTH, &v, 0, 0x10001), 0);
  EXPECT_EQ(v, 12u);  // the component is read as a 16-bit number: 1
  EXPECT_EQ(JP2_Decompress_GetProp(s.h, JP2_PROP_WIDTH, nullptr, 0, 0), JP2_ERR_NULL_ARGUMENT);
  EXPECT_EQ(JP2_Decompress_GetProp(nullptr, JP2_PROP_WIDTH, &v, 0, 0), JP2_ERR_HANDLE);
}

TEST(DecodeApiProperties, ColourTypeAndCodingStyle) {
  // One base layout, copied and changed in one respect at a time, so a wrong value points to the
  // setting that differs. The copies are made before the changes, so SOP and EPH do not mix.
  Layout grey;
  grey.xsiz = 30, grey.ysiz = 20, grey.xt = 30, grey.yt = 20, grey.comps = {{8, false, 1, 1}};
  Layout plain_rgb = rgb_layout(1);
  plain_rgb.mct = false;
  Layout sop = grey, eph = grey, blocks = grey;
  sop.sop = true;
  eph.eph = true;
  // The exponents 6 and 5 must be read back as 64 and 32.
  blocks.xcb = 6, blocks.ycb = 5, blocks.levels = 3, blocks.reversible = false, blocks.style = 0x11;
  struct Row {
    const char* name;
    Buffer bytes;
    std::vector<std::pair<int32_t, uintptr_t>> want;
  };
  // A bare codestream reports colour type 20 only if it uses the component transform; three
  // components alone give 10. In a JP2 file the colour box decides, so the same untransformed
  // stream gives 20. Property 60 adds 1 for SOP and 2 for EPH.
  const std::vector<Row> rows = {
      {"grey", codestream(grey), {{20, 10}, {60, 0}, {73, 64}, {74, 64}, {71, 1}, {72, 1}}},
      {"RGB with the component transform", codestream(rgb_layout(1)), {{20, 20}}},
      {"RGB without it", codestream(plain_rgb), {{20, 10}}},
      {"sRGB JP2 without it", jp2_file(codestream(plain_rgb), plain_rgb, kSrgb), {{20, 20}, {9, 1}}},
      {"grey JP2", jp2_file(codestream(grey), grey, kGrey), {{20, 10}, {9, 1}}},
      {"SOP", codestream(sop), {{60, 1}}},
      {"EPH", codestream(eph), {{60, 2}}},
      {"64x32 irreversible code-blocks", codestream(blocks), {{73, 64}, {74, 32}, {71, 0}, {72, 3}, {75, 0x11}}},
  };
  for (const Row& r : rows) {
    Session s;
    ASSERT_EQ(s.open(r.bytes), 0) << r.name;
    for (const auto& [p, v] : r.want) EXPECT_EQ(s.prop(p), v) << r.name << ": property " << p;
    // The settings must not only be reported: each stream also has to decode completely with them.
    ASSERT_EQ(s.image(), 0) << r.name;
    EXPECT_EQ(check_pieces(s.sink.pieces, plain_pieces(read_layout(r.bytes))), "") << r.name;
  }
  // Setting the colour type replaces what GetProp reports.
  Session s;
  ASSERT_EQ(s.start(codestream(rgb_layout(1))), 0);
  ASSERT_EQ(JP2_Decompress_SetProp(s.h, JP2_PROP_COLOUR_TYPE, 10), 0);
  EXPECT_EQ(s.prop(JP2_PROP_COLOUR_TYPE), 10u);
}

TEST(DecodeApiProperties, ResolutionInAllUnits) {
  // The numbers are numerator, denominator and exponent, vertical before horizontal. The capture
  // box gives 11811 and 5906 / 2 * 10 = 29530, the display box 300 / 3 * 100 = 10000 and 2835.
  Bytes res = resolution_box("resc", {11811, 1, 0, 5906, 2, 1});
  res.append(resolution_box("resd", {300, 3, 2, 2835, 1, 0}));
  const Layout l = rgb_layout(1);
  Session s;
  ASSERT_EQ(s.start(jp2_file(codestream(l), l, kSrgb, &res)), 0);
  struct Row {
    int32_t kind, unit, status;
    uint32_t vertical, horizontal;
  };
  // Unit 2 is the box value itself, unit 1 is 100 times that, and unit 0 is 0.0254 times that with
  // the fraction cut off: 11811 * 0.0254 = 299.9994 gives 299, not 300. Kind 0 reads the capture
  // box and kind 1 the display box.
  const Row rows[] = {
      {0, 0, 0, 299, 750},
      {0, 1, 0, 1181100, 2953000},
      {0, 2, 0, 11811, 29530},
      {1, 0, 0, 254, 72},
      {1, 1, 0, 1000000, 283500},
      {1, 2, 0, 10000, 2835},
      {0, 3, JP2_ERR_RESOLUTION_UNIT, 0, 0},
      {0, -1, JP2_ERR_RESOLUTION_UNIT, 0, 0},
      {2, 0, JP2_ERR_RESOLUTION_KIND, 0, 0},
      {-1, 0, JP2_ERR_RESOLUTION_KIND, 0, 0},
  };
  for (const Row& r : rows) {
    uint32_t v = 1, h = 1;
    JP2_Resolution_Box box{};
    EXPECT_EQ(JP2_Decompress_GetResolution(s.h, &v, &h, &box, r.unit, r.kind), r.status) << r.kind << " " << r.unit;
    if (r.status) continue;
    EXPECT_EQ(v, r.vertical) << "kind " << r.kind << " unit " << r.unit;
    EXPECT_EQ(h, r.horizontal) << "kind " << r.kind << " unit " << r.unit;
    // The box structure must return the stored fractions as they are, not reduced or evaluated,
    // whatever unit was asked for.
    const JP2_Resolution_Box want =
        r.kind == 0 ? JP2_Resolution_Box{11811, 1, 0, 5906, 2, 1} : JP2_Resolution_Box{300, 3, 2, 2835, 1, 0};
    EXPECT_EQ(std::make_tuple(box.vertical_numerator, box.vertical_denominator, box.vertical_exponent,
                              box.horizontal_numerator, box.horizontal_denominator, box.horizontal_exponent),
              std::make_tuple(want.vertical_numerator, want.vertical_denominator, want.vertical_exponent,
                              want.horizontal_numerator, want.horizontal_denominator, want.horizontal_exponent));
  }
  uint32_t v = 5, h = 5;
  // The box pointer may be null when only the converted values are wanted; the two value pointers
  // may not, as the next calls show.
  EXPECT_EQ(JP2_Decompress_GetResolution(s.h, &v, &h, nullptr, 0, 0), 0);
  EXPECT_EQ(v, 299u);
  EXPECT_NE(JP2_Decompress_GetResolution(s.h, nullptr, &h, nullptr, 0, 0), 0);
  EXPECT_NE(JP2_Decompress_GetResolution(s.h, &v, nullptr, nullptr, 0, 1), 0);
  EXPECT_EQ(JP2_Decompress_GetResolution(nullptr, &v, &h, nullptr, 0, 0), JP2_ERR_HANDLE);

  // Without a resolution box both directions read 0.
  Session bare;
  ASSERT_EQ(bare.start(codestream(l)), 0);
  // Set to something other than 0, so that the zeros below must have been written by the call.
  v = h = 7;
  EXPECT_EQ(JP2_Decompress_GetResolution(bare.h, &v, &h, nullptr, 0, 1), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(h, 0u);
}

TEST(DecodeApiProperties, PrecinctExponents) {
  const Layout l = property_layout();
  Layout plain = rgb_layout(2);
  struct Row {
    const Layout* layout;
    int32_t tile, component, resolution, status;
    uint32_t pw, ph;
  };
  const int32_t last = static_cast<int32_t>(tile_count(l)) - 1;
  // Tile, component and resolution are each tried just out of range. Two levels mean resolutions 0
  // to 2, so 3 is the first invalid one. The layout without precinct sizes must report the
  // exponent 15 in both directions.
  const Row rows[] = {
      {&l, 0, 0, 0, 0, 2, 2},
      {&l, 0, 1, 1, 0, 3, 4},
      {&l, last, 2, 2, 0, 4, 4},
      {&l, 0, 0, 3, JP2_ERR_RESOLUTION_INDEX, 0, 0},
      {&l, 0, 0, -1, JP2_ERR_RESOLUTION_INDEX, 0, 0},
      {&l, 0, 3, 0, JP2_ERR_COMPONENT_INDEX, 0, 0},
      {&l, last + 1, 0, 0, JP2_ERR_TILE_INDEX, 0, 0},
      {&plain, 1, 1, 2, 0, 15, 15},
      {&plain, 0, 0, 3, JP2_ERR_RESOLUTION_INDEX, 0, 0},
  };
  for (const Row& r : rows) {
    Session s;
    ASSERT_EQ(s.start(codestream(*r.layout)), 0);
    // The preset 9 occurs in no row: on failure both outputs must have been cleared to 0, and on
    // success both replaced.
    uint32_t pw = 9, ph = 9;
    EXPECT_EQ(JP2_Decompress_GetPrecinct(s.h, &pw, &ph, r.tile, r.component, r.resolution), r.status)
        << "tile " << r.tile << " component " << r.component << " resolution " << r.resolution;
    EXPECT_EQ(pw, r.pw);
    EXPECT_EQ(ph, r.ph);
    EXPECT_EQ(JP2_Decompress_GetPrecinct(s.h, nullptr, &ph, 0, 0, 0), JP2_ERR_NULL_ARGUMENT);
    EXPECT_EQ(JP2_Decompress_GetPrecinct(s.h, &pw, nullptr, 0, 0, 0), JP2_ERR_NULL_ARGUMENT);
  }
}

// ===========================================================================
// 6. Start.

TEST(DecodeApiStart, ArgumentAndInputErrors) {
  MemoryInput in;
  in.bytes = codestream(rgb_layout(1));
  EXPECT_EQ(JP2_Decompress_Start(nullptr, nullptr, 0, nullptr, 0, MemoryInput::read, in.user()), JP2_ERR_NULL_ARGUMENT);
  // A made-up address that is never followed. Start must overwrite the handle variable even when
  // it fails, and a null start value could not show that.
  auto* junk = reinterpret_cast<JP2_Decompress_Handle>(uintptr_t{16});
  JP2_Decompress_Handle h = junk;
  EXPECT_EQ(JP2_Decompress_Start(&h, nullptr, 0, nullptr, 0, nullptr, 0), JP2_ERR_NO_READ);
  EXPECT_EQ(h, nullptr);

  struct Row {
    const char* name;
    Buffer bytes;
    int32_t status;  // 1: any error
  };
  Buffer text(200, 'x');
  Buffer jp2_junk = jp2_file(codestream(rgb_layout(1)), rgb_layout(1), kSrgb);
  // 40 bytes end among the boxes in front of the codestream, so the file is recognisable but
  // cannot be opened.
  jp2_junk.resize(40);
  const Buffer cs = codestream(rgb_layout(1));
  const std::vector<Row> rows = {
      {"empty input", {}, JP2_ERR_SHORT_DATA},
      {"41 bytes of a codestream", Buffer(cs.begin(), cs.begin() + 41), JP2_ERR_SHORT_DATA},
      {"not JPEG 2000", text, 1},
      {"a JP2 file cut in its header", jp2_junk, 1},
  };
  for (const Row& r : rows) {
    CountingAllocator ca;
    Session s;
    s.h = junk;
    const int32_t st = s.start(r.bytes, &ca);
    // For these inputs only the sign of the status is fixed, and a handle may or may not be left
    // behind. The exact rows must leave none.
    if (r.status == 1) {
      EXPECT_LT(st, 0) << r.name;
    } else {
      EXPECT_EQ(st, r.status) << r.name;
      EXPECT_EQ(s.h, nullptr) << r.name;
    }
    EXPECT_NE(s.h, junk) << r.name;
    // If Start did leave the made-up address in place, it is removed here, so that end() does not
    // hand it to the library and crash after the failure has been recorded.
    if (s.h == junk) s.h = nullptr;
    EXPECT_EQ(s.end(), 0) << r.name;
    EXPECT_EQ(ca.live(), 0) << r.name;
  }
}

TEST(DecodeApiStart, MainHeaderFailureLeavesAHandleThatEndReleases) {
  // Builds a stream from the same valid layout with one change made to it, so each row has a
  // single reason to be refused.
  auto with = [](auto change) {
    Layout l = rgb_layout(1);
    change(l);
    return codestream(l);
  };
  const Buffer good = codestream(rgb_layout(1));
  // SOC and SIZ only, padded past the 42-byte minimum.
  const uint32_t siz_end = 4 + be16(good, 4);
  // The 4 in siz_end covers SOC and the SIZ marker. Lsiz counts itself and is 38 + 3 * 3 = 47 for
  // three components, so this stream is 51 bytes long: enough to be taken for a codestream, but
  // with no COD or QCD.
  Buffer siz_only(good.begin(), good.begin() + siz_end);
  Buffer bad_cod = good;
  // The builder writes COD directly after SIZ, so siz_end + 2 is the high byte of its length. 0xFF
  // there makes the length at least 65280.
  bad_cod[siz_end + 2] = 0xFF;  // COD length past the end
  Bytes bad_res = resolution_box("resx", {1, 1, 0, 1, 1, 0});
  struct Row {
    const char* name;
    Buffer bytes;
    int32_t status;  // 1: any error
  };
  // In the offset rows the tile grid either starts at column 4, right of the image's column 3, or
  // the image starts at row 14, below a first row of tiles that ends at row 12. The grid is made
  // 40 high in the second case so that the image keeps some rows.
  const std::vector<Row> rows = {
      {"no COD and QCD", siz_only, 1},
      {"COD longer than the stream", bad_cod, 1},
      {"component transform over one component", with([](Layout& l) { l.comps.resize(1); }), JP2_ERR_COMPONENTS},
      {"transformed components of different depths", with([](Layout& l) { l.comps[2].depth = 10; }), JP2_ERR_BIT_DEPTH},
      {"transformed components of different sign", with([](Layout& l) { l.comps[1].is_signed = true; }),
       JP2_ERR_BIT_DEPTH},
      {"transformed components sub-sampled differently", with([](Layout& l) { l.comps[1].dy = 2; }),
       JP2_ERR_MCT_COMPONENTS},
      {"image offset before the tile grid", with([](Layout& l) { l.xto = 4; }), JP2_ERR_OFFSETS},
      {"image offset past the first tile", with([](Layout& l) { l.yo = 14, l.ysiz = 40; }), JP2_ERR_OFFSETS},
      {"unknown resolution sub-box", jp2_file(good, rgb_layout(1), kSrgb, &bad_res), JP2_ERR_RES_BOX},
  };
  for (const Row& r : rows) {
    CountingAllocator ca;
    Session s;
    const int32_t st = s.start(r.bytes, &ca);
    if (r.status == 1) {
      EXPECT_LT(st, 0) << r.name;
    } else {
      EXPECT_EQ(st, r.status) << r.name;
    }
    // Unlike the input errors of the previous test, these failures come after the handle was made.
    // The caller has to end it, and the leak check below shows that this releases everything.
    EXPECT_NE(s.h, nullptr) << r.name << ": the handle exists once the main header is being read";
    EXPECT_EQ(s.end(), 0) << r.name;
    EXPECT_EQ(ca.live(), 0) << r.name;
  }
}

// ===========================================================================
// 7. Image information: counts and per-layer spans.

std::string check_info(const JP2_Image_Info& info, const Layout& l) {
  // Collects all differences in one string instead of failing at the first. An empty result also
  // tells the caller that the arrays have the expected sizes and may be indexed by the layout.
  std::ostringstream out;
  auto expect = [&](const std::string& what, int64_t got, int64_t want) {
    if (got != want) out << what << " is " << got << ", not " << want << "; ";
  };
  expect("components", info.components, static_cast<int64_t>(l.comps.size()));
  // The loops below index the component arrays by the layout's count, so a wrong count has to end
  // the comparison here. The tile count is treated the same way further down.
  if (info.components != l.comps.size()) return out.str();
  for (uint32_t c = 0; c < l.comps.size(); ++c) {
    const std::string n = "component " + std::to_string(c);
    expect(n + " depth", info.bit_depths[c], l.comps[c].depth);
    expect(n + " sign", info.signed_flags[c], l.comps[c].is_signed);
    expect(n + " XRsiz", info.x_subsampling[c], l.comps[c].dx);
    expect(n + " YRsiz", info.y_subsampling[c], l.comps[c].dy);
  }
  expect("grid width", info.grid_width, l.xsiz);
  expect("grid height", info.grid_height, l.ysiz);
  expect("offset x", info.offset_x, l.xo);
  expect("offset y", info.offset_y, l.yo);
  expect("tiles across", info.tiles_across, tiles_across(l));
  expect("tiles down", info.tiles_down, tiles_down(l));
  if (info.tiles_across * info.tiles_down != static_cast<int32_t>(tile_count(l))) return out.str();
  for (uint32_t t = 0; t < tile_count(l); ++t) {
    const JP2_Tile_Info& ti = info.tiles[t];
    const Rect tr = tile_rect(l, t);
    const std::string n = "tile " + std::to_string(t);
    expect(n + " layers", ti.layers, l.layers);
    expect(n + " transform flag", ti.component_transform, l.mct);
    expect(n + " x0", ti.x0, tr.x0);
    expect(n + " y0", ti.y0, tr.y0);
    expect(n + " width", ti.width, tr.w());
    expect(n + " height", ti.height, tr.h());
    for (uint32_t c = 0; c < l.comps.size(); ++c) {
      const JP2_Tile_Component_Info& ci = ti.components[c];
      const Rect tc = tile_comp(l, t, c);
      const std::string m = n + " component " + std::to_string(c);
      expect(m + " levels", ci.levels, l.levels);
      expect(m + " transform", ci.transform, l.reversible);
      expect(m + " x0", ci.x0, tc.x0);
      expect(m + " y0", ci.y0, tc.y0);
      expect(m + " width", ci.width, tc.w());
      expect(m + " height", ci.height, tc.h());
      // The wrong level count has been noted already; the resolutions are skipped, because their
      // array has a length that depends on the number of levels.
      if (ci.levels != l.levels) continue;
      for (uint32_t r = 0; r <= l.levels; ++r) {
        const JP2_Resolution_Info& ri = ci.resolutions[r];
        // Resolution 0 is the smallest and resolution `levels` the full tile-component; the
        // expected rectangles are derived from the latter.
        const Rect rr = resolution_rect(tc, l.levels, r);
        const std::string k = m + " resolution " + std::to_string(r);
        expect(k + " x0", ri.x0, rr.x0);
        expect(k + " y0", ri.y0, rr.y0);
        expect(k + " width", ri.width, rr.w());
        expect(k + " height", ri.height, rr.h());
        expect(k + " precincts across", ri.precincts_across, precincts_across(rr, ppx(l, r)));
        expect(k + " precincts down", ri.precincts_down, precincts_down(rr, ppy(l, r)));
      }
    }
  }
  return out.str();
}

// Spans taken tile by tile in layer-resolution-component-position order:
// each inside a tile-part of its tile, each after the one before, and without
// SOP and EPH markers together exactly as long as the packet data.
std::string check_spans(const JP2_Image_Info& info, const Layout& l, const std::vector<TilePart>& parts, bool markers) {
  std::ostringstream out;
  int problems = 0;
  auto note = [&](const std::string& s) {
    if (++problems <= 6) out << s << "; ";
  };
  uint32_t precincts = 0;
  for (uint32_t t = 0; t < tile_count(l); ++t) {
    // These three start again for every tile: tile-parts of different tiles may alternate in the
    // file, so order and sums only hold within one tile.
    uint64_t packet_bytes = 0, span_bytes = 0, previous_end = 0;
    for (const TilePart& p : parts)
      if (p.tile == t) packet_bytes += p.end - p.body;
    const JP2_Tile_Info& ti = info.tiles[t];
    for (uint32_t layer = 0; layer < l.layers; ++layer) {
      for (uint32_t r = 0; r <= l.levels; ++r) {
        for (uint32_t c = 0; c < l.comps.size(); ++c) {
          const JP2_Resolution_Info& ri = ti.components[c].resolutions[r];
          // A resolution without columns or rows has no packets, so its spans must have length 0;
          // every other precinct needs at least a packet header in each layer.
          const bool has_packets = ri.width > 0 && ri.height > 0;
          const int32_t count = ri.precincts_across * ri.precincts_down;
          for (int32_t k = 0; k < count; ++k) {
            // Counted in the first layer only, so that a precinct is not counted once per layer.
            precincts += layer == 0;
            const JP2_Precinct_Info& pi = ri.precincts[k];
            const uint64_t start = pi.layer_starts[layer], end = start + pi.layer_lengths[layer];
            std::ostringstream n;
            n << "tile " << t << " layer " << layer << " resolution " << r << " component " << c << " precinct " << k
              << " [" << start << ", " << end << ")";
            if ((pi.layer_lengths[layer] != 0) != has_packets)
              note(n.str() + (has_packets ? " is empty" : " is not empty"));
            if (pi.layer_lengths[layer] == 0) continue;
            span_bytes += pi.layer_lengths[layer];
            const bool inside = std::any_of(parts.begin(), parts.end(), [&](const TilePart& p) {
              return p.tile == t && start >= p.body && end <= p.end;
            });
            if (!inside) note(n.str() + " is outside the tile's packet data");
            // The loops follow the order of the packets in the stream, so each span must start at
            // or after the end of the one before. For another progression order this check would
            // report overlaps that are not there.
            if (start < previous_end) note(n.str() + " overlaps the packet before");
            previous_end = end;
          }
        }
      }
    }
    // Without markers the packets fill the tile-parts completely, so the sums must be equal. With
    // SOP or EPH the exact sum is not checked.
    if (!markers && span_bytes != packet_bytes)
      note("tile " + std::to_string(t) + " spans add up to " + std::to_string(span_bytes) + " of " +
           std::to_string(packet_bytes) + " packet bytes");
  }
  // Guards against a stream so simple that the checks above prove little: there must be on average
  // at least two precincts per tile-component.
  if (precincts < 2 * tile_count(l) * l.comps.size()) note("too few precincts to mean anything");
  if (problems > 6) out << "and " << problems - 6 << " more";
  return out.str();
}

TEST(DecodeApiInformation, CountsAndLayerSpansMatchTheStream) {
  Layout markers = property_layout();
  // LRCP, because check_spans walks the packets in that order. The other settings of the property
  // layout, with its precincts and three layers, are kept.
  markers.progression = 0;
  Layout precincts = markers;
  precincts.sop = precincts.eph = false;
  const std::vector<std::pair<const char*, Buffer>> inputs = {
      {"rgb fixture", fixture("decode_api_rgb.j2k")},
      {"sub-sampled fixture with tile-parts", fixture("decode_api_sub.j2k")},
      {"empty packets", codestream(precincts)},
      {"empty packets with SOP and EPH", codestream(markers)},
      {"sub-sampled JP2", jp2_file(codestream(subsampled_layout(2)), subsampled_layout(2), kGrey)},
  };
  for (const auto& [name, bytes] : inputs) {
    ASSERT_FALSE(bytes.empty());
    const Layout l = read_layout(bytes);
    Session s;
    ASSERT_EQ(s.open(bytes), 0) << name;
    // A made-up address, so that the call must really set the pointer before it is followed below.
    JP2_Image_Info* info = reinterpret_cast<JP2_Image_Info*>(uintptr_t{16});
    EXPECT_EQ(JP2_Decompress_GetInformation(s.h, nullptr), JP2_ERR_NULL_ARGUMENT);
    ASSERT_EQ(JP2_Decompress_GetInformation(s.h, &info), 0) << name;
    const std::string counts = check_info(*info, l);
    EXPECT_EQ(counts, "") << name;
    // check_spans indexes the information by the layout's counts, which is only allowed once
    // check_info has found them right.
    if (!counts.empty()) continue;
    const bool markers = l.sop || l.eph;
    EXPECT_EQ(l.progression, 0) << name << ": the span order below is LRCP";
    EXPECT_EQ(check_spans(*info, l, tile_parts(bytes), markers), "") << name;
    // A second pass, and Image, describe the same spans.
    std::vector<uint32_t> first;
    // Captures `info` by reference, so the second use reads through the pointer that the later
    // GetInformation call returns and not through the old one.
    auto collect = [&](std::vector<uint32_t>& v) {
      v.clear();
      for (uint32_t t = 0; t < tile_count(l); ++t)
        for (uint32_t c = 0; c < l.comps.size(); ++c)
          for (uint32_t r = 0; r <= l.levels; ++r) {
            const JP2_Resolution_Info& ri = info->tiles[t].components[c].resolutions[r];
            for (int32_t k = 0; k < ri.precincts_across * ri.precincts_down; ++k)
              for (uint32_t y = 0; y < l.layers; ++y)
                v.insert(v.end(), {ri.precincts[k].layer_starts[y], ri.precincts[k].layer_lengths[y]});
          }
    };
    collect(first);
    // Image runs between the two collections, so spans that its own pass disturbed would show as a
    // difference.
    ASSERT_EQ(s.image(), 0);
    ASSERT_EQ(JP2_Decompress_GetInformation(s.h, &info), 0);
    std::vector<uint32_t> again;
    collect(again);
    EXPECT_TRUE(first == again) << name;
  }
}

// ===========================================================================
// 8. The line callback's arguments.

TEST(DecodeApiDamage, TilePartStyleChangeBeforeAFailingSegment) {
  // The first tile-part header of tile 1 raises the levels from 1 to 3 and
  // then fails on a QCD of an unknown style: the tile's packets are skipped,
  // but its geometry must follow the new style, and every line arrives.
  Layout l;
  // Two tiles side by side, each 20 x 24, so the damage can be put into the second one while the
  // first stays as built.
  l.xsiz = 40, l.ysiz = 24, l.xt = 20, l.yt = 24;
  l.comps = {Comp{}};
  Buffer f = codestream(l);
  std::vector<TilePart> parts = tile_parts(f);
  ASSERT_EQ(parts.size(), 2u);
  Bytes extra;
  // A complete COD: no precinct sizes or markers, LRCP, one layer, no component transform, 3
  // levels, 64 x 64 blocks (each exponent is stored minus 2), plain style and the 5/3 transform.
  extra.segment(0xFF52, Bytes().u8(0).u8(0).u16(1).u8(0).u8(3).u8(4).u8(4).u8(0).u8(1));
  extra.segment(0xFF5C, Bytes().u8(7).u8(0));
  // The SOT segment takes 12 bytes and SOD 2, so the tile-part starts 14 bytes before its packet
  // data. The new segments go in at sot + 12, between the two.
  const size_t sot = parts[1].body - 14;  // SOT of tile 1, directly before SOD
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(sot + 12), extra.v.begin(), extra.v.end());
  // Psot lies 6 bytes into the SOT segment, after the marker, Lsot and Isot, and counts the whole
  // tile-part from the SOT marker on. It must grow by the inserted bytes, or the tile-part would
  // seem to end too early. It is written back high byte first.
  const uint32_t psot = be32(f, sot + 6) + static_cast<uint32_t>(extra.size());
  for (int i = 0; i < 4; ++i) f[sot + 6 + i] = static_cast<uint8_t>(psot >> (24 - 8 * i));
  // The second round asks for the information twice before Image, so the changed style is also met
  // by a handle that has already applied it once.
  for (int pass = 0; pass < 2; ++pass) {
    CountingAllocator ca;
    Session s;
    ASSERT_EQ(s.open(f, &ca), 0);
    JP2_Image_Info* info = nullptr;
    ASSERT_EQ(JP2_Decompress_GetInformation(s.h, &info), 0);
    EXPECT_EQ(info->tiles[1].components[0].levels, 3);
    if (pass) {
      ASSERT_EQ(JP2_Decompress_GetInformation(s.h, &info), 0);
    }
    EXPECT_EQ(s.image(), 0);
    EXPECT_EQ(check_pieces(s.sink.pieces, plain_pieces(l)), "");
    EXPECT_EQ(s.end(), 0);
    EXPECT_EQ(ca.live(), 0);
  }
}

// Offset of the first main-header segment with this marker, 0 if none.
size_t main_segment(const Buffer& f, uint32_t marker) {
  // Starts behind the two bytes of SOC and steps from segment to segment by 2 for the marker plus
  // the stored length, which counts itself. It stops at the first SOT. A found segment is at
  // offset 2 or later, so 0 is free to mean none.
  size_t at = codestream_offset(f) + 2;
  for (; at + 4 <= f.size() && be16(f, at) != 0xFF90; at += 2 + be16(f, at + 2))
    if (be16(f, at) == marker) return at;
  return 0;
}

// Inserts `b` at `at`, growing the Psot of the tile-part at `sot` (if any) by
// its size.
Buffer inserted(Buffer f, size_t at, const Bytes& b, size_t sot = 0) {
  // `sot` must lie before `at`, so that its offset still holds after the insertion. An `sot` of 0
  // means that the bytes go into the main header, where there is no Psot to correct.
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), b.v.begin(), b.v.end());
  if (sot) {
    const uint32_t psot = be32(f, sot + 6) + static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) f[sot + 6 + i] = static_cast<uint8_t>(psot >> (24 - 8 * i));
  }
  return f;
}

TEST(DecodeApiUnsupported, HighThroughputStreamsAreRefused) {
  // A peer's file patched the ways a high-throughput codestream announces
  // itself. Main-header signs are known at Start; a tile-part COD or COC is
  // met only by the passes, which must fail rather than deliver the tile
  // decoded the wrong way. The same insertions without the style bit are
  // the control: they decode as the original does.
  const Buffer f = fixture("decode_api_sub.j2k");
  // SIZ at offset 2 shows that the fixture is a bare codestream, so offsets in the file and in the
  // codestream are the same below.
  const size_t siz = main_segment(f, 0xFF51), cod = main_segment(f, 0xFF52);
  ASSERT_EQ(siz, 2u);
  ASSERT_NE(cod, 0u);
  const uint32_t cod_length = be16(f, cod + 2);
  ASSERT_EQ(cod_length, 12u) << "COD without precinct sizes";
  const size_t style = cod + 12;  // marker, Lcod, Scod, SGcod, levels, xcb, ycb
  // COD as in the main header, and a COC for component 1 with its SPcoc.
  auto cod_with = [&](uint8_t bits) {
    Bytes b;
    // 14 bytes are the marker and the 12 that Lcod counts, hence the assertion on the length
    // above.
    b.v.assign(f.begin() + static_cast<std::ptrdiff_t>(cod), f.begin() + static_cast<std::ptrdiff_t>(cod + 14));
    b.v[style - cod] |= bits;
    return b;
  };
  auto coc_with = [&](uint8_t bits) {
    // A COC has the component index and its own coding style byte in front, then the same five
    // parameters as the COD: levels, block width, block height, style and transform. Copying them
    // from the COD makes the control row change nothing.
    return Bytes().segment(0xFF53, Bytes().u8(1).u8(0).raw({f[cod + 9], f[cod + 10], f[cod + 11],
                                                            static_cast<uint8_t>(f[style] | bits), f[cod + 13]}));
  };
  const std::vector<TilePart> parts = tile_parts(f);
  ASSERT_GT(parts.size(), 3u);
  ASSERT_EQ(parts[3].tile, 1u);     // tile 1's first tile-part: three per tile
  // Tile-parts follow each other without a gap, so the end of one is the SOT of the next; the
  // assertion below checks that this is so.
  const size_t sot = parts[2].end;  // where that tile-part starts
  ASSERT_EQ(be16(f, sot), 0xFF90u);
  const size_t main_end = cod + 2 + cod_length;

  Buffer rsiz = f;
  // Rsiz follows the marker and Lsiz, at siz + 4. 0x40 in its high byte is 0x4000, bit 14 of the
  // 16-bit field.
  rsiz[siz + 4] |= 0x40;
  Buffer cod_bit = f;
  cod_bit[style] |= 0x40;
  // A CAP segment with the capability bit of JPEG 2000 Part 15, which is bit 32 - 15 = 17 and so
  // 0x00020000, followed by the single 16-bit field that goes with that bit.
  const Bytes cap = Bytes().segment(0xFF50, Bytes().u32(0x00020000).u16(0));
  struct Row {
    const char* name;
    Buffer bytes;
    // `start` is the status of opening. `pass` counts only if that is 0, and applies to
    // GetInformation and to Image alike.
    int32_t start, pass;  // pass: GetInformation and Image
  };
  const std::vector<Row> rows = {
      {"Rsiz bit 14", rsiz, JP2_ERR_UNSUPPORTED, 0},
      {"CAP after SIZ", inserted(f, cod, cap), JP2_ERR_UNSUPPORTED, 0},
      {"main-header COD style bit 6", cod_bit, JP2_ERR_UNSUPPORTED, 0},
      {"main-header COC style bit 6", inserted(f, main_end, coc_with(0x40)), JP2_ERR_UNSUPPORTED, 0},
      {"main-header COC, control", inserted(f, main_end, coc_with(0)), 0, 0},
      {"tile-part COD style bit 6", inserted(f, sot + 12, cod_with(0x40), sot), 0, JP2_ERR_UNSUPPORTED},
      {"tile-part COC style bit 6", inserted(f, sot + 12, coc_with(0x40), sot), 0, JP2_ERR_UNSUPPORTED},
      {"tile-part COD, control", inserted(f, sot + 12, cod_with(0), sot), 0, 0},
      {"tile-part COC, control", inserted(f, sot + 12, coc_with(0), sot), 0, 0},
  };
  // The reference for the control rows: they must deliver the same pieces in the same order as the
  // untouched file, which shows that the insertion itself is harmless and only the style bit
  // causes the refusal.
  Session original;
  ASSERT_EQ(original.open(f), 0);
  ASSERT_EQ(original.image(), 0);
  ASSERT_FALSE(original.sink.pieces.empty());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CountingAllocator ca;
    Session s;
    ASSERT_EQ(s.open(r.bytes, &ca), r.start);
    if (!r.start) {
      JP2_Image_Info* info = nullptr;
      EXPECT_EQ(JP2_Decompress_GetInformation(s.h, &info), r.pass);
      EXPECT_EQ(s.image(), r.pass);
      if (!r.pass) {
        EXPECT_TRUE(s.sink.pieces == original.sink.pieces);
      }
    }
    EXPECT_EQ(s.end(), 0);
    EXPECT_EQ(ca.live(), 0);
  }
}

TEST(DecodeApiLines, WithoutLevelsLinesFollowTheGridRowByRow) {
  // Per tile, per grid row, per component whose YRsiz divides the row: the
  // exact order of deliveries.
  const Layout l = subsampled_layout(0);
  Session s;
  ASSERT_EQ(s.open(codestream(l)), 0);
  ASSERT_EQ(s.image(), 0);
  std::vector<Key> want;
  for (uint32_t t = 0; t < tile_count(l); ++t) {
    const Rect tr = tile_rect(l, t);
    for (uint32_t y = tr.y0; y < tr.y1; ++y)
      for (uint32_t c = 0; c < l.comps.size(); ++c) {
        const Rect tc = tile_comp(l, t, c), comp = component_rect(l, c);
        if (y % l.comps[c].dy == 0 && tc.w())
          want.push_back({int32_t(c), y / l.comps[c].dy - comp.y0, tc.x0 - comp.x0});
      }
  }
  std::vector<Key> got;
  for (const Piece& p : s.sink.pieces) got.push_back({p.component, p.line, p.column});
  EXPECT_EQ(got.size(), want.size());
  // Stops at the first difference, since one missing delivery shifts all later ones. The shorter
  // length bounds the loop, and a difference in length is reported by the check above.
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    if (got[i] != want[i]) {
      ADD_FAILURE() << "delivery " << i << " is " << describe(got[i]) << ", not " << describe(want[i]);
      break;
    }
  EXPECT_EQ(check_pieces(s.sink.pieces, plain_pieces(l)), "");
  // With no coefficients the samples are 0 before the level shift, which adds 2^7 = 128 for
  // unsigned 8-bit components.
  for (const Piece& p : s.sink.pieces)
    if (std::any_of(p.samples.begin(), p.samples.end(), [](int32_t v) { return v != 128; })) {
      ADD_FAILURE() << describe({p.component, p.line, p.column}) << " of an empty stream is not mid-grey";
      break;
    }
}

TEST(DecodeApiLines, TilesInOrderLinesInOrderTransformedComponentsTogether) {
  // The fourth component has half the rows and takes no part in the transform, so its lines come
  // at their own pace between the groups of three.
  Layout rgba = rgb_layout(1);
  rgba.comps.push_back({8, false, 1, 2});
  const std::vector<std::pair<const char*, Buffer>> inputs = {
      {"sub-sampled, two levels", codestream(subsampled_layout(2))},
      {"RGB, component transform, two levels", codestream(rgb_layout(2))},
      {"RGB and a sub-sampled fourth component, component transform", codestream(rgba)},
      {"rgb fixture", fixture("decode_api_rgb.j2k")},
      {"sub-sampled fixture", fixture("decode_api_sub.j2k")},
  };
  for (const auto& [name, bytes] : inputs) {
    ASSERT_FALSE(bytes.empty());
    const Layout l = read_layout(bytes);
    Session s;
    ASSERT_EQ(s.open(bytes), 0) << name;
    ASSERT_EQ(s.image(), 0) << name;
    EXPECT_EQ(check_pieces(s.sink.pieces, plain_pieces(l)), "") << name;
    // The tile of each piece, from its component, line and column.
    auto tile_of = [&](const Piece& p) -> int64_t {
      const auto c = static_cast<uint32_t>(p.component);
      const Rect comp = component_rect(l, c);
      for (uint32_t t = 0; t < tile_count(l); ++t) {
        const Rect tc = tile_comp(l, t, c);
        // A piece starts at the first column of its tile-component, so the column must match
        // exactly, while the line only has to lie within the tile's rows.
        if (tc.x0 - comp.x0 == p.column && p.line + comp.y0 >= tc.y0 && p.line + comp.y0 < tc.y1) return t;
      }
      return -1;
    };
    int64_t tile = 0;
    std::map<int32_t, int64_t> next_line;  // per component, within the current tile
    for (size_t i = 0; i < s.sink.pieces.size(); ++i) {
      const Piece& p = s.sink.pieces[i];
      const int64_t t = tile_of(p);
      // The tile may only go up. The line counters are cleared with it, because each tile starts
      // again at its own first line.
      if (t != tile) {
        ASSERT_GT(t, tile) << name << ": tiles out of order at delivery " << i;
        tile = t;
        next_line.clear();
      }
      // The first line of a component in a tile has nothing to be compared with; check_pieces has
      // already shown that every line came once, so consecutive numbers are enough to fix the
      // order.
      if (next_line.count(p.component)) {
        EXPECT_EQ(p.line, next_line[p.component]) << name << ": delivery " << i;
      }
      next_line[p.component] = int64_t{p.line} + 1;
      // The transform produces three lines at once, so a line of component 0 must be followed
      // directly by the same line of components 1 and 2, with nothing from another component in
      // between.
      if (l.mct && p.component == 0) {
        ASSERT_LT(i + 2, s.sink.pieces.size());
        for (int32_t k = 1; k <= 2; ++k) {
          const Piece& q = s.sink.pieces[i + static_cast<size_t>(k)];
          EXPECT_EQ(Key(q.component, q.line, q.column), Key(k, p.line, p.column)) << name << ": delivery " << i;
        }
      }
    }
  }
}

TEST(DecodeApiLines, ByteOrderOfMultiByteSamples) {
  Layout l;
  l.xsiz = 9, l.ysiz = 4, l.xt = 9, l.yt = 4;
  // One component for each container size: 12 bits take two bytes, 20 bits take four and 8 bits
  // take one.
  l.comps = {{12, false, 1, 1}, {20, false, 1, 1}, {8, false, 1, 1}};
  struct Row {
    int32_t order;  // -1: not set
    Buffer first[3];
  };
  const uint16_t one = 1;
  const bool little = *reinterpret_cast<const uint8_t*>(&one) == 1;
  // The stream is empty, so each sample is half its range: 2^11 = 0x0800 for 12 bits, 2^19 =
  // 0x00080000 for 20 bits and 0x80 for 8 bits. The single byte is the same in both orders.
  const Buffer le[3] = {{0x00, 0x08}, {0x00, 0x00, 0x08, 0x00}, {0x80}};
  const Buffer be[3] = {{0x08, 0x00}, {0x00, 0x08, 0x00, 0x00}, {0x80}};
  const Row rows[] = {{0, {le[0], le[1], le[2]}},
                      {1, {be[0], be[1], be[2]}},
                      {-1, {little ? le[0] : be[0], little ? le[1] : be[1], le[2]}}};
  for (const Row& r : rows) {
    Session s;
    ASSERT_EQ(s.open(codestream(l)), 0);
    if (r.order >= 0) {
      ASSERT_EQ(JP2_Decompress_SetProp(s.h, JP2_PROP_BYTE_ORDER, static_cast<uintptr_t>(r.order)), 0);
    } else {
      // attach() asked for little-endian; a fresh handle starts with the machine's order.
      Session fresh;
      ASSERT_EQ(fresh.start(codestream(l)), 0);
      EXPECT_EQ(fresh.prop(JP2_PROP_BYTE_ORDER), little ? 0u : 1u);
      ASSERT_EQ(JP2_Decompress_SetProp(s.h, JP2_PROP_BYTE_ORDER, fresh.prop(JP2_PROP_BYTE_ORDER)), 0);
    }
    EXPECT_EQ(s.prop(JP2_PROP_BYTE_ORDER), r.order >= 0 ? static_cast<uintptr_t>(r.order) : (little ? 0u : 1u));
    ASSERT_EQ(s.image(), 0);
    // Three components of four lines each, in a single tile.
    ASSERT_EQ(s.sink.pieces.size(), 12u);
    // The sink still assumes little-endian here, so its decoded samples are not used for order 1;
    // only the raw bytes are compared.
    for (const Piece& p : s.sink.pieces) {
      const Buffer& want = r.first[p.component];
      // Nine samples to a line, each as wide as the expected pattern. The comparison below covers
      // the first sample of the line.
      ASSERT_EQ(p.bytes.size(), want.size() * 9) << "component " << p.component;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), p.bytes.begin()))
          << "order " << r.order << " component " << p.component;
    }
  }
}

}  // namespace
}  // namespace kestrove
