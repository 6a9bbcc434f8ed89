#!/usr/bin/env bash
# Lossy quality at equal size: PSNR of our 9/7 streams against
# opj_compress -I -r N (and grk_compress) on the benchmark mosaic, our target
# being the peer's file size, all with the same tiles. Every stream is
# decoded by opj_decompress.
# Usage: bash bench/rd.sh [WIDTH HEIGHT [TILE_SIDE [RATIOS...]]]
#   default 2560 1920, one tile, ratios 10 20 50; TILE_SIDE 2048 is what the
#   plug-in uses for large images.
set -euo pipefail
cd "$(dirname "$0")/.."
w=${1:-2560}
h=${2:-1920}
tile=${3:-0}
shift $(( $# < 3 ? $# : 3 ))
ratios=${*:-10 20 50}
tiles=()
[ "$tile" -gt 0 ] && tiles=(-t "$tile,$tile")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --preset release >/dev/null
cmake --build --preset release -j 8 --target rd_driver >/dev/null
driver=build/release/bench/rd_driver

source bench/common.sh
make_bench_image "$work/image.ppm" "$w" "$h"
psnr() { opj_decompress -i "$1" -o "$work/out.ppm" >/dev/null 2>&1 && "$driver" psnr "$work/image.ppm" "$work/out.ppm"; }

printf '%-6s %10s %9s %9s %9s %10s %8s\n' ratio bytes opj_dB grk_dB ours_dB ours_bytes ours_s
for r in $ratios; do
  opj_compress -i "$work/image.ppm" -o "$work/opj.j2k" -I -r "$r" "${tiles[@]}" >/dev/null 2>&1
  size=$(stat -c %s "$work/opj.j2k")
  opj_db=$(psnr "$work/opj.j2k")
  grk_db=-
  if command -v grk_compress >/dev/null; then
    grk_compress -i "$work/image.ppm" -o "$work/grk.j2k" -I -r "$r" "${tiles[@]}" >/dev/null 2>&1 && grk_db=$(psnr "$work/grk.j2k")
  fi
  start=$(date +%s.%N)
  "$driver" encode "$work/image.ppm" "$work/ours.j2k" "$size" "$tile"
  secs=$(awk "BEGIN{printf \"%.2f\", $(date +%s.%N) - $start}")
  ours_db=$(psnr "$work/ours.j2k")
  printf '1:%-4s %10s %9s %9s %9s %10s %8s\n' "$r" "$size" "$opj_db" "$grk_db" "$ours_db" \
    "$(stat -c %s "$work/ours.j2k")" "$secs"
done
