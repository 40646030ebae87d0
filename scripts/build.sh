#!/usr/bin/env bash
# Sets the machine up (see setup.sh), then builds and installs _native_s_ into
# .venv. Incremental: the CMake tree in build/wheel is kept between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Use the venv's build tools instead of an isolated environment: no download,
# and the CMake cache stays valid between runs. Verbose, so that compiler
# warnings show.
.venv/bin/python -m pip install -v --no-build-isolation \
  -Ccmake.define.NIMBREL_BUILD_TESTS=ON -Cbuild.verbose=true .
