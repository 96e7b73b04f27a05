#!/usr/bin/env bash
# make bench-control-windows: the control pipe's cost for the Windows hub
# under Wine, as make bench-control measures the control socket's on Linux:
# the zip's solvantrix-hub.exe without --control against one with it and an
# operator on the pipe, 1024 clients each, each hub in a Wine prefix of its
# own so that its Wine server's time is its own too. Writes
# bench/results-control-windows.md.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-6}
BUILD_WINDOWS=${BUILD_WINDOWS:-build/windows}
BUILD_BENCH=${BUILD_BENCH:-build/bench}
ROOT=$PWD
# Debian's wine64 puts its loader and server here, not on the PATH.
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

scripts/install-deps.sh windows
scripts/install-deps.sh bench
make --no-print-directory windows JOBS="$JOBS" BUILD_WINDOWS="$BUILD_WINDOWS"
cmake -S . -B "$BUILD_BENCH" -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_TESTS=OFF >/dev/null
cmake --build "$BUILD_BENCH" -j "$JOBS" --target solvantrix-bench solvantrix-hub-prepare

version=$(sed -n 's/^project(solvantrix_hub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$ROOT/$BUILD_WINDOWS/bench-control
rm -rf "$work" && mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$ROOT/$BUILD_WINDOWS/solvantrix-hub-$version-win64.zip")
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefixes are made.
export WINEDLLOVERRIDES="mscoree=;mshtml="
for prefix in "$work/prefix-a" "$work/prefix-b"; do
  mkdir -p "$prefix"
  WINEPREFIX=$prefix "$WINE" wineboot --init >/dev/null 2>&1
  # The benchmark starts each prefix's server itself, to measure it.
  WINEPREFIX=$prefix "$WINESERVER" -w
done
# NOISE=1: two twin hubs, neither with --control, for the noise of the
# measure (bench/results-control-windows-noise.md).
noise=()
[ -n "${NOISE:-}" ] && noise=(--control)
"$BUILD_BENCH/bench/solvantrix-bench" --versus-control-socket "${noise[@]}" --populations 1024 --messages 0 --out bench \
  --windows "$work/unpacked" --wine-prefixes "$work/prefix-a,$work/prefix-b"
