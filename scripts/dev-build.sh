#!/usr/bin/env bash
# Developer build without installing: configures and builds into build/dev
# (or $1), leaving the module in <dir>/python and the test probes in
# <dir>/probes. Run the Python tests against it with
#   PYTHONPATH=build/dev/python NIMBREL_PROBE_DIR=build/dev/probes .venv/bin/python -m pytest
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
shift || true
bash scripts/configure.sh dev "$dir"
cmake --build "$dir" -j "$(nproc)" "$@"
