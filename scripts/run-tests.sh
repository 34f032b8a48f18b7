#!/usr/bin/env bash
# Runs a build's tests with CTest, then lists every GoogleTest case that ran,
# passed or not, from CTest's log: most test programs run whole or in a few
# shards (tests/CMakeLists.txt), so CTest's own lines name programs, not cases.
#
#   scripts/run-tests.sh BUILD_DIR [JOBS]
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [JOBS]" >&2
  exit 2
fi
build=$1
jobs=${2:-$(nproc)}

ctest --test-dir "$build" --output-on-failure -j "$jobs"
status=$?

log=$build/Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  echo
  echo "Cases run, by name (each program's whole output is in $log):"
  grep -E '^\[ +(OK|FAILED|SKIPPED) +\] [A-Za-z_][^ ]* \([0-9]+ ms\)$' "$log"
fi
exit $status
