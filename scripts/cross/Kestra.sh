#!/usr/bin/env bash
# Kestra.dll: the formatter library as a 32-bit Windows DLL, exporting Kestraume
# undecorated. Usage: Kestra.sh <source top> <output directory>
set -euo pipefail
top=$1
out=$2
mkdir -p "$out"
# The posix thread model gives the standard library its mutex; everything of the
# compiler's run time is linked in, so the DLL needs only Windows' own DLLs.
cxx=i686-w64-mingw32-g++-posix
"$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -shared -static -static-libgcc -static-libstdc++ \
  -o "$out/Kestra.dll" "$top/formatter/Kestra.cpp" "$top/formatter/Kestra.def"
exports=$(i686-w64-mingw32-objdump -p "$out/Kestra.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR > 1 {print $NF}')
if [ "$exports" != "Kestraume" ]; then
  echo "Kestra.dll exports '$exports', expected exactly Kestraume" >&2
  exit 1
fi
