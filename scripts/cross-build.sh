#!/usr/bin/env bash
# Compiles the system code for Windows with mingw-w64, proving that it is Windows
# code and that the layer declares Windows' API faithfully. Each deliverable's
# build is a script in scripts/cross/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build-windows"
mkdir -p "$out"
status=0
shopt -s nullglob
for script in "$top"/scripts/cross/*.sh; do
  name=$(basename "$script" .sh)
  if bash "$script" "$top" "$out"; then
    echo "cross-build $name: ok"
  else
    echo "cross-build $name: FAILED"
    status=1
  fi
done
exit $status
