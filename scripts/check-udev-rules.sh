#!/usr/bin/env bash
# A syntax check of udev rules files for udev versions without `udevadm verify`: every rule is a
# comma-separated list of KEY[{attr}] OP "value", and every GOTO has its LABEL.
#   scripts/check-udev-rules.sh FILE...
set -euo pipefail
status=0
for file in "$@"; do
  labels=$(grep -o 'LABEL="[^"]*"' "$file" | sed 's/LABEL="\(.*\)"/\1/' | sort -u || true)
  n=0
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    [[ "$line" =~ ^[[:space:]]*(#.*)?$ ]] && continue
    rest="$line"
    while [ -n "$rest" ]; do
      if [[ "$rest" =~ ^[[:space:]]*([A-Z_]+)(\{[^}]+\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*\"([^\"]*)\"[[:space:]]*(,[[:space:]]*)?(.*)$ ]]; then
        key=${BASH_REMATCH[1]}
        value=${BASH_REMATCH[4]}
        if [ "$key" = GOTO ] && ! grep -qx "$value" <<<"$labels"; then
          echo "$file:$n: GOTO \"$value\" has no LABEL" >&2
          status=1
        fi
        rest=${BASH_REMATCH[6]}
        if [ -n "$rest" ] && [ -z "${BASH_REMATCH[5]}" ]; then
          echo "$file:$n: expected ',' before: $rest" >&2
          status=1
          break
        fi
      else
        echo "$file:$n: cannot read: $rest" >&2
        status=1
        break
      fi
    done
  done <"$file"
done
exit $status
