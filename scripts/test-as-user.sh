#!/usr/bin/env bash
# Runs the release tests again as an ordinary user (created when missing), as root only: what a
# technician without root meets (port permissions, exclusive opens, private runtime folders)
# is tested as well as what root meets.
#   scripts/test-as-user.sh [user]        (default: kestrix-ci; the release build must exist)
set -euo pipefail
cd "$(dirname "$0")/.."
user=${1:-kestrix-ci}
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root (it creates the user and lends it the build)" >&2; exit 2; }
[ -f build/CTestTestfile.cmake ] || { echo "$0: build the release tree first (scripts/build.sh)" >&2; exit 2; }
id -u "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"

repo=$(pwd)
owner=$(stat -c %u:%g build)
runtime=$(mktemp -d "/tmp/kestrix-runtime.XXXXXX")
opened=()
restore() {
  chown -R "$owner" build
  for d in "${opened[@]}"; do chmod o-x "$d"; done
  rm -rf "$runtime"
}
trap restore EXIT

# The user must reach the checkout (a clone under /root is not) and may write into the build
# tree only, where tests keep their work and trace files.
d=$repo
while [ "$d" != "/" ]; do
  if ! runuser -u "$user" -- test -x "$d"; then chmod o+x "$d"; opened+=("$d"); fi
  d=$(dirname "$d")
done
chown -R "$user" build
chown "$user" "$runtime"
chmod 0700 "$runtime"

runuser -u "$user" -- env -i PATH="$PATH" HOME="$(getent passwd "$user" | cut -d: -f6)" \
  USER="$user" LANG=C.UTF-8 XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=offscreen \
  ctest --test-dir "$repo/build" --output-on-failure -j"$((2 * $(nproc)))" --timeout 600
