#!/usr/bin/env bash
# Varnock as a 32-bit Windows console program, against mingw-w64's Windows
# headers and import libraries. Args: source top, output directory.
set -euo pipefail
top=$1
out=$2
mkdir -p "$out"
compiler=${VARNOCK_CROSS_CXX:-i686-w64-mingw32-g++}
"$compiler" -std=c++20 -O2 -Wall -Wextra -Werror \
  -I"$top/sys" -I"$top/app" \
  "$top"/Varnock/*.cpp "$top/app/md5.cpp" \
  -static -ladvapi32 -lkernel32 \
  -o "$out/Varnock.exe"
