#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, sudo and
# sleep: packages waiting for their triggers count as installed, and an apt
# that another apt holds the lock of is waited for, with one line saying so.
# Usage: install_deps_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/bin"
# Every package installed or with triggers pending, except those named in
# $work/missing.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
package=${!#}
if grep -qx "$package" "$WORK/missing"; then exit 1; fi
case $package in
  curl | lld) printf 'install ok triggers-pending' ;;
  *) printf 'install ok installed' ;;
esac
STUB
# Locked for the first two calls, as while another apt runs.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$WORK/apt.log"
calls=$(wc -l <"$WORK/apt.log")
if [ "$calls" -le 2 ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
STUB
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\necho "$*" >>"$WORK/sleep.log"\n' >"$work/bin/sleep"
chmod +x "$work/bin/"*
export WORK=$work PATH=$work/bin:$PATH

: >"$work/missing"
out=$("$source_dir/scripts/install-deps.sh" 2>&1) || fail "all present: exit $?: $out"
[ ! -e "$work/apt.log" ] || fail "triggers-pending counted as missing: $(cat "$work/apt.log")"

echo bti >"$work/missing"
out=$("$source_dir/scripts/install-deps.sh" 2>&1) || fail "locked: exit $?: $out"
[ "$(grep -c 'waiting for it (up to 2 minutes)' <<<"$out")" -eq 1 ] ||
  fail "the wait is not said once: $out"
grep -q 'Could not get lock' <<<"$out" && fail "a lock error shown after the wait: $out"
tail -1 "$work/apt.log" | grep -q 'install .* bti$' || fail "bti not installed: $(cat "$work/apt.log")"
[ "$(grep -c '^update' "$work/apt.log")" -eq 3 ] || fail "update not retried: $(cat "$work/apt.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "install-deps checked"
