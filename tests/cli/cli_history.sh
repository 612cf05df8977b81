#!/usr/bin/env bash
# Usage: cli_history.sh KESTRIX_CLI KESTRIX_SIM
# Every upgrade leaves one row in the upgrade history with its outcome; a program killed during
# its upgrade leaves a row that reads "interrupted"; a history that cannot be kept is said once
# on stderr and the upgrade ends as it would without it.
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"
start_sim "$work/sim.log" --for 120 --baud 0 newgen:COM3:name=PQ380 "newgen:COM4:name=PQ380:faults=delay:2A@0=20000"
if ! wait_for_port COM3 || ! wait_for_port COM4; then
  fail "the simulated ports never came"
  finish
  exit
fi
"$sim" --make-file "$work/fw.bin" --product PQ380 --size 8 > /dev/null
printf 'not an image' > "$work/junk.bin"
history_rows() { "$cli" --json history --limit 0; }
digest=$(sha256sum "$work/fw.bin" | cut -d' ' -f1)

# Done, and a refused file: one row each, from the run's own result.
"$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" > /dev/null 2>&1 || fail "upgrade on COM3"
"$cli" --log-dir "$work" upgrade --product PQ380 "$work/junk.bin" > /dev/null 2>&1 && fail "junk accepted"
rows=$(history_rows)
[ "$(grep -c . <<< "$rows")" -eq 2 ] || fail "two rows expected: $rows"
grep -q "\"port\":\"COM3\".*\"handheld_name\":\"PQ380\".*\"file_sha256\":\"$digest\".*\"outcome\":\"done\",\"step\":\"done\",\"code\":0,\"verdict\":\"Update done!\"" <<< "$rows" ||
  fail "the done row: $rows"
grep -q '"file_name":"junk.bin".*"outcome":"failed","step":"file".*"verdict":"Wrong file!"' <<< "$rows" ||
  fail "the refused row: $rows"

# Killed outright while the handheld erases: the row it left reads interrupted.
"$cli" --log-dir "$work" --json upgrade --port COM4 "$work/fw.bin" > "$work/killed.json" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q 'Erase flash' "$work/killed.json" && break; sleep 0.05; done
kill -9 "$pid"; wait "$pid" 2>/dev/null
"$cli" --json history --outcome interrupted | grep -q '"port":"COM4"' ||
  fail "no interrupted row: $(history_rows)"

# Only the outcome asked for, as CSV with its header.
csv=$("$cli" history --outcome "done" --csv)
if [ "$(grep -c . <<< "$csv")" -ne 2 ] || ! head -1 <<< "$csv" | grep -q '^id,started,ended,station'; then
  fail "csv: $csv"
fi

# A damaged file is moved aside once and a new one started; the upgrade is done all the same.
history_file=$XDG_DATA_HOME/kestrix/history.sqlite
rm -f "$history_file"-wal "$history_file"-shm
head -c 8192 /dev/zero | tr '\0' 'x' > "$history_file"
"$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" > "$work/out.txt" 2> "$work/err.txt" ||
  fail "upgrade beside a damaged history: $(cat "$work/err.txt")"
grep -q 'Update done!' "$work/out.txt" || fail "$(cat "$work/out.txt")"
[ "$(grep -c 'moved aside' "$work/err.txt")" -eq 1 ] || fail "damaged history: $(cat "$work/err.txt")"
[ "$(history_rows | grep -c .)" -eq 1 ] || fail "the new history: $(history_rows)"

# A place where it cannot be kept: said once, the upgrade goes on; turned off: nothing said.
XDG_DATA_HOME=$work/fw.bin "$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" \
  > "$work/out.txt" 2> "$work/err.txt" || fail "upgrade without a history: $(cat "$work/err.txt")"
[ "$(grep -c 'the upgrade history' "$work/err.txt")" -eq 1 ] || fail "unkept history: $(cat "$work/err.txt")"
KESTRIX_HISTORY=off "$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" > /dev/null 2> "$work/err.txt" ||
  fail "upgrade with the history off"
[ -s "$work/err.txt" ] && fail "history off, yet: $(cat "$work/err.txt")"
[ "$(history_rows | grep -c .)" -eq 1 ] || fail "rows added while off: $(history_rows)"

[ "$failures" -eq 0 ] && pass
finish
