#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#
#   fuzz/run-fuzz.sh BUILD_DIR SECONDS_PER_TARGET
#
# The working corpus grows in BUILD_DIR/corpus/<target> (kept between runs);
# the crafted seeds are written anew to BUILD_DIR/seeds/<target> each time.
# Crashes and disagreements are saved under BUILD_DIR/artifacts and fail the
# run. Prints the executions each target ran.
#
# With FUZZ_SMOKE=1 (make fuzz-smoke, in make test) each target runs a fixed
# number of inputs, from its seeds alone, with a fixed random seed: the same
# inputs on every machine and every run (fewer only where SECONDS runs out
# first), so that the smoke shows the targets build and run, and a run that
# passed here passes in CI. Looking for new faults is what the timed runs are
# for (make fuzz): a new random seed each time, the corpus kept.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: run-fuzz.sh BUILD_DIR SECONDS}"
seconds="${2:?usage: run-fuzz.sh BUILD_DIR SECONDS}"
compiler="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}"
[ -n "$compiler" ] || { echo "run-fuzz.sh: clang++ not found (make deps installs it)" >&2; exit 1; }

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$compiler" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-6}"

rm -rf "$build/seeds"
mkdir -p "$build/seeds" "$build/artifacts"
"$build/make_seeds" "$build/seeds"
"$root/fuzz/make-validator-seeds.sh" "$build/seeds/validator_fuzzer"

# Each target with the longest input it takes: the cards and the scouted
# walks need room for several clusters and chunks.
# The validator takes whole small pictures.
# The third field: the inputs the smoke runs (a few seconds' worth).
targets="walk_fuzzer:4096:30000 file_walk_fuzzer:4096:20000 probes_fuzzer:4096:300000 reassembly_fuzzer:16384:5000 scout_fuzzer:8192:300 report_fuzzer:1024:20000 validator_fuzzer:16384:50000"
smoke="${FUZZ_SMOKE:-0}"

status=0
summary=""
for entry in $targets; do
  IFS=: read -r target max_len smoke_runs <<<"$entry"
  corpus="$build/corpus/$target"
  seeds="$build/seeds/$target"
  if [ "$target" = file_walk_fuzzer ]; then seeds="$build/seeds/walk_fuzzer"; fi  # the same inputs
  fixed=()
  if [ "$smoke" = 1 ]; then
    corpus="$build/smoke-corpus/$target"
    rm -rf "$corpus"
    fixed=(-seed=1 -runs="$smoke_runs")
  fi
  log="$build/$target.log"
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "$build/$target" "$corpus" "$seeds" \
       -dict="$root/fuzz/jpeg.dict" -max_total_time="$seconds" -max_len="$max_len" \
       -timeout=10 -print_final_stats=1 "${fixed[@]}" \
       -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1; then
    result="ok"
  else
    result="FAILED (see $log and $build/artifacts)"
    status=1
    tail -n 40 "$log" >&2
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  how="in ${seconds}s"
  [ "$smoke" = 1 ] && how="of $smoke_runs, seed 1,"
  summary+="$(printf '%-18s %12s executions %s (%s/s), corpus %s files: %s' \
              "$target" "${runs:-?}" "$how" "${rate:-?}" "$(ls "$corpus" | wc -l)" "$result")"$'\n'
done
printf '%s' "$summary"
exit $status
