#!/usr/bin/env bash
# Sets up the machine and builds every module library for both platforms:
# build/native/plugins/*.so and build/win32/plugins/*.dll.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for preset in native win32; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
ls -1 build/native/plugins build/win32/plugins
