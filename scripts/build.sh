#!/usr/bin/env bash
# Builds the project: build/ (normal) and, with --sanitize, build-asan/ (address +
# undefined-behaviour sanitizers). Warnings are errors in both (CMakePresets.json).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# build <preset> <its binary directory>
build() {
  cmake -S "$top" --preset "$1" >/dev/null
  cmake --build "$top/$2" -j "$jobs"
}
build normal build
if [ "${1:-}" = "--sanitize" ]; then
  build sanitize build-asan
fi
