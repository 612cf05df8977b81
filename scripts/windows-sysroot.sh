#!/usr/bin/env bash
# Builds the libraries the Windows cross build links into SYSROOT, with the mingw-w64 compiler:
# tinyxml2 and SQLite from Debian's sources of them, GoogleTest from /usr/src/googletest, and
# the header-only CLI11 and nlohmann-json packages made visible there. Nothing goes into the
# repository; a library already in SYSROOT is not built again.
#   scripts/windows-sysroot.sh SYSROOT
set -euo pipefail
cd "$(dirname "$0")/.."
sysroot=${1:?usage: $0 SYSROOT}
triplet=x86_64-w64-mingw32
cxx=$triplet-g++-posix
cc=$triplet-gcc-posix
command -v "$cxx" >/dev/null || { echo "windows-sysroot: $cxx missing (g++-mingw-w64-x86-64-posix)" >&2; exit 1; }
mkdir -p "$sysroot/include" "$sysroot/lib/pkgconfig" "$sysroot/lib/cmake" "$sysroot/src"
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake

if [ ! -f "$sysroot/lib/libtinyxml2.a" ]; then
  bash scripts/tinyxml2-source.sh "$sysroot/src/tinyxml2"
  "$cxx" -O2 -std=c++17 -c "$sysroot/src/tinyxml2/tinyxml2.cpp" -o "$sysroot/src/tinyxml2/tinyxml2.o"
  "$triplet-ar" rcs "$sysroot/lib/libtinyxml2.a" "$sysroot/src/tinyxml2/tinyxml2.o"
  cp "$sysroot/src/tinyxml2/tinyxml2.h" "$sysroot/include/"
  cat >"$sysroot/lib/pkgconfig/tinyxml2.pc" <<PC
prefix=$sysroot
Name: tinyxml2
Description: tinyxml2, built for Windows
Version: 9
Libs: -L\${prefix}/lib -ltinyxml2
Cflags: -I\${prefix}/include
PC
fi

if [ ! -f "$sysroot/lib/libsqlite3.a" ]; then
  # Debian ships SQLite's source tree; its one-file form is generated there with a native build.
  bash scripts/debian-source.sh sqlite3 "$sysroot/src/sqlite3" libsqlite3-0
  mkdir -p "$sysroot/src/sqlite3/amalgamation"
  (cd "$sysroot/src/sqlite3/amalgamation" && ../configure --disable-tcl >configure.log 2>&1 &&
    make -j"$(nproc)" sqlite3.c >make.log 2>&1)
  "$cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c \
    "$sysroot/src/sqlite3/amalgamation/sqlite3.c" -o "$sysroot/src/sqlite3/sqlite3.o"
  "$triplet-ar" rcs "$sysroot/lib/libsqlite3.a" "$sysroot/src/sqlite3/sqlite3.o"
  cp "$sysroot/src/sqlite3/amalgamation/sqlite3.h" "$sysroot/include/"
fi

if [ ! -f "$sysroot/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$sysroot/src/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$sysroot" >/dev/null
  cmake --build "$sysroot/src/googletest" -j"$(nproc)" >/dev/null
  cmake --install "$sysroot/src/googletest" >/dev/null
fi

# Header-only packages: their headers linked in, and a package file each that names no host
# folder (the installed ones would put /usr/include on the compiler's path).
for dir in CLI nlohmann; do
  ln -sfn "/usr/include/$dir" "$sysroot/include/$dir"
done
write_config() {  # name target version
  mkdir -p "$sysroot/lib/cmake/$1"
  cat >"$sysroot/lib/cmake/$1/$1Config.cmake" <<CFG
if(NOT TARGET $2)
  add_library($2 INTERFACE IMPORTED)
  set_target_properties($2 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$sysroot/include")
endif()
CFG
  cat >"$sysroot/lib/cmake/$1/$1ConfigVersion.cmake" <<CFG
set(PACKAGE_VERSION "$3")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
CFG
}
write_config CLI11 CLI11::CLI11 "$(dpkg-query -W -f='${Version}' libcli11-dev | cut -d- -f1)"
write_config nlohmann_json nlohmann_json::nlohmann_json \
  "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | cut -d- -f1)"
echo "windows-sysroot: $sysroot ready"
