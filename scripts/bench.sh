#!/usr/bin/env bash
# Runs the benchmarks of the release build and prints their figures; each ends with a line
# naming its goals and whether they were met. Figures are ratios and depend on how busy the
# machine is: run them on a quiet machine, more than once.
#   scripts/bench.sh          full sizes
#   scripts/bench.sh quick    small sizes, one unpaced run (CI: printed, never asserted)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
dir=${KESTRIX_BUILD_DIR:-build}
quick=${1:-}
run() {
  echo "== $*"
  "$dir/bench/$1" "${@:2}" || echo "(exit status $?)"
}
if [ "$quick" = quick ]; then
  run bench_links all 0.25
  run bench_newgen unpaced $((8 << 20)) 1
  run bench_identify 1
  run bench_history 16 1 100000
  run bench_capture 1
  run bench_capture_read 20000
else
  run bench_links all
  run bench_newgen unpaced
  run bench_identify 3
  run bench_firstgen
  run bench_programmer paced
  run bench_parallel
  run bench_history
  run bench_capture 3
  run bench_capture_read
fi
exit 0
