#!/usr/bin/env bash
# Sets the machine up, builds, and runs the main job: find the handhelds on the USB serial
# ports and identify each one. With no real handheld plugged in, simulated ones are plugged in
# first (in a private port-map folder) and unplugged at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
cli=build/apps/cli/kestrix-cli
sim=build/sim/kestrix-sim

if [ -n "$("$cli" --port-map /nonexistent ports --json 2>/dev/null)" ]; then
  echo "== Handhelds on this machine's USB serial ports"
  exec "$cli" ports
fi

echo "== No handheld plugged in: starting simulated ones"
export KESTRIX_PORT_MAP
KESTRIX_PORT_MAP=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-demo.XXXXXX")
"$sim" firstgen:COM3:name=RK110 firstgen:COM4:name=RK120 firstgen:COM201:name=RK110:group=vcp &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -rf "$KESTRIX_PORT_MAP"' EXIT
# Wait until the simulator has plugged its ports in (it prints a line per port).
for _ in $(seq 50); do
  [ "$(ls "$KESTRIX_PORT_MAP"/cdc "$KESTRIX_PORT_MAP"/vcp 2>/dev/null | grep -c COM)" -ge 3 ] && break
  sleep 0.1
done
echo
echo "== Handhelds on the USB serial ports"
"$cli" ports
