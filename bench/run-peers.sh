#!/usr/bin/env bash
# karvex-cli beside the carvers people use, photorec, foremost and scalpel, on
# a camera card and the benchmark's carrier.
#
#   bench/run-peers.sh BUILD_DIR        (make bench-peers)
#
# Installs Debian's testdisk (photorec), foremost and scalpel when missing.
# Each tool carves JPEG only: karvex-cli in its classic and its extended
# recognition, photorec with only its jpg family and keep_corrupted_file off,
# foremost with -t jpg, scalpel with the two JPEG rules of its Debian
# configuration (/etc/scalpel/scalpel.conf).
#
# Inputs (PEER_INPUTS, default "camera-card carrier-1g"):
#   camera-card  a 64 MiB FAT32 card of camera-style pictures in fifteen header
#                orders, some deleted and some of those partly overwritten
#                (bench/make-camera-card.py)
#   carrier-1g   1 GiB of random bytes holding 300 pictures
#   starts-64m   64 MiB of FF D8 FF DB with no end marker
# Each run goes into a fresh folder with the input cached, under a time limit
# of PEER_TIME_LIMIT seconds (default 120). Prints one table: median wall time
# of PEER_RUNS runs (default 3), MB/s, peak memory, intact pictures recovered
# byte-exact, embedded thumbnails written as pictures, other outputs (cut,
# spliced or made up) and how many of them the tool flagged as damaged, how
# many of its intact verdicts were right, and each tool's time over karvex-cli
# extended's. Scoring is bench/score-recovery.py's.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: run-peers.sh BUILD_DIR}" && pwd)"
runs="${PEER_RUNS:-3}"
limit="${PEER_TIME_LIMIT:-120}"
inputs="${PEER_INPUTS:-camera-card carrier-1g}"
cli="$build/karvex-cli"
data="$build/bench-data"
[ -x "$cli" ] || { echo "run-peers.sh: $cli not built" >&2; exit 1; }

missing=""
for package in testdisk foremost scalpel; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi

"$root/bench/make-bench-data.sh" "$build"
if [ ! -s "$data/camera-card.img" ] || [ ! -s "$data/camera-card.manifest" ]; then
  echo "Making the camera card …"
  "$root/bench/make-camera-card.py" --output "$data/camera-card.img" \
    --manifest "$data/camera-card.manifest"
fi
scratch="$(mktemp -d "$data/peers.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"  # photorec and scalpel leave their logs in the working folder

sed -n 's/^#\(\s*jpg\s.*\)$/\1/p' /etc/scalpel/scalpel.conf > "$scratch/scalpel.conf"
[ -s "$scratch/scalpel.conf" ] || { echo "run-peers.sh: no JPEG rules in /etc/scalpel/scalpel.conf" >&2; exit 1; }
: > "$scratch/none.manifest"

# carve_command TOOL INPUT OUTPUT_FOLDER: sets `command` to the tool's JPEG
# carving of INPUT into OUTPUT_FOLDER (which must not exist yet) and `report`
# to where its standard output is kept (karvex-cli's JSON report).
carve_command() {
  report=/dev/null
  case "$1" in
    karvex-classic) command=("$cli" -q --json -o "$3" "$2"); report="$scratch/report.json" ;;
    karvex-extended) command=("$cli" -q --json -x -o "$3" "$2"); report="$scratch/report.json" ;;
    photorec)
      mkdir -p "$3"
      # The whole input, not only what a file system there calls free (as on
      # the fragmented card); partition_none made it skip the carrier.
      command=(photorec /d "$3/recup_dir" /cmd "$2"
               options,keep_corrupted_file_no,fileopt,everything,disable,jpg,enable,wholespace,search) ;;
    foremost) command=(foremost -Q -t jpg -i "$2" -o "$3") ;;
    scalpel) command=(scalpel -c "$scratch/scalpel.conf" -o "$3" "$2") ;;
  esac
}

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# measure TOOL INPUT MANIFEST: sets wall (median seconds, or ">limit"),
# peak_mib and score (score-recovery.py's line for the first run).
measure() {
  local tool="$1" input="$2" manifest="$3" times=() peak=0 start end status out command report
  score=""
  cat "$input" > /dev/null
  for i in $(seq "$runs"); do
    out="$scratch/out.$tool.$i"
    carve_command "$tool" "$input" "$out"
    start=$(now)
    status=0
    /usr/bin/time -f '%M' -o "$scratch/time" timeout "$limit" "${command[@]}" \
      >"$report" 2>"$scratch/stderr" </dev/null || status=$?
    end=$(now)
    local kib; kib="$(tail -n 1 "$scratch/time")"
    [[ "$kib" =~ ^[0-9]+$ ]] && [ "$kib" -gt "$peak" ] && peak="$kib"
    if [ "$status" -eq 124 ]; then
      times=(); wall=">$limit"; rm -rf "$out"; break
    elif [ "$status" -ne 0 ]; then
      echo "run-peers.sh: $tool failed on $input (status $status):" >&2; tail -n 5 "$scratch/stderr" >&2
      exit 1
    fi
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')")
    if [ "$i" -eq 1 ]; then
      # The peers' run reports are no carved output.
      rm -f "$out/audit.txt"
      find "$out" -name 'report.xml' -delete
      local with_report=()
      [ "$report" != /dev/null ] && with_report=(--report "$report")
      score="$("$root/bench/score-recovery.py" --image "$input" --manifest "$manifest" \
        --outputs "$out" "${with_report[@]}")"
    fi
    rm -rf "$out"
  done
  [ "${#times[@]}" -gt 0 ] && wall="$(printf '%s\n' "${times[@]}" | median)"
  peak_mib=$(( (peak + 1023) / 1024 ))
}

tools="karvex-extended karvex-classic photorec foremost scalpel"
printf '| input | tool | wall s (median of %s) | MB/s | peak memory | byte-exact pictures | thumbnails as pictures | other outputs (flagged damaged) | right intact verdicts | time / karvex extended |\n' "$runs"
printf '|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n'
for input_name in $inputs; do
  case "$input_name" in
    camera-card) input="$data/camera-card.img"; manifest="$data/camera-card.manifest" ;;
    carrier-1g) input="$data/carrier-1g.bin"; manifest="$data/carrier-1g.manifest" ;;
    *) input="$data/$input_name.bin"; manifest="$scratch/none.manifest" ;;
  esac
  bytes=$(stat -c %s "$input")
  ours=""
  for tool in $tools; do
    measure "$tool" "$input" "$manifest"
    if [[ "$wall" == ">"* ]]; then
      speed="-"; versus="> $(awk -v l="$limit" -v o="$ours" 'BEGIN { printf "%.0f", l / o }')×"
    else
      speed="$(awk -v b="$bytes" -v s="$wall" 'BEGIN { printf "%.0f", b / 1048576 / s }')"
      [ -z "$ours" ] && ours="$wall"
      versus="$(awk -v t="$wall" -v o="$ours" 'BEGIN { printf "%.1f×", t / o }')"
    fi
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
    printf '| %s | %s | %s | %s | %s MiB | %s | %s | %s | %s | %s |\n' "$(basename "$input")" \
      "$tool" "$wall" "$speed" "$peak_mib" "$recovered" "$thumbnails" "$others" "$verdicts" "$versus"
  done
done
echo
echo "photorec $(dpkg-query -W -f='${Version}' testdisk) (jpg only, keep_corrupted_file off, whole space), foremost $(dpkg-query -W -f='${Version}' foremost), scalpel $(dpkg-query -W -f='${Version}' scalpel) (JPEG rules of its Debian configuration); $(nproc) cores; time limit ${limit}s."

# Fragmented pictures: the fragmented card, with and without reassembly.
echo
"$root/bench/run-fragmented.sh" "$build"
