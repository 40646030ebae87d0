#!/usr/bin/env bash
# Configures a build tree from a preset of CMakePresets.json (dev, asan or
# fuzz), once: a tree that has its CMakeCache.txt is left as it is. The
# presets read the interpreter and pybind11's CMake files from the
# environment: VENV_PYTHON (default .venv/bin/python) and that interpreter's
# pybind11.
#   bash scripts/configure.sh PRESET [DIR]   # DIR defaults to build/PRESET
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
dir=${2:-build/$preset}
[ -f "$dir/CMakeCache.txt" ] && exit 0
export VENV_PYTHON=${VENV_PYTHON:-$PWD/.venv/bin/python}
PYBIND11_DIR="$("$VENV_PYTHON" -m pybind11 --cmakedir)"
export PYBIND11_DIR
cmake --preset "$preset" -B "$dir"
