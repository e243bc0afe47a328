#!/usr/bin/env bash
# Runs every test: the formatting check, then the native, asan and win32 (under Wine) suites,
# each built from scratch or incrementally with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-format.sh
for preset in native asan win32; do
    echo "== $preset"
    cmake --preset "$preset" -DMP_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" --parallel "$(nproc)"
done
