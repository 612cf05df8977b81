#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [release|sanitize|tsan|fuzz|windows] [cmake --build options, e.g. --target x]
#   (default: release, into build/; windows: cross-built with mingw-w64 into build-windows/,
#   its libraries built first into build-windows/sysroot)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  release)  dir=build;          opts=() ;;
  sanitize) dir=build-sanitize; opts=(-DKESTRIX_SANITIZE=ON -DKESTRIX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)     dir=build-tsan;     opts=(-DKESTRIX_TSAN=ON -DKESTRIX_BENCH=OFF -DKESTRIX_GUI=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  fuzz)     dir=build-fuzz;     opts=(-DKESTRIX_FUZZ=ON -DKESTRIX_GUI=OFF -DKESTRIX_BENCH=OFF
                                      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  windows)  dir=build-windows;  opts=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
                                      -DKESTRIX_WINDOWS_SYSROOT="$PWD/build-windows/sysroot"
                                      -DKESTRIX_BENCH=OFF) ;;
  *) echo "usage: $0 [release|sanitize|tsan|fuzz|windows]" >&2; exit 2 ;;
esac
if [ "$flavour" = fuzz ]; then
  # The XML reader is fuzzed instrumented when Debian's sources of it can be had.
  tinyxml2="$PWD/$dir/_deps/tinyxml2"
  bash scripts/tinyxml2-source.sh "$tinyxml2" || echo "build: tinyxml2 sources unavailable" >&2
  opts+=(-DKESTRIX_TINYXML2_SOURCE="$tinyxml2")
fi
if [ "$flavour" = windows ]; then
  # The cross compiler and Wine are installed only for this flavour.
  bash scripts/setup.sh windows
  bash scripts/windows-sysroot.sh "$PWD/$dir/sysroot"
  # Qt for Windows, which setup built into the user's cache, for the desktop program.
  opts+=(-DKESTRIX_WINDOWS_QT="$(bash scripts/windows-qt.sh --prefix)")
fi
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "$@"
