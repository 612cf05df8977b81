#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test (GUI tests offscreen).
#   scripts/test.sh [release|sanitize|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
bash scripts/setup.sh
bash scripts/build.sh "$flavour"
case "$flavour" in
  release) dir=build ;; sanitize) dir=build-sanitize ;; tsan) dir=build-tsan ;;
esac
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600
