#!/usr/bin/env bash
# Puts the sources of Debian's tinyxml2 (the version the machine's library is built from, its
# Debian patches applied) into DEST, so the fuzz build can compile the catalogue's XML reader
# with the fuzzer's instrumentation. Uses apt's source retrieval with a private configuration:
# the machine's own package sources, as deb-src, in a scratch folder (nothing under /etc
# changes). Exits non-zero when the sources cannot be had; the fuzz build then links the
# installed, uninstrumented library.
#   scripts/tinyxml2-source.sh DEST
set -euo pipefail
dest=${1:?usage: $0 DEST}
[ -f "$dest/tinyxml2.cpp" ] && [ -f "$dest/tinyxml2.h" ] && exit 0
command -v dpkg-source >/dev/null || { echo "tinyxml2-source: dpkg-source missing (dpkg-dev)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/src"

# The machine's package sources, each turned into a source-package entry.
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/src$n.sources"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  sed -nE 's/^deb[[:space:]]+/deb-src /p' "$f" >"$work/parts/src$n.list"
done
[ "$n" -gt 0 ] || { echo "tinyxml2-source: no package sources configured" >&2; exit 1; }

apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -qq)
# As root, apt would hand the download to its own user, who may not enter the scratch folder.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >"$work/update.log" 2>&1 ||
  { cat "$work/update.log" >&2; echo "tinyxml2-source: apt-get update failed" >&2; exit 1; }
# The source of the installed library's version when the lists have it, else the newest.
version=$(dpkg-query -W -f='${source:Version}' libtinyxml2-9 2>/dev/null || true)
(cd "$work/src" &&
  { [ -n "$version" ] && apt-get "${apt_opts[@]}" source --download-only "tinyxml2=$version" ||
    apt-get "${apt_opts[@]}" source --download-only tinyxml2; } >"$work/source.log" 2>&1) ||
  { cat "$work/source.log" >&2; echo "tinyxml2-source: apt-get source failed" >&2; exit 1; }
(cd "$work/src" && dpkg-source --no-check -x ./*.dsc unpacked >/dev/null)
mkdir -p "$dest"
cp "$work/src/unpacked/tinyxml2.cpp" "$work/src/unpacked/tinyxml2.h" "$dest/"
dsc=("$work"/src/*.dsc)
echo "tinyxml2-source: ${dsc[0]##*/} unpacked into $dest"
