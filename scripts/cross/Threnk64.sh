#!/usr/bin/env bash
# Threnk64 as a 32-bit Windows console program, against mingw-w64's Windows
# headers and import libraries. Usage: Threnk64.sh <source top> <output directory>
set -euo pipefail
top=$1
out=$2
mkdir -p "$out"
compiler=${THRENK64_CROSS_CXX:-i686-w64-mingw32-g++}
"$compiler" -std=c++20 -O2 -Wall -Wextra -Werror -mconsole \
  "$top"/Threnk64/*.cpp \
  -static -ladvapi32 -lkernel32 \
  -o "$out/Threnk64.exe"
