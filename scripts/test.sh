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
# Qt and the port map keep their files in a private runtime folder; a CI shell or su has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
# Most tests wait on simulated handhelds and time-outs rather than compute: two per core.
ctest --test-dir "$dir" --output-on-failure -j"$((2 * $(nproc)))" --timeout 600
