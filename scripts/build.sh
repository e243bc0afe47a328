#!/usr/bin/env bash
# Sets up the machine, builds every module library and mphost for both platforms
# (build/native/plugins/*.so, build/win32/plugins/*.dll), then renders every scenario of
# scenarios/ into out/<scenario>/: its probes as WAV files, a plot, the table of its modules.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for preset in native win32; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
ls -1 build/native/plugins build/win32/plugins
for scenario in scenarios/*.json; do
    name=$(basename "$scenario" .json)
    echo "== $name"
    build/native/mphost render "$scenario" -o "out/$name" --overwrite
done
