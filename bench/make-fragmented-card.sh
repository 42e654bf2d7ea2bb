#!/usr/bin/env bash
# Makes a memory-card image on which most photos are fragmented, and records
# where every photo's clusters really are.
#
#   bench/make-fragmented-card.sh BUILD_DIR [CARD_MIB]
#
# Under BUILD_DIR/bench-data (kept when already there):
#   fragmented-card.img       a FAT32 image (4 KiB clusters, CARD_MIB MiB, 320 by
#                             default) made with mkfs.vfat -C and mtools
#   fragmented-card.manifest  one line per picture on the card:
#                             "kind fragments source", fragments being
#                             "offset+length,offset+length,…" in file order
#   fragmented-card/          the pictures written to the card (the sources)
#   fragmented-card-deleted/  the JPEG files deleted from it
#
# How the card is made, like a camera card after some use:
#   1. the card is filled with files of other kinds, alternately large (192 KiB
#      to 1.25 MiB) and small (16 KiB to 768 KiB): random bytes, text, zeros and
#      small intact JPEG pictures, in turn;
#   2. every large one is deleted and the free-cluster hint in the FSInfo
#      sector is reset, so new files are put in the first free clusters;
#   3. photos are written: camera-style (Exif with a thumbnail, some with
#      restart markers) and progressive ones, 0.4 to 1.6 MB each; each fills
#      the gaps from the start of the card, so most of them land in two or
#      three runs of clusters with a small file's clusters between them.
# Everything comes from fixed seeds: the same image on every machine with the
# same mtools, cjpeg and exiftool.
set -euo pipefail

build="${1:?usage: make-fragmented-card.sh BUILD_DIR [CARD_MIB]}"
card_mib="${2:-320}"
bench="$build/karvex-bench"
data="$build/bench-data"
card="$data/fragmented-card.img"
manifest="$data/fragmented-card.manifest"
pictures="$data/fragmented-card"
photos="${CARD_PHOTOS:-72}"
export MTOOLS_SKIP_CHECK=1

if [ -s "$card" ] && [ -s "$manifest" ]; then exit 0; fi
for tool in mkfs.vfat mcopy mmd mdel mshowfat cjpeg exiftool; do
  command -v "$tool" >/dev/null ||
    { echo "make-fragmented-card.sh: $tool missing (make deps installs it)" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "make-fragmented-card.sh: $bench not built" >&2; exit 1; }

echo "Making the fragmented card ($card_mib MiB, $photos photos) …"
mkdir -p "$data"
work="$(mktemp -d "$data/card.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$pictures"
mkdir -p "$pictures" "$work/files"

# A number in [low, high] from a seed (an LCG step; no $RANDOM, so runs agree).
pick() { echo $(( $2 + ( ($1 * 1103515245 + 12345) % 2147483648 ) % ($3 - $2 + 1) )); }

# Other files: kinds in turn, the odd-numbered ones large (to be deleted).
make_other() {  # index size path
  case $(( $1 % 8 / 2 )) in
    0) "$bench" filler "$3" "$2" "$((5000 + $1))" ;;
    1) { seq "$((100000 * $1))" 99999999 | sed 's/$/ lorem ipsum dolor sit amet/' || true; } |
         head -c "$2" > "$3" ;;
    2) head -c "$2" /dev/zero > "$3" ;;
    3) "$bench" ppm 640 480 "$((7000 + $1))" "$work/other.ppm"
       cjpeg -quality 80 "$work/other.ppm" > "$3" ;;
  esac
}

rm -f "$card"
mkfs.vfat -C -F 32 -S 512 -s 8 -n KARVEXCARD -i 4B415256 "$card" $((card_mib * 1024)) >/dev/null
others=()
filled=0
limit=$(( card_mib * 1024 * 1024 * 80 / 100 ))
i=0
while [ "$filled" -lt "$limit" ]; do
  i=$((i + 1))
  if [ $((i % 2)) -eq 1 ]; then size=$(pick "$i" $((192 << 10)) $((1280 << 10)))
  else size=$(pick "$i" $((16 << 10)) $((768 << 10))); fi
  file="$work/files/$(printf 'F%05d.DAT' "$i")"
  make_other "$i" "$size" "$file"
  others+=("$file")
  filled=$((filled + $(stat -c %s "$file")))
done
mmd -i "$card" ::/DATA ::/DCIM
mcopy -i "$card" "${others[@]}" ::/DATA/
# Live small JPEGs stay on the card: they are contiguous pictures to recover.
for file in "${others[@]}"; do
  n=$((10#$(basename "$file" .DAT | tr -d F)))
  if [ $((n % 2)) -eq 0 ] && [ $((n % 8 / 2)) -eq 3 ]; then
    cp "$file" "$pictures/$(basename "$file" .DAT).jpg"
  fi
done
# Deleted JPEGs may survive where no photo overwrote them: kept aside, so that
# recovering one counts as a real picture.
rm -rf "$data/fragmented-card-deleted"
mkdir -p "$data/fragmented-card-deleted"
deleted=()
for file in "${others[@]}"; do
  n=$((10#$(basename "$file" .DAT | tr -d F)))
  [ $((n % 2)) -eq 1 ] || continue
  deleted+=("::/DATA/$(basename "$file")")
  [ $((n % 8 / 2)) -eq 3 ] && cp "$file" "$data/fragmented-card-deleted/$(basename "$file" .DAT).jpg"
done
mdel -i "$card" "${deleted[@]}"
# FSInfo (sector 1): next free cluster unknown, so allocation starts at the front.
printf '\xff\xff\xff\xff' | dd of="$card" bs=1 seek=$((512 + 492)) conv=notrunc status=none

"$bench" ppm 160 120 1 "$work/thumbnail.ppm"
cjpeg -quality 75 "$work/thumbnail.ppm" > "$work/thumbnail.jpg"
names=()
cameras=()
for p in $(seq 1 "$photos"); do
  width=$(pick "$p" 1400 2600)
  height=$(( width * 3 / 4 ))
  quality=$(pick "$((p + 50))" 80 95)
  "$bench" ppm "$width" "$height" "$((9000 + p))" "$work/photo.ppm"
  name="$(printf 'IMG_%04d.JPG' "$p")"
  case $((p % 3)) in
    0) cjpeg -quality "$quality" -progressive "$work/photo.ppm" > "$pictures/$name" ;;
    1) cjpeg -quality "$quality" "$work/photo.ppm" > "$pictures/$name" ;;
    2) cjpeg -quality "$quality" -restart 1 "$work/photo.ppm" > "$pictures/$name" ;;
  esac
  names+=("$pictures/$name")
  [ $((p % 3)) -ne 0 ] && cameras+=("$pictures/$name")
done
exiftool -q -overwrite_original -JFIF:all= "-ThumbnailImage<=$work/thumbnail.jpg" \
  -Make=Karvex -Model=Card -DateTimeOriginal="2026:12:15 10:00:00" "${cameras[@]}"
mcopy -i "$card" "${names[@]}" ::/DCIM/

# Cluster chains: cluster N starts at data_start + (N - 2) * cluster_bytes.
le() { od -A n -t u"$2" -j "$1" -N "$2" "$card" | tr -d ' '; }
sector=$(le 11 2); per_cluster=$(le 13 1); reserved=$(le 14 2); fats=$(le 16 1); fat_sectors=$(le 36 4)
cluster=$((sector * per_cluster))
data_start=$(( (reserved + fats * fat_sectors) * sector ))
: > "$manifest.part"
record() {  # card_path source kind
  local size left chain="" run first last length
  size=$(stat -c %s "$2"); left=$size
  for run in $(mshowfat -i "$card" "$1" | sed 's/^[^<]*//; s/[<>]//g'); do
    first=${run%-*}; last=${run#*-}
    length=$(( (last - first + 1) * cluster ))
    [ "$length" -gt "$left" ] && length=$left
    chain="$chain${chain:+,}$((data_start + (first - 2) * cluster))+$length"
    left=$((left - length))
  done
  [ "$left" -eq 0 ] || { echo "make-fragmented-card.sh: chain of $1 does not cover it" >&2; exit 1; }
  echo "$3 $chain $2" >> "$manifest.part"
}
for source in "$pictures"/F*.jpg; do
  record "::/DATA/$(basename "$source" .jpg).DAT" "$source" live-jpeg
done
for p in $(seq 1 "$photos"); do
  name="$(printf 'IMG_%04d.JPG' "$p")"
  case $((p % 3)) in 0) kind=progressive ;; 1) kind=camera ;; 2) kind=camera-restart ;; esac
  record "::/DCIM/$name" "$pictures/$name" "$kind"
done
mv "$manifest.part" "$manifest"
awk '{ n = split($2, f, ","); c[n > 3 ? "4+" : n]++ }
     END { printf "card pictures by number of fragments:"; for (k in c) printf " %s: %d", k, c[k]; print "" }' \
  "$manifest"
