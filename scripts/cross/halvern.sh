#!/usr/bin/env bash
# Builds the driver halvern.sys for 64-bit Windows with mingw-w64 against its
# ddk headers and the ntoskrnl import library.
# Usage: halvern.sh <source top> <output directory>
set -euo pipefail
top=$1
out=$2/halvern
mkdir -p "$out"
cxx=x86_64-w64-mingw32-g++
# -Wno-array-bounds: GCC misreads mingw's inline read of the gs segment
# (KeGetCurrentThread) as an access to a zero-length array.
flags=(-std=c++20 -O2 -Wall -Wextra -Werror -Wno-array-bounds
  -ffreestanding -fno-exceptions -fno-rtti
  -fno-stack-protector -mno-red-zone
  -D_AMD64_ -D_WIN64 -DNTDDI_VERSION=0x0A000000 -D_WIN32_WINNT=0x0A00
  -I/usr/x86_64-w64-mingw32/include/ddk -I"$top/sys"
  -include "$top/scripts/cross/halvern-extra.h")
objects=()
for source in "$top"/sys/*.cpp; do
  name=$(basename "$source" .cpp)
  object="$out/$name.o"
  # The cipher's paths each keep to their own instruction set.
  case $name in
    TeaCipher) extra=(-mgeneral-regs-only) ;;
    TeaCipherSse2) extra=(-msse2) ;;
    TeaCipherAvx2) extra=(-mavx2) ;;
    TeaCipherAvx512) extra=(-mavx512f) ;;
    *) extra=() ;;
  esac
  "$cxx" "${flags[@]}" "${extra[@]}" -c "$source" -o "$object"
  objects+=("$object")
done
"$cxx" -nostdlib -shared -Wl,--subsystem,native -Wl,--image-base,0x140000000 \
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--exclude-all-symbols -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000 \
  -e DriverEntry -o "$out/halvern.sys" "${objects[@]}" -lntoskrnl -lhal -lgcc
echo "$out/halvern.sys"
