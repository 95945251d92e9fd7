#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer and with
# ThreadSanitizer, and runs them (the minute-long 'slow' tests are left out).
# Usage: bash scripts/sanitize.sh [address|thread]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
kinds=("$@")
[ "${#kinds[@]}" -eq 0 ] && kinds=(address thread)
for kind in "${kinds[@]}"; do
  dir="build-$kind"
  echo "== $kind sanitizer build in $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVELTRA_SANITIZE="$kind" \
        -DVELTRA_BUILD_BENCH=OFF -DVELTRA_BUILD_FUZZ=OFF >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  # halt_on_error makes any report fail the test that caused it.
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600 -LE slow
done
