#!/usr/bin/env bash
# Code-block encoding speed (ns per coefficient, 64 x 64 blocks) against
# decoding the same blocks. Usage: bash bench/block_encode.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j 8 --target kestrove_codec >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 -Icodec -Iinclude bench/block_encode.cpp build/release/libkestrove_codec.a -o "$work/block_encode"
"$work/block_encode"
