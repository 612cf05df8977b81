#!/usr/bin/env bash
# kestrix-cli against simulated handhelds, case by case: which port an upgrade takes, what each
# failure says, and the same handheld upgraded again and again (the exclusive flag of a port
# must not outlive the run: a user who is not root would be refused the second time).
# Usage: cli_cases.sh KESTRIX_CLI KESTRIX_SIM
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"

plug() {  # plug DEVICE... : serve simulated handhelds until the script ends
  start_sim "$work/sim.$#.log" --for 600 --baud 0 "$@"
  local com
  for com in $(spec_ports "$@"); do wait_for_port "$com"; done
}

# check NAME EXPECTED_STATUS 'TEXT1|TEXT2...' ARGS... : every text must appear in the output;
# one written out:TEXT only on stdout, err:TEXT only on stderr, !TEXT nowhere.
check() {
  local name=$1 want=$2 texts=$3; shift 3
  local out err status=0
  ${run_with:-} "$cli" --log-dir "$work" "$@" > "$work/stdout" 2> "$work/stderr" || status=$?
  out=$(cat "$work/stdout")
  err=$(cat "$work/stderr")
  local ok=1
  [ "$status" -eq "$want" ] || ok=0
  local IFS='|' t
  for t in $texts; do
    case $t in
      out:*) { grep -qF -- "${t#out:}" <<< "$out" && ! grep -qF -- "${t#out:}" <<< "$err"; } || ok=0 ;;
      err:*) { grep -qF -- "${t#err:}" <<< "$err" && ! grep -qF -- "${t#err:}" <<< "$out"; } || ok=0 ;;
      !*) ! grep -qF -- "${t#!}" <<< "$out$err" || ok=0 ;;
      *) grep -qF -- "$t" <<< "$out$err" || ok=0 ;;
    esac
  done
  if [ $ok -eq 1 ]; then
    pass
  else
    failures=$((failures + 1))
    echo "FAIL $name: status $status (want $want), stdout:"; indent <<< "$out"
    echo "  stderr:"; indent <<< "$err"
  fi
}

mk() { "$sim" --make-file "$work/$1" --product "$2" --size "${3:-8}" > /dev/null; }

mk rk110.bin RK110
mk rk120.bin RK120
mk pq380.bin PQ380
mkdir "$work/folder.bin"
printf 'GARBAGE-NOT-AN-IMAGE-AT-ALL-0123456789' > "$work/random.bin"
cp "$work/rk110.bin" "$work/locked.bin" && chmod 000 "$work/locked.bin"
mk rk130.bin RK130
: > "$work/empty.bin"
# A checksum shipped beside an image catches it cut or altered; --sha256 gives one by hand.
mkdir "$work/shipped"
mk shipped/altered.bin RK110
(cd "$work/shipped" && sha256sum altered.bin > SHA256SUMS)
printf 'x' >> "$work/shipped/altered.bin"
rk110_sum=$(sha256sum "$work/rk110.bin" | cut -d' ' -f1)
zeros=$(printf '0%.0s' $(seq 64))

# Nothing plugged in yet: the handheld named is not found, and the run says where it looked.
check "nothing answers" 1 "out:Communication failure, please exit.|err:no handheld of RK110 answered on any port" \
  upgrade --product RK110 "$work/rk110.bin"

plug firstgen:COM3:name=RK110 firstgen:COM4:name=RK120 newgen:COM5:name=PQ380
tty4=$(readlink "$KESTRIX_PORT_MAP/cdc/COM4")

# name | status | texts that must appear | arguments
cases=(
  "product picks its port|0|on COM4|Update done!|upgrade --product RK120 $work/rk120.bin"
  "port named|0|out:(RK110) on COM3|out:Update done!|upgrade --port COM3 $work/rk110.bin"
  "port of another family|0|on COM5|Update done!|upgrade --port COM5 --product PQ380 $work/pq380.bin"
  "port by tty path|0|on COM4|Update done!|upgrade --port $tty4 --product RK120 $work/rk120.bin"
  "missing file|1|err:Wrong file!|err:no such file|upgrade --port COM3 --product RK110 $work/missing.bin"
  "folder|1|Wrong file!|is a folder|upgrade --port COM3 --product RK110 $work/folder.bin"
  "file for another product|1|Wrong file!|made for RK120, not RK110|upgrade --port COM3 --product RK110 $work/rk120.bin"
  "random file|1|Wrong file!|not an update file: header|upgrade --port COM3 --product RK110 $work/random.bin"
  "wrong extension|1|File format incorrect!|upgrade --product RK110 $work/notes.txt"
  "no such port|1|err:no port COM9|err:the ports plugged in are COM3, COM4, COM5|upgrade --port COM9 $work/rk110.bin"
  "not a port name|1|--port takes COM<n>|upgrade --port LPT1 $work/rk110.bin"
  "not a serial port|1|no port /dev/null|/dev/null is not a serial port|ports --port /dev/null"
  "empty file, before any port|1|Wrong file!|the file is empty|upgrade $work/empty.bin"
  "altered file|1|Wrong file!|its SHA-256 is not the one in SHA256SUMS|upgrade --port COM3 --product RK110 $work/shipped/altered.bin"
  "another digest given|1|Wrong file!|its SHA-256 is not the one given|upgrade --port COM3 --product RK110 --sha256 $zeros $work/rk110.bin"
  "its digest given|0|Update done!|upgrade --port COM3 --product RK110 --sha256 $rk110_sum $work/rk110.bin"
  "not a digest|2|--sha256 takes the file's SHA-256|upgrade --port COM3 --product RK110 --sha256 abc $work/rk110.bin"
  "unknown product|1|no product RK999 in the catalogue.|upgrade --product RK999 $work/rk110.bin"
  "only other products answer|1|out:Wrong device.|err:no handheld of RK130 answered on COM3|upgrade --product RK130 $work/rk130.bin"
  "early error as JSON|1|out:{\"event\":\"error\",\"text\":\"no port COM9\"|--json upgrade --port COM9 $work/rk110.bin"
  "file cause as JSON|1|\"status\":\"Wrong file!\",\"cause\":\"no such file\"|--json upgrade --port COM3 --product RK110 $work/missing.bin"
  "ports of one port|0|out:\"port\":\"COM4\",|\"ports\":1,\"identified\":1|--json ports --port COM4"
  "usage error|2|err:not expected|upgrade --bogus $work/rk110.bin"
  "version|0|kestrix-cli |--version"
  "help names the exit statuses|0|130  stopped by Ctrl-C|--help"
  "unknown command|2|unknown command 'frobnicate' (commands: ports, upgrade, batch, multiport, doctor|frobnicate"
  "unknown command after options|2|unknown command 'prots'|--json --log-dir $work prots"
)
if [ "$(id -u)" -ne 0 ]; then
  cases+=("unreadable file|1|Wrong file!|permission denied|upgrade --port COM3 --product RK110 $work/locked.bin")
fi
# run_case 'name|status|text...|arguments' : one row of a case table
run_case() {
  local f n texts args
  IFS='|' read -r -a f <<< "$1"
  n=${#f[@]}
  texts=$(IFS='|'; echo "${f[*]:2:$((n - 3))}")
  read -r -a args <<< "${f[$((n - 1))]}"
  check "${f[0]}" "${f[1]}" "$texts" "${args[@]}"
}
for c in "${cases[@]}"; do run_case "$c"; done

# batch and multiport look at the file, and the list, before any port: with nothing plugged in
# they would otherwise wait for a handheld, or say there is none.
mkdir -p "$work/lists/missing" "$work/lists/dup" "$work/lists/skipped" "$work/lists/other"
printf 'a.bin\nnothere.bin\n' > "$work/lists/missing/bin.ini"
printf 'a.bin\r\n\nb.bin\n  a.bin\n' > "$work/lists/dup/bin.ini"
printf 'a.bin\nnotes.txt\n' > "$work/lists/skipped/bin.ini"
echo a.bin > "$work/lists/other/bin.ini"
for d in missing dup skipped; do cp "$work/rk110.bin" "$work/lists/$d/a.bin"; done
cp "$work/rk110.bin" "$work/lists/dup/b.bin"
cp "$work/rk120.bin" "$work/lists/other/a.bin"
before_ports=(
  "batch: missing file|1|err:Wrong file!|err:no such file|!Waiting for a handheld|batch $work/missing.bin"
  "batch: empty file|1|err:Wrong file!|err:the file is empty|batch --count 1 $work/empty.bin"
  "batch: another product's file|1|err:made for RK120, not RK110|batch --product RK110 $work/rk120.bin"
  "batch: another digest|1|err:its SHA-256 is not the one given|batch --product RK110 --sha256 $zeros $work/rk110.bin"
  "batch: not a digest|2|err:--sha256 takes the file's SHA-256|batch --sha256 abc $work/rk110.bin"
  "multiport: missing list|1|err:No file selected!|err:no such file|multiport $work/lists/none/bin.ini"
  "multiport: missing image|1|err:Wrong file!|err:no such file|!Please insert|multiport $work/lists/missing/bin.ini"
  "multiport: an image twice|1|err:lists a.bin twice|err:line 4 repeats line 1|!Please insert|multiport $work/lists/dup/bin.ini"
  "multiport: another product's image|1|err:made for RK120, not RK110|!Please insert|multiport --product RK110 $work/lists/other/bin.ini"
  "multiport: skipped entry|1|err:skipped notes.txt|err:Please insert the device.|multiport $work/lists/skipped/bin.ini"
  "multiport: JSON says which file|1|out:\"status\":\"Wrong file!\",\"cause\":\"no such file\",\"file\":\"$work/lists/missing/nothere.bin\"|--json multiport $work/lists/missing/bin.ini"
)
shared_map=$KESTRIX_PORT_MAP
KESTRIX_PORT_MAP=$work/none
run_with="timeout 60"
for c in "${before_ports[@]}"; do run_case "$c"; done
KESTRIX_PORT_MAP=$shared_map
# A digest given for batch is checked on the image it loads, also when no product was named.
run_with="timeout 120"
run_case "batch: the image loaded has another digest|1|err:Wrong file!|err:its SHA-256 is not the one given|batch --port COM3 --sha256 $zeros $work/rk110.bin"
run_case "batch: its digest given|0|out:1 upgraded (0 failed), 0 cut short.|batch --port COM3 --count 1 --sha256 $rk110_sum $work/rk110.bin"
run_with=

# A tty that no port source lists is shown by its path, never under a made-up COM name.
start_sim "$work/elsewhere.log" --port-map "$work/elsewhere" --for 600 --baud 0 firstgen:COM3:name=RK110
wait_for_port COM3 "$work/elsewhere"
bare=$(readlink "$work/elsewhere/cdc/COM3")
run_case "bare tty listed by its path|0|out:$bare |out:RK110|!COM1|ports --port $bare"
run_case "bare tty as JSON|0|out:\"port\":\"$bare\"|!COM1|--json ports --port $bare"
run_case "bare tty upgraded|0|out:on $bare with|out:Update done!|!COM1|upgrade --port $bare --product RK110 $work/rk110.bin"

# A port another program holds is named with that program; no line after it calls the port
# silent or asks for a handheld to be plugged in.
start_sim "$work/busy.log" --port-map "$work/busy" --for 600 --baud 0 firstgen:COM9:name=RK110
wait_for_port COM9 "$work/busy"
busy_node=$(readlink "$work/busy/cdc/COM9")
(exec 9< "$busy_node" && flock -x 9 && exec sleep 600) &
holder=$!
sim_pids+=("$holder")
KESTRIX_PORT_MAP=$work/busy
run_case "busy port, no product|1|err:in use by|!Please insert the device.|!answered on|upgrade $work/rk110.bin"
run_case "busy port, product named|1|err:in use by|!answered on|upgrade --product RK110 $work/rk110.bin"
KESTRIX_PORT_MAP=$shared_map
kill "$holder" 2>/dev/null

# kestrix-sim says its version too.
if "$sim" --version | grep -q '^kestrix-sim '; then pass; else
  failures=$((failures + 1)); echo "FAIL kestrix-sim --version: $("$sim" --version 2>&1)"; fi

# On a terminal that says it is dumb, progress comes without colour or cursor sequences.
dumb=$(TERM=dumb script -qec "$cli --log-dir $work upgrade --port COM3 --product RK110 $work/rk110.bin" /dev/null)
if grep -q "Update done!" <<< "$dumb" && ! grep -q $'\e' <<< "$dumb"; then pass; else
  failures=$((failures + 1)); echo "FAIL TERM=dumb:"; cat -v <<< "$dumb" | sed 's/^/    /'; fi

# batch stopped while it waits for its first handheld still ends with a JSON result.
KESTRIX_PORT_MAP=$work/empty-map "$cli" --log-dir "$work" --json batch "$work/rk110.bin" > "$work/waiting.json" 2>&1 &
waiting=$!
# Ctrl-C only once the program has taken the signals over.
for _ in $(seq 200); do
  grep -q '^SigBlk:.*[1-9a-f]' "/proc/$waiting/status" 2>/dev/null && break
  sleep 0.05
done
kill -INT "$waiting"
status=0
wait "$waiting" || status=$?
if [ "$status" -eq 130 ] && grep -qF '"event":"result","ok":false,"cancelled":true,"verdicts":0' "$work/waiting.json"; then
  pass; else
  failures=$((failures + 1)); echo "FAIL batch stopped while waiting: status $status, $(cat "$work/waiting.json")"; fi

# The same handheld, upgraded again and again.
for i in 1 2 3; do
  check "repeated upgrade $i" 0 "Update done!" upgrade --port COM3 --product RK110 "$work/rk110.bin"
done

# ports over every family at once, a programmer still in its application among them, and the
# pass-through interface: every port identified on its own.
mixed=$work/mixed
start_sim "$work/mixed.log" --port-map "$mixed" --for 600 --baud 0 --passthru 'RK160|1' \
  firstgen:COM3:name=RK110 newgen:COM4:name=PQ380 programmer:COM6 firstgen:COM7:name=RK120
for _ in $(seq 200); do [ -e "$mixed/cdc/COM7" ] && grep -q KESTRIX_PASSTHRU_SIM_DEVICE "$work/mixed.log" && break; sleep 0.05; done
lib=$(sed -n "s/^ *export KESTRIX_PASSTHRU_LIB=//p" "$work/mixed.log")
dev=$(sed -n "s/^ *export KESTRIX_PASSTHRU_SIM_DEVICE=//p" "$work/mixed.log" | tr -d "'")
listing=$(KESTRIX_PORT_MAP=$mixed KESTRIX_PASSTHRU_LIB=$lib KESTRIX_PASSTHRU_SIM_DEVICE=$dev \
          "$cli" --log-dir "$work" --json ports 2>&1)
for want in '"port":"COM3","group":"cdc"' '"identified":true,"name":"RK110"' \
            '"identified":true,"name":"PQ380"' '"identified":true,"name":"RK120"' \
            '"port":"COM6"' '"application":true' '"port":"44543630","group":"j2534"' \
            '"identified":true,"name":"RK160"' '"event":"result","ok":true,"cancelled":false,"ports":5,"identified":5'; do
  if grep -qF -- "$want" <<< "$listing"; then pass; else
    failures=$((failures + 1)); echo "FAIL ports over every family: no $want in:"; indent <<< "$listing"; fi
done
# The rows come in the order of the port list (the pass-through interface first, then COM
# numbers), whichever handheld answered first.
order=$(grep -o '"event":"port","port":"[^"]*"' <<< "$listing" | cut -d'"' -f8 | tr '\n' ' ')
if [ "$order" = "44543630 COM3 COM4 COM6 COM7 " ]; then pass; else
  failures=$((failures + 1)); echo "FAIL ports in port order: $order"; fi

# The pass-through library notice: once where the interface is present, never where it is not,
# in text and in JSON.
for row in "$mixed 1 text" "$mixed 1 json" "$KESTRIX_PORT_MAP 0 text" "$KESTRIX_PORT_MAP 0 json"; do
  read -r map want mode <<< "$row"
  flag=; [ "$mode" = json ] && flag=--json
  got=$(KESTRIX_PORT_MAP=$map KESTRIX_PASSTHRU_LIB=$work/missing.so "$cli" --log-dir "$work" $flag ports 2>&1 |
        grep -c "加载DLL失败！")
  if [ "$got" -eq "$want" ]; then pass; else
    failures=$((failures + 1)); echo "FAIL pass-through notice ($map, $mode): $got times, want $want"; fi
done

# batch and upgrade over a programmer still in its application (a fresh one for each case): it
# is taken as the programmer product named, switched to its loader and upgraded.
mk kora.bin KORA002
programmer_cases=(
  "programmer in its application|0|COM6      OK               : Update done!|1 upgraded (0 failed), 0 cut short.|batch --product KORA002 --count 1 $work/kora.bin"
  "programmer on its port|0|1 upgraded (0 failed), 0 cut short.|batch --port COM6 --product KORA002 --count 1 $work/kora.bin"
  "upgrade of a programmer in its application|0|on COM6|Update done!|upgrade --product KORA002 $work/kora.bin"
  "programmer as JSON|0|\"event\":\"added\"|\"port\":\"COM6\"|\"event\":\"result\",\"ok\":true|--json batch --product KORA002 --count 1 $work/kora.bin"
)
shared_map=$KESTRIX_PORT_MAP
run_with="timeout 300"  # a batch that never sees its handheld waits for one
for i in "${!programmer_cases[@]}"; do
  KESTRIX_PORT_MAP=$work/programmer$i
  start_sim "$work/programmer$i.log" --for 600 --baud 0 programmer:COM6
  wait_for_port COM6
  run_case "${programmer_cases[$i]}"
  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null
done
KESTRIX_PORT_MAP=$shared_map
run_with=

# An empty machine: nothing to list is still one result.
empty=$(KESTRIX_PORT_MAP=$work/none "$cli" --sysfs "$work/none" --json ports)
if grep -qF '"event":"result","ok":true,"cancelled":false,"ports":0' <<< "$empty"; then pass; else
  failures=$((failures + 1)); echo "FAIL empty ports --json: $empty"; fi

# A hostile handheld: a name holding a newline and an ESC identifies nothing and never reaches
# the terminal raw; the trace log has it escaped.
hostile=$work/hostile
start_sim "$work/hostile.log" --port-map "$hostile" --for 600 --baud 0 "newgen:COM8:name=PQ"$'\n'"X"$'\e'"[2J"
wait_for_port COM8 "$hostile"
shown=$(KESTRIX_PORT_MAP=$hostile "$cli" --log-dir "$work/hostile-log" ports 2>&1)
if grep -q '^COM8 .*(no answer)' <<< "$shown" && ! grep -q $'\e\\[2J' <<< "$shown"; then pass; else
  failures=$((failures + 1)); echo "FAIL hostile name on the terminal:"; indent <<< "$shown" | cat -v; fi
if grep -rqF 'PQ\x0AX\x1B[2J' "$work/hostile-log/log" && ! grep -rq $'\e' "$work/hostile-log/log"; then
  pass; else
  failures=$((failures + 1)); echo "FAIL hostile name in the trace log:"; cat -v "$work"/hostile-log/log/* | sed 's/^/    /'; fi

# A port-map folder another user made first (root stands in for her by giving it away): every
# command refuses it with a sentence that says what to do, and kestrix-sim will not plug into it.
if [ "$(id -u)" -eq 0 ]; then
  taken=$work/shared/kestrix-1000/ports
  mkdir -p "$taken/cdc" "$taken/vcp" && chmod 1777 "$work/shared"
  chown -R 4242:4242 "$work/shared/kestrix-1000"
  for cmd in "ports" "upgrade --port COM3 --product RK110 $work/rk110.bin" "multiport $work/bin.ini" \
             "batch --count 1 $work/rk110.bin"; do
    # shellcheck disable=SC2086  # the command's words
    check "another user's port map: $cmd" 1 "belongs to another user|KESTRIX_PORT_MAP" --port-map "$taken" $cmd
  done
  out=$("$sim" --port-map "$taken" --for 1 firstgen:COM3 2>&1); status=$?
  if [ "$status" -ne 0 ] && grep -qF "belongs to another user" <<< "$out" && [ ! -e "$taken/cdc/COM3" ]; then
    pass; else failures=$((failures + 1)); echo "FAIL kestrix-sim in another user's folder: $out"; fi
else
  echo "skipped another user's port map: giving a folder to another uid needs root"
fi

finish
