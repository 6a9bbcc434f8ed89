// Writers for hand-built test data: a code-block encoder (the three coding
// passes written out from their rules, no style switch but termination on
// each pass), packet-header bits with bit stuffing, and single-tile
// codestreams with one code-block per sub-band; plus a decode of such a
// stream through the public interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "api/decoder.h"
#include "blocks/block_decoder.h"
#include "blocks/mq_coder.h"
#include "jp2_codec.h"

namespace kestrove::test {

// ---------------------------------------------------------------------------
// Code-block encoder.

struct EncodedBlock {
  std::vector<uint8_t> data;
  int32_t planes = 0;  // K, the magnitude bit-planes coded
  int32_t passes = 0;  // 1 + 3 (K - 1); 0 for a block of zeros
  // Termination on each pass: one length per pass. Otherwise one codeword.
  std::vector<uint32_t> segments;
  bool terminated = false;
};

// Codes `v` (w x h values, row-major) of a band of the given orientation
// with K = `planes` bit-planes (-1: as many as the largest magnitude needs;
// more than it needs codes leading zero planes).
inline EncodedBlock encode_block(const std::vector<int32_t>& v, uint32_t w, uint32_t h, uint8_t orientation,
                                 int32_t planes = -1, bool terminate = false) {
  EncodedBlock out;
  out.terminated = terminate;
  uint32_t largest = 0;
  for (int32_t x : v) largest = std::max<uint32_t>(largest, static_cast<uint32_t>(std::abs(x)));
  int32_t k = 0;
  while (k < 31 && (largest >> k) != 0) ++k;
  if (planes >= 0) k = planes;
  out.planes = k;
  if (k == 0 || largest == 0) return out;

  // State with a border of one coefficient all round.
  const uint32_t stride = w + 2;
  std::vector<uint8_t> sig(size_t{stride} * (h + 2)), neg(sig.size()), visited(sig.size());
  std::vector<int32_t> became(sig.size(), -1);  // plane at which it became significant
  auto at = [&](uint32_t x, uint32_t y) { return size_t{y + 1} * stride + x + 1; };
  auto magnitude = [&](uint32_t x, uint32_t y) { return static_cast<uint32_t>(std::abs(v[size_t{y} * w + x])); };
  // Neighbour byte in the decoder's flag layout: NW N NE W E SW S SE.
  auto neighbours = [&](size_t i) {
    const size_t n[8] = {i - stride - 1, i - stride,     i - stride + 1, i - 1,
                         i + 1,          i + stride - 1, i + stride,     i + stride + 1};
    uint32_t b = 0;
    for (uint32_t k8 = 0; k8 < 8; ++k8) b |= uint32_t{sig[n[k8]]} << k8;
    return b;
  };
  const uint8_t kind = orientation == 1 ? kZcVertical : orientation == 3 ? kZcDiagonal : kZcHorizontal;

  std::vector<uint8_t> buf(size_t{8} * w * h * static_cast<uint32_t>(k) + 64);
  MqEncoder e;
  mq_encoder_begin(e, buf.data(), static_cast<uint32_t>(buf.size()));
  int32_t start = 0;
  auto end_pass = [&] {
    ++out.passes;
    if (!terminate) return;
    mq_flush(e);
    out.segments.push_back(static_cast<uint32_t>(e.bytes - start));
    start = e.bytes;
    mq_encoder_restart(e);
  };
  auto code_sign = [&](size_t i, bool negative) {
    // Contributions of the horizontal and vertical neighbours: bit 0 some
    // positive, bit 1 some negative.
    auto code = [&](size_t a, size_t b) {
      return (sig[a] && !neg[a]) | (sig[b] && !neg[b]) | ((sig[a] && neg[a]) | (sig[b] && neg[b])) << 1;
    };
    const uint32_t index = static_cast<uint32_t>(code(i - stride, i + stride) | code(i - 1, i + 1) << 2);
    const uint32_t word = kSignContexts.word[index];
    mq_encode(e, static_cast<int32_t>(word & 0xFF), (negative ? 1u : 0u) ^ (word >> 31));
  };
  auto make_significant = [&](uint32_t x, uint32_t y, int32_t p) {
    const size_t i = at(x, y);
    const bool negative = v[size_t{y} * w + x] < 0;
    code_sign(i, negative);
    sig[i] = 1;
    neg[i] = negative;
    became[i] = p;
  };
  // Scan order: stripes of four rows, column by column, rows top down.
  auto scan = [&](auto&& fn) {
    for (uint32_t y0 = 0; y0 < h; y0 += 4)
      for (uint32_t x = 0; x < w; ++x) fn(x, y0);
  };
  for (int32_t p = k - 1; p >= 0; --p) {
    if (p != k - 1) {
      scan([&](uint32_t x, uint32_t y0) {  // significance propagation
        for (uint32_t y = y0; y < std::min(y0 + 4, h); ++y) {
          const size_t i = at(x, y);
          const uint32_t nb = neighbours(i);
          if (sig[i] || !nb) continue;
          visited[i] = 1;
          const uint32_t bit = (magnitude(x, y) >> p) & 1;
          mq_encode(e, kZeroCoding.context[kind][nb], bit);
          if (bit) make_significant(x, y, p);
        }
      });
      end_pass();
      scan([&](uint32_t x, uint32_t y0) {  // magnitude refinement
        for (uint32_t y = y0; y < std::min(y0 + 4, h); ++y) {
          const size_t i = at(x, y);
          if (!sig[i] || became[i] == p) continue;
          const int32_t cx =
              became[i] == p + 1 ? (neighbours(i) ? kCtxRefineFirstNear : kCtxRefineFirstAlone) : kCtxRefineLater;
          mq_encode(e, cx, (magnitude(x, y) >> p) & 1);
        }
      });
      end_pass();
    }
    scan([&](uint32_t x, uint32_t y0) {  // cleanup
      uint32_t y = y0;
      bool run = y0 + 4 <= h;
      for (uint32_t r = 0; run && r < 4; ++r) {
        const size_t i = at(x, y0 + r);
        run = !sig[i] && !visited[i] && !neighbours(i);
      }
      if (run) {
        uint32_t first = 4;
        for (uint32_t r = 4; r-- > 0;)
          if ((magnitude(x, y0 + r) >> p) & 1) first = r;
        mq_encode(e, kCtxRunLength, first < 4);
        if (first == 4) return;
        mq_encode(e, kCtxUniform, first >> 1);
        mq_encode(e, kCtxUniform, first & 1);
        make_significant(x, y0 + first, p);
        y = y0 + first + 1;
      }
      for (; y < std::min(y0 + 4, h); ++y) {
        const size_t i = at(x, y);
        if (sig[i] || visited[i]) continue;
        const uint32_t bit = (magnitude(x, y) >> p) & 1;
        mq_encode(e, kZeroCoding.context[kind][neighbours(i)], bit);
        if (bit) make_significant(x, y, p);
      }
    });
    end_pass();
    std::fill(visited.begin(), visited.end(), 0);
  }
  if (!terminate) {
    mq_flush(e);
    out.segments.push_back(static_cast<uint32_t>(e.bytes));
  }
  out.data.assign(buf.begin(), buf.begin() + e.bytes);
  return out;
}

// ---------------------------------------------------------------------------
// Byte and packet-header writers.

struct ByteWriter {
  std::vector<uint8_t> v;
  ByteWriter& u8(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  ByteWriter& u16(uint32_t x) { return u8(x >> 8).u8(x); }
  ByteWriter& u32(uint32_t x) { return u16(x >> 16).u16(x); }
  ByteWriter& bytes(const std::vector<uint8_t>& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  // Marker, length (body + 2), body.
  ByteWriter& segment(uint32_t marker, const ByteWriter& body) {
    u16(marker).u16(static_cast<uint32_t>(body.v.size() + 2));
    return bytes(body.v);
  }
};

// Packet-header bits, most significant first; the byte after a 0xFF byte
// carries a 0 in its top bit.
struct HeaderWriter {
  std::vector<uint8_t> v;
  uint32_t byte = 0;
  int32_t room = 8;  // bits left in `byte`
  void bit(uint32_t b) {
    byte |= (b & 1) << --room;
    if (room > 0) return;
    v.push_back(static_cast<uint8_t>(byte));
    room = byte == 0xFF ? 7 : 8;
    byte = 0;
  }
  void bits(uint32_t value, uint32_t n) {
    while (n-- > 0) bit(value >> n);
  }
  // Pads the last byte with zeros (a byte holding only a stuffed bit
  // included).
  std::vector<uint8_t> finish() {
    if (room < 8) v.push_back(static_cast<uint8_t>(byte));
    room = 8;
    byte = 0;
    return v;
  }
  // Number of coding passes, 1 to 164.
  void passes(uint32_t n) {
    if (n == 1) {
      bit(0);
    } else if (n == 2) {
      bits(2, 2);
    } else if (n <= 5) {
      bits(3, 2);
      bits(n - 3, 2);
    } else if (n <= 36) {
      bits(15, 4);
      bits(n - 6, 5);
    } else {
      bits(511, 9);
      bits(n - 37, 7);
    }
  }
};

inline uint32_t floor_log2_of(uint32_t n) {
  uint32_t k = 0;
  while (n >>= 1) ++k;
  return k;
}

// ---------------------------------------------------------------------------
// Single-tile, single-component codestreams, LRCP, one precinct per
// resolution and one code-block per sub-band.

struct BandBlock {
  EncodedBlock block;                 // passes 0: never included
  int32_t zero_planes = 0;            // signalled missing bit-planes
  std::vector<int32_t> layer_passes;  // passes per layer; empty: all in layer 0
};

struct Stream {
  uint32_t width = 16, height = 16;
  uint8_t depth = 8;
  uint8_t levels = 0;
  uint8_t reversible = 1;
  uint8_t code_block_style = 0;  // COD style byte (0x04: termination on each pass)
  uint8_t block_exponent = 6;    // code-blocks of 2^e x 2^e
  uint16_t layers = 1;
  std::vector<uint8_t> precincts;  // PPx | PPy << 4 per resolution, lowest first; empty: the largest
  ByteWriter qcd;                  // the QCD body
  // LL, then HL, LH, HH of resolutions 1 to NL. Empty: the tile-part holds
  // no packet data at all (for streams read only for their headers).
  std::vector<BandBlock> bands;
  uint32_t cut = 0;  // bytes taken off the end of the tile-part
};

// Bytes and length fields of one contribution: passes [from, from + n) of a
// block.
struct Contribution {
  std::vector<uint32_t> lengths;  // one per codeword segment
  uint32_t bytes = 0;
  uint32_t offset = 0;  // into the block's data
};

inline Contribution contribution_of(const EncodedBlock& b, int32_t from, int32_t n) {
  Contribution c;
  if (b.terminated) {
    for (int32_t i = 0; i < from; ++i) c.offset += b.segments[static_cast<size_t>(i)];
    for (int32_t i = from; i < from + n; ++i) c.lengths.push_back(b.segments[static_cast<size_t>(i)]);
  } else {
    // One codeword: only a contribution holding every pass is supported.
    c.lengths.push_back(static_cast<uint32_t>(b.data.size()));
  }
  for (uint32_t l : c.lengths) c.bytes += l;
  return c;
}

inline std::vector<uint8_t> build_stream(const Stream& s) {
  ByteWriter siz;
  siz.u16(0).u32(s.width).u32(s.height).u32(0).u32(0).u32(s.width).u32(s.height).u32(0).u32(0);
  siz.u16(1).u8(s.depth - 1u).u8(1).u8(1);
  ByteWriter cod;
  cod.u8(s.precincts.empty() ? 0 : 1).u8(0).u16(s.layers).u8(0);
  cod.u8(s.levels).u8(s.block_exponent - 2u).u8(s.block_exponent - 2u).u8(s.code_block_style).u8(s.reversible);
  for (uint8_t p : s.precincts) cod.u8(p);

  // Packets: layer by layer, resolution by resolution.
  const size_t nbands = s.bands.size();
  std::vector<int32_t> sent(nbands, 0), lblock(nbands, 3);
  std::vector<uint8_t> body;
  for (uint32_t layer = 0; layer < s.layers && nbands; ++layer) {
    for (uint32_t r = 0; r <= s.levels; ++r) {
      const size_t first = r == 0 ? 0 : 3 * (r - 1) + 1, count = r == 0 ? 1 : 3;
      HeaderWriter hw;
      hw.bit(1);
      std::vector<uint8_t> data;
      for (size_t b = first; b < first + count; ++b) {
        const BandBlock& bb = s.bands[b];
        const std::vector<int32_t> split =
            bb.layer_passes.empty() ? std::vector<int32_t>{bb.block.passes} : bb.layer_passes;
        const int32_t n = layer < split.size() ? split[layer] : 0;
        if (sent[b] == 0) {
          // A 1 x 1 tag tree: one bit per layer until the first inclusion,
          // then the missing planes in unary.
          hw.bit(n > 0);
          if (n == 0) continue;
          for (int32_t z = 0; z < bb.zero_planes; ++z) hw.bit(0);
          hw.bit(1);
        } else {
          hw.bit(n > 0);
          if (n == 0) continue;
        }
        hw.passes(static_cast<uint32_t>(n));
        const Contribution c = contribution_of(bb.block, sent[b], n);
        const uint32_t extra = bb.block.terminated ? 0 : floor_log2_of(static_cast<uint32_t>(n));
        int32_t need = lblock[b];
        for (uint32_t l : c.lengths)
          while (l >> (need + extra)) ++need;
        for (int32_t i = lblock[b]; i < need; ++i) hw.bit(1);
        hw.bit(0);
        lblock[b] = need;
        for (uint32_t l : c.lengths) hw.bits(l, static_cast<uint32_t>(need) + extra);
        data.insert(data.end(), bb.block.data.begin() + c.offset, bb.block.data.begin() + c.offset + c.bytes);
        sent[b] += n;
      }
      const std::vector<uint8_t> header = hw.finish();
      body.insert(body.end(), header.begin(), header.end());
      body.insert(body.end(), data.begin(), data.end());
    }
  }
  body.resize(body.size() - std::min<size_t>(s.cut, body.size()));

  ByteWriter cs;
  cs.u16(0xFF4F).segment(0xFF51, siz).segment(0xFF52, cod).segment(0xFF5C, s.qcd);
  cs.u16(0xFF90).u16(10).u16(0).u32(static_cast<uint32_t>(14 + body.size())).u8(0).u8(1).u16(0xFF93).bytes(body);
  cs.u16(0xFFD9);
  return cs.v;
}

// ---------------------------------------------------------------------------
// Decoding through the public interface.

struct StreamInput {
  std::vector<uint8_t> bytes;
  static int32_t read(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
    const auto* in = reinterpret_cast<const StreamInput*>(user);
    if (offset >= in->bytes.size()) return 0;
    const size_t n = std::min<size_t>(count, in->bytes.size() - offset);
    std::copy(in->bytes.begin() + offset, in->bytes.begin() + offset + n, dst);
    return static_cast<int32_t>(n);
  }
};

// The samples of a one-component 8-bit stream, row-major; empty when a call
// fails.
inline std::vector<int32_t> decode_samples(const std::vector<uint8_t>& stream, uint32_t width, uint32_t height) {
  struct Lines {
    std::vector<int32_t> samples;
    uint32_t width;
    static int32_t line(unsigned char* data, int32_t, uint32_t y, uint32_t x0, uint32_t n, uintptr_t user) {
      auto* l = reinterpret_cast<Lines*>(user);
      for (uint32_t i = 0; i < n; ++i) l->samples[size_t{y} * l->width + x0 + i] = data[i];
      return 0;
    }
  };
  StreamInput in{stream};
  Lines lines{std::vector<int32_t>(size_t{width} * height, -1), width};
  JP2_Decompress_Handle h = nullptr;
  bool ok = JP2_Decompress_Start(&h, nullptr, 0, nullptr, 0, StreamInput::read, reinterpret_cast<uintptr_t>(&in)) == 0;
  ok = ok && JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&Lines::line)) == 0;
  ok = ok && JP2_Decompress_SetProp(h, JP2_PROP_LINE_PARAM, reinterpret_cast<uintptr_t>(&lines)) == 0;
  ok = ok && JP2_Decompress_Image(h) == 0;
  if (h) JP2_Decompress_End(h);
  return ok ? lines.samples : std::vector<int32_t>{};
}

// A stream opened and its tile-parts read once with their packet headers
// (the decoder's first pass), for looking at what the packet stage records.
struct PacketView {
  StreamInput in;
  JP2_Decompress_Handle handle = nullptr;
  int32_t status = 0;

  explicit PacketView(std::vector<uint8_t> bytes) : in{std::move(bytes)} {
    status = JP2_Decompress_Start(&handle, nullptr, 0, nullptr, 0, StreamInput::read, reinterpret_cast<uintptr_t>(&in));
    if (!status) status = fill_cache(handle->input, handle->alloc);
    if (!status) status = packet_pass(*handle);
  }
  ~PacketView() {
    if (handle) JP2_Decompress_End(handle);
  }
  PacketView(const PacketView&) = delete;
  PacketView& operator=(const PacketView&) = delete;
  TileComponent& component() { return handle->grid.tiles[0].components[0]; }
  const ComponentDecode& records() { return handle->component_decode[0]; }
};

}  // namespace kestrove::test
