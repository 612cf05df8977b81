#!/usr/bin/env bash
# The paced serial path of the Windows build: kestrix-cli.exe, under Wine, upgrades a 128 KiB
# first-generation image (RK110) and a 128 KiB new-generation image (PQ370) into kestrix-sim of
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

bench() {  # FAMILY PRODUCT
  local family=$1 product=$2 file=$work/$2.bin log=$work/$1.log out=$work/$1.txt
  "$sim" --make-file "$file" --product "$product" --size "$kib" >/dev/null
  sim_plug "$com" "$log" --for 1200 --baud "$baud" "$family:COM3:name=$product"
  local start end status=0
  start=$(now)
  "$wine" "$cli" --log-dir "$(windows_path "$work")" upgrade --port "//./${com^^}" \
    --product "$product" --sha256 "$(sha256sum "$file" | cut -d' ' -f1)" \
    "$(windows_path "$file")" >"$out" 2>&1 || status=$?
  end=$(now)
  sim_unplug
  local image carried intact=no
  image=$(tail -c $((kib * 1024)) "$file" | sha256sum | cut -d' ' -f1)
  grep -q "^COM3: the flash holds $((kib * 1024)) bytes, SHA-256 $image\$" "$log" && intact=yes
  carried=$(grep '^COM3: the link carried' "$log" || true)
  if [ "$status" -ne 0 ] || [ "$intact" = no ] || [ -z "$carried" ]; then
    echo "$family $product: FAILED (exit $status, image intact: $intact)" >&2
    tr -d '\r' <"$out" >&2
    cat "$log" >&2
    met=false
    return
  fi
  # "COM3: the link carried IN bytes from the host and OUT to it, SPAN s from ..."
  read -r bytes_in bytes_out span < <(awk '{print $5, $11, $14}' <<<"$carried")
  awk -v what="$family, $product, $kib KiB at $baud baud" -v in_="$bytes_in" -v out="$bytes_out" \
    -v span="$span" -v whole="$(awk -v s="$start" -v e="$end" 'BEGIN{print e - s}')" \
    -v baud="$baud" -v goal="$goal" 'BEGIN {
      wire = (in_ + out) * 10 / baud
      printf "%s: %d bytes exchanged, wire minimum %.2f s\n", what, in_ + out, wire
      printf "  upgrade on the link  %7.2f s  ratio %.3f (goal <= %.2f)\n", span, span / wire, goal
      printf "  whole command        %7.2f s  ratio %.3f (Wine starting the program included)\n",
             whole, whole / wire
      exit !(span / wire <= goal)
    }' || met=false
  echo "  image intact: $intact"
}

printf 'wine-bench: kestrix-cli.exe under Wine through \\\\.\\%s, kestrix-sim paced at %s baud\n' "${com^^}" "$baud"
bench firstgen RK110
bench newgen PQ370
if "$met"; then
  echo "wine-bench: goal met (link ratio <= $goal)"
else
  echo "wine-bench: goal NOT MET"
fi
