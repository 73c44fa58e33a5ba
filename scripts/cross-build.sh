#!/usr/bin/env bash
# Compiles the system code for Windows with mingw-w64 through CMake
# (cmake/mingw-w64.cmake), proving that it is Windows code and that the layer
# declares Windows' API faithfully: the driver for 64-bit Windows, the programs
# for 32-bit Windows. Then checks what each file is: its machine, its PE
# subsystem, the DLLs it imports, and its exports (Kestraume alone for
# Kestra.dll, none for the driver).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build-windows"
jobs=${JOBS:-$(nproc)}
objdump=x86_64-w64-mingw32-objdump  # reads both PE32 and PE32+

# The presets mingw-x86_64 and mingw-i686 (CMakePresets.json) build into $out/<arch>.
for arch in x86_64 i686; do
  cmake -S "$top" --preset "mingw-$arch" >/dev/null
  cmake --build "$out/$arch" -j "$jobs"
done

status=0
fail() {
  echo "cross-build $1: $2" >&2
  status=1
}

# check <file> <objdump format> <subsystem> <allowed DLLs, space-separated>
check() {
  local file=$1 format=$2 subsystem=$3 allowed=$4
  local name
  name=$(basename "$file")
  if [ ! -f "$file" ]; then
    fail "$name" "missing: $file"
    return
  fi
  local headers
  headers=$("$objdump" -p "$file")
  local actual_format
  actual_format=$("$objdump" -f "$file" | sed -n 's/.*file format //p')
  [ "$actual_format" = "$format" ] || fail "$name" "format $actual_format, expected $format"
  local actual_subsystem
  actual_subsystem=$(awk '/^Subsystem/ {print $2; exit}' <<<"$headers")
  [ "$actual_subsystem" = "$subsystem" ] ||
    fail "$name" "PE subsystem $actual_subsystem, expected $subsystem"
  local dll
  for dll in $(awk '/DLL Name:/ {print $3}' <<<"$headers"); do
    case " ${allowed,,} " in
      *" ${dll,,} "*) ;;
      *) fail "$name" "imports $dll; allowed: $allowed" ;;
    esac
  done
  echo "cross-build $name: $actual_format, subsystem $actual_subsystem," \
    "imports $(awk '/DLL Name:/ {print $3}' <<<"$headers" | tr '\n' ' ')"
}

# Subsystems: 1 native (a driver), 3 Windows console.
windows_dlls="kernel32.dll advapi32.dll user32.dll msvcrt.dll"
check "$out/x86_64/bin/halvern.sys" pei-x86-64 00000001 "ntoskrnl.exe"
check "$out/i686/bin/Varnock.exe" pei-i386 00000003 "$windows_dlls"
check "$out/i686/bin/Threnk64.exe" pei-i386 00000003 "$windows_dlls"
check "$out/i686/bin/Kestra.dll" pei-i386 00000003 "$windows_dlls"

# exports <file> <expected names, space-separated>
exports() {
  local file=$1 expected=$2 actual
  actual=$("$objdump" -p "$file" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR > 1 {print $NF}' | xargs)
  if [ "$actual" != "$expected" ]; then
    fail "$(basename "$file")" "exports '$actual', expected exactly '$expected'"
  fi
}
exports "$out/i686/bin/Kestra.dll" Kestraume
exports "$out/x86_64/bin/halvern.sys" ""
exit $status
