#!/usr/bin/env bash
# End-to-end checks of the kestrove command-line tool on one sample image:
#   bash tests/tool_e2e.sh TOOL SAMPLE PEER_TOOL
# SAMPLE is a .jp2 file or codestream of 1 or 3 unsigned components of one
# size and depth (up to 16 bits). One case per output format, per scaling
# option and per error path; the sample's decode encoded again from each
# input format, losslessly (decoding back to the same bytes) and at 1:10,
# and PGX images of 16 bits and of signed samples through a round trip.
# Formats are checked against each other (PGX and PNG samples against the
# PNM's), and the PNM against opj_decompress's decode within the lossy
# bounds, through PEER_TOOL (tests/peer_tool.cpp).
# Without opj_decompress that check is skipped (exit status 77), or fails
# where CI is set. Needs python3.
set -u
if [ $# -ne 3 ]; then
  echo "usage: $0 TOOL SAMPLE PEER_TOOL" >&2
  exit 2
fi
tool=$1
sample=$2
peers=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
skipped=0

pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }

# run NAME EXPECTED_STATUS ARGS...: runs the tool, keeps stdout and stderr.
run() {
  local name=$1 want=$2
  shift 2
  "$tool" "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  status=$?
  if [ "$status" -ne "$want" ]; then
    fail "$name: exit status $status, expected $want"
    sed 's/^/  | /' "$tmp/stderr"
    return 1
  fi
}

# expect NAME FILE TEXT: FILE holds TEXT (fixed string).
expect() {
  if grep -qF -- "$3" "$2"; then pass "$1"; else
    fail "$1: '$3' not in output"
    sed 's/^/  | /' "$2"
  fi
}

# Image readers and comparisons; each prints why when it fails.
cat >"$tmp/check.py" <<'EOF'
import struct, sys, zlib

def pnm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maxval; comments allowed
        while data[pos:pos + 1].isspace(): pos += 1
        if data[pos:pos + 1] == b'#':
            pos = data.index(b'\n', pos)
            continue
        end = pos
        while not data[end:end + 1].isspace(): end += 1
        fields.append(data[pos:end].decode())
        pos = end
    pos += 1
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    c = 3 if fields[0] == 'P6' else 1
    size = 2 if maxval > 255 else 1
    raw = data[pos:]
    assert len(raw) == w * h * c * size, f'{path}: {len(raw)} sample bytes for {w}x{h}x{c}'
    vals = list(raw) if size == 1 else [raw[i] << 8 | raw[i + 1] for i in range(0, len(raw), 2)]
    return w, h, c, maxval, vals

def pgx(path):
    data = open(path, 'rb').read()
    nl = data.index(b'\n')
    _, _, sign, depth, w, h = data[:nl].decode().split()
    depth, w, h = int(depth), int(w), int(h)
    size = 1 if depth <= 8 else 2 if depth <= 16 else 4
    raw = data[nl + 1:]
    assert len(raw) == w * h * size, f'{path}: {len(raw)} sample bytes for {w}x{h}'
    vals = [int.from_bytes(raw[i:i + size], 'big', signed=sign == '-') for i in range(0, len(raw), size)]
    return w, h, depth, vals

def png(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', f'{path}: not a PNG'
    pos, idat = 8, b''
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b'IHDR': w, h, depth, colour = struct.unpack('>IIBB', body[:10])
        if kind == b'IDAT': idat += body
        pos += 12 + n
    c = {0: 1, 4: 2, 2: 3, 6: 4}[colour]
    bpp = c * depth // 8
    stride = w * bpp
    raw, prev, out, pos = zlib.decompress(idat), bytearray(stride), bytearray(), 0
    for _ in range(h):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            d = prev[x - bpp] if x >= bpp else 0
            if kind == 1: line[x] = (line[x] + a) & 255
            elif kind == 2: line[x] = (line[x] + b) & 255
            elif kind == 3: line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - d
                pa, pb, pd = abs(p - a), abs(p - b), abs(p - d)
                line[x] = (line[x] + (a if pa <= pb and pa <= pd else b if pb <= pd else d)) & 255
        out += line
        prev = line
    vals = list(out) if depth == 8 else [out[i] << 8 | out[i + 1] for i in range(0, len(out), 2)]
    return w, h, c, depth, vals

def main(cmd, *a):
    if cmd == 'header':  # PNM W H MAXVAL
        w, h, _, maxval, _ = pnm(a[0])
        assert (w, h, maxval) == (int(a[1]), int(a[2]), int(a[3])), f'{w} x {h} maxval {maxval}, expected {a[1:]}'
    elif cmd == 'same-pnm':  # A B TOLERANCE: same size, samples within TOLERANCE
        wa, ha, ca, ma, va = pnm(a[0])
        wb, hb, cb, mb, vb = pnm(a[1])
        assert (wa, ha, ca, ma) == (wb, hb, cb, mb), f'{wa}x{ha}x{ca}/{ma} against {wb}x{hb}x{cb}/{mb}'
        worst = max(abs(x - y) for x, y in zip(va, vb))
        assert worst <= int(a[2]), f'samples differ by up to {worst}'
    elif cmd == 'pgx-vs-pnm':  # STEM PNM COMPONENTS
        w, h, c, _, vals = pnm(a[1])
        for k in range(int(a[2])):
            pw, ph, _, pv = pgx(f'{a[0]}_{k}.pgx')
            assert (pw, ph) == (w, h), f'component {k}: {pw} x {ph}'
            assert pv == vals[k::c], f'component {k}: samples differ from the PNM'
    elif cmd == 'png-vs-pnm':  # PNG PNM
        w, h, c, maxval, vals = pnm(a[1])
        pw, ph, pc, depth, pv = png(a[0])
        assert (pw, ph, pc) == (w, h, c), f'{pw} x {ph} x {pc}'
        if maxval in (255, 65535):
            assert pv == vals, 'samples differ from the PNM'
        else:
            top = (1 << depth) - 1
            assert pv == [(v * top * 2 + maxval) // (2 * maxval) for v in vals], 'rescaled samples differ'
    elif cmd == 'enlarged':  # BIG SMALL F: every F-th sample of BIG is SMALL's
        bw, bh, bc, _, bv = pnm(a[0])
        w, h, c, _, v = pnm(a[1])
        f = int(a[2])
        assert (bw, bh) == (w * f, h * f), f'{bw} x {bh}, expected {w * f} x {h * f}'
        for y in range(h):
            row = bv[(y * f) * bw * c:(y * f + 1) * bw * c]
            picked = [row[(x * f) * c + k] for x in range(w) for k in range(c)]
            assert picked == v[y * w * c:(y + 1) * w * c], f'row {y * f} differs'
    elif cmd == 'reduced':  # SMALL BIG F MAXVAL: SMALL close to F x F means of BIG
        sw, sh, c, _, sv = pnm(a[0])
        w, h, _, _, v = pnm(a[1])
        f, maxval = int(a[2]), int(a[3])
        total, count = 0, 0
        for y in range(sh):
            for x in range(sw):
                for k in range(c):
                    block = [v[(yy * w + xx) * c + k] for yy in range(y * f, min(h, y * f + f))
                             for xx in range(x * f, min(w, x * f + f))]
                    total += abs(sv[(y * sw + x) * c + k] - sum(block) / len(block))
                    count += 1
        limit = 2 * (maxval + 1) / 256  # two levels at 8 bits
        assert total / count < limit, f'mean difference from {f} x {f} means is {total / count:.2f}'

try:
    main(*sys.argv[1:])
except AssertionError as e:
    print(e)
    sys.exit(1)
EOF

# compare NAME CHECK ARGS...: runs one of the comparisons above.
compare() {
  local name=$1
  shift
  if python3 "$tmp/check.py" "$@" >"$tmp/why" 2>&1; then pass "$name"; else
    fail "$name: $(cat "$tmp/why")"
  fi
}

# ---- What the sample is
if ! run "info" 0 info "$sample"; then
  echo "0 passed, 1 failed"
  exit 1
fi
field() { sed -n "s/^$1: //p" "$tmp/stdout" | head -n 1; }
width=$(field width)
height=$(field height)
components=$(field components)
depth=$(field depth | cut -d' ' -f1)
pass "info: $width x $height, $components components, $depth bits"
maxval=$(((1 << depth) - 1))
case $components in
  1) pnm_ext=pgm ;;
  3) pnm_ext=ppm ;;
  *) echo "the sample must have 1 or 3 components"; exit 2 ;;
esac
name=$(basename "$sample")

# ---- One case per output format
if run "decode to .$pnm_ext" 0 decode "$sample" "$tmp/out.$pnm_ext"; then
  expect "summary line" "$tmp/stdout" "$sample: $width x $height, $components component"
  expect "summary names the output" "$tmp/stdout" "-> $tmp/out.$pnm_ext"
  compare "PNM header" header "$tmp/out.$pnm_ext" "$width" "$height" "$maxval"
  "$peers" reference "$sample" "$tmp/ref.$pnm_ext" >"$tmp/why" 2>&1
  case $? in
    0)
      if "$peers" lossy "$tmp/ref.$pnm_ext" "$tmp/out.$pnm_ext" >"$tmp/why" 2>&1; then
        pass "PNM samples within the lossy bounds of opj_decompress: $(cat "$tmp/why")"
      else
        fail "PNM samples against opj_decompress: $(cat "$tmp/why")"
      fi ;;
    77)
      skipped=$((skipped + 1))
      echo "skipped: PNM samples against opj_decompress: $(cat "$tmp/why")" ;;
    *) fail "reference decode: $(cat "$tmp/why")" ;;
  esac
fi

if run "decode to .pnm" 0 decode "$sample" "$tmp/same.pnm"; then
  compare ".pnm is the same image" same-pnm "$tmp/same.pnm" "$tmp/out.$pnm_ext" 0
fi

if run "decode to .pgx" 0 decode "$sample" "$tmp/out.pgx"; then
  expect "summary names the PGX files" "$tmp/stdout" "out_0.pgx"
  compare "PGX samples equal the PNM's" pgx-vs-pnm "$tmp/out" "$tmp/out.$pnm_ext" "$components"
fi

if run "decode to .png" 0 decode "$sample" "$tmp/out.png"; then
  compare "PNG samples equal the PNM's" png-vs-pnm "$tmp/out.png" "$tmp/out.$pnm_ext"
fi

for n in 1 3 0; do
  if run "decode --threads $n" 0 decode "$sample" "$tmp/threads$n.$pnm_ext" --threads $n; then
    cmp -s "$tmp/threads$n.$pnm_ext" "$tmp/out.$pnm_ext" && pass "--threads $n gives the same bytes" ||
      fail "--threads $n decodes differently"
  fi
done

# ---- Scaling
if run "info --reduce 2" 0 info "$sample" --reduce 2; then
  rw=$(field width)
  rh=$(field height)
  if run "decode --reduce 2" 0 decode "$sample" "$tmp/half.$pnm_ext" --reduce 2; then
    compare "reduced size from info" header "$tmp/half.$pnm_ext" "$rw" "$rh" "$maxval"
    compare "reduced samples are 2 x 2 means" reduced "$tmp/half.$pnm_ext" "$tmp/out.$pnm_ext" 2 "$maxval"
  fi
fi

if run "decode --enlarge 2" 0 decode "$sample" "$tmp/double.$pnm_ext" --enlarge=2; then
  compare "enlarged keeps every sample at even positions" enlarged "$tmp/double.$pnm_ext" "$tmp/out.$pnm_ext" 2
fi

# ---- Encoding: the decode encoded again
raw=$(((width * depth >> 3) * components * height))
for ext in j2k jp2; do
  if run "encode losslessly to .$ext" 0 encode "$tmp/out.$pnm_ext" "$tmp/lossless.$ext"; then
    expect "encode summary names the output" "$tmp/stdout" "-> $tmp/lossless.$ext, "
    if run "decode the lossless .$ext" 0 decode "$tmp/lossless.$ext" "$tmp/back.$pnm_ext"; then
      cmp -s "$tmp/back.$pnm_ext" "$tmp/out.$pnm_ext" && pass ".$ext decodes to the same PNM bytes" ||
        fail ".$ext does not decode to the PNM it was made from"
    fi
  fi
done
run "info on the .jp2" 0 info "$tmp/lossless.jp2" && expect ".jp2 is a JP2 file" "$tmp/stdout" "format: JP2 file"
run "info on the .j2k" 0 info "$tmp/lossless.j2k" &&
  expect ".j2k is a bare codestream" "$tmp/stdout" "format: JPEG 2000 codestream"

# The same image from the PGX files and from the PNG.
for input in out.pgx out.png; do
  if run "encode from $input" 0 encode "$tmp/$input" "$tmp/from.j2k" &&
    run "decode what $input gave" 0 decode "$tmp/from.j2k" "$tmp/from.$pnm_ext"; then
    cmp -s "$tmp/from.$pnm_ext" "$tmp/out.$pnm_ext" && pass "$input encodes losslessly" ||
      fail "$input does not encode to the image it holds"
  fi
done

if run "encode --rate 10" 0 encode "$tmp/out.$pnm_ext" "$tmp/rate10.j2k" --rate 10; then
  size=$(wc -c <"$tmp/rate10.j2k")
  [ $((size * 10)) -le "$raw" ] && pass "--rate 10: $size bytes, at most 1/10 of $raw" ||
    fail "--rate 10: $size bytes, more than 1/10 of $raw"
  if run "decode the 1:10 stream" 0 decode "$tmp/rate10.j2k" "$tmp/rate10.$pnm_ext" &&
    run "compare the 1:10 decode" 0 compare "$tmp/out.$pnm_ext" "$tmp/rate10.$pnm_ext"; then
    psnr=$(sed -n 's/.*PSNR \([0-9.]*\) dB.*/\1/p' "$tmp/stdout")
    awk "BEGIN{exit !(${psnr:-0} >= 30)}" && pass "1:10 decodes at $psnr dB" ||
      fail "1:10 decodes below 30 dB: $(cat "$tmp/stdout")"
  fi
fi

# PGX images a PNM cannot hold: 16 bits in two components of different
# sizes, and signed 12 bits.
cat >"$tmp/pgx.py" <<'EOF'
import random, sys
random.seed(7)
def pgx(path, w, h, depth, signed):
    size = 1 if depth <= 8 else 2 if depth <= 16 else 4
    lo, hi = (-(1 << depth - 1), (1 << depth - 1) - 1) if signed else (0, (1 << depth) - 1)
    with open(path, 'wb') as f:
        f.write(f"PG ML {'-' if signed else '+'} {depth} {w} {h}\n".encode())
        for _ in range(w * h): f.write(random.randint(lo, hi).to_bytes(size, 'big', signed=signed))
d = sys.argv[1]
pgx(f'{d}/deep_0.pgx', 41, 27, 16, False)
pgx(f'{d}/deep_1.pgx', 21, 14, 16, False)
pgx(f'{d}/signed_0.pgx', 33, 19, 12, True)
EOF
python3 "$tmp/pgx.py" "$tmp"
for case in "deep 2" "signed 1"; do
  set -- $case
  if run "encode the $1 PGX" 0 encode "$tmp/$1.pgx" "$tmp/$1.j2k" &&
    run "decode the $1 PGX" 0 decode "$tmp/$1.j2k" "$tmp/$1-back.pgx"; then
    same=1
    for ((c = 0; c < $2; c++)); do cmp -s "$tmp/$1_$c.pgx" "$tmp/$1-back_$c.pgx" || same=0; done
    [ $same = 1 ] && pass "the $1 PGX round trips byte for byte" || fail "the $1 PGX does not round trip"
  fi
done

# ---- Error paths: status 1, a message naming the file and the fault, no output left behind
if run "missing input" 1 decode "$tmp/missing.jp2" "$tmp/missing.ppm"; then
  expect "missing input named" "$tmp/stderr" "$tmp/missing.jp2: cannot open: No such file or directory"
fi

for i in 1 2 3 4 5 6; do echo "This is a text file, not a JPEG 2000 image."; done >"$tmp/text.jp2"
if run "not JPEG 2000" 1 decode "$tmp/text.jp2" "$tmp/text.ppm"; then
  expect "not JPEG 2000 named" "$tmp/stderr" "$tmp/text.jp2: not a JPEG 2000 file (neither a JP2 file nor a codestream)"
  [ ! -e "$tmp/text.ppm" ] && pass "no output for a bad input" || fail "output left behind for a bad input"
fi
# A PNG (the tool's own output) for decode and info, and a damaged codestream
# that still starts like one, which keeps the codec's reason.
if run "PNG as input" 1 decode "$tmp/out.png" "$tmp/png.ppm"; then
  expect "PNG is not JPEG 2000" "$tmp/stderr" "$tmp/out.png: not a JPEG 2000 file (neither a JP2 file nor a codestream)"
fi
if run "info on text" 1 info "$tmp/text.jp2"; then
  expect "info: text is not JPEG 2000" "$tmp/stderr" "$tmp/text.jp2: not a JPEG 2000 file (neither a JP2 file nor a codestream)"
fi
printf '\377\117\377\121\000\051' >"$tmp/cut.j2k"
if run "cut codestream" 1 info "$tmp/cut.j2k"; then
  expect "cut codestream keeps the reason" "$tmp/stderr" "$tmp/cut.j2k: not a readable JPEG 2000 file or codestream: JP2_ERR_"
fi

if run "unwritable output" 1 decode "$sample" "$tmp/no/such/dir/out.png"; then
  expect "unwritable output named" "$tmp/stderr" "$tmp/no/such/dir/out.png: cannot create"
fi

wrong=$([ "$components" = 1 ] && echo ppm || echo pgm)
if run "format that cannot hold the image" 1 decode "$sample" "$tmp/wrong.$wrong"; then
  expect "refusal names PGX" "$tmp/stderr" ".pgx instead"
  [ ! -e "$tmp/wrong.$wrong" ] && pass "no output for a refused format" || fail "output left behind when refused"
fi

cp "$tmp/text.jp2" "$tmp/text.pgm"
if run "encode a text file" 1 encode "$tmp/text.pgm" "$tmp/text.j2k"; then
  expect "the text file is named" "$tmp/stderr" "$tmp/text.pgm: not a binary PGM or PPM file"
  [ ! -e "$tmp/text.j2k" ] && pass "no output for a bad image" || fail "output left behind for a bad image"
fi
if run "a target too small" 1 encode "$tmp/out.$pnm_ext" "$tmp/tiny.j2k" --size 10; then
  expect "the fault is named" "$tmp/stderr" "JP2_ERR_TARGET_TOO_SMALL"
  [ ! -e "$tmp/tiny.j2k" ] && pass "no output when the target is too small" || fail "output left behind"
fi

# ---- Usage errors: status 2
run "no arguments" 2 && pass "no arguments"
run "unknown output extension" 2 decode "$sample" "$tmp/out.bmp" && expect "unknown extension named" "$tmp/stderr" "out.bmp"
run "reduce by a non-power of two" 2 decode "$sample" "$tmp/o.ppm" --reduce 3 && pass "reduce by 3 refused"
run "too many threads" 2 decode "$sample" "$tmp/o.ppm" --threads 257 && pass "--threads 257 refused"
run "threads for info" 2 info "$sample" --threads 2 && pass "--threads refused for info"
run "encode with a bad option value" 2 encode "$tmp/out.$pnm_ext" "$tmp/o.j2k" --rate ten &&
  expect "the option is named" "$tmp/stderr" "--rate needs a ratio"
run "encode to an unknown extension" 2 encode "$tmp/out.$pnm_ext" "$tmp/o.jpg" && pass "encode to .jpg refused"
run "help" 0 --help && expect "help lists --reduce" "$tmp/stdout" "--reduce F" &&
  expect "help lists --threads" "$tmp/stdout" "--threads N" &&
  expect "help lists --rate" "$tmp/stdout" "--rate N"

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] || exit 1
[ "$skipped" -eq 0 ] || exit 77
