#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer and with
# ThreadSanitizer, and runs them (the minute-long 'slow' tests and the script
# tests that start no program, 'python-only', are left out).
# Usage: bash scripts/sanitize.sh [address|thread]...   (default: both)
#
# Builds into build-address/ and build-thread/ (Debug, no benchmarks, no
# graphical client; the fuzz corpora are replayed like any test). Every
# sanitizer report, also one from a program that a whole-program test started,
# is written to <build dir>/sanitizer-reports/ and fails the run; the reports
# are printed at the end. Exit status 0 only when every test passed and nothing was reported.
#
# VELTRA_SANITIZE_STEPS=build or =test does only that half (default: both);
# scripts/test.sh builds while the plain build's tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ "${#kinds[@]}" -eq 0 ] && kinds=(address thread)
for kind in "${kinds[@]}"; do
  case "$kind" in
    address|thread) ;;
    *) echo "usage: bash scripts/sanitize.sh [address|thread]..." >&2; exit 2 ;;
  esac
done
steps=${VELTRA_SANITIZE_STEPS:-build test}
bash scripts/setup.sh

jobs="$(nproc)"
failed=()
for kind in "${kinds[@]}"; do
  dir="build-$kind"
  reports="$PWD/$dir/sanitizer-reports"
  if [[ " $steps " == *" build "* ]]; then
    echo "== $kind sanitizer build in $dir"
    # -g1: line tables are all a report needs; full debug information costs
    # build time.
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
          -DVELTRA_SANITIZE="$kind" \
          -DVELTRA_BUILD_BENCH=OFF -DVELTRA_BUILD_FUZZ=ON -DVELTRA_BUILD_CLIENT=OFF >/dev/null
    cmake --build "$dir" -j"$jobs"
  fi
  [[ " $steps " == *" test "* ]] || continue

  rm -rf "$reports"
  mkdir -p "$reports"
  # halt_on_error: the first report ends the process that made it, so the test
  # fails too. log_path: one file per reporting process (<prefix>.<pid>).
  status=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 -LE 'slow|python-only' || status=$?

  if compgen -G "$reports/*" >/dev/null; then
    echo "== $kind sanitizer reports:"
    for report in "$reports"/*; do
      echo "-- $report"
      cat "$report"
    done
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    failed+=("$kind")
  else
    echo "== $kind sanitizer run: all tests passed, nothing reported"
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "== sanitizer runs failed: ${failed[*]}" >&2
  exit 1
fi
