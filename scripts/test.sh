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
    # The long runs (label long) are left to the faster builds: under the sanitizers the
    # 10^8-sample soak alone takes minutes.
    exclude=()
    [ "$preset" = asan ] && exclude=(--label-exclude long)
    ctest --preset "$preset" --parallel "$(nproc)" "${exclude[@]}"
done
