#!/usr/bin/env bash
# Usage: cli_completion.sh COMPLETION_FILE
# The bash completion of kestrix-cli offers each command's words: a table of command lines, the
# word being typed last, and what must be among the offers. bash-completion's helpers are
# stood in for (files are offered as "FILES:<pattern>"), so the test needs neither it nor a
# terminal.
set -uo pipefail
completion=$1
failures=0

# shellcheck disable=SC2034  # cur and prev are the completion function's
_init_completion() {
  words=("${COMP_WORDS[@]}")
  cword=$COMP_CWORD
  cur=${words[cword]}
  prev=${words[cword - 1]}
}
_filedir() { COMPREPLY=("FILES:${1:-any}"); }
# shellcheck source=packaging/kestrix-cli.bash-completion
source "$completion"

# line (words separated by spaces, the last one being typed) | offers expected (all of them)
cases=(
  "kestrix-cli |capture history ports upgrade batch multiport doctor"
  "kestrix-cli --|--capture --capture-images --json"
  "kestrix-cli --capture |FILES:jsonl"
  "kestrix-cli --capture out.jsonl b|batch"
  "kestrix-cli --capture out.jsonl batch --|--capture --capture-images --count --aut"
  "kestrix-cli multiport --|--capture --capture-images --rounds"
  "kestrix-cli ports --|--capture --capture-images --watch"
  "kestrix-cli capture |show summary"
  "kestrix-cli capture s|show summary"
  "kestrix-cli capture show |FILES:jsonl"
  "kestrix-cli capture show field.jsonl --|--port"
  "kestrix-cli capture summary |FILES:jsonl"
  "kestrix-cli history --|--since --until --product --port --outcome --limit --csv"
  "kestrix-cli history --outcome |done failed cancelled pulled interrupted"
)
for row in "${cases[@]}"; do
  IFS='|' read -r line wanted <<< "$row"
  read -ra COMP_WORDS <<< "$line"
  [[ "$line" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kestrix_cli
  for w in $wanted; do
    if [[ " ${COMPREPLY[*]} " != *" $w "* ]]; then
      echo "FAIL: '$line' does not offer $w (offers: ${COMPREPLY[*]})"
      failures=$((failures + 1))
    fi
  done
done
# What only the commands that talk to handhelds take is not offered elsewhere.
COMP_WORDS=(kestrix-cli history --c); COMP_CWORD=2; COMPREPLY=()
_kestrix_cli
[[ " ${COMPREPLY[*]} " == *" --capture "* ]] && { echo "FAIL: history offers --capture"; failures=$((failures + 1)); }
echo "${#cases[@]} lines, $failures failed"
[ "$failures" -eq 0 ]
