#!/usr/bin/env bash
# Packs each platform's folder of dist/ (native, win32, win64: those there, at least one) into
# one zip beside it, Kolvandra-<version>-<platform>.zip, which holds the folder's files under
# Kolvandra-<version>-<platform>/, and writes the zips' SHA-256 checksums into SHA256SUMS beside
# them (check with: cd dist && sha256sum -c SHA256SUMS).
#   scripts/package.sh [dist folder, dist/ by default]
set -euo pipefail
dist=$(cd "${1:-dist}" && pwd)
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
zips=()
for platform in native win32 win64; do
    [ -d "$dist/$platform" ] || continue
    version=$(cat "$dist/$platform/VERSION")
    name=Kolvandra-$version-$platform
    cp -R "$dist/$platform" "$staging/$name"
    (cd "$staging" && find "$name" -type f | LC_ALL=C sort >files &&
        cmake -E tar cf "$name.zip" --format=zip --files-from=files)
    mv "$staging/$name.zip" "$dist/$name.zip"
    zips+=("$name.zip")
done
if [ ${#zips[@]} -eq 0 ]; then
    echo "package: $dist holds none of native/, win32/, win64/: run scripts/build.sh" >&2
    exit 1
fi
(cd "$dist" && sha256sum "${zips[@]}" >SHA256SUMS)
printf '%s\n' "${zips[@]/#/$dist/}" "$dist/SHA256SUMS"
