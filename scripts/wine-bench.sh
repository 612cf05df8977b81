#!/usr/bin/env bash
# The paced serial path of the Windows build: kestrix-cli.exe, under Wine, upgrades a 128 KiB
# first-generation image (RK110) and a 128 KiB new-generation image (PQ380) into kestrix-sim of
# the Linux build, paced at 115200 baud, through Wine's COM port. Prints, for each, the ratio of
# the time the link was in use (the host's first byte to the handheld's last reply) to the
# wire-time minimum of the bytes exchanged (10 bits a byte, as the Linux benchmarks count it),
# the same for the whole command (Wine starting the program included), and whether the image
# arrived intact. Goal: link ratio <= 1.10. A figure, never a test: the machine's load moves it.
#   scripts/wine-bench.sh [KIB] [WINDOWS_BUILD] [LINUX_BUILD]  (128, build-windows, build)
set -euo pipefail
cd "$(dirname "$0")/.."
kib=${1:-128}
WDIR=$PWD/${2:-build-windows}
LDIR=$PWD/${3:-build}
. scripts/wine-sim.sh
baud=115200
goal=1.10
com=com38
met=true

now() { date +%s.%N; }

# Runs PROGRAM ARGS... (a Windows program, under Wine) against FAMILY:COM3:name=PRODUCT paced at
# the baud rate, then prints its figures under WHAT and sets `ratio`; the image must arrive whole.
measure() {  # WHAT FAMILY PRODUCT FILE PROGRAM ARGS...
  local what=$1 family=$2 product=$3 file=$4 log=$work/sim.log out=$work/out.txt
  shift 4
  sim_plug "$com" "$log" --for 1200 --baud "$baud" "$family:COM3:name=$product"
  local start end status=0 intact=no carried image
  start=$(now)
  "$wine" "$@" >"$out" 2>&1 || status=$?
  end=$(now)
  sim_unplug
  if [ -n "$file" ]; then
    # The body kestrix-sim --make-file wrapped (byte i is i * 131 + i / 1024), as the first
    # generation stores it; the new generation stores the whole file, device list included.
    image=$(python3 -c 'import sys; n = int(sys.argv[1])
sys.stdout.buffer.write(bytes((i * 131 + (i >> 10)) & 255 for i in range(n)))' $((kib * 1024)) |
      sha256sum | cut -d' ' -f1)
    grep -q "^COM3: the flash holds [0-9]* bytes, SHA-256 \($image\|$(sha256sum "$file" | cut -d' ' -f1)\)\$" "$log" && intact=yes
  else
    grep -q "^COM3: the flash holds $((kib * 1024)) bytes" "$log" && intact=yes
  fi
  carried=$(grep '^COM3: the link carried' "$log" || true)
  ratio=
  if [ "$status" -ne 0 ] || [ "$intact" = no ] || [ -z "$carried" ]; then
    echo "$what: FAILED (exit $status, image intact: $intact)" >&2
    tr -d '\r' <"$out" >&2
    cat "$log" >&2
    met=false
    return
  fi
  # "COM3: the link carried IN bytes from the host and OUT to it, SPAN s from ..."
  local bytes_in bytes_out span
  read -r bytes_in bytes_out span < <(awk '{print $5, $11, $14}' <<<"$carried")
  local whole
  whole=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')
  ratio=$(awk -v n=$((bytes_in + bytes_out)) -v t="$span" -v b="$baud" \
    'BEGIN { printf "%.4f", t / (n * 10 / b) }')
  awk -v what="$what" -v n=$((bytes_in + bytes_out)) -v span="$span" -v whole="$whole" \
    -v baud="$baud" 'BEGIN {
      wire = n * 10 / baud
      printf "%s: %d bytes exchanged, wire minimum %.2f s\n", what, n, wire
      printf "  on the link     %7.2f s  ratio %.3f\n", span, span / wire
      printf "  whole command   %7.2f s  ratio %.3f (Wine starting the program included)\n",
             whole, whole / wire
    }'
  echo "  image intact: $intact"
}

upgrade() {  # FAMILY PRODUCT EXTENSION [--aut]
  local file=$work/$2.$3
  "$sim" --make-file "$file" --product "$2" --size "$kib" >/dev/null
  measure "kestrix-cli.exe: $1, $2, $kib KiB at $baud baud" "$1" "$2" "$file" "$cli" \
    --log-dir "$(windows_path "$work")" upgrade --port "//./${com^^}" --product "$2" ${4:+"$4"} \
    --sha256 "$(sha256sum "$file" | cut -d' ' -f1)" "$(windows_path "$file")"
}

printf 'wine-bench: kestrix-cli.exe under Wine through \\\\.\\%s, kestrix-sim paced at %s baud\n' "${com^^}" "$baud"
upgrade firstgen RK110 bin
firstgen=$ratio
if [ -n "$firstgen" ] && awk -v r="$firstgen" -v g="$goal" 'BEGIN { exit !(r <= g) }'; then
  echo "  goal met (ratio <= $goal)"
elif [ -n "$firstgen" ]; then
  echo "  goal NOT MET (ratio <= $goal)"
  met=false
fi
upgrade newgen PQ380 bin
newgen=$ratio
if [ -n "$newgen" ] && awk -v r="$newgen" -v g="$goal" 'BEGIN { exit !(r <= g) }'; then
  echo "  goal met (ratio <= $goal)"
elif [ -n "$newgen" ]; then
  echo "  goal NOT MET (ratio <= $goal)"
  met=false
fi
# The floor Wine's serial layer sets: the same first-generation frames from a plain Win32
# program (bench/win32/WineFloor.cpp), and kestrix-cli.exe against it.
floor=$WDIR/bench/bench_wine_floor.exe
if [ -f "$floor" ] && [ -n "$firstgen" ]; then
  measure "the floor (bench_wine_floor.exe): firstgen, $kib KiB at $baud baud" firstgen RK110 "" \
    "$floor" "\\\\.\\${com^^}" "$kib"
  [ -z "$ratio" ] || awk -v k="$firstgen" -v f="$ratio" \
    'BEGIN { printf "  kestrix-cli.exe against the floor: %.3f\n", k / f }'
fi
if "$met"; then
  echo "wine-bench: goal met"
else
  echo "wine-bench: goal NOT MET"
fi
