#!/usr/bin/env bash
# Runs the Win32 test host under Wine on an X server: the one in DISPLAY, or
# a private Xvfb started here. Arguments: host executable, plug-in, folder
# for screenshots.
set -euo pipefail
host=$1 plugin=$2 shots=$3
mkdir -p "$shots"
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 399); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi
# A Wine prefix of this build's own: its desktop process keeps the display
# it was started with, so a prefix shared with runs on other displays can
# leave this run without a window driver.
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$shots")" && pwd)/wineprefix}
# Without hlink the about box's link cannot open a browser from a test.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,hlink="
export KESTROVE_PLUGIN=$(winepath -w "$plugin" 2>/dev/null) KESTROVE_SCREENSHOTS=$(winepath -w "$shots" 2>/dev/null)
# Not exec: the trap must stop the Xvfb started here when the host ends.
wine "$host"
