#!/usr/bin/env bash
# Installs, builds everything and runs a splitting experiment: by default the
# hotspot scenario (scenarios/hotspot.toml): one coordinator, 4 game servers
# and a few dozen headless players (Veltra_bot) converging on a hotspot, so
# its server reports overload and the coordinator splits. Prints a summary
# once a second, leaves statistics, split log, every program's output and a
# report (report/report.html: plots, region-map pictures) in runs/<time>/.
# Ctrl-C stops everything it started.
# Arguments go to scripts/experiment.py (try --help), for example:
#   bash scripts/run.sh --scenario scenarios/server-killed.toml
#   bash scripts/run.sh --duration 120 --servers 4 --players 40 --technique matrix
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
# Debian's interpreter: matplotlib and PIL come from its packages.
PYTHON=python3
if [ -x /usr/bin/python3 ]; then PYTHON=/usr/bin/python3; fi
exec "$PYTHON" scripts/experiment.py "$@"
