#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets in tests/fuzz/corpus/<target>:
#   bash scripts/make_fuzz_seeds.sh
# decode: the test fixtures (tests/data) and streams our encoder writes from
# small images (every progression order, code-block styles, tiles, layers,
# precincts, SOP/EPH, regions of interest, lossy), opj_compress streams when
# it is installed (tile-parts, POC, offsets, sub-sampling), and packet
# headers moved into PPM and PPT segments; each file behind two bytes that
# choose the decoder paths (tests/fuzz/decode_fuzzer.cpp), varied across
# the files. encode: property sequences in the target's own encoding
# (tests/fuzz/encode_fuzzer.cpp). Replaces the old seeds; needs python3 and
# the release build of the tool (built here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tool=$root/build/release/tools/kestrove
if [ ! -x "$tool" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 4 --target kestrove >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$root/tests/fuzz/corpus
rm -rf "$out/decode" "$out/encode"
mkdir -p "$out/decode" "$out/encode" "$tmp/streams"

# Small source images: grey 8-bit, RGB 8-bit, grey 16-bit, and PGX signed.
python3 - "$tmp" <<'EOF'
import struct, sys
d = sys.argv[1]
def ramp(w, h, c, x, y, k, top): return ((x * 7 + y * 13 + k * 50) ^ (x * y)) % (top + 1)
def pnm(name, magic, w, h, comps, depth):
    top = (1 << depth) - 1
    body = bytearray()
    for y in range(h):
        for x in range(w):
            for k in range(comps):
                v = ramp(w, h, comps, x, y, k, top)
                body += struct.pack('>H', v) if depth > 8 else bytes([v])
    open(f'{d}/{name}', 'wb').write(b'%s\n%d %d\n%d\n' % (magic, w, h, top) + bytes(body))
pnm('grey.pgm', b'P5', 23, 17, 1, 8)
pnm('rgb.ppm', b'P6', 19, 13, 3, 8)
pnm('deep.pgm', b'P5', 11, 9, 1, 16)
w, h = 13, 7
body = b''.join(struct.pack('>h', ((x * 37 + y * 11) % 1024) - 512) for y in range(h) for x in range(w))
open(f'{d}/signed.pgx', 'wb').write(b'PG ML -10 %d %d\n' % (w, h) + body)
EOF

n=0
ours() {  # ours NAME SOURCE EXT OPTIONS...
  local name=$1 src=$2 ext=$3
  shift 3
  "$tool" encode "$tmp/$src" "$tmp/streams/$name.$ext" "$@" >/dev/null
  n=$((n + 1))
}
ours lossless grey.pgm j2k
ours lossless_jp2 rgb.ppm jp2
ours deep grey.pgm j2k --levels 2
ours deep16 deep.pgm jp2 --layers 2
ours signed signed.pgx j2k --levels 3
ours signed_lossy signed.pgx jp2 --rate 4
for p in LRCP RLCP RPCL PCRL CPRL; do
  ours "prog_$p" rgb.ppm j2k --progression $p --layers 3 --tile 8x8 --precincts 16x16,8x8 --codeblock 8x8
done
for s in 2 4 8 16 32 62; do ours "style_$s" grey.pgm j2k --style $s --codeblock 8x4 --levels 2; done
ours sop_eph rgb.ppm j2k --sop --eph --layers 2 --tile 10x7
ours sop_eph_grey grey.pgm j2k --sop --eph --layers 3 --precincts 8x8 --codeblock 4x4
ours roi rgb.ppm j2k --roi 100,200,400,500 --levels 2
ours roi_lossy grey.pgm jp2 --roi 0,0,500,500 --roi 600,600,300,300 --rate 3
ours lossy rgb.ppm jp2 --rate 5 --layers 3
ours lossy_derived grey.pgm j2k --size 200 --quantisation derived
ours levels_0 grey.pgm j2k --levels 0
ours no_mct rgb.ppm j2k --no-mct --guard-bits 0
ours resolution grey.pgm jp2 --resolution 300
ours tiles_1 grey.pgm j2k --tile 1x1 --levels 0

# Peer streams: tile-parts, POC, image and tile offsets, sub-sampling.
if command -v opj_compress >/dev/null; then
  opj() {  # opj NAME SOURCE EXT OPTIONS...
    local name=$1 src=$2 ext=$3
    shift 3
    opj_compress -i "$tmp/$src" -o "$tmp/streams/opj_$name.$ext" "$@" >/dev/null 2>&1 && n=$((n + 1)) || true
  }
  opj tileparts rgb.ppm j2k -t 8,8 -TP R -r 20,5,1 -n 3
  opj poc rgb.ppm j2k -n 3 -r 8,1 -POC T0=0,0,2,2,3,CPRL/T0=0,0,4,3,3,LRCP
  opj offsets grey.pgm j2k -d 5,3 -T 2,1 -t 9,9 -n 2
  opj subsampled grey.pgm j2k -s 2,2 -n 2
  opj mode_all grey.pgm j2k -M 63 -r 10,1 -n 3
  opj lossy_97 rgb.ppm jp2 -I -r 20 -n 3
  opj packed_src rgb.ppm j2k -SOP -EPH -t 8,8 -r 20,1 -n 3 -p RPCL
fi
ours packed_ours rgb.ppm j2k --sop --eph --tile 8x8 --layers 2 --progression RPCL

# Packet headers of SOP/EPH streams moved into PPM (main header) or PPT
# (tile-part headers) segments.
python3 - "$tmp/streams" <<'EOF'
import os, struct, sys
d = sys.argv[1]
def be16(b, i): return b[i] << 8 | b[i + 1]
def be32(b, i): return be16(b, i) << 16 | be16(b, i + 2)
def pack(s, main):
    p = 2
    while be16(s, p) != 0xFF90: p += 2 + be16(s, p + 2)
    head, parts, ppm = s[:p], b'', b''
    while p + 12 <= len(s) and be16(s, p) == 0xFF90:
        psot = be32(s, p + 6)
        end = p + psot if psot else len(s) - 2
        q = p + 12
        tph = b''
        while be16(s, q) != 0xFF93:
            tph += s[q:q + 2 + be16(s, q + 2)]; q += 2 + be16(s, q + 2)
        data, q = s[q + 2:end], 0
        headers, bodies = b'', b''
        while q < len(data):  # SOP, header to EPH, body to the next SOP
            assert be16(data, q) == 0xFF91
            e = data.index(b'\xff\x92', q + 6) + 2
            nxt = data.find(b'\xff\x91', e)
            nxt = len(data) if nxt < 0 else nxt
            headers += data[q + 6:e]; bodies += data[q:q + 6] + data[e:nxt]; q = nxt
        if main:
            ppm += struct.pack('>I', len(headers)) + headers
        else:
            tph += struct.pack('>HHB', 0xFF61, 3 + len(headers), 0) + headers
        sot = bytearray(s[p:p + 12])
        sot[6:10] = struct.pack('>I', 12 + len(tph) + 2 + len(bodies))
        parts += bytes(sot) + tph + b'\xff\x93' + bodies
        p = end
    if main: head += struct.pack('>HHB', 0xFF60, 3 + len(ppm), 0) + ppm
    return head + parts + b'\xff\xd9'
for name in ('opj_packed_src', 'packed_ours'):
    path = f'{d}/{name}.j2k'
    if not os.path.exists(path): continue
    s = open(path, 'rb').read()
    for main, tag in ((True, 'ppm'), (False, 'ppt')):
        open(f'{d}/{name}_{tag}.j2k', 'wb').write(pack(s, main))
EOF

# Each stream behind the two path bytes; the paths vary across the files and
# the fixtures go through several of them.
python3 - "$tmp/streams" "$root/tests/data" "$out/decode" <<'EOF'
import os, sys
streams, data, out = sys.argv[1:4]
paths = [(0x00, 0x00), (0xC5, 0x00), (0x42, 0x40), (0x26, 0x00), (0x09, 0x03), (0x60, 0x80), (0x03, 0x00),
         (0xC0, 0x41), (0x8A, 0x00), (0x4E, 0x02), (0x21, 0x00), (0x40, 0x00)]
files = sorted(os.path.join(streams, f) for f in os.listdir(streams))
for i, f in enumerate(files):
    a, b = paths[i % len(paths)]
    body = open(f, 'rb').read()
    name = os.path.splitext(os.path.basename(f))[0]
    open(os.path.join(out, name), 'wb').write(bytes([a, b]) + body)
for f in sorted(os.listdir(data)):
    body = open(os.path.join(data, f), 'rb').read()
    for a, b in paths[:4] if len(body) < 10000 else paths[:2]:
        open(os.path.join(out, '%s_%02x%02x' % (os.path.splitext(f)[0], a, b)), 'wb').write(bytes([a, b]) + body)
EOF

# Encoder seeds: header bytes (components - 1 and seed, width - 1, height - 1,
# depth/sign/pattern), then calls: opcode 0 (a property) with its table
# index, value and selectors (0x00 is "all"); 5 precincts; 6 region; 7
# resolution. Table indexes: 0 width, 1 height, 3 depth, 5/6 tile size, 8
# file format, 10/11 image offset, 12/13 tile offset, 15 byte order, 16
# output buffer, 18 markers, 19 progression, 20 layers, 21 target size, 22
# guard bits, 23 reversible, 24 levels, 25/26 code-block size, 27 style, 28
# quantisation.
python3 - "$out/encode" <<'EOF'
import sys
out = sys.argv[1]
def prop(index, value, tile=0, comp=0):
    v = bytes([value]) if value < 0x80 else (bytes([0x80 | value >> 8, value & 0xFF]) if value < 0x4000
                                               else b'\xff' + value.to_bytes(4, 'big'))
    return bytes([0, index]) + v + bytes([tile, comp])
seeds = {
    'grey_default': bytes([0, 15, 11, 7]),
    'rgb_default': bytes([2, 18, 12, 7 | 0x20]),
    'four_signed': bytes([3, 9, 9, 11 | 0x10]),
    'deep_ramp': bytes([0, 20, 20, 15 | 0x20]),
    'one_bit': bytes([1, 31, 3, 0 | 0x60]),
    'jp2_layers': bytes([2, 16, 16, 7]) + prop(8, 1) + prop(20, 4),
    'lossy_target': bytes([2, 24, 24, 7]) + prop(23, 0) + prop(21, 300) + prop(20, 3),
    'lossy_derived': bytes([0, 31, 31, 9]) + prop(23, 0) + prop(28, 1) + prop(21, 200),
    'tiles_offsets': bytes([1, 30, 20, 7]) + prop(10, 3) + prop(11, 5) + prop(12, 1) + prop(13, 2) + prop(5, 7) + prop(6, 6),
    'subsampled': bytes([2, 31, 31, 7]) + prop(0, 16, 0, 0x81) + prop(1, 16, 0, 0x81) + prop(0, 11, 0, 0x82),
    'precincts_sop_eph': bytes([2, 31, 23, 7]) + prop(18, 3) + prop(20, 2) + bytes([5, 3, 3, 0, 0, 1]) + prop(25, 8) + prop(26, 8),
    'roi': bytes([0, 31, 31, 7]) + bytes([6, 20, 30, 100, 90]) + bytes([0x86, 7]) + prop(24, 2),
    'roi_lossy': bytes([2, 31, 31, 7]) + bytes([6, 0, 0, 125, 125]) + prop(23, 0) + prop(21, 600),
    'styles': bytes([0, 20, 20, 7]) + prop(27, 62) + prop(25, 4) + prop(26, 16),
    'guard_bits': bytes([0, 10, 10, 15]) + prop(22, 0) + prop(24, 5),
    'levels_0': bytes([1, 7, 7, 7]) + prop(24, 0),
    'small_buffer': bytes([0, 31, 31, 7]) + prop(16, 1) + prop(15, 1),
    'big_endian': bytes([2, 11, 11, 12]) + prop(15, 1),
    'resolution': bytes([0, 5, 5, 7]) + prop(8, 1) + bytes([7, 1, 44, 1, 44, 0, 0]) + bytes([0x87, 0, 100, 0, 200, 3, 4, 2, 1, 0, 1]),
    'invalid_values': bytes([0, 9, 9, 7]) + prop(25, 3) + prop(20, 0) + prop(3, 40) + prop(19, 9) + prop(4, 2, 0, 0xF5),
    'order_late_size': bytes([0, 9, 9, 7]) + prop(5, 4) + prop(0, 20) + prop(24, 3) + prop(1, 5),
    'many_tiles': bytes([0, 31, 31, 7]) + prop(5, 1) + prop(6, 2) + prop(24, 0),
    'progressions': bytes([2, 15, 15, 7]) + prop(19, 2) + prop(20, 2) + prop(5, 8) + prop(24, 2),
    'cprl_tiles': bytes([1, 20, 20, 7]) + prop(19, 4) + prop(6, 9) + bytes([5, 2, 2, 0, 0, 3]),
    'deep_28': bytes([0, 7, 7, 15]) + prop(3, 28),
}
for name, body in seeds.items():
    open(f'{out}/{name}', 'wb').write(body)
EOF

printf 'decode seeds: %s files, %s KB; encode seeds: %s files\n' "$(ls "$out/decode" | wc -l)" \
  "$(du -sk "$out/decode" | cut -f1)" "$(ls "$out/encode" | wc -l)"
