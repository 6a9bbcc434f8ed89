#!/usr/bin/env bash
# Decoding speed and peak memory against the peer decoders, in one run, as
# ratios. Usage: bash bench/decode.sh [WIDTH HEIGHT]  (default 5120 3840)
set -euo pipefail
cd "$(dirname "$0")/.."
w=${1:-5120}
h=${2:-3840}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kestrove >/dev/null
tool=build/release/tools/kestrove

source bench/common.sh
make_bench_image "$work/image.ppm" "$w" "$h"
opj_compress -i "$work/image.ppm" -o "$work/lossless.j2k" >/dev/null
opj_compress -i "$work/image.ppm" -o "$work/lossy.j2k" -I -r 20 >/dev/null

cores=$(nproc)
# One row: a decoder's time and peak beside the row it is compared with.
row() {  # stream label seconds peak base_seconds base_peak
  printf '%-10s %-22s %8s %10s %8.2f %8.2f\n' "$1" "$2" "$3" "$4" \
    "$(awk "BEGIN{print $5 / $3}")" "$(awk "BEGIN{print $6 / $4}")"
}
printf '%-10s %-22s %8s %10s %8s %8s\n' stream decoder seconds peak_KiB time_x mem_x
for s in lossless lossy; do
  # One thread each.
  read -r ours_t ours_m < <(measure "$tool" decode "$work/$s.j2k" "$work/ours.ppm" --threads 1)
  row "$s" "kestrove 1 thread" "$ours_t" "$ours_m" "$ours_t" "$ours_m"
  if command -v opj_decompress >/dev/null; then
    read -r t m < <(measure opj_decompress -i "$work/$s.j2k" -o "$work/peer.ppm")
    row "$s" "opj_decompress" "$t" "$m" "$ours_t" "$ours_m"
  fi
  if command -v grk_decompress >/dev/null; then
    read -r t m < <(measure grk_decompress -H 1 -i "$work/$s.j2k" -o "$work/peer.ppm")
    row "$s" "grk_decompress -H 1" "$t" "$m" "$ours_t" "$ours_m"
  fi
  # Every core.
  read -r all_t all_m < <(measure "$tool" decode "$work/$s.j2k" "$work/ours.ppm" --threads 0)
  row "$s" "kestrove $cores threads" "$all_t" "$all_m" "$all_t" "$all_m"
  if command -v grk_decompress >/dev/null; then
    read -r t m < <(measure grk_decompress -H "$cores" -i "$work/$s.j2k" -o "$work/peer.ppm")
    row "$s" "grk_decompress -H $cores" "$t" "$m" "$all_t" "$all_m"
  fi
done
echo "time_x and mem_x: kestrove's time and peak memory divided by the peer's, each peer beside"
echo "the kestrove row above it with as many threads (below 1 is better)."
