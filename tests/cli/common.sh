# shellcheck shell=bash
# What the CLI test scripts share; sourced with the script's own arguments KESTRIX_CLI KESTRIX_SIM.
# Each run gets a folder of its own: its port map, and the remembered families, settings and
# runtime files, stay there, never in the user's home.
# shellcheck disable=SC2034  # cli, sim and work are for the scripts that source this
cli=$1
sim=$2
work=$(mktemp -d)
export KESTRIX_PORT_MAP=$work/ports
export XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

passed=0
failures=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The tally, and the script's exit status.
finish() {
  echo "$passed passed, $failures failed"
  [ "$failures" -eq 0 ]
}

indent() { sed 's/^/    /'; }

# Simulators started with start_sim end with the script (or with stop_sims).
sim_pids=()
start_sim() {  # start_sim LOG ARGS... : kestrix-sim in the background, its pid in sim_pid
  local log=$1; shift
  "$sim" "$@" > "$log" 2>&1 &
  sim_pid=$!
  sim_pids+=("$sim_pid")
}
stop_sims() {
  local p
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  sim_pids=()
  sim_pid=
  return 0
}
cleanup() {
  stop_sims
  chmod -R u+rwx "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_port() {  # wait_for_port COM<n> [MAP] : until the port is plugged in (10 s at most)
  local map=${2:-$KESTRIX_PORT_MAP}
  for _ in $(seq 200); do
    [ -e "$map/cdc/$1" ] && return 0
    sleep 0.05
  done
  return 1
}

# The port of every device spec given ("firstgen:COM3:name=RK110" -> COM3).
spec_ports() {
  local spec com
  for spec in "$@"; do
    com=${spec#*:}
    echo "${com%%:*}"
  done
}
