#!/usr/bin/env bash
# Installs what is needed, builds, and runs the product: the driver host, then
# the desktop application Brimlet on the desktop of the user who ran this script
# (through sudo: that user, with the group halvern that lets it reach the host).
# Closing the application stops the host, which unmounts every drive first.
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) only the host runs, in the
# foreground, until Ctrl-C. Needs root: run as root, or as a user with sudo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,HALVERN_ROOT \
      "$0" "$@"
  fi
  echo "run.sh: the driver host needs root; run this as root" >&2
  exit 1
fi
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
bin="$top/build/bin"
runtime=${HALVERN_ROOT:-/run/halvern}

# Users reach the host through its socket, which belongs to the group halvern.
getent group halvern >/dev/null || groupadd --system halvern

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no desktop (DISPLAY is not set): the driver host runs alone; Ctrl-C stops it."
  echo "Start the application on a desktop with: $bin/Brimlet (as root or a member of halvern)"
  exec "$bin/halvern"
fi

"$bin/halvern" &
host=$!
stop_host() {
  kill -TERM "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
}
trap stop_host EXIT INT TERM
for _ in $(seq 1 100); do
  [ -S "$runtime/halvern.sock" ] && break
  kill -0 "$host" 2>/dev/null || { echo "run.sh: the driver host ended" >&2; exit 1; }
  sleep 0.1
done

user=${SUDO_USER:-root}
echo "Brimlet runs as $user (runtime directory $runtime); closing it stops the driver host."
if [ "$user" = root ]; then
  "$bin/Brimlet"
else
  # The user's own session, with halvern as a supplementary group for this run.
  runuser -u "$user" -g "$(id -gn "$user")" -G halvern -- "$bin/Brimlet"
fi
