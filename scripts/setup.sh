#!/usr/bin/env bash
# Installs the build and test dependencies this machine lacks (Debian).
# Non-interactive; does nothing when everything is present. With --native,
# only what the native build of the tool needs.
set -euo pipefail
native_only=0
[ "${1:-}" = "--native" ] && native_only=1

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd pkg-config || need+=(pkg-config)
have_pkg libgtest-dev || need+=(libgtest-dev)
have_pkg googletest || need+=(googletest)
have_pkg libpng-dev || need+=(libpng-dev)
if [ $native_only -eq 0 ]; then
  have_cmd i686-w64-mingw32-g++-posix || need+=(g++-mingw-w64-i686)
  have_cmd wine || need+=(wine)
  have_pkg wine32:i386 || need+=(wine32:i386)
  # The plug-in's test host draws its windows on a virtual X server.
  have_cmd Xvfb || need+=(xvfb)
  have_cmd python3 || need+=(python3)
  # Black-box peers for the interoperability tests.
  have_cmd opj_compress || need+=(libopenjp2-tools)
  have_cmd grk_compress || need+=(grokj2k-tools)
fi

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ $native_only -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
