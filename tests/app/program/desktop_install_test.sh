#!/usr/bin/env bash
# The desktop citizen after `cmake --install`: the application's entry takes a
# file, *.qmi files are of the image type with Brimlet as their handler, and the
# icon is in the theme. Usage: desktop_install_test.sh <build directory>
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/brimlet-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "desktop install: $*" >&2; exit 1; }
share=$prefix/share
entry=$share/applications/brimlet.desktop
[ -f "$entry" ] || fail "no $entry"
[ -x "$prefix/bin/Brimlet" ] || fail "no Brimlet in $prefix/bin"
[ -f "$prefix/bin/help.html" ] || fail "no help beside the program"
grep -qx "Exec=$prefix/bin/Brimlet %f" "$entry" || fail "Exec does not take a file: $(grep ^Exec "$entry")"
grep -qx "MimeType=application/x-quendle-image;" "$entry" || fail "the entry names no image type"
grep -qx "Icon=brimlet" "$entry" || fail "the entry names no icon"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
for size in 16 32 48 64 128 256; do
  [ -f "$share/icons/hicolor/${size}x${size}/apps/brimlet.png" ] || fail "no ${size}px icon"
done
[ -f "$share/icons/hicolor/scalable/apps/brimlet.svg" ] || fail "no scalable icon"
[ -f "$share/mime/packages/brimlet.xml" ] || fail "no MIME package"
if command -v update-mime-database >/dev/null; then
  grep -q "application/x-quendle-image:\*\.qmi" "$share/mime/globs2" || fail "the MIME cache does not know *.qmi"
fi
if command -v update-desktop-database >/dev/null; then
  grep -q "application/x-quendle-image=brimlet.desktop" "$share/applications/mimeinfo.cache" ||
    fail "the application cache does not name Brimlet for the image type"
fi
echo "desktop install: entry, MIME type, handler and icons in place under $prefix"
