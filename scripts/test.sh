#!/usr/bin/env bash
# Sets up, builds, and runs every test: the native unit tests (ctest), the
# Python tests (pytest), then the readers of outside bytes under
# AddressSanitizer and UndefinedBehaviorSanitizer replaying every fuzzer input
# (a few minutes of build; scripts/test-sanitizers.sh without --ci runs the
# whole suite under the sanitizers). Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
status=0
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)" || status=1
NIMBREL_PROBE_DIR="$PWD/build/wheel/probes" .venv/bin/python -m pytest -q tests/python || status=1
bash scripts/test-sanitizers.sh --ci || status=1
exit $status
