#!/usr/bin/env bash
# Runs the Windows build's test programs and `kestrix-cli.exe --help` under Wine, headless, in a
# Wine prefix of the build folder's own (never the user's ~/.wine).
#   scripts/wine-test.sh [--quick] [BUILD]
# BUILD: build-windows by default (made by scripts/build.sh windows). Every Windows test runs
# unless --quick (CI) leaves out the slow ones KESTRIX_WINDOWS_TESTS_SLOW names, whose ground
# the quick ones and the Linux run cover.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
if [ "${1:-}" = --quick ]; then
  quick=true
  shift
fi
dir=${1:-build-windows}
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "wine-test: Wine missing (scripts/setup.sh windows)" >&2; exit 1; }
export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all
# Console programs only: no display, and no installer dialogs for Mono or Gecko.
unset DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
fi

status=0
programs=$(cat "$dir/windows-test-programs.txt")
# Tests not yet passing on Windows (KESTRIX_WINDOWS_TESTS_PENDING) and tests of Linux's own
# form of a service (KESTRIX_WINDOWS_TESTS_LINUX_FORM), named in the log.
pending=$(cat "$dir/windows-tests-pending.txt")
linux_form=$(cat "$dir/windows-tests-linux-form.txt")
echo "wine-test: pending on Windows, not run: ${pending//:/ }"
echo "wine-test: Linux's forms, tested on Linux, not run: ${linux_form//:/ }"
left_out=$pending${pending:+${linux_form:+:}}$linux_form
if "$quick"; then
  slow=$(cat "$dir/windows-tests-slow.txt")
  echo "wine-test: quick run, the slow ones not run: ${slow//:/ }"
  left_out+=":$slow"
fi
echo "wine-test: Windows test programs: ${programs//;/ }"
# A program that Wine itself lost (its server connection broke: "wine client error") is run
# once more, and the log says so; a test that fails is never run again.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
for program in ${programs//;/ }; do
  for attempt in 1 2; do
    echo "wine-test: $program.exe"
    if "$wine" "$dir/tests/$program.exe" --gtest_brief=1 --gtest_filter="-$left_out" 2>&1 |
      tee "$output"; then
      break
    fi
    if [ "$attempt" = 1 ] && grep -q 'wine client error' "$output" && ! grep -q '^\[  FAILED  \]' "$output"; then
      echo "wine-test: $program.exe lost by Wine itself, run once more"
      continue
    fi
    echo "wine-test: $program.exe FAILED" >&2
    status=1
    break
  done
done
echo "wine-test: kestrix-cli.exe --help"
"$wine" "$dir/apps/cli/kestrix-cli.exe" --help || status=1
# Wine's background server ends with the last program of this prefix.
"$(command -v wineserver || echo /usr/lib/wine/wineserver)" -w 2>/dev/null || true
exit "$status"
