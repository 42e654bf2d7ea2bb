#!/usr/bin/env bash
# What checking every picture's entropy-coded data costs, on dense cards of
# camera-sized photos (bench/make-dense-card.py), as ratios.
#
#   bench/run-dense.sh BUILD_DIR        (part of make bench)
#
# Two cards of DENSE_MIB MiB (default 256): seed 1, which the check's tuning
# looked at, and seed 2, held out (DENSE_SEEDS="1 2 3" adds seed 3, held
# out from every tuning so far). On each:
# (g) the check's CPU time over libjpeg's decode of the same pictures:
#     karvex-cli -x -l costs the walk plus the check, -x -l --structure-only
#     the walk alone, -x -l --verify the walk, the check and the decode; so
#     the check costs (-x -l) - (--structure-only) and the decode
#     (--verify) - (-x -l). Target <= 0.20. CPU seconds (user + system), the
#     mean of DENSE_RUNS runs (default 3), the card cached.
# (h) karvex-cli -x -o DIR (writing every picture, each checked) beside
#     photorec's JPEG carving of the card (bench/peers.sh runs it), wall time
#     of one run each into a fresh folder; target: photorec's time over
#     karvex-cli's >= 10. DENSE_PEERS=0 leaves photorec out.
# The pictures karvex-cli finds intact are counted against the manifest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: run-dense.sh BUILD_DIR}" && pwd)"
cli="$build/karvex-cli"
data="$build/bench-data"
runs="${DENSE_RUNS:-3}"
mib="${DENSE_MIB:-256}"
[ -x "$cli" ] || { echo "run-dense.sh: $cli not built" >&2; exit 1; }
# shellcheck source=bench/peers.sh
source "$root/bench/peers.sh"
mkdir -p "$data"
scratch="$(mktemp -d "$data/dense-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

card_for() {  # card_for SEED: the card's path, made when missing
  local card="$data/dense-${mib}m-seed$1.img"
  if [ ! -s "$card" ]; then
    "$root/bench/make-dense-card.py" --output "$card.part" --manifest "$data/dense-${mib}m-seed$1.manifest" \
      --size-mib "$mib" --seed "$1" --jobs 4
    mv "$card.part" "$card"
  fi
  echo "$card"
}

cpu() {  # cpu COMMAND...: CPU seconds of one run, the mean of $runs
  /usr/bin/time -f '%U %S' -o "$scratch/time" \
    bash -c 'for ((i = 0; i < '"$runs"'; i++)); do "$@" > /dev/null 2>&1; done' _ "$@"
  tail -n 1 "$scratch/time" | awk -v n="$runs" '{ printf "%.3f", ($1 + $2) / n }'
}

wall() {  # wall COMMAND...: wall seconds of one run
  local start
  start=$(date +%s%N)
  "$@" > /dev/null 2>&1
  awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

echo "(g) checking the entropy-coded data against libjpeg's decode, CPU seconds (mean of $runs);"
echo "    check = (-x -l) - (-x -l --structure-only), decode = (-x -l --verify) - (-x -l)"
printf '    %-34s %8s %9s %8s %8s %8s %8s %11s\n' card pictures structure list verify check decode \
  "check/dec"
if [ "${DENSE_PEERS:-1}" = 1 ]; then install_peers > /dev/null; fi
peer_lines=()
for seed in ${DENSE_SEEDS:-1 2}; do
  card="$(card_for "$seed")"
  manifest="$data/dense-${mib}m-seed$seed.manifest"
  placed="$(grep -vc '^#' "$manifest")"
  cat "$card" > /dev/null
  structure="$(cpu "$cli" -q -x -l --structure-only "$card")"
  list="$(cpu "$cli" -q -x -l "$card")"
  verify="$(cpu "$cli" -q -x -l --verify "$card")"
  "$cli" -q -x -l --json "$card" > "$scratch/report.json"
  intact="$(grep -o '"intact": *true' "$scratch/report.json" | wc -l)"
  name="$(basename "$card")"
  [ "$seed" != 1 ] && name="$name (held out)"
  awk -v n="$name" -v p="$intact/$placed" -v s="$structure" -v l="$list" -v v="$verify" 'BEGIN {
    check = l - s; decode = v - l
    printf "    %-34s %8s %9.3f %8.3f %8.3f %8.3f %8.3f %6.3f (%s)\n", n, p, s, l, v, check, decode,
      check / decode, (check / decode <= 0.2) ? "ok" : "OVER TARGET" }'
  if [ "${DENSE_PEERS:-1}" = 1 ]; then
    rm -rf "$scratch/karvex" "$scratch/peer"
    mkdir -p "$scratch/peer"
    own="$(wall "$cli" -q -x -o "$scratch/karvex" "$card")"
    written="$(find "$scratch/karvex" -name '*.jpg' | wc -l)"
    peer_command photorec "$card" "$scratch/peer"
    # shellcheck disable=SC2154 # peer_command sets it
    peer="$(cd "$scratch" && wall "${command[@]}")"  # photorec writes its log where it runs
    recovered="$(find "$scratch/peer" -name '*.jpg' | wc -l)"
    peer_lines+=("$(awk -v n="$name" -v o="$own" -v w="$written" -v p="$peer" -v r="$recovered" 'BEGIN {
      printf "    %-34s %8.3f %8s %9.3f %8s %8.1f (%s)", n, o, w, p, r, p / o,
        (p / o >= 10) ? "ok" : "UNDER TARGET" }')")
    rm -rf "$scratch/karvex" "$scratch/peer"
  fi
done
if [ "${DENSE_PEERS:-1}" = 1 ]; then
  echo "(h) writing every picture, wall seconds of one run: karvex-cli -x -o DIR and photorec"
  echo "    (jpg only, whole space); target photorec / karvex-cli >= 10"
  printf '    %-34s %8s %8s %9s %8s %8s\n' card karvex written photorec files ratio
  printf '%s\n' "${peer_lines[@]}"
  echo "    $(peer_versions)"
fi
