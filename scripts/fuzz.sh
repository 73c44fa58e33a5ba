#!/usr/bin/env bash
# Runs the fuzz targets (tests/fuzz) for a while each, on the committed seed
# corpus (tests/fuzz/corpus/<target>) and a working corpus out of git
# (fuzz-corpus/<target>, kept between runs so that longer runs build on it).
#
#   scripts/fuzz.sh TARGET|all SECONDS [WORKERS]
#
# TARGET is one of the names below (or all, run side by side). WORKERS fuzzing
# processes per target (default 1). Builds build-fuzz/ (clang, libFuzzer with the
# address and undefined-behaviour sanitizers) first. Each target's output goes to
# fuzz-corpus/<target>.log; a crash, leak or sanitizer report fails the run, and
# its input is kept in fuzz-corpus/<target>-crashes/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
targets=(registry driver devfs varnock host)

usage() {
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS [WORKERS]   (targets: ${targets[*]})" >&2
  exit 2
}
[ $# -ge 2 ] || usage
which=$1
seconds=$2
workers=${3:-1}
[[ $seconds =~ ^[0-9]+$ && $workers =~ ^[0-9]+$ ]] || usage
if [ "$which" = all ]; then
  chosen=("${targets[@]}")
else
  [[ " ${targets[*]} " == *" $which "* ]] || usage
  chosen=("$which")
fi

build=$top/build-fuzz  # the preset "fuzz" (CMakePresets.json)
cmake -S "$top" --preset fuzz >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}" --target "${chosen[@]/#/fuzz_}" >/dev/null

work=$top/fuzz-corpus
mkdir -p "$work"

run() {
  local t=$1
  local corpus=$work/$t crashes=$work/$t-crashes log=$work/$t.log
  mkdir -p "$corpus" "$crashes"
  local args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
              -artifact_prefix="$crashes/")
  if [ "$workers" -gt 1 ]; then
    # -fork keeps going after a finding only with -ignore_crashes; without it the
    # first finding ends the run, as it should.
    args+=(-fork="$workers")
  fi
  # The tool's target makes allocations fail on purpose; their warnings are noise.
  set -o pipefail
  "$build/bin/fuzz_$t" "${args[@]}" "$corpus" "$top/tests/fuzz/corpus/$t" 2>&1 |
    grep --line-buffered -v 'AddressSanitizer failed to allocate' >"$log"
}

pids=()
for t in "${chosen[@]}"; do
  run "$t" &
  pids+=($!)
done
status=0
for i in "${!chosen[@]}"; do
  t=${chosen[$i]}
  log=$work/$t.log
  if wait "${pids[$i]}"; then
    runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
    cov=$(grep -aoE 'cov: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*' || true)
    echo "fuzz $t: ok, ${runs:-?} inputs, ${cov:-?} edges in ${seconds}s"
  else
    echo "fuzz $t: FAILED (log $log, inputs in $work/$t-crashes/)"
    grep -a -m1 -A25 -E '^==[0-9]+==ERROR|runtime error|^registry|^driver|^devfs|^varnock|^host|deadly signal|Timeout' "$log" || tail -30 "$log"
    status=1
  fi
done
exit $status
