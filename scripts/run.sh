#!/usr/bin/env bash
# Installs what is needed, builds, and runs the product: the driver host in the
# foreground (Ctrl-C stops it, unmounting every drive first). Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the driver host needs root; run it with sudo" >&2
  exit 1
fi
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
bin="$top/build/bin"
runtime=${HALVERN_ROOT:-/run/halvern}
cat <<TEXT
The driver host is starting (runtime directory $runtime). In another terminal,
create, mount and unmount an image with the disk control tool ($bin/Varnock);
each command takes a challenge and its MD5, the key text is the MD5 of the password:

  c=\$RANDOM; a=\$(printf %s "\$c" | md5sum | cut -c1-32)
  k=\$(printf %s 'my password' | md5sum | cut -c1-32)
  img=\$HOME/Image.qmi
  $bin/Varnock "\$c" "\$a" Mount 0 "\$img" \${#img} 100 X "\$k"   # new 100 MiB image on X:
  # a new image holds no file system yet; until the desktop application formats
  # new images, format it by hand (as root):
  L=\$(losetup -f --show $runtime/dev/Halvern0); mkntfs -F -f -L QMI "\$L"; losetup -d "\$L"
  $bin/Varnock "\$c" "\$a" Status X
  $bin/Varnock "\$c" "\$a" Umount X
  $bin/Varnock "\$c" "\$a" Mount 0 "\$img" \${#img} 0 X "\$k"     # the existing image again

A formatted drive is entered at $runtime/drives/X (private to the user who mounted it).
TEXT
exec "$bin/halvern"
