#!/usr/bin/env bash
# Runs every test: the formatting check, then the native, asan, win32 and win64 (both under Wine)
# suites, each built from scratch or incrementally with warnings as errors, in
# build/<platform>-ci/, then a bounded run of each fuzz target. The asan suite leaves out the
# long runs (label long): under the sanitizers the 10^8-sample soak alone takes minutes.
# The native and Windows suites also install the SDK afresh under their build folder and build,
# test, validate and render the example of examples/ against it alone (test sdk_example).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-format.sh
for preset in native-ci asan-ci win32-ci win64-ci; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" --parallel "$(nproc)"
done
# Each fuzz target replays its seeds and kept findings, then fuzzes for 15 s (MP_FUZZ_SECONDS),
# as many at once as there are cores: on two cores the clang build and the eleven runs add
# about three minutes. Any finding fails the run and lands in build/fuzz-ci/fuzz/findings/.
echo "== fuzz"
cmake --preset fuzz-ci >/dev/null
cmake --build --preset fuzz-ci
ctest --preset fuzz-ci --parallel "$(nproc)"
