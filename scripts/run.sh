#!/usr/bin/env bash
# Installs, builds everything and runs the local splitting experiment: one
# coordinator, 4 game servers and a few dozen headless players (Veltra_bot)
# converging on a hotspot, so its server reports overload and the coordinator
# splits. Prints a summary once a second and leaves statistics, split log and
# every program's output in runs/<time>/. Ctrl-C stops everything it started.
# Arguments go to scripts/experiment.py (try --help), for example:
#   bash scripts/run.sh --duration 120 --servers 4 --players 40 --technique matrix
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec python3 scripts/experiment.py "$@"
