#!/usr/bin/env bash
# The main job on the bundled sample: builds the command-line tool and
# decodes a JP2 file to PNG, printing its size, components, depth and the
# decode time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --native
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target kestrove >/dev/null
./build/release/tools/kestrove decode tests/data/rome.jp2 build/rome.png
