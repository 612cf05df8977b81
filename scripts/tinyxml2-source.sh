#!/usr/bin/env bash
# Puts the sources of Debian's tinyxml2 (the version the machine's library is built from, its
# Debian patches applied) into DEST, so the fuzz build can compile the catalogue's XML reader
# with the fuzzer's instrumentation. Exits non-zero when the sources cannot be had; the fuzz
# build then links the installed, uninstrumented library.
#   scripts/tinyxml2-source.sh DEST
set -euo pipefail
dest=${1:?usage: $0 DEST}
[ -f "$dest/tinyxml2.cpp" ] && [ -f "$dest/tinyxml2.h" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$(dirname "$0")/debian-source.sh" tinyxml2 "$work/unpacked" libtinyxml2-9
mkdir -p "$dest"
cp "$work/unpacked/tinyxml2.cpp" "$work/unpacked/tinyxml2.h" "$dest/"
