#!/usr/bin/env bash
# Fails when a C++ file of the tree departs from .clang-format; prints what it would change.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
