#!/usr/bin/env bash
# The main job on the bundled sample: builds the command-line tool, decodes
# a JP2 file to PNG and to PPM, then encodes that PPM losslessly and at
# 1:10, 1:20 and 1:50, decodes each result back and prints its size, ratio,
# PSNR against the PPM, and the encode and decode times.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --native
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target kestrove >/dev/null
tool=./build/release/tools/kestrove
out=build/demo
mkdir -p "$out"

$tool decode tests/data/rome.jp2 build/rome.png
$tool decode tests/data/rome.jp2 "$out/rome.ppm" >/dev/null

# The field after TEXT in the tool's summary line.
after() { sed -n "s/.*$1\([0-9.]*\).*/\1/p"; }

echo
echo "$out/rome.ppm encoded again, and decoded back:"
printf '%-9s %9s %8s %10s %9s %9s\n' mode bytes ratio "PSNR dB" encode_s decode_s
for mode in lossless 10 20 50; do
  if [ $mode = lossless ]; then name=lossless; options=(--lossless); else name=1:$mode; options=(--rate $mode); fi
  file=$out/rome-${name/:/-}
  summary=$($tool encode "$out/rome.ppm" "$file.jp2" "${options[@]}")
  decoded=$($tool decode "$file.jp2" "$file.ppm")
  compared=$($tool compare "$out/rome.ppm" "$file.ppm")
  psnr=$(echo "$compared" | after 'PSNR ')
  [ -n "$psnr" ] || psnr=identical
  printf '%-9s %9s %8s %10s %9s %9s\n' "$name" "$(wc -c <"$file.jp2")" "1:$(echo "$summary" | after '(1:')" \
    "$psnr" "$(echo "$summary" | after 'encoded in ')" "$(echo "$decoded" | after 'decoded in ')"
done
