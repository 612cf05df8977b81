#!/usr/bin/env bash
# Usage: cli_cancel.sh KESTRIX_CLI KESTRIX_SIM
# A run stopped at any step of the upgrade (Ctrl-C, TERM, or killed outright) leaves the
# handheld to the next command, which must work the first time: the handheld's reply to the
# abandoned question is still on its way, and its port must be free again.
# The table: each family x the step it is stopped at x the command that follows.
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"

# The reply to the question the run is stopped at is held this long: the run is stopped while
# it waits, and the reply arrives after it has gone.
hold=1500

# family spec|product|model it reports|size KiB|step|fault|what the run prints once it waits there
# (a block's reply is held after the blocks before it were stored; the end after the last).
rows=(
  "firstgen:COM3:name=RK110|RK110|RK110|8|erase|delay:C2@0=$hold|Erase flash"
  "firstgen:COM3:name=RK110|RK110|RK110|8|block 2|delay:data@2=$hold|\"done\":2,"
  "firstgen:COM3:name=RK110|RK110|RK110|8|end|delay:C3@0=$hold|\"done\":4,\"blocks\":4"
  "newgen:COM3:name=PQ380|PQ380|PQ380|8|erase|delay:2A@0=$hold|Erase flash"
  "newgen:COM3:name=PQ380|PQ380|PQ380|8|block 2|delay:2C@2=$hold|\"done\":2,"
  "newgen:COM3:name=PQ380|PQ380|PQ380|8|check|delay:15@0=$hold|\"done\":5,\"blocks\":5"
  "newgen:COM3:name=PQ380|PQ380|PQ380|8|end|delay:2D@0=$hold|\"done\":5,\"blocks\":5"
  "programmer:COM3|KORA002|KORA002|1|erase|delay:2A@0=$hold|Erase flash"
  "programmer:COM3|KORA002|KORA002|1|block 2|delay:2C@2=$hold|\"done\":2,"
  "programmer:COM3|KORA002|KORA002|1|check|delay:15@0=$hold|\"done\":8,\"blocks\":8"
)
# The command that follows, and how the run before it ends. A run killed outright cannot let go
# of its port: the simulator clears what it left behind.
nexts=("ports|INT" "upgrade|TERM" "batch|INT" "upgrade|KILL")

mkdir -p "$work/fw"
for product in RK110 PQ380 KORA002; do
  size=8
  case $product in KORA002) size=1 ;; esac
  "$sim" --make-file "$work/fw/$product.bin" --product "$product" --size "$size" > /dev/null ||
    { echo "FAIL: cannot make $product.bin"; exit 1; }
done

for row in "${rows[@]}"; do
  IFS='|' read -r spec product model _ step fault marker <<< "$row"
  for next in "${nexts[@]}"; do
    IFS='|' read -r command signal <<< "$next"
    name="${spec%%:*} stopped at $step by SIG$signal, then $command"
    stop_sims
    rm -rf "$KESTRIX_PORT_MAP"
    start_sim "$work/sim.log" --for 300 --baud 0 "$spec:faults=$fault"
    wait_for_port COM3
    "$cli" --log-dir "$work" --json upgrade --product "$product" "$work/fw/$product.bin" \
      > "$work/first.json" 2>&1 &
    first=$!
    reached=0
    for _ in $(seq 1200); do
      grep -qF "$marker" "$work/first.json" && { reached=1; break; }
      kill -0 "$first" 2>/dev/null || break
      sleep 0.05
    done
    if [ "$reached" -eq 0 ]; then
      kill -KILL "$first" 2>/dev/null; wait "$first" 2>/dev/null
      fail "$name: the run never reached $step: $(tail -3 "$work/first.json")"
      continue
    fi
    # A run that ended on its own was not stopped where the row says.
    if ! kill -"$signal" "$first" 2>/dev/null; then
      wait "$first" 2>/dev/null
      fail "$name: the run ended before it was stopped: $(tail -2 "$work/first.json")"
      continue
    fi
    wait "$first" 2>/dev/null
    status=0
    case $command in
      ports)
        out=$(timeout 90 "$cli" --log-dir "$work" --json ports 2>&1) || status=$?
        want="\"port\":\"COM3\".*\"identified\":true,\"name\":\"$model\"" ;;
      upgrade)
        out=$(timeout 90 "$cli" --log-dir "$work" --json upgrade --product "$product" \
          "$work/fw/$product.bin" 2>&1) || status=$?
        want='"event":"result","ok":true' ;;
      batch)
        out=$(timeout 90 "$cli" --log-dir "$work" --json batch --product "$product" --count 1 \
          "$work/fw/$product.bin" 2>&1) || status=$?
        want='"verdicts":1,"failed":0,"unfinished":0' ;;
    esac
    if [ "$status" -eq 0 ] && grep -qE "$want" <<< "$out"; then
      pass
    else
      fail "$name: exit $status: $(tail -3 <<< "$out")"
    fi
  done
done
finish
