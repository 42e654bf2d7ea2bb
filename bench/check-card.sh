#!/usr/bin/env bash
# Which pictures of a fragmented card a carver recovered byte-exact.
#
#   bench/check-card.sh MANIFEST OUTPUT_FOLDER [TEXT_REPORT]
#
# MANIFEST is make-fragmented-card.sh's ("kind fragments source" per line).
# Every regular file under OUTPUT_FOLDER is compared with the sources by
# SHA-256. TEXT_REPORT, karvex-cli's text lines for that run, says which
# outputs were reported intact. Prints one line:
#   fragmented=R/P contiguous=R/P others=N false_intact=N
# fragmented: pictures stored in more than one run of clusters, recovered of
# placed; contiguous: the others; others: outputs that are no picture of the
# card; false_intact: outputs reported intact that are no picture of the card.
set -euo pipefail

manifest="${1:?usage: check-card.sh MANIFEST OUTPUT_FOLDER [TEXT_REPORT]}"
outputs="${2:?usage: check-card.sh MANIFEST OUTPUT_FOLDER [TEXT_REPORT]}"
report="${3:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# hash fragments-count per placed picture
while read -r kind chain source; do
  count=$(awk -F, '{ print NF }' <<<"$chain")
  echo "$(sha256sum < "$source" | cut -c1-64) $count"
done < "$manifest" > "$scratch/placed"
# Pictures once on the card and deleted count as genuine if recovered.
cut -d' ' -f1 "$scratch/placed" > "$scratch/genuine"
deleted_folder="$(dirname "$manifest")/fragmented-card-deleted"
if [ -d "$deleted_folder" ]; then
  find "$deleted_folder" -type f -exec sha256sum {} + | cut -c1-64 >> "$scratch/genuine"
fi
find "$outputs" -type f -exec sha256sum {} + | sort -k2 > "$scratch/outputs" || true

awk -v genuine="$scratch/genuine" -v placed="$scratch/placed" -v report="$report" '
  BEGIN {
    while ((getline line < genuine) > 0) known[line] = 1
    while ((getline line < placed) > 0) { split(line, f, " "); want[f[1]] = f[2] }
  }
  {
    hash = $1; path = $2; sub(/^[^ ]+ +/, "", path)
    byfile[path] = hash
    if (hash in want) found[hash] = 1
    else if (!(hash in known)) others++
  }
  END {
    for (h in want) {
      if (want[h] > 1) { fp++; if (h in found) fr++ } else { cp++; if (h in found) cr++ }
    }
    if (report != "") {
      FS = "\t"
      while ((getline line < report) > 0) {
        n = split(line, f, "\t")
        if (n >= 5 && f[5] ~ /^intact/ && (f[1] in byfile) && !(byfile[f[1]] in known)) false_intact++
      }
    }
    printf "fragmented=%d/%d contiguous=%d/%d others=%d false_intact=%s\n", fr, fp, cr, cp, others,
           report == "" ? "-" : false_intact + 0
  }' "$scratch/outputs"
