#!/usr/bin/env bash
# Formats every C++ source of the project with its .clang-format, or, with "check", fails when a
# file would change (CI runs the check).
#   scripts/format.sh [check]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = check ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
