#!/usr/bin/env bash
# Runs every test: the formatting check, then the native, asan and win32 (under Wine) suites,
# each built from scratch or incrementally with warnings as errors, then a bounded run of each
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-format.sh
for preset in native asan win32; do
    echo "== $preset"
    cmake --preset "$preset" -DMP_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build --preset "$preset"
    # The long runs (label long) are left to the faster builds: under the sanitizers the
    # 10^8-sample soak alone takes minutes.
    exclude=()
    [ "$preset" = asan ] && exclude=(--label-exclude long)
    ctest --preset "$preset" --parallel "$(nproc)" "${exclude[@]}"
done
# Each fuzz target replays its seeds and kept findings, then fuzzes for 15 s (MP_FUZZ_SECONDS),
# as many at once as there are cores: on two cores the clang build and the six runs add about
# a minute and a half. Any finding fails the run and lands in build/fuzz/fuzz/findings/.
echo "== fuzz"
cmake --preset fuzz -DMP_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz --parallel "$(nproc)"
