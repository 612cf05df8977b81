#!/usr/bin/env bash
# Usage: cli_capture.sh KESTRIX_CLI KESTRIX_SIM
# An upgrade captured with --capture, read back with capture summary and show, and played back
# with kestrix-sim replay: the same upgrade goes through, another file is caught at the frame
# where it departs, and kestrix-sim's exit status says so. A batch, a multi-port run and a port
# listing, captured, are summed up a line per port with the outcome each had. A run refused
# before it touches a port leaves no capture; an update file too large for the product is
# refused without being read through for the capture's header.
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"
"$sim" --make-file "$work/fw.bin" --product RK110 --size 8 > /dev/null
"$sim" --make-file "$work/other.bin" --product RK110 --size 9 > /dev/null

# A file that is not there: refused before any port, and no capture stands in the way of the
# same command once the file is there.
for attempt in 1 2; do
  status=0
  "$cli" --log-dir "$work" --capture "$work/field.jsonl" upgrade --port COM3 "$work/fw/RK110.bin" \
    > "$work/refused.txt" 2>&1 || status=$?
  { [ "$status" -eq 1 ] && grep -q "Wrong file!" "$work/refused.txt" &&
    grep -q "no capture was written to .*field.jsonl" "$work/refused.txt" &&
    [ ! -e "$work/field.jsonl" ]; } ||
    fail "refused run $attempt: $status, $(ls "$work") $(cat "$work/refused.txt")"
done

# The field's loader leaves the end of the upgrade unanswered, as a first-generation loader may.
start_sim "$work/sim.log" --for 90 --baud 0 firstgen:COM3:name=RK110:faults=drop:C3@0
wait_for_port COM3
"$cli" --log-dir "$work" --capture "$work/field.jsonl" upgrade --port COM3 "$work/fw.bin" \
  > "$work/up.txt" 2>&1 || fail "captured upgrade: $(tail -3 "$work/up.txt")"
# 3 GiB, sparse: refused by its size, never hashed for the header first (that took 39 s).
truncate -s 3G "$work/huge.bin"
status=0
timeout 30 "$cli" --log-dir "$work" --capture "$work/huge.jsonl" upgrade --port COM3 \
  "$work/huge.bin" > "$work/huge.txt" 2>&1 || status=$?
{ [ "$status" -eq 1 ] && grep -q "Wrong file!" "$work/huge.txt" &&
  grep -q '"size":3221225472' "$work/huge.jsonl" && grep -q '"sha256":""' "$work/huge.jsonl"; } ||
  fail "a file too large: $status $(cat "$work/huge.txt") $(head -1 "$work/huge.jsonl")"
stop_sims
[ "$(stat -c %a "$work/field.jsonl")" = 600 ] || fail "the capture is not 0600"

# A capture file is never taken over: another run needs a new name.
status=0
"$cli" --log-dir "$work" --capture "$work/field.jsonl" ports > "$work/again.txt" 2>&1 || status=$?
{ [ "$status" -eq 1 ] && grep -q "holds a capture already" "$work/again.txt"; } ||
  fail "an existing capture reused: $status $(cat "$work/again.txt")"

"$cli" capture summary "$work/field.jsonl" > "$work/summary.txt" || fail "summary exit $?"
grep -q '^COM3 *firstgen *done .* 0 marked, step end$' "$work/summary.txt" ||
  fail "summary: $(cat "$work/summary.txt")"
"$cli" capture show "$work/field.jsonl" > "$work/show.txt" || fail "show exit $?"
grep -q 'EraseFlash (9 bytes): address 0x08004000' "$work/show.txt" || fail "show: $(head -8 "$work/show.txt")"
grep -q 'unknown' "$work/show.txt" && fail "show has an unknown frame"
# Nothing of a clean upgrade is marked: the other families' name questions are probes.
"$cli" --json capture show "$work/field.jsonl" | tail -n +2 > "$work/show.json"
grep -v '"errors":\[\]' "$work/show.json" > "$work/marked.txt"
[ -s "$work/marked.txt" ] && fail "a frame of a clean upgrade marked: $(cat "$work/marked.txt")"
grep -q '"family":"newgen".*"step":"identify".*"probe":true' "$work/show.json" ||
  fail "no probe shown: $(head -5 "$work/show.json")"

# Played back: today's kestrix-cli with the same file goes through.
start_sim "$work/replay.log" --for 10 replay:COM3:capture="$work/field.jsonl"
replay_pid=$sim_pid
wait_for_port COM3
"$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" > "$work/replayed.txt" 2>&1 ||
  fail "replayed upgrade: $(tail -3 "$work/replayed.txt")"
status=0
wait "$replay_pid" || status=$?
{ [ "$status" -eq 0 ] && grep -q "every one of the recording's .* frames came as recorded" "$work/replay.log"; } ||
  fail "replay: $status $(cat "$work/replay.log")"

# Another file: the replay names the frame and byte where the host left the recording.
start_sim "$work/replay2.log" --for 30 replay:COM3:capture="$work/field.jsonl"
replay_pid=$sim_pid
wait_for_port COM3
"$cli" --log-dir "$work" upgrade --port COM3 "$work/other.bin" > "$work/departed.txt" 2>&1 &&
  fail "an upgrade that left the recording went through"
status=0
wait "$replay_pid" || status=$?
{ [ "$status" -eq 1 ] && grep -q "departs from the recording at byte 2: recorded 0xc3, sent 0xc1" "$work/replay2.log"; } ||
  fail "departure: $status $(cat "$work/replay2.log")"
# Each other command that talks to handhelds, captured: capture summary reads one line per port
# with the outcome the run had there.
mkdir -p "$work/fw"
cp "$work/fw.bin" "$work/fw/a.bin"
echo a.bin > "$work/fw/bin.ini"
# name | handhelds | command | its exit status | "PORT OUTCOME" of each port, sorted
runs=(
  "batch|firstgen:COM3:name=RK110 firstgen:COM4:name=RK110|batch --count 2 $work/fw.bin|0|COM3 done,COM4 done"
  "multiport|firstgen:COM3:name=RK110 firstgen:COM4:name=RK110:faults=unplug-after-block:0|multiport $work/fw/bin.ini|1|COM3 done,COM4 pulled"
  "ports|firstgen:COM3:name=RK110 newgen:COM4:name=PQ380|ports|0|COM3 identified,COM4 identified"
)
for row in "${runs[@]}"; do
  IFS='|' read -r name specs command want_status want <<< "$row"
  read -ra sims <<< "$specs"
  read -ra args <<< "$command"
  rm -rf "$KESTRIX_PORT_MAP"
  start_sim "$work/sim-$name.log" --for 120 --baud 0 "${sims[@]}"
  for port in $(spec_ports "${sims[@]}"); do wait_for_port "$port" || fail "$name: $port never came"; done
  status=0
  timeout 100 "$cli" --log-dir "$work" --capture "$work/$name.jsonl" "${args[@]}" > "$work/$name.txt" 2>&1 ||
    status=$?
  stop_sims
  [ "$status" -eq "$want_status" ] || fail "$name ended $status: $(tail -3 "$work/$name.txt")"
  got=$("$cli" --json capture summary "$work/$name.jsonl" 2>&1 |
    sed -n 's/^{"port":"\([^"]*\)".*"outcome":"\([^"]*\)".*/\1 \2/p' | sort | paste -sd, -)
  [ "$got" = "$want" ] || fail "$name: summary '$got', expected '$want': $("$cli" capture summary "$work/$name.jsonl" 2>&1)"
done

[ "$failures" -eq 0 ] && pass
finish
