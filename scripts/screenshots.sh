#!/usr/bin/env bash
# Pictures of the desktop application: runs Brimlet under a virtual X server with
# a window manager and a stand-alone notification area (trayer), drives it with
# xdotool and writes one PNG per form into the output directory.
#
#   scripts/screenshots.sh [output directory]      (default: build/screenshots)
#
# BRIMLET_BIN names the directory of the built programs (default: build/bin).
# The pictures of a disk page and of a format need the driver host, so root,
# /dev/fuse and loop devices; elsewhere those are skipped with a message. Exits
# 77 (skipped) when Xvfb, the tray or the build is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BRIMLET_BIN:-$top/build/bin}
out=${1:-$top/build/screenshots}

skip() {
  echo "screenshots: skipped: $*"
  exit 77
}
for tool in Xvfb openbox trayer xdotool import xsetroot; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/packages/brimlet.txt)"
done
[ -x "$bin/Brimlet" ] || skip "$bin/Brimlet is not built"

mkdir -p "$out"
work=$(mktemp -d /tmp/brimlet-shots.XXXXXX)
pids=()
host_pid=""
cleanup() {
  local status=$?
  set +e
  if [ -n "$host_pid" ]; then
    kill -TERM "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# Waits up to $2 seconds (default 20) for the command $1 to succeed.
wait_for() {
  local tries=$(( ${2:-20} * 10 ))
  while ! eval "$1" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || { echo "screenshots: timed out waiting for: $1" >&2; return 1; }
    sleep 0.1
  done
}

# The visible top-level window of that exact title.
window_of() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -1; }

# A picture of one window with its frame.
shot_window() {
  local id
  id=$(window_of "$1")
  [ -n "$id" ] || { echo "screenshots: no window \"$1\"" >&2; return 1; }
  sleep 0.4  # let the window finish painting
  import -silent -frame -window "$id" "$out/$2"
  echo "screenshots: $out/$2"
}

# A picture of part of the screen: WxH+X+Y.
shot_area() {
  sleep 0.4
  import -silent -window root -crop "$1" +repage "$out/$2"
  echo "screenshots: $out/$2"
}

# The X server, its window manager and the notification area.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for "[ -s '$work/display' ]" 10
export DISPLAY=":$(head -1 "$work/display")"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window" 10 || true
xsetroot -solid '#3a6ea5'
trayer --edge bottom --align right --widthtype request --height 28 --SetDockType true \
  --transparent false --tint 0x404040 >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for "xdotool search --class trayer" 10
