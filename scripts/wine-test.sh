#!/usr/bin/env bash
# Runs the Windows build's test programs and `kestrix-cli.exe --help` under Wine, on a display of
# its own (Xvfb: the tests of windows need a desktop), in a Wine prefix of the build folder's own
# (never the user's ~/.wine).
#   scripts/wine-test.sh [--quick] [BUILD]
# BUILD: build-windows by default (made by scripts/build.sh windows). Every Windows test runs
# unless --quick (CI) leaves out the slow ones KESTRIX_WINDOWS_TESTS_SLOW names, whose ground
# the quick ones and the Linux run cover. A program that has not ended after
# KESTRIX_WINE_TEST_LIMIT seconds (default 480) is killed and fails as a hang.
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
limit=${KESTRIX_WINE_TEST_LIMIT:-480}
# Never the user's own display: a private Xvfb one, or none when Xvfb is missing (the tests of
# windows then skip, and the log says so).
[ -n "${KESTRIX_WINE_TEST_XVFB:-}" ] || unset DISPLAY
if [ -z "${KESTRIX_WINE_TEST_XVFB:-}" ] && command -v xvfb-run >/dev/null; then
  export KESTRIX_WINE_TEST_XVFB=1
  args=("$dir")
  "$quick" && args=(--quick "$dir")
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "$PWD/scripts/wine-test.sh" "${args[@]}"
fi
[ -n "${DISPLAY:-}" ] || echo "wine-test: no Xvfb (xvfb-run), the tests of windows skip"
export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all
# No installer dialogs for Mono or Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The desktop program's tests load Qt for Windows from the user's cache (scripts/windows-qt.sh),
# and the compiler's runtime where a Qt plugin imports it; the windows of the tests show on the
# display above.
qt=$(bash scripts/windows-qt.sh --prefix)
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
WINEPATH="$(windows_path "$qt/bin");$(windows_path /usr/lib/gcc/x86_64-w64-mingw32/12-posix)"
WINEPATH+=";$(windows_path /usr/x86_64-w64-mingw32/lib)"
export WINEPATH QT_PLUGIN_PATH
QT_PLUGIN_PATH=$(windows_path "$qt/plugins")
unset QT_QPA_PLATFORM
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
fi
# Wine's server and its desktop start once and stay between the programs, so that a program's
# time is its own, not Wine's start; ended with the last program.
# A server already running for this prefix (a run just before) serves as well.
"$wineserver" -p30 2>/dev/null || true
timeout 300 "$wine" cmd.exe /c exit >/dev/null 2>&1 || true

status=0
programs=$(cat "$dir/windows-test-programs.txt")
# The desktop program's tests under Wine wait on Wine's windows for minutes on a loaded machine
# (the auto-identify page's took 120 s each): the full run has them, the quick one not yet.
if "$quick"; then
  programs=${programs//;test_gui/}
  echo "wine-test: quick run, the desktop program's tests (test_gui) not run"
fi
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
# once more, and the log says so; a test that fails is never run again, nor one that hung.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
failed=() hung=()
for program in ${programs//;/ }; do
  for attempt in 1 2; do
    echo "wine-test: $program.exe"
    started=$SECONDS
    result=0
    timeout -k 10 "$limit" "$wine" "$dir/tests/$program.exe" --gtest_brief=1 \
      --gtest_filter="-$left_out" 2>&1 | tee "$output" || result=$?
    echo "wine-test: $program.exe took $((SECONDS - started)) s"
    [ "$result" = 0 ] && break
    if [ "$result" = 124 ] || [ "$result" = 137 ]; then
      echo "wine-test: $program.exe HUNG: still running after $limit s, killed" >&2
      hung+=("$program")
      status=1
      break
    fi
    if [ "$attempt" = 1 ] && grep -q 'wine client error' "$output" && ! grep -q '^\[  FAILED  \]' "$output"; then
      echo "wine-test: $program.exe lost by Wine itself, run once more"
      continue
    fi
    echo "wine-test: $program.exe FAILED" >&2
    failed+=("$program")
    status=1
    break
  done
done
echo "wine-test: kestrix-cli.exe --help"
timeout -k 10 "$limit" "$wine" "$dir/apps/cli/kestrix-cli.exe" --help || { failed+=(kestrix-cli); status=1; }
[ "${#failed[@]}" = 0 ] || echo "wine-test: failed: ${failed[*]}" >&2
[ "${#hung[@]}" = 0 ] || echo "wine-test: hung (killed after $limit s): ${hung[*]}" >&2
"$wineserver" -k 2>/dev/null || true
exit "$status"
