#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole suite several times in a row beside one busy loop per core,
# the way a busy CI machine treats it. A test that fails here depends on the
# machine's speed: mend its waits or its clock, do not retry it.
#   scripts/test-under-load.sh [RUNS] [BUILD_DIR]     (default 5 runs, build/)
# Extra ctest arguments can be given in CTEST_ARGS (for example "-R import").
set -uo pipefail
runs=${1:-5}
build=${2:-build}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${TEST_JOBS:-$((cores + 1))}

busy=()
cleanup() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null; }
trap cleanup EXIT
for _ in $(seq "$cores"); do
  (while :; do :; done) &
  busy+=($!)
done

failed=0
for run in $(seq "$runs"); do
  start=$(date +%s)
  log="$build/test-under-load-$run.log"
  # shellcheck disable=SC2086
  if (cd "$build" && ctest --output-on-failure -j "$jobs" -LE 'fuzz|slow_manual|package' ${CTEST_ARGS:-}) >"$log" 2>&1; then
    echo "run $run: passed in $(( $(date +%s) - start )) s"
  else
    failed=$((failed + 1))
    echo "run $run: FAILED in $(( $(date +%s) - start )) s (log: $log)"
    grep -E '^\s*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted)' "$log" | sed 's/^/    /'
  fi
done
echo "$((runs - failed)) of $runs runs passed beside $cores busy loops"
[ "$failed" -eq 0 ]
