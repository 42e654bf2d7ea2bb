#!/usr/bin/env bash
# Fragmented pictures: karvex-cli with and without reassembly beside photorec,
# foremost and scalpel on the fragmented card (bench/make-fragmented-card.sh).
#
#   bench/run-fragmented.sh BUILD_DIR        (part of make bench-peers)
#
# photorec runs twice: as it comes, and with its brute force for fragmented
# files (paranoid_bf). Each tool carves JPEG only, once, into a fresh folder, with the card cached
# and under a time limit of PEER_TIME_LIMIT seconds (default 900), timed by
# bench/time-command.py (the tool's own process, spawn to exit). Prints one
# table: wall time, fragmented pictures recovered byte-exact, contiguous ones
# recovered byte-exact, other outputs, outputs karvex-cli reported intact that
# are no picture of the card, and each tool's time over reassembly's. Then the
# targets: at least 80 % of the fragmented pictures, every contiguous one, no
# false intact verdict, and reassembly at least 10x faster than photorec.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: run-fragmented.sh BUILD_DIR}" && pwd)"
limit="${PEER_TIME_LIMIT:-900}"
cli="$build/karvex-cli"
data="$build/bench-data"
[ -x "$cli" ] || { echo "run-fragmented.sh: $cli not built" >&2; exit 1; }

"$root/bench/make-fragmented-card.sh" "$build"
card="$data/fragmented-card.img"
manifest="$data/fragmented-card.manifest"
scratch="$(mktemp -d "$data/fragmented.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
. "$root/bench/peers.sh"
install_peers
scalpel_conf="$scratch/scalpel.conf"
write_scalpel_conf "$scalpel_conf"

# carve TOOL OUTPUT_FOLDER: runs the tool on the card; sets wall ("" when over
# the limit) and leaves karvex-cli's text lines in $scratch/lines.
carve() {
  local tool="$1" out="$2" status=0 command times
  case "$tool" in
    reassembly) command=("$cli" -q -x --reassemble -o "$out" "$card") ;;
    extended) command=("$cli" -q -x -o "$out" "$card") ;;
    *) peer_command "$tool" "$card" "$out" ;;
  esac
  mkdir -p "$out"
  if [ "$tool" = foremost ] || [ "$tool" = scalpel ]; then rmdir "$out"; fi  # they make it
  # (in the scratch folder, where photorec leaves its log)
  times="$("$root/bench/time-command.py" --directory "$scratch" --limit "$limit" \
    --stdout "$scratch/lines" --stderr "$scratch/stderr" -- "${command[@]}")" || status=$?
  if [ "$status" -eq 124 ]; then wall=""; return; fi
  if [ "$status" -ne 0 ]; then
    echo "run-fragmented.sh: $tool failed (status $status):" >&2; tail -n 5 "$scratch/stderr" >&2
    exit 1
  fi
  wall="$(awk -v s="$(field wall "$times")" 'BEGIN { printf "%.2f", s }')"
  # The tools' own reports are no carved pictures.
  find "$out" -type f ! -iname '*.jpg' -delete
}

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

cat "$card" > /dev/null
printf '| tool | wall s | fragmented pictures byte-exact | contiguous pictures byte-exact | other outputs | reported intact, not byte-exact | time / reassembly |\n'
printf '|---|---:|---:|---:|---:|---:|---:|\n'
ours=""
declare -A result
for tool in reassembly extended photorec photorec-bf foremost scalpel; do
  out="$scratch/out.$tool"
  carve "$tool" "$out"
  report=""
  case "$tool" in reassembly|extended) report="$scratch/lines" ;; esac
  check="$("$root/bench/check-card.sh" "$manifest" "$out" $report)"
  fragmented="$(field fragmented "$check")"; contiguous="$(field contiguous "$check")"
  others="$(field others "$check")"; false_intact="$(field false_intact "$check")"
  if [ -z "$wall" ]; then
    shown=">$limit"; versus="> $(awk -v l="$limit" -v o="$ours" 'BEGIN { printf "%.0f", l / o }')×"
  else
    shown="$wall"; [ -z "$ours" ] && ours="$wall"
    versus="$(awk -v t="$wall" -v o="$ours" 'BEGIN { printf "%.1f×", t / o }')"
  fi
  case "$tool" in
    reassembly) name="karvex-cli -x --reassemble" ;;
    extended) name="karvex-cli -x" ;;
    photorec-bf) name="photorec, brute force" ;;
    *) name="$tool" ;;
  esac
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$shown" "${fragmented/\// of }" \
    "${contiguous/\// of }" "$others" "$false_intact" "$versus"
  result[$tool]="$fragmented $contiguous $false_intact ${wall:-$limit}"
  rm -rf "$out"
done

read -r fragmented contiguous false_intact wall <<<"${result[reassembly]}"
read -r photorec_fragmented _ _ photorec_wall <<<"${result[photorec-bf]}"
echo
echo "Card: $(du -L -m "$card" | cut -f1) MiB FAT32, 4 KiB clusters; $(awk -F'[ ,]' '{ if (NF > 3) f++ } END { print f + 0 }' "$manifest") of $(wc -l < "$manifest") pictures fragmented."
awk -v f="$fragmented" -v c="$contiguous" -v x="$false_intact" -v w="$wall" -v pf="$photorec_fragmented" -v pw="$photorec_wall" 'BEGIN {
  split(f, a, "/"); split(c, b, "/"); split(pf, p, "/")
  printf "Targets: fragmented recovered %d of %d (%.0f %%, at least 80 %%): %s; ", a[1], a[2], 100 * a[1] / a[2], (a[1] >= 0.8 * a[2]) ? "met" : "MISSED"
  printf "contiguous %d of %d: %s; ", b[1], b[2], (b[1] == b[2]) ? "met" : "MISSED"
  printf "false intact %d: %s; ", x, (x == 0) ? "met" : "MISSED"
  printf "photorec brute force %.1fx the time for %d fragmented pictures: %s\n", pw / w, p[1], (pw >= 10 * w && a[1] > p[1]) ? "met" : "MISSED"
}'
echo "$(peer_versions); time limit ${limit}s."
