#!/usr/bin/env bash
# Installs what the build and the tests need and is missing; `setup.sh bench` instead what
# scripts/bench needs beyond them (a peer's runtime library). Idempotent: when everything is
# present it only checks and returns.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

need_native=(cmake ninja-build g++ clang-format git googletest libgtest-dev
    libcli11-dev nlohmann-json3-dev libsndfile1-dev pkg-config gnuplot-nox libxml2-utils
    libbenchmark-dev valgrind python3)
# The fuzz targets: clang with its sanitizer and libFuzzer runtimes.
need_fuzz=(clang-14 libclang-rt-14-dev)
# Both Windows builds: each compiler in both thread models (g++-mingw-w64-<arch> pulls in its
# -posix and -win32 variants), Wine's 32-bit and 64-bit loaders.
need_windows=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32 wine64)

need=("${need_native[@]}" "${need_windows[@]}" "${need_fuzz[@]}")
# STK's ADSR, a peer of the benchmarks: its library (the headers are unpacked by scripts/bench).
[ "${1:-}" = bench ] && need=(libstk-4.6.2)

missing=()
for p in "${need[@]}"; do
    # wine32 lives in the i386 architecture
    q=$p; [ "$p" = wine32 ] && q=wine32:i386
    dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q 'install ok installed' || missing+=("$q")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: everything is installed"
    exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then sudo=sudo; else
        echo "setup: need root (or sudo) to install: ${missing[*]}" >&2
        exit 1
    fi
fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo "$here/apt-get-waiting.sh" update -q || { echo "setup: apt-get update failed; is the package registry reachable?" >&2; exit 1; }
$sudo "$here/apt-get-waiting.sh" install -y -q --no-install-recommends "${missing[@]}" || {
    echo "setup: could not install ${missing[*]}" >&2
    exit 1
}
echo "setup: done"
