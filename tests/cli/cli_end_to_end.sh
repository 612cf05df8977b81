#!/usr/bin/env bash
# Usage: cli_end_to_end.sh KESTRIX_CLI KESTRIX_SIM
set -euo pipefail
cli=$1
sim=$2
work=$(mktemp -d)
export KESTRIX_PORT_MAP=$work/ports
# The remembered families, settings and runtime files of the run stay in its own folder, never
# in the user's home.
export XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
"$sim" --for 120 --baud 0 firstgen:COM3:name=RK110 > "$work/sim.log" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break; sleep 0.05; done

fail() { echo "FAIL: $*"; exit 1; }

"$sim" --make-file "$work/good.bin" --product RK110 --size 20 > /dev/null
"$sim" --make-file "$work/other.bin" --product RK120 --size 4 > /dev/null

"$cli" --log-dir "$work" --json ports > "$work/ports.json"
grep -q '"port":"COM3".*"identified":true.*"name":"RK110"' "$work/ports.json" || fail "ports: $(cat "$work/ports.json")"

"$cli" --log-dir "$work" --json upgrade "$work/good.bin" > "$work/up.json" || fail "upgrade exit $?: $(tail -3 "$work/up.json")"
tail -1 "$work/up.json" | grep -q '"ok":true.*"status":"Update done!"' || fail "upgrade result: $(tail -1 "$work/up.json")"

status=0
"$cli" --log-dir "$work" upgrade "$work/other.bin" > "$work/wrong.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a file for another product must fail with status 1, got $status"
grep -q "Wrong file!" "$work/wrong.txt" || fail "$(cat "$work/wrong.txt")"

status=0
"$cli" --log-dir "$work" upgrade "$work/notes.txt" > "$work/fmt.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "File format incorrect!" "$work/fmt.txt" || fail "format check: $(cat "$work/fmt.txt")"

grep -q "CDlgDownloadUniteDev::ReadFile \[" "$work"/log/*.txt || fail "no trace records"
echo "1 passed, 0 failed"
