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
# (d) listing the carrier in the extended recognition (karvex-cli -x --list)
#     over `cat`; target ≤ 1.5.
# (c) the hostile inputs (bench/Generators.h names them): each pattern at
#     64 MiB listed by karvex-cli over 64 MiB of random bytes listed the same
#     way, target <= 25; the engine's walk alone beside it; the interleaved
#     patterns at 256 MiB over 64 MiB, target <= 5 (linear time); at 256 MiB
#     the peak memory of the walk and of karvex-cli listing (text and JSON)
#     and carving (text and JSON), target < 64 MiB; and the bytes the walk
#     read from the input over its size.
# (e) listing images of large, little-used disks (bench/make-sparse-images.sh:
#     48 GiB, sparse, a file system written by its own tools holding a few
#     pictures; the FAT32 one is held out): karvex-cli --list mapped (its
#     default), with --no-map and with -x, and AnalyseFile as the window runs
#     it, target < 10 s; the pictures found, the percentages reported.
# (f) answering: the longest wait for a report (a percentage or the bytes
#     walked) and the time a stop takes, target <= 100 ms each, on
#     BENCH_PLAIN_GIB GiB (default 20) of bytes without pictures (not sparse;
#     made, walked for a few seconds, stopped and removed) and on each hostile
#     input at 256 MiB in the extended recognition.
# (g) and (h), on dense cards of camera-sized photos (bench/run-dense.sh):
#     the entropy-coded data check's CPU time over libjpeg's decode of the
#     same pictures, target <= 0.20; karvex-cli -x -o beside photorec, wall
#     time, target >= 10x faster.
# Times in (a) and (b) are medians of BENCH_RUNS runs (default 5), wall clock
# of the whole process; in (c) they are CPU seconds (user + system), the median
# of BENCH_HOSTILE_RUNS runs (default 3; the random baselines 7 times as many); in (e) and (f) wall clock of one
# run. Peak memory is the maximum resident set size. BENCH_HOSTILE_ONLY=1 runs
# only (c), BENCH_ANSWERING_ONLY=1 only (e) and (f), BENCH_DENSE_ONLY=1 only (g) and
# (h); BENCH_HOSTILE_PATTERNS (names, space-separated) limits (c) to those
# patterns; BENCH_TIMEOUT (default
# 600) cuts a hostile measurement short, shown as ">N".
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: run-bench.sh BUILD_DIR}"
runs="${BENCH_RUNS:-5}"
bench="$build/karvex-bench"
data="$build/bench-data"
[ -x "$bench" ] || { echo "run-bench.sh: $bench not built" >&2; exit 1; }

if [ "${BENCH_HOSTILE_ONLY:-0}" = 1 ] || [ "${BENCH_ANSWERING_ONLY:-0}" = 1 ] ||
   [ "${BENCH_DENSE_ONLY:-0}" = 1 ]; then
  mkdir -p "$data"
  if [ ! -s "$data/random-64m.bin" ]; then
    "$bench" filler "$data/random-64m.bin.part" $((64 << 20)) 64
    mv "$data/random-64m.bin.part" "$data/random-64m.bin"
  fi
else
  "$root/bench/make-bench-data.sh" "$build"
fi
scratch="$(mktemp -d "$data/run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / s }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "ok" : "OVER TARGET" }'; }

# run_once cat|carve|walk|list-extended FILE: times one `cat FILE > /dev/null`,
# one carving of FILE into the fresh folder $scratch/last, one walk of FILE
# (pictures found, none written) or one `karvex-cli -q -x --list FILE`. Sets
# run_seconds; the others also set run_pictures and run_peak_kib.
run_once() {
  local start out
  rm -rf "$scratch/last"
  if [ "$1" = cat ]; then
    start=$(now); cat "$2" > /dev/null; run_seconds="$(seconds_between "$start" "$(now)")"
  elif [ "$1" = list-extended ]; then
    start=$(now)
    /usr/bin/time -f '%M' -o "$scratch/list-time" "$build/karvex-cli" -q -x --list "$2" \
      > "$scratch/list-out"
    run_seconds="$(seconds_between "$start" "$(now)")"
    run_pictures="$(sed -n 's/^Извлечено \([0-9]*\) .*/\1/p' "$scratch/list-out")"
    run_peak_kib="$(tail -n 1 "$scratch/list-time")"
    mkdir "$scratch/last"
  else
    mkdir "$scratch/last"
    if [ "$1" = carve ]; then
      start=$(now); out="$("$bench" carve "$2" "$scratch/last")"
    else
      start=$(now); out="$("$bench" walk "$2")"
    fi
    run_seconds="$(seconds_between "$start" "$(now)")"
    run_pictures="$(field pictures "$out")"
    run_peak_kib="$(field peak_kib "$out")"
  fi
}

# compare BASE_KIND BASE_FILE KIND FILE KEEP_FOLDER: alternates runs of the
# baseline and of the measured carving (so that both meet the same machine
# load), after one warm-up of each. Sets base_seconds and seconds (medians),
# pictures, peak_kib and base_peak_kib (the largest); the measured carving's first pictures
# stay in KEEP_FOLDER.
compare() {
  local base_times=() times=()
  peak_kib=0; base_peak_kib=0
  run_once "$1" "$2"; run_once "$3" "$4"
  for i in $(seq "$runs"); do
    run_once "$1" "$2"; base_times+=("$run_seconds")
    [ "$1" != cat ] && [ "$run_peak_kib" -gt "$base_peak_kib" ] && base_peak_kib="$run_peak_kib"
    run_once "$3" "$4"; times+=("$run_seconds")
    pictures="$run_pictures"
    [ "$run_peak_kib" -gt "$peak_kib" ] && peak_kib="$run_peak_kib"
    [ "$i" -eq 1 ] && mv "$scratch/last" "$5"
  done
  base_seconds="$(printf '%s\n' "${base_times[@]}" | median)"
  seconds="$(printf '%s\n' "${times[@]}" | median)"
}

# --- (c) the hostile inputs -------------------------------------------------

cli="$build/karvex-cli"
hostile_runs="${BENCH_HOSTILE_RUNS:-3}"
timeout_seconds="${BENCH_TIMEOUT:-600}"

# hostile_file PATTERN MIB: the input's path, made when missing.
hostile_file() {
  local file="$data/hostile-$1-$2m.bin"
  if [ ! -s "$file" ]; then
    "$bench" hostile "$1" "$file.part" $(($2 << 20))
    mv "$file.part" "$file"
  fi
  echo "$file"
}

# timed COMMAND...: one run, its output in $scratch/out (in /dev/null when
# $discard is 1: a listing of millions of pictures in JSON runs to gigabytes);
# prints the peak resident KiB, or "-" when cut short.
discard=0
timed() {
  local status=0 out="$scratch/out"
  [ "$discard" = 1 ] && out=/dev/null
  timeout "$timeout_seconds" /usr/bin/time -f '%M' -o "$scratch/time" "$@" \
    > "$out" 2>/dev/null || status=$?
  # After a failed command, time(1) writes a line about it first.
  if [ "$status" -eq 124 ]; then echo "-"; else tail -n 1 "$scratch/time"; fi
}

# cpu_per_run N COMMAND...: the CPU seconds (user + system) of one run, the
# median of N runs timed one by one after a warm-up run
# (bench/cpu-seconds.py: each run's own rusage, in microseconds, no shell
# around it); ">T" when the runs were cut short after T seconds. CPU time,
# not wall clock, so that other load on the machine stays out of the ratios.
cpu_per_run() {
  local n="$1" status=0 seconds
  shift
  seconds="$(timeout "$timeout_seconds" python3 "$root/bench/cpu-seconds.py" "$n" -- "$@")" ||
    status=$?
  if [ "$status" -eq 124 ]; then echo ">$timeout_seconds"; return; fi
  echo "$seconds"
}

# peak_mib COMMAND...: the peak resident MiB of one run ("-" if cut short).
peak_mib() {
  local kib
  kib="$(timed "$@")"
  if [ "$kib" = "-" ]; then echo "-"; else echo $((kib / 1024)); fi
}

# ratio_or_cut A B: A / B, or A itself when A was cut short.
ratio_or_cut() { case "$1" in \>*) echo "$1s" ;; *) ratio "$1" "$2" ;; esac; }

# spread VALUES...: "median (min-max)" of the values.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.5f (%.5f-%.5f)", m, v[1], v[NR] }'
}

hostile_table() {
  local random_list random_walk pattern small large list walk walk_extended read_ratio
  local peak_walk peak_walk_extended peak_list peak_list_json peak_text peak_json row
  local linear=()  # the interleaved patterns' 256 MiB over 64 MiB
  local rows=() base_lists=() base_walks=()
  # The baselines take a few milliseconds, much of it the kernel's work of
  # mapping or reading the file, which moves with the load on the machine:
  # they are measured first over many runs, then again after every row, and
  # the ratios take the median of all these medians, so that the baseline
  # meets the load the rows met.
  base_lists+=("$(cpu_per_run $((hostile_runs * 7)) "$cli" --list -q "$random")")
  base_walks+=("$(cpu_per_run $((hostile_runs * 7)) "$bench" walk "$random")")
  for pattern in ${BENCH_HOSTILE_PATTERNS:-$("$bench" hostile-patterns)}; do
    small="$(hostile_file "$pattern" 64)"
    large="$(hostile_file "$pattern" 256)"
    list="$(cpu_per_run "$hostile_runs" "$cli" --list -q "$small")"
    walk="$(cpu_per_run "$hostile_runs" "$bench" walk "$small")"
    walk_extended="$(cpu_per_run "$hostile_runs" "$bench" walk "$small" extended)"
    base_lists+=("$(cpu_per_run "$hostile_runs" "$cli" --list -q "$random")")
    base_walks+=("$(cpu_per_run "$hostile_runs" "$bench" walk "$random")")
    peak_walk_extended="$(peak_mib "$bench" walk "$large" extended)"
    peak_walk="$(peak_mib "$bench" walk "$large")"
    read_ratio="-"
    if [ -s "$scratch/out" ]; then
      read_ratio="$(ratio "$(field read_bytes "$(cat "$scratch/out")")" "$(stat -c %s "$large")")"
    fi
    discard=1
    peak_list="$(peak_mib "$cli" --list -q "$large")"
    peak_list_json="$(peak_mib "$cli" --list --json -q "$large")"
    discard=0
    if [[ "$pattern" == *tiny-pictures* ]]; then
      # Tens of millions of pictures would be written: listed only.
      peak_text="-"; peak_json="-"
    else
      rm -rf "$scratch/pictures"
      peak_text="$(peak_mib "$cli" -q -o "$scratch/pictures" "$large")"
      rm -rf "$scratch/pictures"
      peak_json="$(peak_mib "$cli" --json -q -o "$scratch/pictures" "$large")"
      rm -rf "$scratch/pictures"
    fi
    rows+=("$pattern $list $walk $walk_extended $read_ratio $peak_walk $peak_walk_extended \
$peak_list $peak_list_json $peak_text $peak_json")
    case "$pattern" in
      interleaved-app0*)
        linear+=("    $pattern listed, 256 MiB over 64 MiB: $(ratio_or_cut \
          "$(cpu_per_run "$hostile_runs" "$cli" --list -q "$large")" "$list") (target <= 5)")
        ;;
      app0-hops*)
        linear+=("    $pattern walked in the extended recognition, 256 MiB over 64 MiB: \
$(ratio_or_cut "$(cpu_per_run "$hostile_runs" "$bench" walk "$large" extended)" \
          "$walk_extended") (target <= 5)")
        ;;
    esac
  done
  random_list="$(spread "${base_lists[@]}")"
  random_walk="$(spread "${base_walks[@]}")"
  echo "(c) hostile inputs: CPU time at 64 MiB over random-64m.bin, the median (min-max) of"
  echo "    ${#base_lists[@]} medians taken among the rows (karvex-cli --list: $random_list s,"
  echo "    walk alone: $random_walk s; target <= 25); peak MiB at 256 MiB (target < 64);"
  echo "    bytes read by the walk over the input's size at 256 MiB"
  echo "    (walk-x/rnd and walk-x: the walk in the extended recognition, same baseline)"
  random_list="${random_list%% *}"
  random_walk="${random_walk%% *}"
  printf '    %-28s %8s %8s %8s %6s %6s %6s %6s %6s %6s %6s\n' pattern "list/rnd" "walk/rnd" \
    "walk-x/rnd" read "walk" "walk-x" list "list-j" carve "carv-j"
  for row in "${rows[@]}"; do
    # shellcheck disable=SC2086  # the row's fields, split
    set -- $row
    printf '    %-28s %8s %8s %8s %6s %6s %6s %6s %6s %6s %6s\n' "$1" \
      "$(ratio_or_cut "$2" "$random_list")" "$(ratio_or_cut "$3" "$random_walk")" \
      "$(ratio_or_cut "$4" "$random_walk")" "$5" "$6" "$7" "$8" "$9" "${10}" "${11}"
  done
  printf '%s\n' "${linear[@]}"
}

# --- (e) and (f): answering on large inputs ---------------------------------

wall() {  # wall SECONDS-VAR COMMAND...: runs it, output to $scratch/out
  local start
  start=$(now)
  "${@:2}" > "$scratch/out" 2>/dev/null
  printf -v "$1" '%s' "$(seconds_between "$start" "$(now)")"
}

# stop_time OUTPUT: the time the stop took, or "ended" when the walk ended
# before it was requested.
stop_time() {
  local ms
  ms="$(field stop_ms "$1")"
  echo "${ms:-ended}"
}

answering_tables() {
  local image name placed found listed mapped no_map extended window walked
  local plain_gib="${BENCH_PLAIN_GIB:-20}" plain pattern out
  "$root/bench/make-sparse-images.sh" "$build"
  echo "(e) 48 GiB images of little-used disks (sparse): seconds to list, target < 10"
  printf '    %-26s %7s %8s %8s %8s %8s %6s\n' image found list no-map list-x window percent
  for image in "$data/disk-ext4-48g.img" "$data/disk-fat32-48g.img"; do
    name="$(basename "$image" .img)"
    placed="$(cat "$data/$name.count")"
    wall mapped "$cli" -q --list "$image"
    found="$(sed -n 's/^Извлечено \([0-9]*\) .*/\1/p' "$scratch/out")"
    wall no_map "$cli" -q --list --no-map "$image"
    wall extended "$cli" -q -x --list "$image"
    rm -rf "$scratch/window"; mkdir "$scratch/window"
    wall window "$bench" carve "$image" "$scratch/window"
    walked="$("$bench" walk "$image")"
    [ "$name" = disk-fat32-48g ] && name="$name (held out)"
    printf '    %-26s %7s %8s %8s %8s %8s %6s\n' "$name" "$found/$placed" "$mapped" "$no_map" \
      "$extended" "$window" "$(field percentages "$walked")"
  done
  rm -rf "$scratch/window"

  echo "(f) answering: longest wait for a report and time a stop takes, ms (target <= 100)"
  printf '    %-34s %8s %8s\n' input wait stop
  plain="$data/plain-${plain_gib}g.bin"
  "$bench" filler "$plain" $((plain_gib << 30)) 2020
  for how in "" map; do
    out="$("$bench" stop "$plain" 3000 "$how")"
    printf '    %-34s %8s %8s\n' "plain-${plain_gib}g.bin ${how:-read}" \
      "$(field max_gap_ms "$out")" "$(stop_time "$out")"
  done
  rm -f "$plain"
  for pattern in $("$bench" hostile-patterns); do
    out="$("$bench" stop "$(hostile_file "$pattern" 256)" 1500 extended)"
    printf '    %-34s %8s %8s\n' "$pattern 256 MiB, -x" "$(field max_gap_ms "$out")" \
      "$(stop_time "$out")"
  done
}

random="$data/random-64m.bin"
if [ "${BENCH_DENSE_ONLY:-0}" = 1 ]; then
  echo "Karvex benchmark — dense cards only; $(nproc) cores"
  echo
  "$root/bench/run-dense.sh" "$build"
  exit 0
fi
if [ "${BENCH_ANSWERING_ONLY:-0}" = 1 ]; then
  echo "Karvex benchmark — answering on large inputs only; $(nproc) cores"
  echo
  answering_tables
  exit 0
fi
if [ "${BENCH_HOSTILE_ONLY:-0}" = 1 ]; then
  echo "Karvex benchmark — hostile inputs only, $hostile_runs runs each; $(nproc) cores"
  echo
  hostile_table
  exit 0
fi

carrier="$data/carrier-1g.bin"
carrier_bytes=$(stat -c %s "$carrier")
echo "Karvex benchmark — $runs runs each, medians; $(nproc) cores; $(uname -r)"
echo

compare cat "$carrier" carve "$carrier" "$scratch/carrier-pictures"
cat_seconds="$base_seconds"
carrier_seconds="$seconds"
carrier_peak="$peak_kib"
carrier_count="$pictures"
compare cat "$carrier" walk "$carrier" "$scratch/walked"
walk_seconds="$seconds"
walk_peak="$peak_kib"
compare cat "$carrier" list-extended "$carrier" "$scratch/listed"
cat_for_list_seconds="$base_seconds"
list_seconds="$seconds"
list_peak="$peak_kib"
list_count="$pictures"
check="$("$bench" check "$carrier" "$data/carrier-1g.manifest" "$scratch/carrier-pictures" 2>"$scratch/missed")"
placed="$(field placed "$check")"
recovered="$(field recovered "$check")"
others="$(field others "$check")"

starts="$data/starts-64m.bin"
starts_bytes=$(stat -c %s "$starts")
compare carve "$random" carve "$starts" "$scratch/starts-pictures"
random_seconds="$base_seconds"
random_peak="$base_peak_kib"
starts_seconds="$seconds"
starts_peak="$peak_kib"

ratio_a="$(ratio "$carrier_seconds" "$cat_seconds")"
ratio_b="$(ratio "$starts_seconds" "$random_seconds")"
ratio_d="$(ratio "$list_seconds" "$cat_for_list_seconds")"

printf '%-44s %10s %9s %12s\n' "input / run" "seconds" "MB/s" "peak memory"
printf '%-44s %10s %9s %12s\n' "cat carrier-1g.bin > /dev/null" "$cat_seconds" \
  "$(mbps "$carrier_bytes" "$cat_seconds")" "-"
printf '%-44s %10s %9s %9s MiB\n' "carve carrier-1g.bin ($carrier_count pictures)" "$carrier_seconds" \
  "$(mbps "$carrier_bytes" "$carrier_seconds")" "$((carrier_peak / 1024))"
printf '%-44s %10s %9s %9s MiB\n' "walk carrier-1g.bin (nothing written)" "$walk_seconds" \
  "$(mbps "$carrier_bytes" "$walk_seconds")" "$((walk_peak / 1024))"
printf '%-44s %10s %9s %9s MiB\n' "karvex-cli -x --list carrier ($list_count found)" "$list_seconds" \
  "$(mbps "$carrier_bytes" "$list_seconds")" "$((list_peak / 1024))"
printf '%-44s %10s %9s %9s MiB\n' "carve random-64m.bin" "$random_seconds" \
  "$(mbps "$starts_bytes" "$random_seconds")" "$((random_peak / 1024))"
printf '%-44s %10s %9s %9s MiB\n' "carve starts-64m.bin (FF D8 FF DB, no end)" "$starts_seconds" \
  "$(mbps "$starts_bytes" "$starts_seconds")" "$((starts_peak / 1024))"
echo
echo "(a) carve carrier-1g.bin / cat carrier-1g.bin      = $ratio_a  (target <= 1.5: $(verdict "$ratio_a" 1.5))"
echo "(b) carve starts-64m.bin / carve random-64m.bin    = $ratio_b  (target <= 2: $(verdict "$ratio_b" 2))"
echo "    pictures recovered byte-exact: $recovered of $placed placed; other outputs: $others"
echo "(d) karvex-cli -x --list carrier / cat carrier     = $ratio_d  (target <= 1.5: $(verdict "$ratio_d" 1.5))"
status=0
if [ "$recovered" != "$placed" ]; then
  echo "    MISSED:"; cat "$scratch/missed"
  status=1
fi
echo
hostile_table
echo
"$root/bench/run-dense.sh" "$build"
echo
answering_tables
exit $status
