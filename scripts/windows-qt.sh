#!/usr/bin/env bash
# Builds Qt 6 for Windows (qtbase, as DLLs) with the mingw-w64 compiler, from Debian's source
# package of the Qt installed on this machine, its host tools (moc, rcc, uic) taken from Debian's
# qt6-base-dev-tools of the same version. Only what the desktop program uses: Core, Gui,
# Widgets, Network (the local socket), PrintSupport, Test and the windows platform plugin.
# Nothing of Qt enters the repository.
#
# The result is cached outside the clone, in a folder keyed by the source versions and this
# script's content, so it is built once per machine as a package is installed once; a second
# run only prints where it is.
#   scripts/windows-qt.sh            build if needed, print the prefix on the last line
#   scripts/windows-qt.sh --prefix   print the prefix it would use, build nothing
# KESTRIX_CACHE_DIR moves the cache (default: $XDG_CACHE_HOME/kestrix, else ~/.cache/kestrix).
set -euo pipefail
cd "$(dirname "$0")/.."
triplet=x86_64-w64-mingw32
base_version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev-tools 2>/dev/null || true)
[ -n "$base_version" ] ||
  { echo "windows-qt: qt6-base-dev-tools must be installed (scripts/setup.sh windows)" >&2; exit 1; }
key=$(sha256sum <"$0" | cut -c1-12)
cache=${KESTRIX_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrix}
prefix=$cache/qt6-mingw-${base_version%%[-+]*}-$key
if [ "${1:-}" = --prefix ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$prefix/.complete" ]; then
  echo "windows-qt: Qt for Windows already built in $prefix"
  echo "$prefix"
  exit 0
fi

# The cache folder is the user's own: never build into, or load tools from, one someone else made.
mkdir -p "$cache"
chmod 0700 "$cache"
if [ -L "$cache" ] || [ "$(stat -c %u "$cache")" != "$(id -u)" ]; then
  echo "windows-qt: $cache is not this user's own folder" >&2
  exit 1
fi

started=$SECONDS
work=$prefix.build
# Builds of other versions or recipes, and a build that was broken off, are of no more use.
rm -rf "$cache"/qt6-mingw-*
mkdir -p "$work"
bash scripts/debian-source.sh qt6-base "$work/qtbase" qt6-base-dev-tools

host=(-DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
# The bundled third-party code rather than the compiler tree's (zlib1.dll would have to be
# shipped). The toolchain links every DLL with -static, so each Qt DLL carries its own C++
# runtime, as the programs do, and no compiler DLL has to be shipped beside them.
features=(
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF
  -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_md4c=OFF
  -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
  -DFEATURE_openssl=OFF -DFEATURE_sctp=OFF
  # Debian's source drops wintab.h, which only tablet input needs.
  -DFEATURE_tabletevent=OFF
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
)
echo "windows-qt: configuring qtbase $base_version for Windows"
cmake -S "$work/qtbase" -B "$work/build-qtbase" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON "${host[@]}" "${features[@]}" \
  >"$work/configure-qtbase.log" 2>&1 ||
  { tail -40 "$work/configure-qtbase.log" >&2; echo "windows-qt: qtbase configure failed" >&2; exit 1; }
echo "windows-qt: building qtbase (about half an hour on two cores)"
cmake --build "$work/build-qtbase" -j"$(nproc)" >"$work/build-qtbase.log" 2>&1 ||
  { tail -40 "$work/build-qtbase.log" >&2; echo "windows-qt: qtbase build failed" >&2; exit 1; }
cmake --install "$work/build-qtbase" >/dev/null

# Debug information is of no use to anyone running the program.
find "$prefix" -name '*.dll' -exec "$triplet-strip" --strip-unneeded {} +
rm -rf "$work"
touch "$prefix/.complete"
echo "windows-qt: Qt for Windows built in $(((SECONDS - started) / 60)) min into $prefix"
echo "$prefix"
