#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test, then
# builds the tests again with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs them there too (all but the minute-long 'slow' ones; build-address/).
# VELTRA_SKIP_SANITIZE=1 leaves the second part out.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
phase() { echo "test: $1 after $(( $(date +%s) - started )) s"; }
bash scripts/setup.sh
phase "packages ready"
bash scripts/build.sh
phase "build done"
BUILD_DIR=${VELTRA_BUILD_DIR:-build}
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" --timeout 300)
phase "tests passed"
if [ "${VELTRA_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh address
  phase "sanitizer build and tests passed"
fi
