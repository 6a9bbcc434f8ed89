#!/usr/bin/env bash
# Builds and tests every configuration: native Release, native with
# AddressSanitizer and UndefinedBehaviorSanitizer, and 32-bit Windows under
# Wine; then checks the installed package from a C program. Installs what the
# machine lacks first (the peer tools among it). Fails when any step fails.
# Before the Wine run, ctest has the native peers make the streams and
# reference decodes the Windows build decodes (build/win32/peer-corpus).
# With CI set, a missing peer fails the run instead of skipping tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

step() { printf '\n== %s\n' "$*"; }
start=$(date +%s)

for preset in release sanitize win32; do
  step "configure, build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# The Windows unit binary is one ctest entry: its own counts.
grep -E '^\[  (PASSED|SKIPPED|FAILED) +\] [0-9]+ tests?' build/win32/Testing/Temporary/LastTest.log |
  sed 's/^/win32 unit tests: /'

step "installed package: pkg-config and find_package"
prefix="$root/build/prefix"
rm -rf "$prefix" "$root/build/consumer"
cmake --install build/release --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
lib=$(pkg-config --variable=libdir kestrove)
cc -std=c99 -Wall -Werror tests/consumer/consumer.c $(pkg-config --cflags --libs kestrove) -o build/consumer-pc
LD_LIBRARY_PATH="$lib" ./build/consumer-pc
cmake -S tests/consumer -B build/consumer -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build/consumer >/dev/null
./build/consumer/consumer

step "all configurations passed in $(( $(date +%s) - start )) s"
