#!/usr/bin/env bash
# Every failure names its cause beside the unchanged status text: on stderr, and as fields of
# the --json result; retries are told as they happen. A handheld of another family is refused
# at once, the same words either way round, and never erased or written.
# Usage: cli_causes.sh KESTRIX_CLI KESTRIX_SIM
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"

mk() { "$sim" --make-file "$work/$1" --product "$2" --size "${3:-8}" > /dev/null; }
mk rk110.bin RK110
mk pq380.bin PQ380

# case NAME EXPECTED_STATUS 'TEXT1|TEXT2...' SIM_SPEC ARGS... : one handheld served for the
# command; texts as in cli_cases.sh (out:, err:, !).
case_with() {
  local name=$1 want=$2 texts=$3 spec=$4; shift 4
  start_sim "$work/sim.log" --for 120 --baud 0 "$spec"
  wait_for_port "$(spec_ports "$spec")"
  local status=0
  "$cli" --log-dir "$work" "$@" > "$work/stdout" 2> "$work/stderr" || status=$?
  stop_sims
  local out err ok=1
  out=$(cat "$work/stdout")
  err=$(cat "$work/stderr")
  [ "$status" -eq "$want" ] || ok=0
  local IFS='|' t
  for t in $texts; do
    case $t in
      out:*) { grep -qF -- "${t#out:}" <<< "$out" && ! grep -qF -- "${t#out:}" <<< "$err"; } || ok=0 ;;
      err:*) { grep -qF -- "${t#err:}" <<< "$err" && ! grep -qF -- "${t#err:}" <<< "$out"; } || ok=0 ;;
      sim:*) grep -qF -- "${t#sim:}" "$work/sim.log" || ok=0 ;;
      !sim:*) ! grep -qF -- "${t#!sim:}" "$work/sim.log" || ok=0 ;;
      !*) ! grep -qF -- "${t#!}" <<< "$out$err" || ok=0 ;;
      *) grep -qF -- "$t" <<< "$out$err" || ok=0 ;;
    esac
  done
  if [ $ok -eq 1 ]; then
    pass
  else
    fail "$name: status $status (want $want)"
    echo "  stdout:"; indent <<< "$out"
    echo "  stderr:"; indent <<< "$err"
    echo "  sim:"; indent < "$work/sim.log"
  fi
}

# The same status text as ever on stdout; the cause on stderr.
case_with "silent block" 1 \
  "out:Communication failure, please exit.|err:block 2 of 5: no answer from the handheld|out:no answer, trying again 2/3" \
  newgen:COM5:name=PQ380:faults=silent-from-block:1 upgrade --product PQ380 "$work/pq380.bin"
case_with "refused block" 1 \
  "out:Communication failure, please exit.|err:block 3 of 5: the handheld refused it (status 0x85)" \
  newgen:COM5:name=PQ380:faults=refuse:2C@2=85 upgrade --product PQ380 "$work/pq380.bin"
case_with "hang-up" 1 \
  "out:Communication failure, please exit.|err:block 2 of 4: the port went away" \
  firstgen:COM3:name=RK110:faults=unplug-after-block:0 upgrade --product RK110 "$work/rk110.bin"
case_with "refused erase" 1 "out:Erase failure, please exit.|err:erase: the handheld refused it (status 0x81)" \
  "newgen:COM5:name=PQ380:faults=refuse:2A@0=81" upgrade --product PQ380 "$work/pq380.bin"
case_with "refused check, as JSON" 1 \
  '"status":"Check failure, please exit."|"cause":"image check: the handheld refused it (status 0x85)"|"step":"check"|"answer":"refused"|"statusByte":133' \
  "newgen:COM5:name=PQ380:faults=refuse:15@0=85" --json upgrade --product PQ380 "$work/pq380.bin"
case_with "silent block, as JSON" 1 \
  '"event":"retry"|"attempt":2|"attempts":3|"step":"blocks"|"block":2|"blocks":5|"answer":"silent"' \
  newgen:COM5:name=PQ380:faults=silent-from-block:1 --json upgrade --product PQ380 "$work/pq380.bin"

# A handheld of another family: refused within the scan, the same words both ways, its flash
# untouched (the simulator tells of every flash that holds something when it stops).
case_with "RK110 asked for, PQ380 there" 1 "err:COM5 holds PQ380, not RK110|!Update done!|!sim:flash holds" \
  newgen:COM5:name=PQ380 upgrade --product RK110 "$work/rk110.bin"
case_with "PQ380 asked for, RK110 there" 1 "err:COM3 holds RK110, not PQ380|!Update done!|!sim:flash holds" \
  firstgen:COM3:name=RK110 upgrade --product PQ380 "$work/pq380.bin"

finish
