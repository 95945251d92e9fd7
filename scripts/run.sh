#!/usr/bin/env bash
# Installs, builds, and starts one game server with its console on this terminal.
# Arguments go to the server (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/bin/Veltra_server "$@"
