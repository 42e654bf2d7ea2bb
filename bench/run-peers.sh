#!/usr/bin/env bash
# karvex-cli beside the carvers people use, photorec, foremost and scalpel, on
# a camera card and the benchmark's carrier.
#
#   bench/run-peers.sh BUILD_DIR        (make bench-peers)
#
# Installs Debian's testdisk (photorec), foremost and scalpel when missing.
# Each tool carves JPEG only: karvex-cli in its classic and its extended
# recognition (the extended one also with --no-map, its input read through a
# buffer on one thread rather than mapped and its start markers looked for on
# two more threads), photorec with only its jpg
# family and keep_corrupted_file off, foremost with -t jpg, scalpel with the
# two JPEG rules of its Debian configuration (/etc/scalpel/scalpel.conf).
#
# Inputs (PEER_INPUTS, default "camera-card camera-card-dense carrier-1g fragmented-card fs-cards"):
#   camera-card  a 64 MiB FAT32 card of camera-style pictures in fifteen header
#                orders, some deleted and some of those partly overwritten
#                (bench/make-camera-card.py); sparse, as mkfs.vfat -C leaves it
#   camera-card-dense  the same card with every byte stored (as a copy of a
#                real card is), made here with cp --sparse=never
#   carrier-1g   1 GiB of random bytes holding 300 pictures
#   starts-64m   64 MiB of FF D8 FF DB with no end marker
#   fragmented-card  a table of its own, with and without reassembly
#                (bench/run-fragmented.sh)
#   fs-cards     cards whose file systems' drivers fragmented the photos, on
#                tuning and held-out seeds, tables of their own
#                (bench/run-fs-cards.sh)
# Each run goes into a fresh folder with the input cached, under a time limit
# of PEER_TIME_LIMIT seconds (default 120), in rounds of one run of every tool
# so that all meet the same load. bench/time-command.py times every run alike:
# the tool's own process from its spawn to its exit (start-up included, no
# shell, date, time or timeout around it), its CPU time from wait4, its peak
# memory read at its exit. Prints one table: median wall time and CPU time
# (user + system) of PEER_RUNS runs (default 3), MB/s, peak memory, intact
# pictures recovered byte-exact, embedded thumbnails written as pictures, other
# outputs (cut, spliced or made up) and how many of them the tool flagged as
# damaged, how many of its intact verdicts were right, and each tool's wall and
# CPU time over karvex-cli extended's (on a shared machine the CPU time is the
# steadier). Scoring is bench/score-recovery.py's.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: run-peers.sh BUILD_DIR}" && pwd)"
runs="${PEER_RUNS:-3}"
limit="${PEER_TIME_LIMIT:-120}"
inputs="${PEER_INPUTS:-camera-card camera-card-dense carrier-1g fragmented-card fs-cards}"
cli="$build/karvex-cli"
data="$build/bench-data"
[ -x "$cli" ] || { echo "run-peers.sh: $cli not built" >&2; exit 1; }

. "$root/bench/peers.sh"
install_peers

"$root/bench/make-bench-data.sh" "$build"
if [ ! -s "$data/camera-card.img" ] || [ ! -s "$data/camera-card.manifest" ]; then
  echo "Making the camera card …"
  "$root/bench/make-camera-card.py" --output "$data/camera-card.img" \
    --manifest "$data/camera-card.manifest"
fi
scratch="$(mktemp -d "$data/peers.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"  # photorec and scalpel leave their logs in the working folder

scalpel_conf="$scratch/scalpel.conf"
write_scalpel_conf "$scalpel_conf"
: > "$scratch/none.manifest"

# carve_command TOOL INPUT OUTPUT_FOLDER: sets `command` to the tool's JPEG
# carving of INPUT into OUTPUT_FOLDER (which must not exist yet) and `report`
# to where its standard output is kept (karvex-cli's JSON report).
carve_command() {
  report=/dev/null
  case "$1" in
    karvex-classic) command=("$cli" -q --json -o "$3" "$2"); report="$scratch/report.json" ;;
    karvex-extended) command=("$cli" -q --json -x -o "$3" "$2"); report="$scratch/report.json" ;;
    karvex-extended-no-map)
      command=("$cli" -q --json -x --no-map -o "$3" "$2"); report="$scratch/report.json" ;;
    photorec) mkdir -p "$3"; peer_command "$@" ;;
    *) peer_command "$@" ;;
  esac
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# run_once TOOL INPUT MANIFEST RUN: runs TOOL once on INPUT and adds its wall
# and CPU seconds (user + system, its children included) to walls[TOOL] and
# cpus[TOOL] (or sets over[TOOL] when it ran past the limit), its peak memory
# to peaks[TOOL], and on the first run its score-recovery.py line to
# scores[TOOL].
run_once() {
  local tool="$1" input="$2" manifest="$3" run="$4" status=0 out command report times
  [ -n "${over[$tool]:-}" ] && return
  out="$scratch/out.$tool.$run"
  carve_command "$tool" "$input" "$out"
  times="$("$root/bench/time-command.py" --limit "$limit" --stdout "$report" \
    --stderr "$scratch/stderr" -- "${command[@]}")" || status=$?
  local kib
  kib="$(field peak_kib "$times")"
  [[ "$kib" =~ ^[0-9]+$ ]] && [ "$kib" -gt "${peaks[$tool]:-0}" ] && peaks[$tool]="$kib"
  if [ "$status" -eq 124 ]; then
    over[$tool]=1; rm -rf "$out"; return
  elif [ "$status" -ne 0 ]; then
    echo "run-peers.sh: $tool failed on $input (status $status):" >&2; tail -n 5 "$scratch/stderr" >&2
    exit 1
  fi
  walls[$tool]+="$(awk -v s="$(field wall "$times")" 'BEGIN { printf "%.3f", s }') "
  cpus[$tool]+="$(awk -v s="$(field cpu "$times")" 'BEGIN { printf "%.3f", s }') "
  if [ "$run" -eq 1 ]; then
    # The peers' run reports are no carved output.
    rm -f "$out/audit.txt"
    find "$out" -name 'report.xml' -delete
    local with_report=()
    [ "$report" != /dev/null ] && with_report=(--report "$report")
    scores[$tool]="$("$root/bench/score-recovery.py" --image "$input" --manifest "$manifest" \
      --outputs "$out" "${with_report[@]}")"
  fi
  rm -rf "$out"
}

# ratio VALUE OURS: "VALUE / OURS×", or "> LIMIT / OURS×" over the limit.
ratio() {
  if [[ "$1" == ">"* ]]; then awk -v l="$limit" -v o="$2" 'BEGIN { printf "> %.0f×", l / o }'
  else awk -v t="$1" -v o="$2" 'BEGIN { printf "%.1f×", t / o }'; fi
}

tools="karvex-extended karvex-extended-no-map karvex-classic photorec foremost scalpel"
printf '| input | tool | wall s (median of %s) | MB/s | CPU s (median) | peak memory | byte-exact pictures | thumbnails as pictures | other outputs (flagged damaged) | right intact verdicts | wall / karvex extended | CPU / karvex extended |\n' "$runs"
printf '|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
for input_name in ${inputs//fragmented-card/}; do
  case "$input_name" in
    camera-card) input="$data/camera-card.img"; manifest="$data/camera-card.manifest" ;;
    camera-card-dense)
      input="$scratch/camera-card-dense.img"; manifest="$data/camera-card.manifest"
      cp --sparse=never "$data/camera-card.img" "$input" ;;
    carrier-1g) input="$data/carrier-1g.bin"; manifest="$data/carrier-1g.manifest" ;;
    *) input="$data/$input_name.bin"; manifest="$scratch/none.manifest" ;;
  esac
  bytes=$(stat -L -c %s "$input")
  declare -A walls=() cpus=() peaks=() scores=() over=()
  cat "$input" > /dev/null
  # Round by round, every tool once per round: all meet the same load.
  for run in $(seq "$runs"); do
    for tool in $tools; do run_once "$tool" "$input" "$manifest" "$run"; done
  done
  ours_wall=""; ours_cpu=""
  for tool in $tools; do
    if [ -n "${over[$tool]:-}" ]; then
      wall=">$limit"; cpu=">$limit"; speed="-"
    else
      wall="$(tr ' ' '\n' <<<"${walls[$tool]}" | grep . | median)"
      cpu="$(tr ' ' '\n' <<<"${cpus[$tool]}" | grep . | median)"
      speed="$(awk -v b="$bytes" -v s="$wall" 'BEGIN { printf "%.0f", b / 1048576 / s }')"
      [ -z "$ours_wall" ] && ours_wall="$wall" && ours_cpu="$cpu"
    fi
    score="${scores[$tool]:-}"
    recovered="-"; thumbnails="-"; others="-"; verdicts="-"
    if [ -n "$score" ]; then
      recovered="$(field recovered "$score") of $(field intact "$score")"
      thumbnails="$(field thumbnails "$score")"
      others="$(field damaged "$score")"
      flagged="$(field flagged "$score")"
      [ "$flagged" != "-" ] && others="$others ($flagged)"
      [ "$(field verdicts "$score")" != "-" ] &&
        verdicts="$(field right "$score") of $(field verdicts "$score")"
    fi
    peak_mib=$(( (${peaks[$tool]:-0} + 1023) / 1024 ))
    printf '| %s | %s | %s | %s | %s | %s MiB | %s | %s | %s | %s | %s | %s |\n' \
      "$(basename "$input")" "$tool" "$wall" "$speed" "$cpu" "$peak_mib" "$recovered" \
      "$thumbnails" "$others" "$verdicts" "$(ratio "$wall" "$ours_wall")" "$(ratio "$cpu" "$ours_cpu")"
  done
  unset walls cpus peaks scores over
done
echo
echo "$(peer_versions); time limit ${limit}s."

# Fragmented pictures: the fragmented card, with and without reassembly.
if [[ " $inputs " == *" fragmented-card "* ]]; then
  echo
  "$root/bench/run-fragmented.sh" "$build"
fi

# Fragmented photos on cards the file systems' drivers wrote.
if [[ " $inputs " == *" fs-cards "* ]]; then
  echo
  "$root/bench/run-fs-cards.sh" "$build"
fi
