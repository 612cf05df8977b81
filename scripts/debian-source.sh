#!/usr/bin/env bash
# Unpacks the sources of one Debian source package (its Debian patches applied) into DEST:
# the version of INSTALLED's package when that is installed and the lists have it, else the
# newest. Uses apt's source retrieval with a private configuration: the machine's own package
# sources, as deb-src, in a scratch folder (nothing under /etc changes). Exits non-zero when the
# sources cannot be had.
#   scripts/debian-source.sh PACKAGE DEST [INSTALLED]
set -euo pipefail
package=${1:?usage: $0 PACKAGE DEST [INSTALLED]}
dest=${2:?usage: $0 PACKAGE DEST [INSTALLED]}
installed=${3:-}
command -v dpkg-source >/dev/null || { echo "debian-source: dpkg-source missing (dpkg-dev)" >&2; exit 1; }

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
[ "$n" -gt 0 ] || { echo "debian-source: no package sources configured" >&2; exit 1; }

apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -qq)
# As root, apt would hand the download to its own user, who may not enter the scratch folder.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >"$work/update.log" 2>&1 ||
  { cat "$work/update.log" >&2; echo "debian-source: apt-get update failed" >&2; exit 1; }
version=""
[ -z "$installed" ] || version=$(dpkg-query -W -f='${source:Version}' "$installed" 2>/dev/null || true)
(cd "$work/src" &&
  { [ -n "$version" ] && apt-get "${apt_opts[@]}" source --download-only "$package=$version" ||
    apt-get "${apt_opts[@]}" source --download-only "$package"; } >"$work/source.log" 2>&1) ||
  { cat "$work/source.log" >&2; echo "debian-source: apt-get source $package failed" >&2; exit 1; }
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
(cd "$work/src" && dpkg-source --no-check -x ./*.dsc "$dest" >/dev/null)
dsc=("$work"/src/*.dsc)
echo "debian-source: ${dsc[0]##*/} unpacked into $dest"
