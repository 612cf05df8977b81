#!/usr/bin/env bash
# Starts the desktop program under a virtual X server and saves screenshots of its main pages
# to docs/screenshots/: the start page, the code-reader group expanded, the trouble-code page
# with a search, and the manual page.
#   scripts/screenshots.sh [build-folder]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program="$build/apps/kestrix/kestrix"
out=docs/screenshots
[ -x "$program" ] || { echo "no program at $program; build first (scripts/build.sh)" >&2; exit 2; }
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done
mkdir -p "$out"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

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
echo "screenshots saved to $out/"
