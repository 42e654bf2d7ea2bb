#!/usr/bin/env bash
# The engine's speed, as ratios against simple baselines.
#
#   bench/run-bench.sh BUILD_DIR        (make bench)
#
# (a) carving the 1 GiB carrier (AnalyseFile writing every picture into a
#     fresh folder) over `cat FILE > /dev/null`, both with the file cached;
#     target ≤ 1.5. The pictures written are checked byte for byte against
#     the carrier's manifest.
# (b) carving 64 MiB of FF D8 FF DB repeated with no end marker over carving
#     64 MiB of random bytes; target ≤ 2.
# Times are medians of BENCH_RUNS runs (default 5), wall clock of the whole
# process; peak memory is the driver's maximum resident set size.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: run-bench.sh BUILD_DIR}"
runs="${BENCH_RUNS:-5}"
bench="$build/karvex-bench"
data="$build/bench-data"
[ -x "$bench" ] || { echo "run-bench.sh: $bench not built" >&2; exit 1; }

"$root/bench/make-bench-data.sh" "$build"
scratch="$(mktemp -d "$data/run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / s }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "ok" : "OVER TARGET" }'; }

# time_cat FILE: median seconds of `cat FILE > /dev/null`.
time_cat() {
  local times=() start
  cat "$1" > /dev/null
  for _ in $(seq "$runs"); do
    start=$(now); cat "$1" > /dev/null; times+=("$(seconds_between "$start" "$(now)")")
  done
  printf '%s\n' "${times[@]}" | median
}

# time_carve FILE KEEP_FOLDER: median seconds of carving FILE into a fresh
# folder; the first run's pictures stay in KEEP_FOLDER. Sets carve_seconds
# (the median), carve_peak_kib and carve_pictures.
time_carve() {
  local file="$1" keep="$2" times=() start out folder
  carve_peak_kib=0
  cat "$file" > /dev/null
  for i in $(seq "$runs"); do
    folder="$scratch/carve.$i"
    mkdir "$folder"
    start=$(now)
    out="$("$bench" carve "$file" "$folder")"
    times+=("$(seconds_between "$start" "$(now)")")
    carve_pictures="$(field pictures "$out")"
    local peak; peak="$(field peak_kib "$out")"
    [ "$peak" -gt "$carve_peak_kib" ] && carve_peak_kib="$peak"
    if [ "$i" -eq 1 ]; then mv "$folder" "$keep"; else rm -rf "$folder"; fi
  done
  carve_seconds="$(printf '%s\n' "${times[@]}" | median)"
}

carrier="$data/carrier-1g.bin"
carrier_bytes=$(stat -c %s "$carrier")
echo "Karvex benchmark — $runs runs each, medians; $(nproc) cores; $(uname -r)"
echo

cat_seconds="$(time_cat "$carrier")"
time_carve "$carrier" "$scratch/carrier-pictures"
carrier_seconds="$carve_seconds"
carrier_peak="$carve_peak_kib"
carrier_count="$carve_pictures"
check="$("$bench" check "$carrier" "$data/carrier-1g.manifest" "$scratch/carrier-pictures" 2>"$scratch/missed")"
placed="$(field placed "$check")"
recovered="$(field recovered "$check")"
others="$(field others "$check")"

starts="$data/starts-64m.bin"
random="$data/random-64m.bin"
starts_bytes=$(stat -c %s "$starts")
time_carve "$starts" "$scratch/starts-pictures"
starts_seconds="$carve_seconds"
starts_peak="$carve_peak_kib"
time_carve "$random" "$scratch/random-pictures"
random_seconds="$carve_seconds"
random_peak="$carve_peak_kib"

ratio_a="$(ratio "$carrier_seconds" "$cat_seconds")"
ratio_b="$(ratio "$starts_seconds" "$random_seconds")"

printf '%-44s %10s %9s %12s\n' "input / run" "seconds" "MB/s" "peak memory"
printf '%-44s %10s %9s %12s\n' "cat carrier-1g.bin > /dev/null" "$cat_seconds" \
  "$(mbps "$carrier_bytes" "$cat_seconds")" "-"
printf '%-44s %10s %9s %9s MiB\n' "carve carrier-1g.bin ($carrier_count pictures)" "$carrier_seconds" \
  "$(mbps "$carrier_bytes" "$carrier_seconds")" "$((carrier_peak / 1024))"
printf '%-44s %10s %9s %9s MiB\n' "carve random-64m.bin" "$random_seconds" \
  "$(mbps "$starts_bytes" "$random_seconds")" "$((random_peak / 1024))"
printf '%-44s %10s %9s %9s MiB\n' "carve starts-64m.bin (FF D8 FF DB, no end)" "$starts_seconds" \
  "$(mbps "$starts_bytes" "$starts_seconds")" "$((starts_peak / 1024))"
echo
echo "(a) carve carrier-1g.bin / cat carrier-1g.bin      = $ratio_a  (target <= 1.5: $(verdict "$ratio_a" 1.5))"
echo "(b) carve starts-64m.bin / carve random-64m.bin    = $ratio_b  (target <= 2: $(verdict "$ratio_b" 2))"
echo "    pictures recovered byte-exact: $recovered of $placed placed; other outputs: $others"
status=0
if [ "$recovered" != "$placed" ]; then
  echo "    MISSED:"; cat "$scratch/missed"
  status=1
fi
exit $status
