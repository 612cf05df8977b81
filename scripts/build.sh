#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [release|sanitize|tsan|fuzz] [cmake --build options, e.g. --target x]
#   (default: release, into build/)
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
  *) echo "usage: $0 [release|sanitize|tsan|fuzz]" >&2; exit 2 ;;
esac
if [ "$flavour" = fuzz ]; then
  # The XML reader is fuzzed instrumented when Debian's sources of it can be had.
  tinyxml2="$PWD/$dir/_deps/tinyxml2"
  bash scripts/tinyxml2-source.sh "$tinyxml2" || echo "build: tinyxml2 sources unavailable" >&2
  opts+=(-DKESTRIX_TINYXML2_SOURCE="$tinyxml2")
fi
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "$@"
