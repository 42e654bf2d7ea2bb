#!/usr/bin/env bash
# Makes the images of large, little-used disks the answering benchmark lists,
# under BUILD_DIR/bench-data, unless already there.
#
#   bench/make-sparse-images.sh BUILD_DIR
#
#   disk-ext4-48g.img    48 GiB, sparse: a GPT (sfdisk) and one ext4 file
#                        system (mke2fs -d) holding 8 pictures made by cjpeg
#   disk-fat32-48g.img   the held-out image: 48 GiB, sparse, an MBR (sfdisk)
#                        and one FAT32 file system (mkfs.fat, mcopy) holding 8
#                        other pictures (other seeds and sizes, progressive and
#                        with restart intervals); nothing is tuned on it
#   disk-*.count         the pictures each holds
# The file systems are written by their own tools, so what the disk stores
# besides the pictures (superblocks, group descriptors, bitmaps, the FATs) is
# what a real one stores.
set -euo pipefail

build="${1:?usage: make-sparse-images.sh BUILD_DIR}"
bench="$build/karvex-bench"
data="$build/bench-data"
mkdir -p "$data"
size_gib=48
for tool in cjpeg sfdisk mke2fs mkfs.fat mcopy; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || [ -x "/sbin/$tool" ] ||
    { echo "make-sparse-images.sh: $tool missing (make deps installs it)" >&2; exit 1; }
done
export PATH="$PATH:/usr/sbin:/sbin"

# pictures FOLDER FIRST_SEED CJPEG_OPTIONS...: 8 pictures of assorted sizes.
pictures() {
  local folder="$1" seed="$2" i
  shift 2
  rm -rf "$folder"
  mkdir -p "$folder"
  for i in $(seq 1 8); do
    "$bench" ppm $((400 + i * 173 % 1400)) $((300 + i * 89 % 900)) $((seed + i)) "$folder/p.ppm"
    cjpeg -quality $((72 + i * 3)) "$@" "$folder/p.ppm" > "$folder/photo$i.jpg"
  done
  rm "$folder/p.ppm"
}

partition_start=$((1 << 20))
partition_bytes=$(((size_gib << 30) - (2 << 20)))

own="$data/disk-ext4-48g.img"
if [ ! -s "$own" ]; then
  echo "Making $own …"
  pictures "$data/disk-ext4-pictures" 7000
  rm -f "$own.part"
  truncate -s "${size_gib}G" "$own.part"
  printf 'label: gpt\nstart=2048, type=linux\n' | sfdisk -q "$own.part"
  mke2fs -q -F -t ext4 -E "offset=$partition_start,lazy_itable_init=1,lazy_journal_init=1" \
    -d "$data/disk-ext4-pictures" "$own.part" "$((partition_bytes >> 10))k"
  echo 8 > "$data/disk-ext4-48g.count"
  mv "$own.part" "$own"
fi

held_out="$data/disk-fat32-48g.img"
if [ ! -s "$held_out" ]; then
  echo "Making $held_out …"
  pictures "$data/disk-fat32-pictures" 9100 -progressive
  # Two of them with restart intervals instead.
  "$bench" ppm 1024 768 9201 "$data/disk-fat32-pictures/r.ppm"
  cjpeg -quality 90 -restart 2 "$data/disk-fat32-pictures/r.ppm" \
    > "$data/disk-fat32-pictures/photo2.jpg"
  cjpeg -quality 80 -restart 1 -sample 1x1 "$data/disk-fat32-pictures/r.ppm" \
    > "$data/disk-fat32-pictures/photo5.jpg"
  rm "$data/disk-fat32-pictures/r.ppm"
  rm -f "$held_out.part"
  truncate -s "${size_gib}G" "$held_out.part"
  printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q "$held_out.part"
  mkfs.fat -F 32 --offset 2048 "$held_out.part" "$((partition_bytes >> 10))" > /dev/null
  mcopy -i "$held_out.part@@$partition_start" "$data"/disk-fat32-pictures/*.jpg ::/
  echo 8 > "$data/disk-fat32-48g.count"
  mv "$held_out.part" "$held_out"
fi
