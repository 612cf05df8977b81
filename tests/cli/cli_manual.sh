#!/usr/bin/env bash
# Usage: cli_manual.sh KESTRIX_CLI MANUAL_PAGE
# The manual page names every command kestrix-cli has, both in its synopsis and in its COMMANDS
# section: a command added without its page is caught here.
set -uo pipefail
cli=$1
page=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The program names its commands when given one it does not have.
names=$("$cli" no-such-command 2>&1 | sed -n 's/.*(commands: \(.*\); see --help).*/\1/p' | tr -d ',')
[ -n "$names" ] || fail "kestrix-cli did not name its commands"
section() { awk -v from="$1" -v to="$2" '$0 == from {on = 1; next} $0 == to {on = 0} on' "$page"; }
synopsis=$(section '.SH SYNOPSIS' '.SH DESCRIPTION')
commands=$(section '.SH COMMANDS' '.SH OPTIONS')
for name in $names; do
  grep -Eq "^\.B $name( |$)" <<< "$synopsis" || fail "the synopsis lacks $name"
  grep -Eq "^\.B $name( |$)" <<< "$commands" || fail "the COMMANDS section lacks $name"
done
[ "$failures" -eq 0 ] && echo "PASS: the manual names $(wc -w <<< "$names") commands"
exit $((failures > 0))
