#!/usr/bin/env bash
# Writes validator_fuzzer's seeds: small real pictures from the producers the
# damage table uses (cjpeg in each coding, ImageMagick, exiftool headers with
# a thumbnail), each a few KiB, and two grainy ones of about 10 KiB.
#
#   fuzz/make-validator-seeds.sh DIR
set -euo pipefail

dir="${1:?usage: make-validator-seeds.sh DIR}"
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

convert -seed 3 -size 48x32 plasma:fractal "ppm:$work/a.ppm"
convert -seed 4 -size 40x40 plasma:fractal "ppm:$work/b.ppm"
n=0
seed() { n=$((n + 1)); cp "$1" "$dir/seed-$n.jpg"; }

for options in "-quality 75" "-quality 90 -optimize" "-progressive" "-restart 1" \
               "-restart 2B -progressive" "-sample 1x1" "-grayscale" "-arithmetic"; do
  # shellcheck disable=SC2086 # the options are words
  cjpeg $options "$work/a.ppm" > "$work/c.jpg"
  seed "$work/c.jpg"
done
convert "$work/b.ppm" -quality 85 "jpg:$work/m.jpg" && seed "$work/m.jpg"
convert "$work/b.ppm" -interlace JPEG -sampling-factor 4:2:2 "jpg:$work/p.jpg" && seed "$work/p.jpg"
cjpeg -quality 60 "$work/b.ppm" > "$work/thumb.jpg"
cjpeg -quality 88 "$work/a.ppm" > "$work/e.jpg"
exiftool -q -overwrite_original -Make=Karvex -Model=Seed "-ThumbnailImage<=$work/thumb.jpg" \
  "$work/e.jpg"
seed "$work/e.jpg"
# Grainy pictures at high quality: enough entropy-coded data per scan that
# most blocks are decoded at speed, the rest the plain way.
convert -seed 9 -size 112x80 plasma:fractal -attenuate 0.6 +noise Gaussian "ppm:$work/g.ppm"
cjpeg -quality 95 "$work/g.ppm" > "$work/g.jpg" && seed "$work/g.jpg"
cjpeg -quality 95 -progressive -sample 1x1 "$work/g.ppm" > "$work/h.jpg" && seed "$work/h.jpg"
