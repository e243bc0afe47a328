#!/usr/bin/env bash
# Runs every test: the formatting check, then the native, asan and win32 (under Wine) suites,
# each built from scratch or incrementally with warnings as errors, in build/<platform>-ci/.
# The asan suite leaves out the long runs (label long): under the sanitizers the 10^8-sample
# soak alone takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-format.sh
for preset in native-ci asan-ci win32-ci; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" --parallel "$(nproc)"
done
