#!/usr/bin/env bash
# Builds the Debian packages from the release tree: build/package/kestrix_<version>_<arch>.deb
# and kestrix-sim_<version>_<arch>.deb (the simulated handhelds).
#   scripts/package.sh          build them
#   scripts/package.sh check    build them, check them with lintian, install kestrix alone and
#                               then kestrix-sim beside it, try what they installed, remove them
#                               (as root); the packaged programs' hardening is checked too
#   scripts/package.sh windows  the Windows installer from the cross build:
#                               build-windows/package/kestrix-<version>.msi
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = windows ]; then
  # The program folder as `cmake --install` lays it out (programs stripped, Qt's DLLs and plugins
  # found from their imports), every file of it harvested into the MSI: no list kept by hand.
  bash scripts/build.sh windows
  out=build-windows/package
  rm -rf "$out/stage" "$out"/kestrix-*.msi
  cmake --install build-windows --prefix "$out/stage" --strip >/dev/null
  cp "$(cat "$out/icon.txt")" "$out/kestrix.ico"
  version=$(sed -n 's/.*Version="\([0-9.]*\)" Manufacturer.*/\1/p' "$out/kestrix.wxs")
  msi=$out/kestrix-$version.msi
  # wixl takes the files' places relative to where it runs.
  (cd "$out" && find stage -type f | sort |
    wixl-heat --prefix stage/ --directory-ref INSTALLDIR --component-group ProgramFolder \
      --var var.SourceDir --win64 >files.wxs &&
    wixl -a x64 -D SourceDir=stage -D Win64=yes -D IconFile=kestrix.ico -o "${msi##*/}" \
      kestrix.wxs files.wxs)
  echo "package: $msi"
  exit 0
fi
bash scripts/build.sh release
rm -f build/package/kestrix_*.deb build/package/kestrix-sim_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/package/kestrix_*.deb)
simdeb=$(ls build/package/kestrix-sim_*.deb)
echo "packages: $deb $simdeb"
[ "${1:-}" = "check" ] || exit 0

# Debian's own checker: no error and no warning on either package.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$simdeb"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
dpkg-deb --field "$deb" Package Version Depends Recommends
# The packaged programs and library carry Debian's hardening (PIE, stack protector,
# FORTIFY_SOURCE, RELRO, BIND_NOW). Not asked: control-flow integrity, which Debian 12's
# hardening flags do not give (and its C start files would drop the marking anyway); PIE of a
# library, which is no executable; and fortified calls in the simulated pass-through library,
# whose only libc calls are the memcpy/memmove/memset of its containers, of sizes known only at
# run time, which no fortified variant covers.
command -v hardening-check >/dev/null ||
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends devscripts
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb -x "$simdeb" "$unpacked"
hardened=0
hardening-check --nocfprotection "$unpacked"/usr/bin/* || hardened=1
hardening-check --nocfprotection --nopie --nofortify "$unpacked"/usr/lib/kestrix/*.so* || hardened=1
rm -rf "$unpacked"
[ "$hardened" -eq 0 ] || { echo "package: a packaged program lacks Debian's hardening" >&2; exit 1; }
# dpkg -i leaves a package whose dependencies are missing unconfigured; apt-get then brings them.
$sudo dpkg -i "$deb" || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -f -y -qq --no-install-recommends
trap '$sudo dpkg -P kestrix-sim kestrix >/dev/null 2>&1' EXIT

kestrix-cli --version
# The installed program finds its catalogue under /usr/share/kestrix and the rule is in place
# (doctor's own status also counts what this machine lacks, a dialout member say: not checked).
doctor=$(kestrix-cli doctor --json || true)
echo "$doctor"
grep -q '"id":"catalogue".*"verdict":"ok".*"/usr/share/kestrix/device.xml"' <<<"$doctor"
grep -q '"id":"udev-rule".*"verdict":"ok"' <<<"$doctor"
# No interface configured is information, not a warning, and its place is the installed one.
grep -q '"id":"passthru".*"verdict":"ok".*no pass-through interface configured.*/usr/lib/kestrix/libkestrix-passthru.so' <<<"$doctor"
desktop-file-validate /usr/share/applications/kestrix.desktop
rule=/usr/lib/udev/rules.d/60-kestrix.rules
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rule"
else
  bash scripts/check-udev-rules.sh "$rule"
fi
for f in /usr/share/icons/hicolor/scalable/apps/kestrix.svg /usr/share/icons/hicolor/48x48/apps/kestrix.png \
         /usr/share/icons/hicolor/256x256/apps/kestrix.png /usr/share/man/man1/kestrix-cli.1.gz \
         /usr/share/man/man1/kestrix.1.gz /usr/share/bash-completion/completions/kestrix-cli \
         /usr/share/doc/kestrix/copyright; do
  test -s "$f" || { echo "missing from the package: $f" >&2; exit 1; }
done
bash -n /usr/share/bash-completion/completions/kestrix-cli
# kestrix alone brings no simulator and no simulated library.
test ! -e /usr/bin/kestrix-sim
test ! -e /usr/lib/kestrix/libkestrix-passthru-sim.so
# The simulators beside it.
$sudo dpkg -i "$simdeb" || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -f -y -qq --no-install-recommends
kestrix-sim --version
test -s /usr/share/man/man1/kestrix-sim.1.gz
# The installed programs together: a simulated handheld made and identified from the catalogue
# under /usr/share/kestrix.
work=$(mktemp -d)
export KESTRIX_PORT_MAP="$work/ports"
kestrix-sim --for 60 --baud 0 firstgen:COM3:name=RK110 >/dev/null &
sim=$!
for _ in $(seq 100); do [ -e "$work/ports/cdc/COM3" ] && break; sleep 0.1; done
kestrix-cli --log-dir "$work" --json ports | tee "$work/ports.json"
grep -q '"port":"COM3".*"identified":true.*"name":"RK110"' "$work/ports.json"
(cd "$work" && kestrix-sim --make-file a.bin --product RK110 --size 4 >/dev/null && test -s a.bin)
kill "$sim" 2>/dev/null || true
wait "$sim" 2>/dev/null || true
rm -rf "$work"
$sudo dpkg -r kestrix-sim kestrix >/dev/null
trap - EXIT
test ! -e /usr/bin/kestrix-cli
test ! -e /usr/bin/kestrix-sim
# dpkg keeps the maintainer scripts of a removed package until it is purged.
$sudo dpkg -P kestrix-sim kestrix >/dev/null
echo "package checked: installed, tried and removed"
