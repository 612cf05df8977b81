#!/usr/bin/env bash
# Kestrix on Windows as a technician gets it, under Wine on a virtual display: the MSI installed
# silently (msiexec /qn) into a fresh Wine prefix; kestrix-cli.exe --version and doctor from the installed
# folder; the installed desktop program upgrading a simulated RK110 by mouse (the RK110 page,
# the file's path, Update) against kestrix-sim of the Linux build behind Wine's COM port, its
# verdict read from the upgrade history and the handheld's flash checked against the file's
# image; then the silent uninstall (msiexec /x /qn), after which nothing of the installation is
# left (program folder, Start-menu entry, registry keys, the system's list of programs).
#   scripts/wine-trial.sh [--screenshots] [WINDOWS_BUILD] [LINUX_BUILD]
# --screenshots also saves docs/screenshots/windows-*.png (the main window, the RK110 page
# mid-upgrade, the batch window).
set -euo pipefail
cd "$(dirname "$0")/.."
shots=false
if [ "${1:-}" = --screenshots ]; then
  shots=true
  shift
fi
wdir=$PWD/${1:-build-windows}
ldir=$PWD/${2:-build}
sim=$ldir/sim/kestrix-sim
plug=$wdir/tests/kestrix-wine-plug.exe
msi=$(find "$wdir/package" -maxdepth 1 -name 'kestrix-*.msi' 2>/dev/null | head -1 || true)
[ -n "$msi" ] || { echo "wine-trial: no installer (scripts/package.sh windows)" >&2; exit 1; }
[ -x "$sim" ] || { echo "wine-trial: $sim missing (scripts/build.sh)" >&2; exit 1; }
[ -f "$plug" ] || { echo "wine-trial: $plug missing (scripts/build.sh windows)" >&2; exit 1; }
for tool in Xvfb xdotool import xdpyinfo; do
  command -v "$tool" >/dev/null || { echo "wine-trial: $tool missing (scripts/setup.sh windows)" >&2; exit 1; }
done
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export KESTRIX_PORT_MAP=$work/ports XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
display=:$((300 + RANDOM % 300))
xvfb=
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; } || true
  "$wineserver" -k 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine-trial: FAILED: $*" >&2
  exit 1
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

# The installer, silently, into the place a technician's PC would get by default.
folder='C:\Program Files\Kestrix'
unix_folder=$WINEPREFIX/drive_c/Program\ Files/Kestrix
installed_before=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null | tr -d '\r' | sort)
echo "wine-trial: msiexec /i $(basename "$msi") /qn"
"$wine" msiexec /i "$(windows_path "$msi")" /qn >/dev/null 2>&1 || fail "the installer exited with an error"
"$wineserver" -w
for f in kestrix.exe kestrix-cli.exe device.xml DtcLookup/OBDII.txt platforms/qwindows.dll doc/README.md; do
  [ -e "$unix_folder/$f" ] || fail "the installed folder lacks $f"
done
[ ! -e "$unix_folder/QBR77.dll" ] || fail "the interface maker's QBR77.dll was shipped"
menu=$(find "$WINEPREFIX/drive_c" -ipath '*Start Menu*' -iname 'Kestrix*.lnk' | head -1)
[ -n "$menu" ] || fail "no Start-menu entry"
echo "wine-trial: installed into $folder, Start-menu entry ${menu##*/Start Menu/}"

cli() { "$wine" "$unix_folder/kestrix-cli.exe" "$@" 2>&1 | tr -d '\r'; }
version=$(cli --version)
echo "wine-trial: kestrix-cli.exe --version: $version"
grep -q '[0-9]\.[0-9]' <<<"$version" || fail "kestrix-cli.exe --version said no version"
cli doctor >"$work/doctor.txt" || true
grep -q 'device.xml' "$work/doctor.txt" || { cat "$work/doctor.txt" >&2; fail "doctor did not find the installed catalogue"; }
echo "wine-trial: kestrix-cli.exe doctor ran from the installed folder"

# A simulated RK110 behind Wine's COM3, plugged into the prefix's port map as a USB port is.
"$sim" --for 600 --baud 0 firstgen:COM3:name=RK110 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do [ -e "$KESTRIX_PORT_MAP/cdc/COM3" ] && break; sleep 0.05; done
pty=$(readlink -f "$KESTRIX_PORT_MAP/cdc/COM3")
[ -c "$pty" ] || fail "the simulator plugged in no port"
ln -sfn "$pty" "$WINEPREFIX/dosdevices/com3"
"$wine" "$plug" COM3 >/dev/null 2>&1 || fail "the port was not plugged into the prefix"
size=64
mkdir -p "$work/firmware"
"$sim" --make-file "$work/firmware/RK110_V2.10.bin" --product RK110 --size "$size" >/dev/null

# The desktop program from its Start-menu folder, as a technician starts it.
(cd "$unix_folder" && "$wine" kestrix.exe >"$work/kestrix.log" 2>&1 &)
window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^Dravon2$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { cat "$work/kestrix.log" >&2; fail "kestrix.exe showed no main window"; }
sleep 3
read -r wx wy < <(xdotool getwindowgeometry "$window" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; sleep 0.8; }
shot() {
  if "$shots"; then
    xdotool mousemove $((wx + 700)) $((wy + 590))
    sleep 0.3
    import -window root -crop 800x600+"$wx"+"$wy" +repage "docs/screenshots/$1.png"
  fi
}
shot windows-01-main
click 60 87                                        # Code Readers header
click 60 118                                       # RK110
sleep 1
click $((157 + 72 + 180)) $((76 + 183 + 11))       # the .bin path
xdotool key ctrl+a
xdotool type --delay 10 "$(windows_path "$work/firmware/RK110_V2.10.bin")"
sleep 0.5
click $((157 + 280 + 57)) $((76 + 222 + 14))       # Update
# The handheld's flash is read when the simulator stops; the run's verdict from the history.
outcome=""
for _ in $(seq 300); do
  outcome=$(cli --json history --limit 1 2>/dev/null | grep -o '"outcome":"[a-z]*"' | head -1 || true)
  case "$outcome" in '' | *'"running"'*) sleep 1 ;; *) break ;; esac
done
if "$shots"; then
  id=$(xdotool search --onlyvisible --name '^Firmware update$' 2>/dev/null | head -1 || true)
  [ -z "$id" ] || import -window root -crop 800x600+"$wx"+"$wy" +repage docs/screenshots/windows-02-rk110-upgrade.png
fi
echo "wine-trial: the upgrade by mouse ended: ${outcome:-nothing recorded}"
[ "$outcome" = '"outcome":"done"' ] || { cat "$work/kestrix.log" >&2; fail "the upgrade was not done"; }
xdotool key Return                                  # ok
sleep 1
# Closed as a technician closes it (the window's close message), so it lets go of what it holds.
"$wine" taskkill /im kestrix.exe >/dev/null 2>&1 || true
for _ in $(seq 50); do
  xdotool search --onlyvisible --name '^Dravon2$' >/dev/null 2>&1 || break
  sleep 0.2
done
"$wineserver" -w
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=
image=$(tail -c $((size * 1024)) "$work/firmware/RK110_V2.10.bin" | sha256sum | cut -d' ' -f1)
grep -q "^COM3: the flash holds $((size * 1024)) bytes, SHA-256 $image\$" "$work/sim.log" ||
  { cat "$work/sim.log" >&2; fail "the handheld's flash is not the file's image"; }
echo "wine-trial: Update done!, and the flash holds the file's image (SHA-256 $image)"

# The uninstall, silently, as the system's list of programs would run it. What the program
# recorded for its user (history, trace logs under the user's profile) is the user's to keep.
"$wine" msiexec /x "$(windows_path "$msi")" /qn >/dev/null 2>&1 || fail "the uninstall exited with an error"
"$wineserver" -w
# Wine's msiexec leaves the emptied program folder itself behind (Windows Installer removes it):
# an empty folder is passed over, anything in it is not.
rmdir "$unix_folder" 2>/dev/null || true
left=$(find "$WINEPREFIX/drive_c" -iname '*kestrix*' -not -ipath '*/AppData/*' -not -ipath '*/Temp/*' \
  -not -ipath '*/windows/Installer/*' | head -5)
if [ -n "$left" ]; then
  find "$unix_folder" 2>/dev/null | head -20 >&2
  fail "the uninstall left: $left"
fi
"$wine" reg query 'HKLM\Software\Kestrix' >/dev/null 2>&1 && fail "the uninstall left HKLM\Software\Kestrix"
installed_after=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null | tr -d '\r' | sort)
[ "$installed_after" = "$installed_before" ] || fail "the system's list of programs still names Kestrix"
"$wineserver" -w
echo "wine-trial: uninstalled, nothing of the installation left"
echo "wine-trial: passed"
