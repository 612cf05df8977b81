#!/usr/bin/env bash
# Sets the machine up, builds, and runs the main job: find the handheld on the USB serial ports,
# check an update file against the catalogue and upgrade the handheld with it. With no real
# handheld plugged in, simulated ones are plugged in first (in a private port-map folder) and
# the update file is one made for the simulated product.
#   scripts/demo.sh [update-file]     (with a real handheld, give its update file)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only what the demo runs: the desktop program and the tests are not needed to see an upgrade.
bash scripts/build.sh release --target kestrix-cli kestrix-sim
cli=build/apps/cli/kestrix-cli
sim=build/sim/kestrix-sim

if [ -n "$("$cli" --port-map /nonexistent ports --json 2>/dev/null | grep '"identified":true' || true)" ]; then
  echo "== Handhelds on this machine's USB serial ports"
  "$cli" --port-map /nonexistent ports
  if [ $# -ge 1 ]; then
    echo; echo "== Upgrading with $1"
    exec "$cli" --port-map /nonexistent upgrade "$1"
  fi
  echo; echo "Give an update file to upgrade the handheld: scripts/demo.sh FILE"
  exit 0
fi

echo "== No handheld plugged in: starting a simulated one (first-generation loader, RK110)"
export KESTRIX_PORT_MAP
KESTRIX_PORT_MAP=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-demo.XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-demo-files.XXXXXX")
"$sim" firstgen:COM3:name=RK110:erase-ms=800 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -rf "$KESTRIX_PORT_MAP" "$work"' EXIT
for _ in $(seq 50); do
  [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break
  sleep 0.1
done
"$sim" --make-file "$work/RK110_V2.bin" --product RK110 --size 128

echo
echo "== Handhelds on the USB serial ports"
"$cli" --log-dir "$work" ports
echo
echo "== Upgrading the handheld with RK110_V2.bin (128 KiB at 115200 baud)"
"$cli" --log-dir "$work" upgrade "$work/RK110_V2.bin"
