#!/usr/bin/env bash
# Builds the project: build/ (normal) and, with --sanitize, build-asan/ (address +
# undefined-behaviour sanitizers). Warnings are errors in both.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
build() {
  local dir=$1; shift
  cmake -S "$top" -B "$top/$dir" -G "Unix Makefiles" "$@" >/dev/null
  cmake --build "$top/$dir" -j "$jobs"
}
build build -DHALVERN_WERROR=ON
if [ "${1:-}" = "--sanitize" ]; then
  build build-asan -DHALVERN_WERROR=ON -DHALVERN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
fi
