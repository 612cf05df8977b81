#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (as root or with sudo).
# Does nothing when they are all there already.
#   scripts/setup.sh           the build, the tests and the demo
#   scripts/setup.sh windows   the Windows cross build, Wine to test it under an X display, the
#                              installer's tools, and Qt for Windows, built once into the user's
#                              cache (scripts/windows-qt.sh: half an hour the first time)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libtinyxml2-dev libudev-dev libsqlite3-dev libxcb1-dev libcli11-dev nlohmann-json3-dev
  qt6-base-dev libgl1-mesa-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core adwaita-icon-theme
  poppler-utils fonts-liberation fonts-wqy-microhei
  librsvg2-bin file dpkg-dev desktop-file-utils udev lintian shellcheck devscripts
  libpq-dev postgresql
)

if [ "${1:-}" = windows ]; then
  packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev tcl cmake ninja-build
            qt6-base-dev-tools librsvg2-bin imagemagick wixl xvfb xauth xdotool x11-utils
            fonts-dejavu-core)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "${1:-}" = windows ]; then
  bash "$(dirname "$0")/windows-qt.sh" >/dev/null
fi
