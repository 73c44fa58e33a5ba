#!/usr/bin/env bash
# Pictures of the desktop application under a virtual X server with a window
# manager (openbox) and a stand-alone notification area (trayer):
#   - mount-page, new-page, progress, disk-page, format-failed: the forms driven
#     in one process with a real host on a private root (brimlet_screenshots;
#     needs root, /dev/fuse and loop devices, skipped with a message elsewhere);
#   - password-dialog (with a typed password), about-box, tray-menu: the real
#     Brimlet, a second start handing it an image path, and clicks through xdotool.
#
#   scripts/screenshots.sh [output directory]      (default: build/screenshots)
#
# BRIMLET_BIN names the directory of the built programs (default: build/bin).
# Exits 77 (skipped) when Xvfb, the tray or the build is missing, 1 when a
# picture cannot be taken.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BRIMLET_BIN:-$top/build/bin}
out=${1:-$top/build/screenshots}

skip() {
  echo "screenshots: skipped: $*"
  exit 77
}
for tool in Xvfb openbox trayer xdotool import xsetroot xprop; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/packages/brimlet.txt)"
done
[ -x "$bin/Brimlet" ] || skip "$bin/Brimlet is not built"

mkdir -p "$out"
out=$(cd "$out" && pwd)  # the programs below run in other directories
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
  import -silent -frame -window "$id" "$out/$2" || return 1
  echo "screenshots: $out/$2"
}

# A picture of part of the screen: WxH+X+Y.
shot_area() {
  sleep 0.4
  import -silent -window root -crop "$1" +repage "$out/$2" || return 1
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

status=0
failed() {
  echo "screenshots: FAILED: $*" >&2
  status=1
}

# The forms with a real host and a real format.
if [ -x "$bin/brimlet_screenshots" ]; then
  if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then
    echo "screenshots: skipped the pages with a disk and the format: they need root and /dev/fuse"
  else
    "$bin/brimlet_screenshots" "$out" || failed "brimlet_screenshots"
  fi
else
  echo "screenshots: skipped the pages with a disk: $bin/brimlet_screenshots is not built"
fi

# The real program on a private root: its own registry and session.
export HALVERN_ROOT="$work/root"
mkdir -p "$HALVERN_ROOT"
cd "$work"
"$bin/Brimlet" >"$work/brimlet.log" 2>&1 &
brimlet_pid=$!
pids+=($brimlet_pid)
wait_for "[ -n \"\$(window_of 'Quendle 1.1.0')\" ]" 20 || failed "Brimlet shows no main window"

# A second start with an image path: it ends at once, and the first instance asks
# for the password.
touch "$work/Holiday photos.qmi"
timeout 20 "$bin/Brimlet" "$work/Holiday photos.qmi" || failed "the second start did not end by itself"
if wait_for "[ -n \"\$(window_of 'Disk password')\" ]" 20; then
  # A typed password, to show how the field masks it; cleared again for what follows.
  xdotool windowactivate --sync "$(window_of 'Disk password')" type --delay 20 "secret"
  shot_window "Disk password" password-dialog.png || failed "password dialog"
  xdotool windowactivate --sync "$(window_of 'Disk password')" key ctrl+a BackSpace
  # OK without a password: "Enter password" above the dialog, then the dialog again.
  xdotool windowactivate --sync "$(window_of 'Disk password')" key Return
  if wait_for "[ -n \"\$(window_of 'Quendle')\" ]" 10; then
    shot_area "400x220+312+274" enter-password.png || failed "Enter password"
    xdotool windowactivate --sync "$(window_of 'Quendle')" key Return
  else
    failed "no \"Enter password\" after OK without a password"
  fi
  wait_for "[ -n \"\$(window_of 'Disk password')\" ]" 10 || failed "the dialog did not come back"
  xdotool windowactivate --sync "$(window_of 'Disk password')" key Escape
  wait_for "[ -z \"\$(window_of 'Disk password')\" ]" 10 || failed "Esc left the dialog open"
else
  failed "no password dialog after the second start"
fi

# Help > About, from the menu bar.
main=$(window_of 'Quendle 1.1.0')
xdotool windowactivate --sync "$main"
xdotool key --window "$main" alt+h 2>/dev/null || true
sleep 0.5
xdotool mousemove --window "$main" 70 10 click 1
sleep 0.5
xdotool key Down Down Return
if wait_for "[ -n \"\$(window_of 'About')\" ]" 10; then
  shot_window "About" about-box.png || failed "About box"
  xdotool windowactivate --sync "$(window_of 'About')" key Return
else
  failed "no About box from Help > About"
fi

# The notification area's menu: a right press on the icon, at the right end of
# the tray at the bottom of the screen.
read -r width height < <(xdotool getdisplaygeometry)
xdotool mousemove $((width - 14)) $((height - 14)) click 3
sleep 1
shot_area "260x160+$((width - 260))+$((height - 160))" tray-menu.png || failed "tray menu"

# "Exit" from that menu ends the program: no disk is mounted.
xdotool key Up Return 2>/dev/null || true  # Up from the top: the last item
if ! wait_for "! kill -0 $brimlet_pid" 15; then
  failed "Exit from the notification-area menu did not end Brimlet"
fi
exit $status
