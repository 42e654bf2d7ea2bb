#!/usr/bin/env bash
# Makes the benchmark inputs under BUILD_DIR/bench-data, unless already there.
#
#   bench/make-bench-data.sh BUILD_DIR
#
#   carrier-1g.bin       1 GiB of pseudo-random bytes (no FF D8 in the filler)
#                        holding 300 real pictures of six kinds, made with
#                        cjpeg, exiftool and a little byte surgery
#   carrier-1g.manifest  "offset length kind source" per placed picture
#   starts-64m.bin       64 MiB of FF D8 FF DB repeated, no end marker
#   random-64m.bin       64 MiB of pseudo-random bytes
#
# Kinds, and the layout each is laid out for:
#   jfif-baseline        SOI APP0 DQT …          App0Quant
#   jfif-progressive     SOI APP0 DQT … SOF2 …   App0Quant
#   jfif-comment         SOI APP0 COM DQT …      App0Comment
#   jfif-exif-thumbnail  SOI APP0 APP1(thumbnail) DQT …   App0Any
#   exif-thumbnail       SOI APP1(thumbnail) DQT …        App1Quant
#   no-app0              SOI DQT …               BareQuant
# Everything is made from fixed seeds: the same bytes on every machine with
# the same cjpeg and exiftool.
set -euo pipefail

build="${1:?usage: make-bench-data.sh BUILD_DIR}"
bench="$build/karvex-bench"
data="$build/bench-data"
per_kind="${BENCH_PICTURES_PER_KIND:-50}"
mkdir -p "$data"

if [ ! -s "$data/starts-64m.bin" ]; then
  "$bench" starts-without-end "$data/starts-64m.bin.part" $((64 << 20))
  mv "$data/starts-64m.bin.part" "$data/starts-64m.bin"
fi
if [ ! -s "$data/random-64m.bin" ]; then
  "$bench" filler "$data/random-64m.bin.part" $((64 << 20)) 64
  mv "$data/random-64m.bin.part" "$data/random-64m.bin"
fi
if [ -s "$data/carrier-1g.bin" ] && [ -s "$data/carrier-1g.manifest" ]; then
  exit 0
fi

for tool in cjpeg exiftool; do
  command -v "$tool" >/dev/null || { echo "make-bench-data.sh: $tool missing (make deps installs it)" >&2; exit 1; }
done

echo "Making the benchmark pictures ($((per_kind * 6))) in $data/pictures …"
pictures="$data/pictures"
rm -rf "$pictures"
mkdir -p "$pictures"/{ppm,jfif-baseline,jfif-progressive,jfif-comment,jfif-exif-thumbnail,exif-thumbnail,no-app0}

"$bench" ppm 160 120 1 "$pictures/ppm/thumbnail.ppm"
cjpeg -quality 80 "$pictures/ppm/thumbnail.ppm" > "$pictures/thumbnail.jpg"

for i in $(seq 1 "$per_kind"); do
  width=$((320 + (i * 131) % 1600))
  height=$((240 + (i * 97) % 840))
  ppm="$pictures/ppm/$i.ppm"
  "$bench" ppm "$width" "$height" "$((1000 + i))" "$ppm"
  quality=$((70 + i % 25))
  name="$(printf 'p%03d.jpg' "$i")"
  cjpeg -quality "$quality" "$ppm" > "$pictures/jfif-baseline/$name"
  cjpeg -quality "$quality" -progressive "$ppm" > "$pictures/jfif-progressive/$name"
  cjpeg -quality "$quality" "$ppm" > "$pictures/jfif-comment/$name"
  cjpeg -quality "$quality" "$ppm" > "$pictures/jfif-exif-thumbnail/$name"
  cjpeg -quality "$quality" "$ppm" > "$pictures/exif-thumbnail/$name"
  # SOI APP0(16) DQT … without its 18 APP0 bytes: SOI DQT …
  cjpeg -quality "$quality" "$ppm" > "$pictures/no-app0/$name.jfif"
  { head -c 2 "$pictures/no-app0/$name.jfif"; tail -c +21 "$pictures/no-app0/$name.jfif"; } \
    > "$pictures/no-app0/$name"
  rm "$pictures/no-app0/$name.jfif" "$ppm"
done

exiftool -q -overwrite_original -Comment="Karvex benchmark picture" \
  "$pictures"/jfif-comment/*.jpg
exiftool -q -overwrite_original "-ThumbnailImage<=$pictures/thumbnail.jpg" \
  -Make=Karvex -Model=Bench "$pictures"/jfif-exif-thumbnail/*.jpg
exiftool -q -overwrite_original -JFIF:all= "-ThumbnailImage<=$pictures/thumbnail.jpg" \
  -Make=Karvex -Model=Bench "$pictures"/exif-thumbnail/*.jpg

# Kinds interleaved along the carrier.
list="$data/pictures.list"
: > "$list"
for i in $(seq 1 "$per_kind"); do
  name="$(printf 'p%03d.jpg' "$i")"
  for kind in jfif-baseline jfif-progressive jfif-comment jfif-exif-thumbnail exif-thumbnail no-app0; do
    echo "$kind $pictures/$kind/$name" >> "$list"
  done
done

echo "Making the 1 GiB carrier …"
"$bench" carrier "$data/carrier-1g.bin.part" $((1 << 30)) 2024 "$data/carrier-1g.manifest.part" "$list"
mv "$data/carrier-1g.manifest.part" "$data/carrier-1g.manifest"
mv "$data/carrier-1g.bin.part" "$data/carrier-1g.bin"
