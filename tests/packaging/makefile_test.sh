#!/usr/bin/env bash
# `make package` packs the release build of `make run`: the same configure
# line and build folder, so one after the other builds once, and cpack reads
# that folder's configuration.
# Usage: makefile_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

run=$(make -n run)
package=$(make -n package)
configure() { grep '^cmake -S ' <<<"$1" || true; }
[ -n "$(configure "$run")" ] || fail "make run configures nothing: $run"
[ "$(configure "$run")" = "$(configure "$package")" ] ||
  fail "make package configures otherwise than make run: $(configure "$package")"
folders=$(grep -o -- '-B [^ ]*' <<<"$(grep '^cmake ' <<<"$package")" | sort -u)
[ "$folders" = "-B build/release" ] || fail "make package builds in: $folders"
grep -q '^cpack .*--config build/release/CPackConfig.cmake' <<<"$package" ||
  fail "cpack does not pack build/release: $package"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "make package packs the release build"
