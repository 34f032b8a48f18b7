#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (see fuzz/CMakeLists.txt).
#
#   scripts/run-fuzz.sh BUILD_DIR SECONDS [NAME...]
#
# Each target (every one the build lists, or the NAMEs given) first runs once
# over its seeds in fuzz/corpus/<name>/, then, when SECONDS > 0, fuzzes for
# SECONDS on a working corpus in BUILD_DIR/corpus/<name>/ that starts as a copy
# of the seeds and keeps what it finds between runs; the repository's seeds are
# never written. The targets run side by side, one a processor (FUZZ_JOBS sets
# how many). Output goes to BUILD_DIR/logs/<name>.log; a crashing input is
# kept in BUILD_DIR/crashes/<name>/ and named in the output. Exits non-zero when
# any target failed.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [NAME...]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -gt 0 ]; then
  names=("$@")
elif [ -f "$build/fuzz/targets.txt" ]; then
  mapfile -t names < <(grep -v '^$' "$build/fuzz/targets.txt")
else
  echo "run-fuzz: $build is not a fuzz build (no fuzz/targets.txt)" >&2
  exit 2
fi

# Leak reports from the system libraries a target links are not ours.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1"

# run NAME LOG ARGS...: one libFuzzer run; on failure tells what and where.
run() {
  local name=$1 log=$2
  shift 2
  local exe="$build/fuzz/${name}_fuzz"
  local crashes="$build/crashes/$name"
  mkdir -p "$crashes"
  if "$exe" -artifact_prefix="$crashes/" -timeout=30 "$@" >"$log" 2>&1; then
    echo "run-fuzz: $name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | awk '{$1 = $1; print}')"
    return 0
  fi
  tail -n 80 "$log"
  local unit
  unit=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
  echo "run-fuzz: $name FAILED (full output: $log)"
  if [ -n "$unit" ]; then
    echo "run-fuzz: crashing input: $unit"
    echo "run-fuzz: reproduce with: $exe $unit"
  fi
  return 1
}

# fuzz_one NAME: the seeds, then SECONDS of fuzzing; fails when either does.
fuzz_one() {
  local name=$1
  local exe="$build/fuzz/${name}_fuzz"
  local seeds="$root/fuzz/corpus/$name"
  if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
    echo "run-fuzz: $name: missing $exe or $seeds"
    return 1
  fi

  echo "run-fuzz: $name: seeds"
  run "$name" "$build/logs/$name.seeds.log" -runs=0 "$seeds" || return 1

  if [ "$seconds" -gt 0 ]; then
    local corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    cp -n "$seeds"/* "$corpus"/
    echo "run-fuzz: $name: fuzzing for $seconds s"
    run "$name" "$build/logs/$name.log" -max_total_time="$seconds" "$corpus" || return 1
  fi
}

# The targets run side by side, one a processor (FUZZ_JOBS to change that),
# each for SECONDS of wall time; each one's lines are printed together, in the
# order of the names.
jobs=${FUZZ_JOBS:-$(nproc)}
mkdir -p "$build/logs"
pids=()
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  fuzz_one "$name" >"$build/logs/$name.summary" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!names[@]}"; do
  wait "${pids[$i]}"
  status=$?
  cat "$build/logs/${names[$i]}.summary"
  [ "$status" -eq 0 ] || failed+=("${names[$i]}")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "run-fuzz: all ${#names[@]} targets passed"
