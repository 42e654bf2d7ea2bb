#!/usr/bin/env bash
# Fragmented photos on file systems written by their own drivers: reassembly
# beside photorec (as it comes, and its brute force) and foremost.
#
#   bench/run-fs-cards.sh BUILD_DIR [SET...]      (part of make bench-peers)
#
# The images are those of bench/fs-cards.txt (SETs: tuning, held-out,
# held-out-2, held-out-3, held-out-4, timing, timing-held-out; default: all
# seven), made by
# bench/make-fs-card.py into BUILD_DIR/bench-data/fs-cards/ when missing (kept
# after). Each tool carves JPEG only into a fresh folder, with the image
# cached, timed by bench/time-command.py; photorec's brute force runs under a limit of
# FS_CARD_BF_LIMIT seconds (default 300; over it, what it wrote so far is
# scored), the others under PEER_TIME_LIMIT (default 900). TOOLS (default
# "karvex photorec photorec-bf foremost") chooses the tools.
#
# Prints one table per set: per image and tool, wall time, peak memory,
# fragmented and contiguous live photos recovered byte-exact, deleted ones
# recovered whole, outputs that are no picture of the image, and those of
# them karvex-cli called intact; then the set's totals. Scoring is
# bench/score-fs-card.py's, against the manifest The Sleuth Kit read back.
# Then the targets: on the held-out images at least 95 % of the fragmented
# photos, every contiguous one, no false intact verdict; the 320 MiB card in
# at most 10 s; the 1 GiB card in at most 4 times the 256 MiB card's time
# (on both pairs of timing cards); peak memory under 64 MiB.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: run-fs-cards.sh BUILD_DIR [SET...]}" && pwd)"
shift
sets="${*:-tuning held-out held-out-2 held-out-3 held-out-4 timing timing-held-out}"
tools="${TOOLS:-karvex photorec photorec-bf foremost}"
limit="${PEER_TIME_LIMIT:-900}"
bf_limit="${FS_CARD_BF_LIMIT:-300}"
cli="$build/karvex-cli"
cards="$build/bench-data/fs-cards"
[ -x "$cli" ] || { echo "run-fs-cards.sh: $cli not built" >&2; exit 1; }
mkdir -p "$cards"
scratch="$(mktemp -d "$cards/run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
. "$root/bench/peers.sh"
case " $tools " in *" photorec"*|*" foremost "*) install_peers ;; esac

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

declare -A total wall_of
for set in $sets; do
  echo
  echo "### $set"
  echo
  printf '| image | tool | wall s | peak MiB | fragmented byte-exact | contiguous byte-exact | deleted whole | other outputs | of them called intact |\n'
  printf '|---|---|---:|---:|---:|---:|---:|---:|---:|\n'
  while read -r card_set name fs table size seed; do
    [ "$card_set" = "$set" ] || continue
    image="$cards/$name.img"
    if [ ! -s "$image" ] || [ ! -s "$image.manifest" ]; then
      echo "Making $name ($fs behind $table, $size MiB, seed $seed) …" >&2
      "$root/bench/make-fs-card.py" --fs "$fs" --table "$table" --size-mib "$size" \
        --seed "$seed" --output "$image" --bench "$build/karvex-bench" >&2
    fi
    cat "$image" > /dev/null
    for tool in $tools; do
      out="$scratch/out"
      rm -rf "$out"
      report=""
      tool_limit="$limit"
      case "$tool" in
        karvex) command=("$cli" -q -x --reassemble --json -o "$out" "$image")
                report="$scratch/report.json" ;;
        photorec|photorec-bf) mkdir -p "$out"; peer_command "$tool" "$image" "$out"
                [ "$tool" = photorec-bf ] && tool_limit="$bf_limit" ;;
        *) peer_command "$tool" "$image" "$out" ;;
      esac
      status=0
      times="$("$root/bench/time-command.py" --directory "$scratch" --limit "$tool_limit" \
        --stdout "${report:-/dev/null}" --stderr "$scratch/stderr" -- "${command[@]}")" ||
        status=$?
      if [ "$status" -ne 0 ] && [ "$status" -ne 124 ]; then
        echo "run-fs-cards.sh: $tool failed on $name (status $status):" >&2
        tail -n 5 "$scratch/stderr" >&2
        exit 1
      fi
      mkdir -p "$out"
      find "$out" -type f ! -iname '*.jpg' -delete
      score="$("$root/bench/score-fs-card.py" --manifest "$image.manifest" --outputs "$out" \
        ${report:+--report "$report"})"
      wall="$(field wall "$times")"
      [ "$status" -eq 124 ] && wall=">$tool_limit"
      peak="$(awk -v k="$(field peak_kib "$times")" 'BEGIN { printf "%.0f", k / 1024 }')"
      fragmented="$(field fragmented "$score")"; contiguous="$(field contiguous "$score")"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$tool" \
        "$(awk -v w="${wall#>}" 'BEGIN { printf "%.2f", w }')${wall%%[0-9]*}" "$peak" \
        "${fragmented/\// of }" "${contiguous/\// of }" "$(field deleted "$score")" \
        "$(field others "$score")" "$(field false_intact "$score")"
      key="$set/$tool"
      read -r tf tp tc tcp tx tw tm <<<"${total[$key]:-0 0 0 0 0 0 0}"
      intact="$(field false_intact "$score")"; [ "$intact" = "-" ] && intact=0
      total[$key]="$((tf + ${fragmented%/*})) $((tp + ${fragmented#*/})) $((tc + ${contiguous%/*})) $((tcp + ${contiguous#*/})) $((tx + intact)) $(awk -v a="$tw" -v b="${wall#>}" 'BEGIN { print a + b }') $(( tm > ${peak%.*} ? tm : ${peak%.*} ))"
      [ "$tool" = karvex ] && wall_of[$name]="${wall#>}"
    done
  done < "$root/bench/fs-cards.txt"
  for tool in $tools; do
    read -r tf tp tc tcp tx tw tm <<<"${total[$set/$tool]:-0 0 0 0 0 0 0}"
    printf '| **all %s** | %s | %.2f | %s | %s of %s | %s of %s | | | %s |\n' "$set" "$tool" "$tw" "$tm" \
      "$tf" "$tp" "$tc" "$tcp" "$tx"
  done
done

echo
for held in held-out held-out-2 held-out-3 held-out-4; do
  [[ " $sets " == *" $held "* ]] && [ -n "${total[$held/karvex]:-}" ] || continue
  read -r tf tp tc tcp tx _ tm <<<"${total[$held/karvex]}"
  awk -v set="$held" -v f="$tf" -v p="$tp" -v c="$tc" -v cp="$tcp" -v x="$tx" 'BEGIN {
    printf "Targets on %s: fragmented %d of %d (%.1f %%, at least 95 %%): %s; ", set, f, p, 100 * f / p, (f >= 0.95 * p) ? "met" : "MISSED"
    printf "contiguous %d of %d: %s; false intact %d: %s\n", c, cp, (c == cp) ? "met" : "MISSED", x, (x == 0) ? "met" : "MISSED"
  }'
done
if [[ " $sets " == *" timing "* ]] && [ -n "${wall_of[card-320m]:-}" ]; then
  read -r _ _ _ _ _ _ tm <<<"${total[timing/karvex]}"
  awk -v a="${wall_of[card-320m]}" -v s="${wall_of[card-256m]}" -v g="${wall_of[card-1g]}" -v m="$tm" 'BEGIN {
    printf "Timing targets: 320 MiB card %.2f s (at most 10): %s; 1 GiB %.2f s = %.2fx the 256 MiB card (at most 4x): %s; peak %d MiB (under 64): %s\n", a, (a <= 10) ? "met" : "MISSED", g, g / s, (g <= 4 * s) ? "met" : "MISSED", m, (m < 64) ? "met" : "MISSED"
  }'
fi
if [[ " $sets " == *" timing-held-out "* ]] && [ -n "${wall_of[card-1g-h2]:-}" ]; then
  read -r _ _ _ _ _ _ tm <<<"${total[timing-held-out/karvex]}"
  awk -v s="${wall_of[card-256m-h2]}" -v g="${wall_of[card-1g-h2]}" -v m="$tm" 'BEGIN {
    printf "Held-out timing targets: 1 GiB %.2f s = %.2fx the 256 MiB card (at most 4x): %s; peak %d MiB (under 64): %s\n", g, g / s, (g <= 4 * s) ? "met" : "MISSED", m, (m < 64) ? "met" : "MISSED"
  }'
fi
echo "karvex-cli -x --reassemble; $(peer_versions); photorec's brute force limited to ${bf_limit}s."
