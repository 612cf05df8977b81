#!/usr/bin/env bash
# The Windows build end to end: kestrix-cli.exe, under Wine, upgrades a simulated handheld that
# kestrix-sim of the Linux build stands behind a pseudo-terminal, reached through Wine's serial
# layer as a COM port of the build folder's own Wine prefix. Passes when the run ends with
# "Update done!" for an image whose SHA-256 was given (the handheld verified what it received),
# the handheld's flash holds the image, and the run's capture shows no hang-up: the handheld stays
# plugged throughout, so one seen would be a wait on the port that took the line for gone (and
# slept out its time-out instead of waiting on the data).
#   scripts/wine-upgrade.sh [WINDOWS_BUILD] [LINUX_BUILD]   (default: build-windows, build)
set -euo pipefail
cd "$(dirname "$0")/.."
WDIR=$PWD/${1:-build-windows}
LDIR=$PWD/${2:-build}
. scripts/wine-sim.sh
com=com37
sim_plug "$com" "$work/sim.log" --for 300 --baud 0 firstgen:COM3:name=RK110
pty=$(readlink -f "$KESTRIX_PORT_MAP/cdc/COM3")

"$sim" --make-file "$work/good.bin" --product RK110 --size 20 >/dev/null
sum=$(sha256sum "$work/good.bin" | cut -d' ' -f1)
echo "wine-upgrade: kestrix-cli.exe upgrade --port //./${com^^} (the simulator's $pty)"
status=0
"$wine" "$cli" --log-dir "$(windows_path "$work")" --capture "$(windows_path "$work/run.jsonl")" \
  upgrade --port "//./${com^^}" --product RK110 --sha256 "$sum" "$(windows_path "$work/good.bin")" \
  >"$work/upgrade.txt" 2>&1 || status=$?
tr -d '\r' <"$work/upgrade.txt"
if [ "$status" -ne 0 ] || ! grep -q "Update done!" "$work/upgrade.txt"; then
  echo "wine-upgrade: FAILED (exit $status)" >&2
  exit 1
fi
# The image intact: unplugged, the handheld tells what its flash holds, which must be the file's
# body (its last 20 KiB, after the model's header).
sim_unplug
image=$(tail -c $((20 * 1024)) "$work/good.bin" | sha256sum | cut -d' ' -f1)
if ! grep -q "^COM3: the flash holds $((20 * 1024)) bytes, SHA-256 $image\$" "$work/sim.log"; then
  echo "wine-upgrade: FAILED: the handheld's flash is not the file's image" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
echo "wine-upgrade: the flash holds the file's image (SHA-256 $image)"
if grep -q '"hangup"' "$work/run.jsonl"; then
  echo "wine-upgrade: FAILED: the capture shows a hang-up of a handheld that stayed plugged" >&2
  grep '"hangup"' "$work/run.jsonl" >&2
  exit 1
fi
echo "wine-upgrade: passed"
