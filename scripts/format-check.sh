#!/usr/bin/env bash
# Checks that the C and C++ sources are laid out as their .clang-format says
# (the top-level one, and sys/'s own for the driver). Lists every file that
# clang-format would change and fails if there is one; changes nothing.
# Usage: format-check.sh [file or directory ...]   (default: every tracked source)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
clang_format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$clang_format" ]; then
  echo "format-check: clang-format not found (package clang-format)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- "${@:-.}" | grep -E '\.(c|cc|cpp|h|hpp)$' || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "format-check: no sources under ${*:-.}" >&2
  exit 2
fi

# Each file that clang-format would change, four clang-formats at a time.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "${JOBS:-4}" sh -c '
    for file do
      "$0" --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || echo "$file"
    done' "$clang_format" | sort)

if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s\n' "${unformatted[@]}"
  echo "format-check: ${#unformatted[@]} of ${#files[@]} files are not formatted" \
    "(clang-format -i <file> formats one)" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
