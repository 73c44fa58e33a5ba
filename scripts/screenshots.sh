#!/usr/bin/env bash
# Pictures of the desktop application's forms, taken on a virtual X display
# with a real host on a private root (needs root, /dev/fuse and loop devices):
# the Mount page, the New page, the progress window and a disk page with its pie.
# Usage: scripts/screenshots.sh [directory]   (default: build/screenshots)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/screenshots}
mkdir -p "$out"
cmake --build "$top/build" -j4 --target brimlet_screenshots halvern Varnock fmifs Kestra
xvfb-run -a -s "-screen 0 640x480x24" "$top/build/bin/brimlet_screenshots" "$out"
