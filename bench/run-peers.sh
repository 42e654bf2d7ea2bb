#!/usr/bin/env bash
# karvex-cli beside the carvers people use, foremost and scalpel, on the
# benchmark's inputs.
#
#   bench/run-peers.sh BUILD_DIR        (make bench-peers)
#
# Installs Debian's foremost and scalpel when missing. Each tool carves JPEG
# only: karvex-cli as it is, foremost with -t jpg, scalpel with the two JPEG
# rules of its Debian configuration (/etc/scalpel/scalpel.conf). Inputs: the
# 1 GiB carrier of 300 pictures and 64 MiB of FF D8 FF DB with no end marker,
# each run into a fresh folder with the input cached, under a time limit of
# PEER_TIME_LIMIT seconds (default 120). Prints one table: median wall time of
# PEER_RUNS runs (default 3), MB/s, peak memory, pictures recovered byte-exact
# out of those placed, other outputs, and each tool's time over karvex-cli's.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: run-peers.sh BUILD_DIR}"
runs="${PEER_RUNS:-3}"
limit="${PEER_TIME_LIMIT:-120}"
bench="$build/karvex-bench"
cli="$build/karvex-cli"
data="$build/bench-data"
for program in "$bench" "$cli"; do
  [ -x "$program" ] || { echo "run-peers.sh: $program not built" >&2; exit 1; }
done

missing=""
for package in foremost scalpel; do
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
scratch="$(mktemp -d "$data/peers.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

sed -n 's/^#\(\s*jpg\s.*\)$/\1/p' /etc/scalpel/scalpel.conf > "$scratch/scalpel.conf"
[ -s "$scratch/scalpel.conf" ] || { echo "run-peers.sh: no JPEG rules in /etc/scalpel/scalpel.conf" >&2; exit 1; }
: > "$scratch/none.manifest"

# carve_command TOOL INPUT OUTPUT_FOLDER: sets `command` to the tool's JPEG
# carving of INPUT into OUTPUT_FOLDER (which must not exist yet).
carve_command() {
  case "$1" in
    karvex-cli) command=("$cli" -q -o "$3" "$2") ;;
    foremost) command=(foremost -Q -t jpg -i "$2" -o "$3") ;;
    scalpel) command=(scalpel -c "$scratch/scalpel.conf" -o "$3" "$2") ;;
  esac
}

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# measure TOOL INPUT MANIFEST: sets wall (median seconds, or ">limit"),
# peak_mib, recovered, placed and others.
measure() {
  local tool="$1" input="$2" manifest="$3" times=() peak=0 start end status out command
  recovered="-"; placed="-"; others="-"
  cat "$input" > /dev/null
  for i in $(seq "$runs"); do
    out="$scratch/out.$tool.$i"
    start=$(now)
    status=0
    carve_command "$tool" "$input" "$out"
    /usr/bin/time -f '%M' -o "$scratch/time" timeout "$limit" "${command[@]}" \
      >/dev/null 2>"$scratch/stderr" || status=$?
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
      rm -f "$out/audit.txt"  # the peers' run reports, not carved output
      local check; check="$("$bench" check "$input" "$manifest" "$out" 2>/dev/null)"
      recovered="$(field recovered "$check")"; placed="$(field placed "$check")"
      others="$(field others "$check")"
    fi
    rm -rf "$out"
  done
  [ "${#times[@]}" -gt 0 ] && wall="$(printf '%s\n' "${times[@]}" | median)"
  peak_mib=$(( (peak + 1023) / 1024 ))
}

printf '| input | tool | wall s (median of %s) | MB/s | peak memory | byte-exact pictures | other outputs | time / karvex-cli |\n' "$runs"
printf '|---|---|---:|---:|---:|---:|---:|---:|\n'
for input_name in carrier-1g starts-64m; do
  input="$data/$input_name.bin"
  manifest="$scratch/none.manifest"
  [ "$input_name" = carrier-1g ] && manifest="$data/carrier-1g.manifest"
  bytes=$(stat -c %s "$input")
  ours=""
  for tool in karvex-cli foremost scalpel; do
    measure "$tool" "$input" "$manifest"
    if [[ "$wall" == ">"* ]]; then
      speed="-"; versus="> $(awk -v l="$limit" -v o="$ours" 'BEGIN { printf "%.0f", l / o }')×"
    else
      speed="$(awk -v b="$bytes" -v s="$wall" 'BEGIN { printf "%.0f", b / 1048576 / s }')"
      [ -z "$ours" ] && ours="$wall"
      versus="$(awk -v t="$wall" -v o="$ours" 'BEGIN { printf "%.1f×", t / o }')"
    fi
    printf '| %s.bin | %s | %s | %s | %s MiB | %s of %s | %s | %s |\n' "$input_name" "$tool" "$wall" \
      "$speed" "$peak_mib" "$recovered" "$placed" "$others" "$versus"
  done
done
echo
echo "foremost $(dpkg-query -W -f='${Version}' foremost), scalpel $(dpkg-query -W -f='${Version}' scalpel) (JPEG rules of its Debian configuration); $(nproc) cores; time limit ${limit}s."
