#!/usr/bin/env bash
# Builds the native tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/asan and runs ctest and pytest there.
# CPython leaks by design, so leak detection is off; any other report aborts
# the test that triggered it.
#   bash scripts/test-sanitizers.sh            # every test
#   bash scripts/test-sanitizers.sh --storage  # storage readers and writers only
#   bash scripts/test-sanitizers.sh --ci       # the fuzzer inputs through the readers
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/asan
venv_python=${VENV_PYTHON:-$PWD/.venv/bin/python}
jobs=$(nproc)

ctest_args=()
pytest_args=(tests/python)
targets=()
if [ "${1:-}" = "--storage" ]; then
  # The readers of outside bytes and the writers, with the module for the
  # Python tests of the vault backends.
  storage_tests=(fuzz_regressions_test log_framing_test page_codec_test bundle_test hdf_test
                 qadta_test rux_lzo_test rux_store_test rux_legacy_test rux_vault_test)
  targets=(_native_s_ "${storage_tests[@]}")
  ctest_args=(-R "^($(IFS='|'; echo "${storage_tests[*]}"))$")
  pytest_args=(tests/python/test_vault.py tests/python/test_bundle.py tests/python/test_hdf.py
               tests/python/test_qadta.py tests/python/test_rux.py tests/python/test_ptu.py
               tests/python/test_fault_injection.py)
fi

run_pytest=1
if [ "${1:-}" = "--ci" ]; then
  # Builds only the readers: a few minutes on two cores.
  targets=(fuzz_regressions_test)
  ctest_args=(-R "^fuzz_regressions_test$")
  run_pytest=0
fi

# The asan preset leaves the enum check out: pybind11 makes enumeration
# values from any integer, which the bindings then refuse with a Python
# exception; the tests do so on purpose, and for enumerations without a fixed
# underlying type (the solver library's) the enum check would abort on it.
VENV_PYTHON=$venv_python bash scripts/configure.sh asan "$dir"
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}" || status=1
[ $run_pytest = 1 ] || exit $status
# The interpreter is not instrumented: the runtime must be loaded first.
LD_PRELOAD="$("${CXX:-c++}" -print-file-name=libasan.so) $("${CXX:-c++}" -print-file-name=libubsan.so)" \
  PYTHONPATH="$PWD/$dir/python:$PWD/python" NIMBREL_PROBE_DIR="$PWD/$dir/probes" \
  "$venv_python" -m pytest -q -p no:cacheprovider "${pytest_args[@]}" || status=1
exit $status
