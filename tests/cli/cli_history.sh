#!/usr/bin/env bash
# Usage: cli_history.sh KESTRIX_CLI KESTRIX_SIM
# Every upgrade leaves one row in the upgrade history with its outcome; a program killed during
# its upgrade leaves a row that reads "interrupted"; a history that cannot be kept (damaged,
# unkept, a full disk) is said once on stderr and the upgrade ends as it would without it; two
# batches of eight at once record every attempt once; a line's PostgreSQL store gets a run's
# rows and is read by `history`, its password never shown.
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"
start_sim "$work/sim.log" --for 120 --baud 0 newgen:COM3:name=PQ380 "newgen:COM4:name=PQ380:faults=delay:2A@0=20000" \
  "newgen:COM15:name=PQ380:faults=delay-all:60"
if ! wait_for_port COM3 || ! wait_for_port COM4 || ! wait_for_port COM15; then
  fail "the simulated ports never came"
  finish
  exit
fi
"$sim" --make-file "$work/fw.bin" --product PQ380 --size 8 > /dev/null
"$sim" --make-file "$work/fw64.bin" --product PQ380 --size 64 > /dev/null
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

# Killed outright a third into the write (32 blocks, each reply held 60 ms): the row keeps its
# step, the bytes written (as of the last tenth it told), the handheld and the time it ran.
"$cli" --log-dir "$work" --json upgrade --port COM15 "$work/fw64.bin" > "$work/killed.json" 2>&1 &
pid=$!
for _ in $(seq 400); do grep -q '"done":1[0-5],' "$work/killed.json" && break; sleep 0.02; done
kill -9 "$pid"; wait "$pid" 2>/dev/null
row=$("$cli" --json history --outcome interrupted --port COM15)
grep -q '"handheld_name":"PQ380".*"step":"blocks"' <<< "$row" || fail "the killed row's step: $row"
bytes=$(sed -n 's/.*"bytes_written":\([0-9]*\).*/\1/p' <<< "$row")
duration=$(sed -n 's/.*"duration_ms":\([0-9]*\).*/\1/p' <<< "$row")
{ [ "${bytes:-0}" -gt 0 ] && [ "$bytes" -lt 65536 ] && [ "${duration:-0}" -gt 0 ]; } ||
  fail "the killed row's bytes and time: $row"

# Only the outcome asked for, as CSV with its header.
csv=$("$cli" history --outcome "done" --csv)
if [ "$(grep -c . <<< "$csv")" -ne 2 ] || ! head -1 <<< "$csv" | grep -q '^id,started,ended,station'; then
  fail "csv: $csv"
fi

# The station's name from kestrix.conf, in the rows and as a column of the table.
mkdir -p "$XDG_CONFIG_HOME/kestrix"
echo 'station=bench-7' > "$XDG_CONFIG_HOME/kestrix/kestrix.conf"
"$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" > /dev/null 2>&1 || fail "upgrade at bench-7"
table=$("$cli" history --limit 1)
head -1 <<< "$table" | grep -q '^STARTED  *STATION  *PRODUCT  *PORT ' || fail "the table's header: $table"
grep -q '  bench-7  *PQ380  *COM3  *done ' <<< "$table" || fail "the station's column: $table"
"$cli" doctor > "$work/doctor.txt" 2>&1
tr -s ' \n' ' ' < "$work/doctor.txt" |
  grep -q "Upgrade history ok station bench-7, file $XDG_DATA_HOME/kestrix/history.sqlite" ||
  fail "doctor's history line: $(cat "$work/doctor.txt")"
rm "$XDG_CONFIG_HOME/kestrix/kestrix.conf"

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

stop_sims

# Two batches of eight at once, each its own program and handhelds, on one history file: every
# attempt is recorded once, and "database is locked" never reaches the technician.
rm -f "$history_file" "$history_file"-wal "$history_file"-shm
"$sim" --make-file "$work/rk.bin" --product RK110 --size 8 > /dev/null
batch_pids=()
for line in a b; do
  specs=()
  for n in 1 2 3 4 5 6 7 8; do specs+=("firstgen:COM$((n + 2)):name=RK110"); done
  start_sim "$work/sim-$line.log" --port-map "$work/ports-$line" --for 200 --baud 0 "${specs[@]}"
  wait_for_port COM10 "$work/ports-$line" || fail "line $line: the simulated ports never came"
done
for line in a b; do
  KESTRIX_PORT_MAP=$work/ports-$line timeout 180 "$cli" --log-dir "$work" batch --count 8 "$work/rk.bin" \
    > "$work/batch-$line.txt" 2>&1 &
  batch_pids+=("$!")
done
for p in "${batch_pids[@]}"; do wait "$p" || fail "a batch of eight ended $?: $(cat "$work"/batch-*.txt)"; done
stop_sims
grep -qi 'locked\|busy' "$work"/batch-*.txt && fail "the technician saw: $(grep -i 'locked\|busy' "$work"/batch-*.txt)"
rows=$(history_rows)
[ "$(grep -c '"outcome":"done"' <<< "$rows")" -eq 16 ] || fail "16 done rows expected: $rows"
[ "$(grep -o '"id":"[0-9a-f]*"' <<< "$rows" | sort -u | grep -c .)" -eq 16 ] || fail "ids: $rows"

# A full disk: said once, and the upgrade ends as it would. Mounting a small tmpfs takes root.
start_sim "$work/sim.log" --for 120 --baud 0 newgen:COM3:name=PQ380
wait_for_port COM3 || fail "COM3 never came back"
full=$work/full
mkdir -p "$full"
if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=512k,mode=0700 tmpfs "$full" 2> /dev/null; then
  echo "SKIP: a full disk needs a small tmpfs of its own, which only root can mount"
else
  XDG_DATA_HOME=$full "$cli" --json history > /dev/null 2>&1  # the file made while there is room
  head -c 1M /dev/zero > "$full/filler" 2> /dev/null
  XDG_DATA_HOME=$full "$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" \
    > "$work/out.txt" 2> "$work/err.txt" || fail "upgrade beside a full disk: $(cat "$work/err.txt")"
  grep -q 'Update done!' "$work/out.txt" || fail "beside a full disk: $(cat "$work/out.txt")"
  [ "$(grep -c 'is full' "$work/err.txt")" -eq 1 ] || fail "a full disk said once: $(cat "$work/err.txt")"
  umount "$full"
fi

# A line's shared store: a PostgreSQL server of this script's own, on a socket in a private
# folder, run as an unprivileged account when the script runs as root (initdb refuses root).
pg_bin=$(find /usr/lib/postgresql/*/bin -maxdepth 1 -name initdb 2> /dev/null | sort -V | tail -1)
pg_bin=${pg_bin%/initdb}
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(runuser -u nobody --)
if [ -z "$pg_bin" ]; then
  echo "SKIP: the shared history needs PostgreSQL's server (no /usr/lib/postgresql/*/bin/initdb)"
elif [ "$(id -u)" -eq 0 ] && ! command -v runuser > /dev/null; then
  echo "SKIP: as root, PostgreSQL's server must run as nobody, and runuser is missing"
else
  pg=$(mktemp -d /tmp/kestrix-pg.XXXXXX)
  [ "$(id -u)" -eq 0 ] && chown nobody "$pg"
  pg_ctl() { (cd "$pg" && "${as_user[@]}" "$pg_bin/pg_ctl" -D "$pg/data" "$@" > /dev/null 2>&1); }
  stop_pg() { pg_ctl -m fast -w stop; rm -rf "$pg"; }
  trap 'stop_pg; cleanup' EXIT
  (cd "$pg" && "${as_user[@]}" "$pg_bin/initdb" -D "$pg/data" -U kestrix -A trust --no-sync > "$pg/initdb.log" 2>&1) ||
    fail "initdb: $(cat "$pg/initdb.log")"
  printf "listen_addresses = ''\nunix_socket_directories = '%s'\nfsync = off\n" "$pg" >> "$pg/data/postgresql.conf"
  pg_ctl -l "$pg/server.log" -w start || fail "the server did not start: $(cat "$pg/server.log")"
  # A station of its own: its file holds no rows of the cases above to pass on.
  export KESTRIX_HISTORY_URL="postgresql://kestrix:Line-Secret-42@/postgres?host=$pg"
  export XDG_DATA_HOME=$work/station
  "$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" > "$work/out.txt" 2> "$work/err.txt" ||
    fail "upgrade into the shared store: $(cat "$work/err.txt")"
  [ -s "$work/err.txt" ] && fail "shared store: $(cat "$work/err.txt")"
  shared=$("$cli" --json history 2>&1)
  [ "$(grep -c '"outcome":"done"' <<< "$shared")" -eq 1 ] || fail "the shared store's rows: $shared"
  # Doctor names the server, says it answers, and never shows the password.
  "$cli" doctor > "$work/doctor.txt" 2>&1
  tr -s ' \n' ' ' < "$work/doctor.txt" | grep -q "the line's server postgresql://kestrix@$pg/postgres answers" ||
    fail "doctor with the server up: $(cat "$work/doctor.txt")"
  grep -q 'Line-Secret-42' "$work/doctor.txt" && fail "doctor showed the password: $(cat "$work/doctor.txt")"
  grep -q "\"file_sha256\":\"$digest\"" <<< "$shared" || fail "the shared row: $shared"
  # Down: the upgrade goes on, the trouble is said once without the password; up again, the
  # row that waited on the station arrives, and `history` reads it from the server.
  pg_ctl -m fast -w stop
  "$cli" --log-dir "$work" upgrade --port COM3 "$work/fw.bin" > "$work/out.txt" 2> "$work/err.txt" ||
    fail "upgrade while the shared store is down: $(cat "$work/err.txt")"
  grep -q 'Update done!' "$work/out.txt" || fail "$(cat "$work/out.txt")"
  [ "$(grep -c 'cannot be reached' "$work/err.txt")" -eq 1 ] || fail "server down: $(cat "$work/err.txt")"
  grep -q 'Line-Secret-42' "$work/err.txt" && fail "the password was shown: $(cat "$work/err.txt")"
  "$cli" history > "$work/out.txt" 2> "$work/err.txt" && fail "history read with the server down"
  grep -q 'Line-Secret-42' "$work/err.txt" && fail "the password was shown: $(cat "$work/err.txt")"
  # Doctor with the server down, its address in kestrix.conf this time: a warning, no password.
  echo "history.url=$KESTRIX_HISTORY_URL" > "$XDG_CONFIG_HOME/kestrix/kestrix.conf"
  KESTRIX_HISTORY_URL='' "$cli" doctor > "$work/doctor.txt" 2>&1
  grep -q '^Upgrade history  *warning' "$work/doctor.txt" || fail "doctor with the server down: $(cat "$work/doctor.txt")"
  grep -q 'Line-Secret-42' "$work/doctor.txt" && fail "doctor showed the password: $(cat "$work/doctor.txt")"
  rm "$XDG_CONFIG_HOME/kestrix/kestrix.conf"
  pg_ctl -l "$pg/server.log" -w start || fail "the server did not start again"
  [ "$("$cli" --json history 2>&1 | grep -c '"outcome":"done"')" -eq 2 ] ||
    fail "after the server came back: $("$cli" --json history 2>&1)"
  unset KESTRIX_HISTORY_URL
fi

[ "$failures" -eq 0 ] && pass
finish
