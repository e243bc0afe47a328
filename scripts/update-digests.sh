#!/usr/bin/env bash
# Renders every scenario natively and writes the digests of its probes (and of a GUI session's
# table) into scenarios/digests.txt: the golden digests that the test command holds every
# platform to. Run it after a change that is meant to change what a scenario gives, and
# commit the file with the change.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
: >scenarios/digests.txt
for scenario in scenarios/*.json; do
    name=$(basename "$scenario" .json)
    build/native/mphost render "$scenario" -o "$out/$name" --no-plot \
        --write-digests scenarios/digests.txt >/dev/null
done
cat scenarios/digests.txt
