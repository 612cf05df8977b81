# shellcheck shell=bash
# Sourced by the scripts that drive the Windows build under Wine against kestrix-sim of the Linux
# build (wine-upgrade.sh, wine-bench.sh): the build folders, the build folder's own Wine prefix
# (never the user's ~/.wine), a private work folder, and simulated handhelds plugged in as COM
# ports of that prefix. Expects WDIR and LDIR (absolute build folders) to be set.
sim=$LDIR/sim/kestrix-sim
cli=$WDIR/apps/cli/kestrix-cli.exe
[ -x "$sim" ] || { echo "$0: $sim missing (scripts/build.sh release --target kestrix-sim)" >&2; exit 1; }
[ -f "$cli" ] || { echo "$0: $cli missing (scripts/build.sh windows)" >&2; exit 1; }
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX="$WDIR/wineprefix" WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
[ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init >/dev/null 2>&1

work=$(mktemp -d)
export KESTRIX_PORT_MAP=$work/ports XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config \
  XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
sim_pid=
sim_com=
sim_unplug() {
  [ -n "$sim_pid" ] || return 0
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  [ -z "$sim_com" ] || rm -f "$WINEPREFIX/dosdevices/$sim_com"
  sim_com=
}
trap 'sim_unplug; rm -rf "$work"' EXIT

# sim_plug COM LOG SIM-ARGS...: starts kestrix-sim with SIM-ARGS (one handheld, on COM3 of the
# port map) and opens its pseudo-terminal to Wine as \\.\COM (com37: COM37). Wine opens the
# port as the dosdevices link's target.
sim_plug() {
  local com=$1 log=$2 pty
  shift 2
  "$sim" "$@" >"$log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 200); do
    [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break
    sleep 0.05
  done
  pty=$(readlink -f "$KESTRIX_PORT_MAP/cdc/COM3")
  [ -c "$pty" ] || { echo "$0: the simulator plugged in no port" >&2; cat "$log" >&2; exit 1; }
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/$com"
  sim_com=$com
}

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
