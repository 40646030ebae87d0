#!/usr/bin/env bash
# Sets up, builds, and runs the demo on built-in synthetic data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
.venv/bin/python examples/demo.py "$@"
