#!/usr/bin/env bash
# Each program's manual page against its --help: every option that --help
# names is described in the page.
# Usage: manual_pages_test.sh MAN_DIR PROGRAM...
set -euo pipefail
man_dir=$1
shift
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in "$@"; do
  name=$(basename "$program")
  page=$man_dir/$name.1
  [ -f "$page" ] || { fail "$name: no manual page $page"; continue; }
  help=$("$program" --help) || { fail "$name --help failed"; continue; }
  # roff writes a hyphen as \-.
  text=$(sed 's/\\-/-/g' "$page")
  options=$( (grep -oE -- '--[A-Za-z][-A-Za-z0-9]*' <<<"$help" || true
    grep -oE -- '^ +-[A-Za-z]\b' <<<"$help" | tr -d ' ' || true) | sort -u)
  [ -n "$options" ] || fail "$name --help names no option"
  for option in $options; do
    grep -qE -- "(^|[^-A-Za-z0-9])$option([^-A-Za-z0-9]|\$)" <<<"$text" ||
      fail "$name: $option is in --help but not in $page"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "manual pages name every option of --help"
