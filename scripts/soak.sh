#!/usr/bin/env bash
# A bounded soak of the port runs: 8 simulated handhelds, pulled and plugged at random, first
# through one long batch run, then through multi-port runs one after the other.
#   scripts/soak.sh SECONDS        (the release build must exist: scripts/build.sh)
# It fails on a row that ends without a verdict, an exit status 0 while a handheld did not get
# its "OK" verdict, a run that never ends, and a batch run whose threads or memory grow.
# Works as root and as an ordinary user (everything it makes is under a private temporary
# folder). Set KESTRIX_BUILD for another build tree.
set -euo pipefail
seconds=${1:?usage: scripts/soak.sh SECONDS}
cd "$(dirname "$0")/.."
build=${KESTRIX_BUILD:-build}
cli=$(pwd)/$build/apps/cli/kestrix-cli
sim=$(pwd)/$build/sim/kestrix-sim
if ! [ -x "$cli" ] || ! [ -x "$sim" ]; then
  echo "soak: build kestrix-cli and kestrix-sim first (scripts/build.sh)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-soak.XXXXXX")
ports=$work/ports
mkdir -p "$ports" "$work/fw"
chmod 700 "$work" "$ports"
export KESTRIX_PORT_MAP=$ports
failures=0
fail() { echo "soak: FAIL: $*" >&2; failures=$((failures + 1)); }

declare -A simpid=()
coms=(3 4 5 6 7 8 9 10)
plug() {  # plug COM$1 in; a few take their time to erase, to widen the windows for pulls
  local erase=$(( RANDOM % 3 == 0 ? 400 : 0 ))
  "$sim" --port-map "$ports" "firstgen:COM$1:name=RK110:erase-ms=$erase" >/dev/null 2>&1 &
  simpid[$1]=$!
  for _ in $(seq 100); do [ -e "$ports/cdc/COM$1" ] && return 0; sleep 0.02; done
  fail "COM$1 was not plugged in"
}
pull() {  # the cable goes: the simulator unplugs on SIGINT
  local pid=${simpid[$1]:-}
  [ -n "$pid" ] || return 0
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  simpid[$1]=
}
# How long a pulled cable stays out: half a second or more, as a hand takes.
away() { sleep "$((RANDOM % 2)).$((RANDOM % 10 + 5))"; }
cleanup() {
  for c in "${coms[@]}"; do pull "$c"; done
  if [ -n "${clipid:-}" ]; then kill -INT "$clipid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
clipid=

"$sim" --make-file "$work/fw/a.bin" --product RK110 --size 8 >/dev/null
"$sim" --make-file "$work/fw/b.bin" --product RK110 --size 4 >/dev/null
printf 'a.bin\r\nb.bin\r\n' > "$work/fw/bin.ini"

# The rows of a --json log: per row its last status, and whether it was removed; prints
#   "<port> <removed 0|1> <last status>"  for every row (rows are keyed by port and file).
rows() {
  awk '
    function field(name,   m) {
      if (match($0, "\"" name "\":\"[^\"]*\"")) { m = substr($0, RSTART, RLENGTH); sub("^\"" name "\":\"", "", m); sub("\"$", "", m); return m }
      return ""
    }
    /"event":"(added|status|removed)"/ {
      key = field("port") "|" field("file")
      if ($0 ~ /"event":"added"/) { n++; id[key] = n; name[n] = key; removed[n] = 0 }
      i = id[key]
      if ($0 ~ /"event":"removed"/) { removed[i] = 1; delete id[key]; next }
      last[i] = field("status")
    }
    END { for (i = 1; i <= n; i++) printf "%s %d %s\n", name[i], removed[i], last[i] }
  ' "$1"
}
verdict() { case "$1" in OK*|NG*) return 0 ;; *) return 1 ;; esac; }
# Threads and resident memory (KiB) of a process.
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Waits (up to $2 s) until every row still listed in batch log $1 shows its verdict and every
# handheld plugged in has such a row (none was lost).
settled() {
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    local listed open lost=0
    listed=$(rows "$1" | awk '$2 == 0')
    open=$(echo "$listed" | cut -d' ' -f3- | grep -cv '^\(OK\|NG\)' || true)
    for c in "${coms[@]}"; do echo "$listed" | grep -q "^COM$c|" || lost=$((lost + 1)); done
    [ "$open" -eq 0 ] && [ "$lost" -eq 0 ] && return 0
    sleep 0.5
  done
  return 1
}
# The fewest threads a process shows over about 2 s: a scan or a worker that is just ending
# comes and goes, a leaked thread stays.
fewest_threads() {
  local least=1000000 n
  for _ in 1 2 3 4 5 6 7 8; do n=$(threads "$1"); [ "$n" -lt "$least" ] && least=$n; sleep 0.25; done
  echo "$least"
}

start=$SECONDS
batchEnd=$((start + seconds / 2))

# --- one long batch run ---------------------------------------------------------------------
for c in "${coms[@]}"; do plug "$c"; done
"$cli" --log-dir "$work" --json batch "$work/fw/a.bin" > "$work/batch.json" 2> "$work/batch.err" &
clipid=$!
settled "$work/batch.json" 60 || fail "batch: the first 8 handhelds got no verdict within 60 s"
threads0=$(fewest_threads "$clipid"); rss0=$(rss "$clipid")
pulls=0
while [ $SECONDS -lt $batchEnd ] || [ $pulls -lt 4 ]; do
  c=${coms[$((RANDOM % ${#coms[@]}))]}
  pull "$c"; pulls=$((pulls + 1))
  away
  plug "$c"
  sleep "0.$((RANDOM % 9 + 1))"
  # Often the one just plugged in again, while its upgrade is at work.
  if [ $((RANDOM % 2)) -eq 0 ]; then pull "$c"; pulls=$((pulls + 1)); away; plug "$c"; fi
done
settleStart=$SECONDS
settled "$work/batch.json" 60 ||
  fail "batch: 60 s after the last plug, handhelds without a row or rows without a verdict: $(rows "$work/batch.json" | awk '$2 == 0' | tr '\n' ';')"
settleEnd=$SECONDS
threads1=$(fewest_threads "$clipid"); rss1=$(rss "$clipid")
kill -INT "$clipid"
status=0; wait "$clipid" || status=$?
clipid=
cutShort=$(rows "$work/batch.json" | awk '$2 == 1' | while read -r _ _ last; do verdict "$last" || echo x; done | wc -l)
notOk=$(rows "$work/batch.json" | cut -d' ' -f3- | grep -cv '^OK' || true)
echo "soak: batch: $(rows "$work/batch.json" | wc -l) connections, $pulls pulls, $cutShort cut short, exit $status, threads $threads0 -> $threads1, memory ${rss0} -> ${rss1} KiB, all rows settled $((settleEnd - settleStart)) s after the last plug"
grep -q '"event":"result"' "$work/batch.json" || fail "batch: no result at the end"
if [ "$status" -eq 0 ] && [ "$notOk" -gt 0 ]; then fail "batch: exit 0 with $notOk handhelds without their OK verdict"; fi
if [ "$cutShort" -gt 0 ] && ! grep '"event":"result"' "$work/batch.json" | grep -q '"ok":false'; then
  fail "batch: $cutShort cut short, yet the result says ok"
fi
# Idle before and after: every worker has ended both times.
[ "$threads1" -le "$threads0" ] || fail "batch: threads grew from $threads0 to $threads1"
[ "$rss1" -le $((rss0 + rss0 / 4 + 8192)) ] || fail "batch: memory grew from $rss0 to $rss1 KiB"

# --- multi-port runs, one after the other -----------------------------------------------------
rounds=0
while [ $SECONDS -lt $((start + seconds)) ] || [ $rounds -eq 0 ]; do
  rounds=$((rounds + 1))
  for c in "${coms[@]}"; do [ -n "${simpid[$c]:-}" ] || plug "$c"; done
  log=$work/multiport-$rounds.json
  timeout 180 "$cli" --log-dir "$work" --json multiport "$work/fw/bin.ini" > "$log" 2> "$log.err" &
  clipid=$!
  # Up to two handhelds pulled at random moments of the run; one may come back during it.
  for _ in $(seq $((RANDOM % 3))); do
    sleep "$((RANDOM % 2)).$((RANDOM % 10))"
    c=${coms[$((RANDOM % ${#coms[@]}))]}
    pull "$c"
    if [ $((RANDOM % 2)) -eq 0 ]; then away; plug "$c"; fi
  done
  status=0; wait "$clipid" || status=$?
  clipid=
  [ "$status" -ne 124 ] || { fail "multiport round $rounds: no end within 180 s"; continue; }
  grep -q '"event":"result"' "$log" || fail "multiport round $rounds: no result at the end (exit $status)"
  open=$(rows "$log" | awk '$2 == 0' | cut -d' ' -f3- | grep -cv '^\(OK\|NG\)' || true)
  [ "$open" -eq 0 ] || fail "multiport round $rounds: $open rows ended without a verdict (exit $status): $(rows "$log" | awk '$2 == 0' | grep -v ' \(OK\|NG\)' | tr '\n' ';') $(grep '"event":"result"' "$log")"
  notOk=$(rows "$log" | cut -d' ' -f3- | grep -cv '^OK' || true)
  echo "soak: multiport run $rounds: exit $status, $notOk of $(rows "$log" | wc -l) pairs not OK"
  if [ "$status" -eq 0 ] && [ "$notOk" -gt 0 ]; then
    fail "multiport round $rounds: exit 0 with $notOk pairs not done: $(rows "$log" | grep -v ' OK' | tr '\n' ';')"
  fi
done
echo "soak: multiport: $rounds runs"

if [ "$failures" -gt 0 ]; then echo "soak: $failures failure(s) in $((SECONDS - start)) s" >&2; exit 1; fi
echo "soak: passed in $((SECONDS - start)) s"
