#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test, then
# runs the tests again built with AddressSanitizer + UndefinedBehaviorSanitizer
# (all but the minute-long 'slow' ones; build-address/, see sanitize.sh).
# The sanitizer build runs at the lowest priority while the plain build's
# tests run: most of their time is spent waiting on programs and timers.
# VELTRA_SKIP_SANITIZE=1 leaves the sanitizer half out.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
phase() { echo "test: $1 after $(( $(date +%s) - started )) s"; }
bash scripts/setup.sh
phase "packages ready"
bash scripts/build.sh
phase "build done"
BUILD_DIR=${VELTRA_BUILD_DIR:-build}

builder=""
builder_log="$BUILD_DIR/sanitizer-build.log"
if [ "${VELTRA_SKIP_SANITIZE:-0}" != 1 ]; then
  # A session of its own, so that a failure here can stop all of it.
  VELTRA_SANITIZE_STEPS=build setsid nice -n 19 bash scripts/sanitize.sh address >"$builder_log" 2>&1 &
  builder=$!
fi

status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" --timeout 300) || status=$?
if [ "$status" -ne 0 ]; then
  [ -n "$builder" ] && kill -- "-$builder" 2>/dev/null
  exit "$status"
fi
phase "tests passed"
[ -n "$builder" ] || exit 0

if ! wait "$builder"; then
  echo "test: the sanitizer build failed:"
  tail -n 60 "$builder_log"
  exit 1
fi
phase "sanitizer build done"
VELTRA_SANITIZE_STEPS=test bash scripts/sanitize.sh address
phase "sanitizer tests passed"
