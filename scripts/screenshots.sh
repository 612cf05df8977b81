#!/usr/bin/env bash
# Starts the desktop program under a virtual X server against simulated handhelds (kestrix-sim,
# through a private port-map folder) and saves screenshots of its pages to docs/screenshots/:
# the start page, the code-reader group expanded, the trouble-code page with a search, the
# manual page, then an RK110 upgraded from its page by mouse clicks (the page with the handheld
# plugged, the download dialog mid-transfer, at "Update done!", failing with its cause and
# asking before a cancel mid-write), the RK120 page with its
# handheld plugged and in print mode with a report the handheld printed, and the PQ310 page
# with its tool plugged; last the production line from the Auto Identify page (a product
# found, the batch window with eight handhelds mid-run, the multi-port window after a run with
# one failed row); then failures as a technician sees them (Auto Identify with nothing plugged
# and with a programmer, a file of another product, the KORA page, a handheld of another type),
# and the upgrade history with a row of every outcome.
#   scripts/screenshots.sh [build-folder]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program="$build/apps/kestrix/kestrix"
sim="$build/sim/kestrix-sim"
out=docs/screenshots
[ -x "$program" ] || { echo "no program at $program; build first (scripts/build.sh)" >&2; exit 2; }
[ -x "$sim" ] || { echo "no simulator at $sim; build first (scripts/build.sh)" >&2; exit 2; }
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done
mkdir -p "$out"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
sims=""
work=$(mktemp -d)
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; fi
  if [ -n "$sims" ]; then kill "$sims" 2>/dev/null || true; fi
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# What the program records and remembers stays in this run's folder, never in the user's home.
export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"

# An upgrade history with a row of every outcome, made by kestrix-cli against handhelds of its
# own: done, an erase refused, cancelled by Ctrl-C, pulled during a batch, killed outright in
# the middle of its write (on two-digit ports, which the page shows whole).
cli="$build/apps/cli/kestrix-cli"
seed="$work/seed-ports"
"$sim" --make-file "$work/PQ380.bin" --product PQ380 --size 16 >/dev/null
KESTRIX_PORT_MAP=$seed "$sim" --for 120 --baud 0 newgen:COM5:name=PQ380 \
  "newgen:COM6:name=PQ380:faults=refuse:2A@0=81" "newgen:COM7:name=PQ380:faults=delay:2A@0=20000" \
  "newgen:COM13:name=PQ380:faults=unplug-after-block:2" \
  "newgen:COM14:name=PQ380:faults=delay-all:60" >"$work/seed.log" 2>&1 &
seeder=$!
for _ in $(seq 100); do [ -e "$seed/cdc/COM14" ] && break; sleep 0.1; done
seed_cli() { KESTRIX_PORT_MAP=$seed "$cli" --log-dir "$work" "$@" >"$work/seed-cli.log" 2>&1 || true; }
stopped_during() {  # stopped_during SIGNAL PORT WHAT-THE-RUN-SHOWS-FIRST
  KESTRIX_PORT_MAP=$seed "$cli" --log-dir "$work" --json upgrade --port "$2" "$work/PQ380.bin" \
    >"$work/seed-run.log" 2>&1 &
  local run=$!
  for _ in $(seq 400); do grep -q "$3" "$work/seed-run.log" && break; sleep 0.02; done
  kill -s "$1" "$run"
  wait "$run" 2>/dev/null || true
}
seed_cli upgrade --port COM5 "$work/PQ380.bin"
seed_cli upgrade --port COM6 "$work/PQ380.bin"
stopped_during INT COM7 'Erase flash'
KESTRIX_PORT_MAP=$seed timeout -s INT 20 "$cli" --log-dir "$work" batch --product PQ380 \
  --port COM13 --count 1 "$work/PQ380.bin" >"$work/seed-cli.log" 2>&1 || true
stopped_during KILL COM14 '"done":6,'                 # three quarters of its 8 blocks
kill "$seeder" 2>/dev/null || true
wait "$seeder" 2>/dev/null || true

# The handhelds live in a private port-map folder that only this run's program looks at.
export KESTRIX_PORT_MAP="$work/ports"
mkdir -p "$work/firmware"
"$sim" --make-file "$work/firmware/RK110_V2.10.bin" --product RK110 --size 64 >/dev/null
"$sim" --for 600 firstgen:COM3:name=RK110 >"$work/sim.log" 2>&1 &
sims=$!
for _ in $(seq 50); do [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break; sleep 0.1; done

"$program" &
app=$!
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name '^Dravon2$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the program did not show its window" >&2; exit 1; }
sleep 2   # the manual list fills 1.5 s after start

# Window-relative clicks; the window is centred on the 1024 x 768 screen.
read -r wx wy < <(xdotool getwindowgeometry "$window" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; sleep 0.6; }
park() { xdotool mousemove $((wx + 700)) $((wy + 590)); sleep 0.3; }
shot() { park; import -window root -crop 800x600+"$wx"+"$wy" +repage "$out/$1.png"; }
# The download dialog's window: its geometry on the screen (dx, dy), once it shows.
find_dialog() {
  # x, y, w and h are set by the geometry xdotool prints for the shell.
  # shellcheck disable=SC2034
  local id="" x y w h
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name '^Firmware update$' 2>/dev/null | head -1 || true)
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "the download dialog did not show" >&2; exit 1; }
  eval "$(xdotool getwindowgeometry --shell "$id")"
  dx=$X dy=$Y
}
dialog_shot() {
  find_dialog
  import -window root -crop 800x600+"$wx"+"$wy" +repage "$out/$1.png"
}

shot 01-start
click 60 87                                        # Code Readers header: RK110, group open
shot 02-code-readers
click 60 364                                       # Trouble Codes page
click 640 92                                       # the search field
xdotool type --delay 120 'p042'
sleep 0.5
shot 03-trouble-codes
click 60 162                                       # Manuals page (collapsed layout)
sleep 0.5
shot 04-manuals
click 60 187                                       # History page (collapsed layout)
sleep 1                                            # its rows are read off the window's thread
shot 20-history

# An RK110 upgraded from its page: the page, Browse..., the file, Update.
click 60 87                                        # Code Readers header
click 60 118                                       # RK110
sleep 1
shot 05-rk110-page
click $((157 + 456 + 57)) $((76 + 181 + 14))       # Browse... for the .bin file
sleep 1
xdotool type --delay 20 "$work/firmware/RK110_V2.10.bin"
xdotool key Return
sleep 1
shot 06-rk110-file-chosen
click $((157 + 280 + 57)) $((76 + 222 + 14))       # Update
sleep 3
dialog_shot 07-download-running
# Done when the progress bar's right end has turned blue.
for _ in $(seq 240); do
  pixel=$(import -window root -crop 1x1+$((dx + 28 + 355))+$((dy + 100)) txt:- 2>/dev/null | tail -1)
  case "$pixel" in *' blue'|*'#0000FF'*) break ;; esac
  sleep 0.5
done
sleep 1
dialog_shot 08-download-done
xdotool mousemove $((dx + 265 + 57)) $((dy + 129 + 14)) click 1   # ok
sleep 1

# The same upgrade failing, and cancelled: each with its own RK110 on COM3 (SPEC's faults or
# settings), Update pressed on the page, the dialog found.
update_with() {  # update_with SPEC LOG
  kill "$sims" 2>/dev/null || true; wait "$sims" 2>/dev/null || true
  "$sim" --for 600 "firstgen:COM3:name=RK110:$1" >"$work/$2" 2>&1 &
  sims=$!
  for _ in $(seq 50); do [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break; sleep 0.1; done
  sleep 4                                          # the page has seen the handheld again
  click $((157 + 280 + 57)) $((76 + 222 + 14))     # Update
  sleep 3
  find_dialog
}
press_dialog_button() { xdotool mousemove $((dx + 265 + 57)) $((dy + 129 + 14)) click 1; sleep 1; }
# Silent from its fourth block: the status text is the system's; under it the cause and what
# to do, and the button closes the window.
update_with faults=silent-from-block:3 sim-fail.log
sleep 16                                           # three tries of block 4, then the verdict
dialog_shot 21-download-failure
press_dialog_button                                # ok
# Cancel once the erase has begun asks first; the upgrade goes on while it is asked.
update_with erase-ms=8000 sim-cancel.log
press_dialog_button                                # Cancel during the erase
dialog_shot 22-cancel-question
xdotool key Return                                 # No (the default): the upgrade goes on
sleep 20
press_dialog_button                                # ok

# The RK120 page with its handheld, which prints a report every 3 s at 57600 baud.
unplug() { kill "$sims" 2>/dev/null || true; wait "$sims" 2>/dev/null || true; sims=""; }
unplug
printf '%s\r\n' \
  'RK120 VEHICLE HEALTH REPORT' \
  '----------------------------------------' \
  'Vehicle     WAUZZZ8K9BA000000' \
  'Protocol    ISO 15765-4 CAN (11/500)' \
  'Tested      2026-12-13  06:12' \
  '' \
  'MIL status          OFF' \
  'Stored codes        2' \
  'Pending codes       1' \
  '' \
  'P0420  Catalyst efficiency below' \
  '       threshold (bank 1)' \
  'P0171  System too lean (bank 1)' \
  'P0300  Random misfire (pending)' \
  '' \
  'Readiness   Misfire OK  Fuel OK' \
  '            Catalyst INC  O2 OK' \
  '----------------------------------------' >"$work/report.txt"
"$sim" --for 600 "firstgen:COM5:name=RK120:baud=57600:report=$work/report.txt:report-every=3000" \
  >"$work/sim-rk120.log" 2>&1 &
sims=$!
for _ in $(seq 50); do [ -e "$KESTRIX_PORT_MAP/cdc/COM5" ] && break; sleep 0.1; done
click 60 139                                       # RK120 (code readers open)
sleep 4                                            # the page's 3 s tick has seen the handheld
shot 09-rk120-page
click $((157 + 36)) $((76 + 91))                   # the Printout tab
sleep 5                                            # a report or two have arrived
shot 10-rk120-print-mode
click $((157 + 36)) $((76 + 51))                   # back to the Upgrade tab: the port is let go

# The tyre tools and the programmer: the PQ310 page with its tool plugged.
unplug
"$sim" --for 600 firstgen:COM3:name=PQ310 >"$work/sim-pq310.log" 2>&1 &
sims=$!
for _ in $(seq 50); do [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break; sleep 0.1; done
click 60 339                                       # Tyre Tools header (code readers open)
click 70 143                                       # PQ310
sleep 4
shot 11-pq310-page

# The production line from the Auto Identify page: a product found, the batch window with eight
# handhelds mid-run, and the multi-port window after a run with one failed row.
unplug
"$sim" --make-file "$work/firmware/RK110_LINE.AUT" --product RK110 --size 256 >/dev/null
"$sim" --make-file "$work/firmware/RK110_A.bin" --product RK110 --size 16 >/dev/null
"$sim" --make-file "$work/firmware/RK110_B.bin" --product RK110 --size 8 >/dev/null
printf 'RK110_A.bin\r\nRK110_B.bin\r\n' >"$work/firmware/bin.ini"
line=()
for n in 3 4 5 6 7 8 9 10; do line+=("firstgen:COM$n:name=RK110"); done
"$sim" --for 600 --baud 38400 "${line[@]}" >"$work/sim-line.log" 2>&1 &
sims=$!
for _ in $(seq 50); do [ -e "$KESTRIX_PORT_MAP/cdc/COM10" ] && break; sleep 0.1; done
click 60 314                                       # Auto Identify (tyre tools open)
sleep 8                                            # all eight identified
click $((157 + 72 + 180)) $((76 + 395 + 11))       # the .AUT path
xdotool type --delay 10 "$work/firmware/RK110_LINE.AUT"
sleep 0.5
shot 12-auto-identify
click $((157 + 280 + 57)) $((76 + 434 + 14))       # Update: several handhelds, the batch window
sleep 9
shot 13-batch-running
xdotool key Escape                                 # stops the run and closes the window
sleep 3
kill "$sims" 2>/dev/null || true; wait "$sims" 2>/dev/null || true
# Three handhelds; the third refuses its second erase, so one row ends NG.
"$sim" --for 600 --baud 0 firstgen:COM3:name=RK110 firstgen:COM4:name=RK110 \
  "firstgen:COM5:name=RK110:faults=wrong:C2@1;wrong:C2@2;wrong:C2@3" >"$work/sim-multi.log" 2>&1 &
sims=$!
sleep 8                                            # the eight went, the three identified
click $((157 + 72 + 180)) $((76 + 183 + 11))       # the .bin path beside bin.ini
sleep 0.5
xdotool key ctrl+a
xdotool type --delay 10 "$work/firmware/RK110_A.bin"
click $((157 + 456 + 57)) $((76 + 222 + 14))       # Update All
sleep 2
xdotool key Return                                 # Start
sleep 25
shot 14-multiport-try-again

# Failures as a technician sees them.
xdotool key Escape                                 # closes the multi-port window
sleep 3
unplug
sleep 6                                            # the page has seen them go
shot 15-no-device-connect
"$sim" --for 600 newgen:COM20:name=KORA002 >"$work/sim-kora.log" 2>&1 &
sims=$!
sleep 12                                           # identified (the first generation is asked first)
shot 16-auto-identify-programmer
click 60 112                                       # Tyre Tools header (collapsed column)
click 70 209                                       # KORA
sleep 4
shot 18-kora-page
unplug
"$sim" --for 600 firstgen:COM3:name=RK120 >"$work/sim-other.log" 2>&1 &
sims=$!
for _ in $(seq 50); do [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break; sleep 0.1; done
click 60 87                                        # Code Readers header: the RK110 page
sleep 4
click $((157 + 72 + 180)) $((76 + 183 + 11))       # the .bin path, typed by hand
xdotool key ctrl+a
xdotool type --delay 10 "$work/firmware/RK110_A.bin"
click $((157 + 280 + 57)) $((76 + 222 + 14))       # Update: the handheld is an RK120
sleep 5
shot 19-type-mismatch
xdotool key Return
sleep 1
click 60 439                                       # Auto Identify (code readers open)
sleep 8                                            # the RK120 identified
click $((157 + 72 + 180)) $((76 + 183 + 11))       # an RK110 image for the RK120
xdotool key ctrl+a
xdotool type --delay 10 "$work/firmware/RK110_A.bin"
click $((157 + 280 + 57)) $((76 + 222 + 14))       # Update: the file is refused
sleep 4
shot 17-wrong-file
xdotool key Return
echo "screenshots saved to $out/"
