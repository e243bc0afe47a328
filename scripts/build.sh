#!/usr/bin/env bash
# Sets up the machine, builds every module library for each platform (the libraries alone;
# the tests are built by scripts/test.sh or by hand) and installs each platform's libraries,
# stripped, with the descriptions they need, VERSION and a README.txt, into dist/native/,
# dist/win32/ (the 32-bit DLLs, which 32-bit hosts load) and dist/win64/ (the 64-bit ones),
# their debug information into dist/debug/<platform>/, and packs each platform into a zip of
# dist/ (scripts/package.sh); then
# renders every scenario of scenarios/ into out/<scenario>/: its probes as WAV files, a plot,
# the table of its modules.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for platform in native win32 win64; do
    echo "== $platform"
    cmake --preset "$platform" >/dev/null
    cmake --build --preset "$platform" --target module_libraries
    rm -rf "dist/$platform" "dist/debug/$platform"
    cmake --install "build/$platform" --prefix "dist/$platform" --component "$platform" >/dev/null
    cmake --install "build/$platform" --prefix "dist/debug/$platform" \
        --component "$platform-debug" >/dev/null
done
ls -1 dist/native dist/win32 dist/win64
scripts/package.sh dist
cmake --build --preset native --target mphost
cmake --build --preset win32 --target mphost # build/win32/mphost.exe, which Wine runs
for scenario in scenarios/*.json; do
    name=$(basename "$scenario" .json)
    echo "== $name"
    build/native/mphost render "$scenario" -o "out/$name" --overwrite
done
