#!/usr/bin/env bash
# Developer build without installing: configures and builds into build/dev
# (or $1), leaving the module in <dir>/python and the test probes in
# <dir>/probes. Run the Python tests against it with
#   PYTHONPATH=build/dev/python NIMBREL_PROBE_DIR=build/dev/probes .venv/bin/python -m pytest
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
shift || true
venv_python=${VENV_PYTHON:-$PWD/.venv/bin/python}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$venv_python" \
    -Dpybind11_DIR="$("$venv_python" -m pybind11 --cmakedir)"
fi
cmake --build "$dir" -j 2 "$@"
