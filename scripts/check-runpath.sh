#!/usr/bin/env bash
# Fails when an ELF file under the given directories has an empty or relative
# entry in its RPATH or RUNPATH: the loader reads such an entry against the current
# folder, so a library planted there would run inside the program (as root, in
# the host). Only $ORIGIN-based and absolute entries pass.
#   check-runpath.sh DIR...                  the files under each DIR
#   check-runpath.sh --install BUILD DIR...  also a staged install of BUILD
set -euo pipefail
dirs=()
stage=""
trap '[ -z "$stage" ] || rm -rf "$stage"' EXIT
while [ $# -gt 0 ]; do
  if [ "$1" = "--install" ]; then
    stage=$(mktemp -d)
    DESTDIR="$stage" cmake --install "$2" --prefix /usr/local >/dev/null
    dirs+=("$stage")
    shift 2
  else
    dirs+=("$1")
    shift
  fi
done
[ ${#dirs[@]} -gt 0 ] || { echo "usage: $0 [--install BUILD] DIR..." >&2; exit 2; }

checked=0
bad=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  # "Library runpath: [a:b]" / "Library rpath: [a:b]"
  while IFS= read -r paths; do
    IFS=: read -r -a entries <<<"$paths"
    # A trailing ':' leaves no array element behind: count the separators instead.
    [ "$paths" != "${paths%:}" ] && entries+=("")
    [ -n "$paths" ] || entries=("")
    for e in "${entries[@]}"; do
      case "$e" in
        '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'* | /*) ;;
        *)
          echo "$f: search path entry '$e' in [$paths] is empty or relative"
          bad=$((bad + 1))
          ;;
      esac
    done
  done < <(readelf -d "$f" 2>/dev/null | sed -n 's/.*Library r[a-z]*path: \[\(.*\)\]$/\1/p')
done < <(find "${dirs[@]}" -type f -print0)

if [ "$checked" -eq 0 ]; then
  echo "check-runpath: no ELF file under ${dirs[*]}" >&2
  exit 1
fi
if [ "$bad" -gt 0 ]; then
  echo "check-runpath: $bad bad entries in $checked ELF files"
  exit 1
fi
echo "check-runpath: $checked ELF files, every search path entry \$ORIGIN-based or absolute"
