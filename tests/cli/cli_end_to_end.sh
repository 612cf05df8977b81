#!/usr/bin/env bash
# Usage: cli_end_to_end.sh KESTRIX_CLI KESTRIX_SIM
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"
start_sim "$work/sim.log" --for 120 --baud 0 firstgen:COM3:name=RK110
wait_for_port COM3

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
{ [ "$status" -eq 1 ] && grep -q "File format incorrect!" "$work/fmt.txt"; } || fail "format check: $(cat "$work/fmt.txt")"

# The handheld kept the file's image (its last 20 KiB, after the model's header): unplugged, it
# tells what its flash holds.
stop_sims
image=$(tail -c $((20 * 1024)) "$work/good.bin" | sha256sum | cut -d' ' -f1)
grep -q "^COM3: the flash holds $((20 * 1024)) bytes, SHA-256 $image\$" "$work/sim.log" ||
  fail "the flash: $(cat "$work/sim.log")"

grep -q "CDlgDownloadUniteDev::ReadFile \[" "$work"/log/*.txt || fail "no trace records"
[ "$failures" -eq 0 ] && pass
finish
