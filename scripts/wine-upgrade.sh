#!/usr/bin/env bash
# The Windows build end to end: kestrix-cli.exe, under Wine, upgrades a simulated handheld that
# kestrix-sim of the Linux build stands behind a pseudo-terminal, reached through Wine's serial
# layer as a COM port of the build folder's own Wine prefix. Passes when the run ends with
# "Update done!" for an image whose SHA-256 was given (the handheld verified what it received).
#   scripts/wine-upgrade.sh [WINDOWS_BUILD] [LINUX_BUILD]   (default: build-windows, build)
set -euo pipefail
cd "$(dirname "$0")/.."
wdir=$PWD/${1:-build-windows}
ldir=$PWD/${2:-build}
sim=$ldir/sim/kestrix-sim
cli=$wdir/apps/cli/kestrix-cli.exe
[ -x "$sim" ] || { echo "wine-upgrade: $sim missing (scripts/build.sh --target kestrix-sim)" >&2; exit 1; }
[ -f "$cli" ] || { echo "wine-upgrade: $cli missing (scripts/build.sh windows)" >&2; exit 1; }
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX="$wdir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
[ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init >/dev/null 2>&1

work=$(mktemp -d)
export KESTRIX_PORT_MAP=$work/ports XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config \
  XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
com=com37
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; } || true
  rm -f "$WINEPREFIX/dosdevices/$com"
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --for 300 --baud 0 firstgen:COM3:name=RK110 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do
  [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break
  sleep 0.05
done
pty=$(readlink -f "$KESTRIX_PORT_MAP/cdc/COM3")
[ -c "$pty" ] || { echo "wine-upgrade: the simulator plugged in no port" >&2; cat "$work/sim.log" >&2; exit 1; }
# Wine opens \\.\COM37 as this link's target.
ln -sfn "$pty" "$WINEPREFIX/dosdevices/$com"

"$sim" --make-file "$work/good.bin" --product RK110 --size 20 >/dev/null
sum=$(sha256sum "$work/good.bin" | cut -d' ' -f1)
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
echo "wine-upgrade: kestrix-cli.exe upgrade --port //./${com^^} (the simulator's $pty)"
status=0
"$wine" "$cli" --log-dir "$(windows_path "$work")" upgrade --port "//./${com^^}" --product RK110 \
  --sha256 "$sum" "$(windows_path "$work/good.bin")" >"$work/upgrade.txt" 2>&1 || status=$?
tr -d '\r' <"$work/upgrade.txt"
if [ "$status" -ne 0 ] || ! grep -q "Update done!" "$work/upgrade.txt"; then
  echo "wine-upgrade: FAILED (exit $status)" >&2
  exit 1
fi
# The image intact: unplugged, the handheld tells what its flash holds, which must be the file's
# body (its last 20 KiB, after the model's header).
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=
image=$(tail -c $((20 * 1024)) "$work/good.bin" | sha256sum | cut -d' ' -f1)
if ! grep -q "^COM3: the flash holds $((20 * 1024)) bytes, SHA-256 $image\$" "$work/sim.log"; then
  echo "wine-upgrade: FAILED: the handheld's flash is not the file's image" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
echo "wine-upgrade: the flash holds the file's image (SHA-256 $image)"
echo "wine-upgrade: passed"
