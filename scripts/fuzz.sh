#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each one briefly on its seed corpus. A crash, leak or sanitizer report fails the run and
# leaves the input that caused it in build-fuzz/artifacts/<target>/.
#   scripts/fuzz.sh [seconds per target (default 30)] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
bash scripts/build.sh fuzz --target kestrix_fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

for target in "${targets[@]}"; do
  # New inputs go to a scratch folder; the committed seeds stay as they are.
  work=$(mktemp -d)
  artifacts=build-fuzz/artifacts/$target
  mkdir -p "$artifacts"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  echo "fuzz: $target for ${seconds}s"
  status=0
  build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" \
    >"$artifacts/run.log" 2>&1 || status=$?
  rm -rf "$work"
  if [ $status -ne 0 ]; then
    tail -n 60 "$artifacts/run.log" >&2
    echo "fuzz: $target failed (exit $status); see $artifacts/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$artifacts/run.log" || true
done
echo "fuzz: all targets ran clean"
