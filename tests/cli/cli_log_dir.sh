#!/usr/bin/env bash
# Usage: cli_log_dir.sh KESTRIX_CLI KESTRIX_SIM
# A trace-log folder that is refused (a link, one its group or anyone may write in, another
# user's) is said on stderr with its reason, and the command still runs; a sound one says nothing.
set -uo pipefail
# shellcheck source=tests/cli/common.sh
source "$(dirname "$0")/common.sh"
mkdir -p "$work/sys" "$work/elsewhere"

# case NAME EXPECTED: runs `ports` with --log-dir $work/NAME, EXPECTED a part of the reason
# (empty: no word of the trace log at all).
case_() {
  local name=$1 expected=$2 err
  "$cli" --log-dir "$work/$name" --sysfs "$work/sys" ports > "$work/$name.out" 2> "$work/$name.err"
  err=$(cat "$work/$name.err")
  if [ -z "$expected" ]; then
    if grep -q 'no trace log' <<< "$err"; then fail "$name: $err"; else pass; fi
    if [ -d "$work/$name/log" ]; then pass; else fail "$name: no log folder made"; fi
  elif grep -q "no trace log is written: .*$expected" <<< "$err"; then
    pass
  else
    fail "$name: $err"
  fi
}

mkdir -p "$work/sound"
case_ sound ""
mkdir -p "$work/linked" && ln -s "$work/elsewhere" "$work/linked/log"
case_ linked "log is a symbolic link"
mkdir -p "$work/group/log" && chmod 0770 "$work/group/log"
case_ group "log may be changed by other users"
mkdir -p "$work/world/log" && chmod 0777 "$work/world/log"
case_ world "log may be changed by other users"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work/hers/log" && chown 4242:4242 "$work/hers/log"
  case_ hers "log belongs to another user"
else
  echo "another user's log folder skipped: giving a folder to another uid needs root"
fi
finish
