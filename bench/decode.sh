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

python3 ../shared/scripts/make-bench-image.py "$work/image.ppm" "$w" "$h" >/dev/null
opj_compress -i "$work/image.ppm" -o "$work/lossless.j2k" >/dev/null
opj_compress -i "$work/image.ppm" -o "$work/lossy.j2k" -I -r 20 >/dev/null

# Seconds and peak resident kilobytes of one command.
measure() { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1; }

printf '%-10s %-16s %8s %10s %8s %8s\n' stream decoder seconds peak_KiB time_x mem_x
for s in lossless lossy; do
  read -r ours_t ours_m < <(measure "$tool" decode "$work/$s.j2k" "$work/ours.ppm")
  printf '%-10s %-16s %8s %10s %8s %8s\n' "$s" kestrove "$ours_t" "$ours_m" 1.00 1.00
  for peer in opj_decompress grk_decompress; do
    command -v $peer >/dev/null || continue
    read -r t m < <(measure $peer -i "$work/$s.j2k" -o "$work/peer.ppm")
    printf '%-10s %-16s %8s %10s %8.2f %8.2f\n' "$s" "$peer" "$t" "$m" \
      "$(awk "BEGIN{print $ours_t / $t}")" "$(awk "BEGIN{print $ours_m / $m}")"
  done
done
echo "time_x and mem_x: kestrove's time and peak memory divided by the peer's (below 1 is better)."
