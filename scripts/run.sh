#!/usr/bin/env bash
# Installs what is needed, builds, and says what can be run so far.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
echo "Built into $top/build/bin:"
ls "$top/build/bin"
