#!/usr/bin/env bash
# Builds the libFuzzer programs into build/fuzz (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each named target (all by default) for
# FUZZ_SECONDS seconds (default 600) on a working corpus seeded from
# fuzz/corpus/<target>. Findings land in build/fuzz/findings/<target>/; copy
# each into fuzz/regressions/<target>/ once fixed.
#   bash scripts/fuzz.sh                       # every target, 10 minutes each
#   FUZZ_SECONDS=60 bash scripts/fuzz.sh rux_lzo seven_page
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/fuzz
seconds=${FUZZ_SECONDS:-600}
venv_python=${VENV_PYTHON:-$PWD/.venv/bin/python}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_FUZZERS=ON \
    -DPython_EXECUTABLE="$venv_python" \
    -Dpybind11_DIR="$("$venv_python" -m pybind11 --cmakedir)"
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(seven_log seven_page seven_vault bundle_name qadata hdf rux_lzo rux_tlzo rux_vault ptu
           ptu_records)
fi
cmake --build "$dir" -j 2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
for target in "${targets[@]}"; do
  corpus=$dir/corpus/$target
  findings=$dir/findings/$target
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds+=("fuzz/corpus/$target")
  dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  echo "== $target: ${seconds}s"
  "$dir/fuzz/fuzz_$target" "$corpus" "${seeds[@]}" "${dict[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -max_len=262144 \
    -artifact_prefix="$findings/" -print_final_stats=1 2>&1 | tee "$dir/$target.log" | \
    grep -E "^#[0-9]+ *(DONE|pulse)|ERROR|SUMMARY|stat::" || true
done
