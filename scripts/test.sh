#!/usr/bin/env bash
# Installs what is needed, builds, checks the sources' layout, and runs every test: all tests in the normal
# build, the unit tests again in the sanitizer build, the fuzz targets for a short
# while each, and the Windows cross-builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# The end-to-end tests need root: ask sudo for it where there is one; as another
# user without sudo they are skipped.
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
  exec sudo --preserve-env=HALVERN_ROOT "$0" "$@"
fi
"$top/scripts/deps.sh"
"$top/scripts/build.sh" --sanitize
jobs=$(nproc)
status=0
echo "== format check"
"$top/scripts/format-check.sh" || status=1
echo "== tests (normal build)"
(cd "$top/build" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
echo "== unit tests (address + undefined-behaviour sanitizers)"
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 600) || status=1
echo "== fuzz targets (30 s each, side by side)"
FUZZ_BUILD_JOBS=$jobs "$top/scripts/fuzz.sh" all 30 || status=1
"$top/scripts/check-runpath.sh" "$top/build-fuzz/bin" || status=1
echo "== Windows cross-builds"
"$top/scripts/cross-build.sh" || status=1
exit $status
