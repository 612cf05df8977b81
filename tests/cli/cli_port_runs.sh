#!/usr/bin/env bash
# Usage: cli_port_runs.sh KESTRIX_CLI KESTRIX_SIM
# The batch and multi-port commands with a handheld pulled mid-transfer: neither may end with
# exit status 0, and each names the handheld that did not get its image.
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"

# Two RK110 handhelds; the one on COM4 is pulled once its sixth block is stored.
plug() {
  rm -rf "$KESTRIX_PORT_MAP"
  start_sim "$work/sim.log" --for 200 --baud 0 firstgen:COM3:name=RK110 \
    'firstgen:COM4:name=RK110:faults=unplug-after-block:5'
  if ! { wait_for_port COM3 && wait_for_port COM4; }; then
    fail "the simulated handhelds did not appear: $(cat "$work/sim.log")"
  fi
}

mkdir -p "$work/fw"
"$sim" --make-file "$work/fw/a.bin" --product RK110 --size 16 > /dev/null
echo a.bin > "$work/fw/bin.ini"

plug
status=0
timeout 240 "$cli" --log-dir "$work" --json multiport "$work/fw/bin.ini" > "$work/mp.json" 2>&1 || status=$?
stop_sims
[ "$status" -eq 1 ] || fail "multiport with a pulled handheld must exit 1, got $status: $(tail -3 "$work/mp.json")"
result=$(grep '"event":"result"' "$work/mp.json" || true)
echo "$result" | grep -q '"ok":false' || fail "multiport result: $result"
echo "$result" | grep -q '"notDone":\[{"port":"COM4","file":"a.bin"' || fail "multiport must name COM4 a.bin: $result"
grep -q '"port":"COM3","file":"a.bin","status":"OK     : Update done!"' "$work/mp.json" || fail "COM3: $(cat "$work/mp.json")"
grep -q "All items have been installed." "$work/mp.json" && fail "multiport claimed every item installed"

# A batch with no count runs until Ctrl-C: once COM3 has its verdict and COM4 was pulled, the
# technician stops it.
plug
status=0
"$cli" --log-dir "$work" --json batch "$work/fw/a.bin" > "$work/batch.json" 2>&1 &
cli_pid=$!
for _ in $(seq 2400); do
  grep -q '"event":"removed"' "$work/batch.json" && grep -q 'OK               : Update done!' "$work/batch.json" && break
  sleep 0.1
done
kill -INT "$cli_pid"
wait "$cli_pid" || status=$?
stop_sims
[ "$status" -ne 0 ] || fail "batch with a pulled handheld must not exit 0: $(tail -3 "$work/batch.json")"
result=$(grep '"event":"result"' "$work/batch.json" || true)
echo "$result" | grep -q '"ok":false' || fail "batch result: $result"
echo "$result" | grep -q '"verdicts":1,"failed":0,"unfinished":1' || fail "batch counts: $result"
echo "$result" | grep -q '"cutShort":\[{"port":"COM4"' || fail "batch must name COM4: $result"

# More handhelds than the count: exactly that many are taken, each reaches its verdict, none is
# cut short, and the others see no erase.
rm -rf "$KESTRIX_PORT_MAP"
start_sim "$work/sim.log" --for 200 --baud 0 firstgen:COM3:name=RK110 firstgen:COM4:name=RK110 \
  firstgen:COM5:name=RK110 firstgen:COM6:name=RK110
wait_for_port COM6
status=0
timeout 240 "$cli" --log-dir "$work" --json batch --count 2 "$work/fw/a.bin" > "$work/count.json" 2>&1 || status=$?
stop_sims
[ "$status" -eq 0 ] || fail "batch --count 2 must exit 0, got $status: $(tail -3 "$work/count.json")"
result=$(grep '"event":"result"' "$work/count.json" || true)
echo "$result" | grep -q '"ok":true' || fail "count result: $result"
echo "$result" | grep -q '"verdicts":2,"failed":0,"unfinished":0' || fail "count counts: $result"
[ "$(grep -c '"event":"added"' "$work/count.json")" -eq 2 ] || fail "batch --count 2 took other than 2: $(cat "$work/count.json")"
for bad in "--count 0" "--count -1"; do
  status=0
  # shellcheck disable=SC2086
  "$cli" --log-dir "$work" batch $bad "$work/fw/a.bin" > "$work/bad.txt" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "batch $bad must be refused (exit 2), got $status"
done
[ "$failures" -eq 0 ] && pass

# Ctrl-C during a long multi-port run: the rows never started are counted, not listed one a line.
rm -rf "$KESTRIX_PORT_MAP"
mkdir -p "$work/many"
"$sim" --make-file "$work/many/0.bin" --product RK110 --size 4 > /dev/null
for i in $(seq 39); do cp "$work/many/0.bin" "$work/many/$i.bin"; done
seq 0 39 | sed 's/$/.bin/' > "$work/many/bin.ini"
start_sim "$work/sim.log" --for 200 --baud 115200 firstgen:COM3:name=RK110 firstgen:COM4:name=RK110
wait_for_port COM3 && wait_for_port COM4
"$cli" --log-dir "$work" multiport "$work/many/bin.ini" > "$work/many.txt" 2>&1 &
cli_pid=$!
for _ in $(seq 1200); do
  grep -q 'OK     : Update done!' "$work/many.txt" && break
  sleep 0.05
done
kill -INT "$cli_pid"
status=0
wait "$cli_pid" || status=$?
stop_sims
before=$failures
[ "$status" -eq 130 ] || fail "multiport stopped by Ctrl-C must exit 130, got $status"
grep -qE '^[0-9]+ installed, [0-9]+ failed, [1-9][0-9]* not started\.$' "$work/many.txt" ||
  fail "no summary of the rows not started: $(tail -5 "$work/many.txt")"
[ "$(grep -c '^Not installed:' "$work/many.txt")" -le 2 ] ||
  fail "rows never started were listed: $(grep -c '^Not installed:' "$work/many.txt") lines"
[ "$failures" -eq "$before" ] && pass
finish
