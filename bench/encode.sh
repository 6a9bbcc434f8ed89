#!/usr/bin/env bash
# Encoding speed and peak memory against the peer encoders, in one run, as
# ratios: the mosaic encoded losslessly and at 1:10 (irreversible 9/7) by
# kestrove encode, opj_compress and grk_compress on one thread (-H 1), then
# by kestrove and grk_compress on every core.
# Usage: bash bench/encode.sh [WIDTH HEIGHT]  (default 5120 3840)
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

cores=$(nproc)

# The command line of each encoder for a mode (lossless or lossy) and a
# number of threads (opj_compress runs on one).
command_for() {
  local encoder=$1 mode=$2 out=$3 threads=$4
  case $encoder in
    kestrove) echo "$tool encode $work/image.ppm $out --threads $threads $([ "$mode" = lossy ] && echo --rate 10)" ;;
    opj_compress) echo "opj_compress -i $work/image.ppm -o $out $([ "$mode" = lossy ] && echo -r 10 -I)" ;;
    grk_compress) echo "grk_compress -i $work/image.ppm -o $out -H $threads $([ "$mode" = lossy ] && echo -r 10 -I)" ;;
  esac
}

printf '%-9s %-7s %-14s %8s %10s %10s %8s %8s\n' mode threads encoder seconds peak_KiB bytes time_x mem_x
for threads in 1 "$cores"; do
  for mode in lossless lossy; do
    read -r ours_t ours_m < <(measure $(command_for kestrove $mode "$work/ours.j2k" "$threads"))
    printf '%-9s %-7s %-14s %8s %10s %10s %8s %8s\n' "$mode" "$threads" kestrove "$ours_t" "$ours_m" \
      "$(wc -c <"$work/ours.j2k")" 1.00 1.00
    peers="opj_compress grk_compress"
    [ "$threads" = 1 ] || peers=grk_compress
    for peer in $peers; do
      command -v $peer >/dev/null || continue
      read -r t m < <(measure $(command_for $peer $mode "$work/peer.j2k" "$threads"))
      printf '%-9s %-7s %-14s %8s %10s %10s %8.2f %8.2f\n' "$mode" "$threads" "$peer" "$t" "$m" \
        "$(wc -c <"$work/peer.j2k")" "$(awk "BEGIN{print $ours_t / $t}")" "$(awk "BEGIN{print $ours_m / $m}")"
    done
  done
done
echo "time_x and mem_x: kestrove's time and peak memory divided by the peer's (below 1 is better)."
