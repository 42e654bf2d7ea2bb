#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#
#   fuzz/run-fuzz.sh BUILD_DIR SECONDS_PER_TARGET
#
# The working corpus grows in BUILD_DIR/corpus/<target> (kept between runs);
# the crafted seeds are written anew to BUILD_DIR/seeds/<target> each time.
# Crashes and disagreements are saved under BUILD_DIR/artifacts and fail the
# run. Prints the executions each target ran.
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
targets="walk_fuzzer:4096 file_walk_fuzzer:4096 probes_fuzzer:4096 reassembly_fuzzer:16384 scout_fuzzer:8192 report_fuzzer:1024 validator_fuzzer:16384"

status=0
summary=""
for entry in $targets; do
  target="${entry%%:*}"
  max_len="${entry##*:}"
  corpus="$build/corpus/$target"
  seeds="$build/seeds/$target"
  if [ "$target" = file_walk_fuzzer ]; then seeds="$build/seeds/walk_fuzzer"; fi  # the same inputs
  log="$build/$target.log"
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "$build/$target" "$corpus" "$seeds" \
       -dict="$root/fuzz/jpeg.dict" -max_total_time="$seconds" -max_len="$max_len" \
       -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1; then
    result="ok"
  else
    result="FAILED (see $log and $build/artifacts)"
    status=1
    tail -n 40 "$log" >&2
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  summary+="$(printf '%-18s %12s executions in %ss (%s/s), corpus %s files: %s' \
              "$target" "${runs:-?}" "$seconds" "${rate:-?}" "$(ls "$corpus" | wc -l)" "$result")"$'\n'
done
printf '%s' "$summary"
exit $status
