#!/usr/bin/env python3
"""Makes a disk image whose photos the file system's own driver fragmented,
and records where every photo's bytes really are.

    bench/make-fs-card.py --fs FS --table TABLE --size-mib N --seed S
                          --output IMAGE [--manifest MANIFEST] [--bench KARVEX_BENCH]

FS is the file system the photos are written through, by its own code:
    fat32   mkfs.vfat and mtools (nothing mounted); 4 KiB clusters from 300 MiB,
            2 KiB from 150 MiB, else 1 KiB (FAT32 needs 65,525 clusters)
    ntfs    mkfs.ntfs, mounted with ntfs-3g (FUSE); 4 KiB clusters
    ext2    mke2fs with 1 KiB blocks, mounted with fuse2fs: indirect blocks
            stand among every longer file's data
    ext4    mke2fs with 4 KiB blocks (extents), mounted by the kernel's driver
            on a loop device where that is allowed, else with fuse2fs
    exfat   mkfs.exfat, mounted with exfat-fuse on a loop device; 32 KiB
            clusters by default, as cards of this size are formatted
TABLE is what stands before it:
    none     the file system is the whole image
    mbr      an MBR with one primary partition at 1 MiB (sfdisk)
    mbr-63   an MBR with one partition at sector 63, as old tools aligned it
    mbr-ext  an MBR with a FAT16 partition of 32 MiB (a few contiguous photos)
             and the file system in a logical partition of an extended one
    gpt      a GPT with one partition at 1 MiB (sgdisk)

How the medium is used, through the driver, from the seed:
  1. filled to about 85 % with files of other kinds (random bytes as in
     compressed video, text, zeros, gzip output, small JPEG pictures) and
     older photos, in sizes from 8 KiB to 2 MiB;
  2. about half of them are deleted, in a seeded order;
  3. new photos are written until the medium is about 93 % full: camera
     style (Exif of 12 to 64 KiB with a thumbnail and long comments, from
     exiftool), restart intervals, progressive (cjpeg and ImageMagick),
     4:2:0 and 4:4:4, optimised tables, from 10 KiB to several MiB;
  4. a third of the remaining other files are deleted and more photos
     written, so that later photos fill the new gaps too.
The driver decides where every cluster goes; nothing here places clusters.

The manifest is read back from the finished image with The Sleuth Kit (fls,
istat -r, icat), not from what this script meant to happen. One line per
picture that a carver may rightly write, in order of the first run:
    state kind sha256 length runs name
state: fragmented or contiguous (a live JPEG file; runs are
"offset+length,…" in the image, in file order), deleted (a JPEG file written
and deleted: recovering it is right, missing it is no fault; runs "-"),
thumbnail (an Exif thumbnail inside one of the others; runs "-").
Lines starting with # are comments.
"""

import argparse
import gzip
import hashlib
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
from cardtools import thumbnail_in

SECTOR = 512


def run(command, stdin=None, env=None, check=True):
    result = subprocess.run(command, input=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, check=False)
    if check and result.returncode != 0:
        sys.exit(f"make-fs-card.py: {' '.join(map(str, command))} failed:\n"
                 + result.stderr.decode(errors="replace"))
    return result


# --- Pictures ----------------------------------------------------------------


class PhotoMaker:
    """Photos and other files, made with cjpeg, ImageMagick and exiftool from
    karvex-bench's photo-like PPMs."""

    KINDS = ["camera", "camera-restart", "progressive", "magick-444", "magick-progressive",
             "camera-optimized", "phone-big", "small", "camera-restart-blocks", "camera-444"]

    def __init__(self, work, bench, rng):
        self.work, self.bench, self.rng = work, bench, rng
        self.count = 0

    def path(self, name):
        return os.path.join(self.work, name)

    def ppm(self, width, height):
        self.count += 1
        path = self.path("source.ppm")
        run([self.bench, "ppm", str(width), str(height), str(self.rng.randrange(1 << 30)), path])
        return path

    def cjpeg(self, ppm, *options):
        return run(["cjpeg", *options, ppm]).stdout

    def magick(self, ppm, *options):
        return run(["convert", ppm, *options, "jpg:-"],
                   env=dict(os.environ, MAGICK_THREAD_LIMIT="1")).stdout

    def exif(self, picture, ppm):
        """Exif APP1 of 12–64 KiB in place of JFIF: a thumbnail of 160 × 120
        to 320 × 240 and long comments, as cameras' maker notes make it."""
        rng = self.rng
        thumb_width = rng.choice([160, 240, 320])
        thumbnail = run(["convert", ppm, "-resize", f"{thumb_width}x{thumb_width * 3 // 4}!",
                         "-quality", str(rng.randrange(70, 95)), "jpg:-"],
                        env=dict(os.environ, MAGICK_THREAD_LIMIT="1")).stdout
        comment_length = rng.randrange(2000, 28000)
        comment = "".join(rng.choice("abcdefghijklmnop 0123456789") for _ in range(comment_length))
        picture_path, thumb_path = self.path("exif.jpg"), self.path("thumb.jpg")
        comment_path = self.path("comment.txt")
        with open(picture_path, "wb") as out:
            out.write(picture)
        with open(thumb_path, "wb") as out:
            out.write(thumbnail)
        with open(comment_path, "w") as out:
            out.write(comment)
        result = run(["exiftool", "-q", "-q", "-overwrite_original", "-JFIF:all=",
                      f"-ThumbnailImage<={thumb_path}", f"-UserComment<={comment_path}",
                      f"-Make=Karvex{rng.randrange(9)}", "-Model=Card Two",
                      f"-DateTimeOriginal=2025:0{rng.randrange(1, 9)}:1{rng.randrange(9)} 10:00:00",
                      picture_path], check=False)
        if result.returncode != 0:  # an APP1 over 64 KiB: shorter comment
            with open(picture_path, "wb") as out:
                out.write(picture)
            run(["exiftool", "-q", "-q", "-overwrite_original", "-JFIF:all=",
                 f"-ThumbnailImage<={thumb_path}", "-Make=Karvex", picture_path])
        with open(picture_path, "rb") as data:
            return data.read()

    def photo(self, kind):
        rng = self.rng
        if kind == "small":
            width = rng.randrange(240, 960, 16)
        elif kind == "phone-big":
            width = rng.randrange(3000, 4200, 16)
        else:
            width = rng.randrange(1000, 2600, 16)
        height = width * 3 // 4
        ppm = self.ppm(width, height)
        quality = str(rng.randrange(80, 97))
        if kind == "camera":
            return self.exif(self.cjpeg(ppm, "-quality", quality), ppm)
        if kind == "camera-restart":
            return self.exif(self.cjpeg(ppm, "-quality", quality, "-restart",
                                        str(rng.randrange(1, 4))), ppm)
        if kind == "camera-restart-blocks":
            return self.exif(self.cjpeg(ppm, "-quality", quality, "-restart",
                                        f"{rng.randrange(4, 64)}B"), ppm)
        if kind == "camera-optimized":
            return self.exif(self.cjpeg(ppm, "-quality", quality, "-optimize"), ppm)
        if kind == "camera-444":
            return self.exif(self.cjpeg(ppm, "-quality", quality, "-sample", "1x1"), ppm)
        if kind == "progressive":
            picture = self.cjpeg(ppm, "-quality", quality, "-progressive")
            return self.exif(picture, ppm) if rng.random() < 0.5 else picture
        if kind == "magick-444":
            return self.magick(ppm, "-sampling-factor", "1x1", "-quality", quality)
        if kind == "magick-progressive":
            return self.magick(ppm, "-interlace", "JPEG", "-quality", quality)
        if kind == "phone-big":
            return self.exif(self.cjpeg(ppm, "-quality", str(rng.randrange(92, 98))), ppm)
        if kind == "small":
            picture = self.cjpeg(ppm, "-quality", quality)
            return self.exif(picture, ppm) if rng.random() < 0.5 else picture
        raise ValueError(kind)

    def other(self, kind, size):
        rng = self.rng
        if kind == "random":
            return rng.randbytes(size)
        if kind == "zeros":
            return bytes(size)
        if kind == "text":
            words = ["lorem", "ipsum", "dolor", "sit", "amet", "carta", "memoria", "файл", "12.5"]
            text = " ".join(rng.choice(words) for _ in range(size // 5 + 1)).encode()
            return text[:size]
        if kind == "gzip":
            words = ["alpha", "beta", "gamma", str(rng.random()), "delta"]
            text = " ".join(rng.choice(words) for _ in range(size // 2 + 1)).encode()
            return gzip.compress(text + rng.randbytes(size // 2), mtime=0)[:size]
        if kind == "jpeg":
            ppm = self.ppm(rng.randrange(160, 800, 16), rng.randrange(120, 600, 16))
            return self.cjpeg(ppm, "-quality", str(rng.randrange(60, 95)))
        raise ValueError(kind)


# The new photos' kinds, in proportion: a few of several MiB, most of 0.2–2 MiB.
PHOTO_MIX = (["camera"] * 4 + ["camera-restart"] * 2 + ["camera-restart-blocks"] * 2 +
             ["progressive"] * 3 + ["magick-444"] * 2 + ["magick-progressive"] * 2 +
             ["camera-optimized"] * 2 + ["camera-444"] * 2 + ["small"] * 3 + ["phone-big"])


# --- File systems ----------------------------------------------------------------

class Volume:
    """A file system in a file of its own, written through its driver."""

    def __init__(self, path, size, work):
        self.path, self.size, self.work = path, size, work
        self.mount_point = os.path.join(work, "mnt")
        os.makedirs(self.mount_point, exist_ok=True)
        self.loop = None

    def free(self):
        stat = os.statvfs(self.mount_point)
        return stat.f_bavail * stat.f_frsize

    def write(self, name, data):
        target = os.path.join(self.mount_point, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())

    def delete(self, name):
        os.remove(os.path.join(self.mount_point, name))

    def open(self):
        pass

    def close(self):
        run(["sync"])
        for _ in range(50):
            if run(["umount", self.mount_point], check=False).returncode == 0:
                break
            run(["sleep", "0.2"])
        if self.loop:
            run(["losetup", "-d", self.loop], check=False)
            self.loop = None

    def attach_loop(self):
        result = run(["losetup", "-f", "--show", self.path], check=False)
        if result.returncode != 0:
            return None
        self.loop = result.stdout.decode().strip()
        return self.loop


class Fat32(Volume):
    """FAT32 through mtools. Allocation follows the free-cluster hint in the
    FSInfo sector, which is reset after deleting, as a camera's first-fit
    allocator or a checked card leaves it."""

    def __init__(self, path, size, work):
        super().__init__(path, size, work)
        # FAT32 wants at least 65,525 clusters: smaller volumes get smaller clusters.
        self.cluster = 4096 if size >= (300 << 20) else 2048 if size >= (150 << 20) else 1024
        run(["mkfs.vfat", "-C", "-F", "32", "-S", "512", "-s", str(self.cluster // SECTOR),
             "-n", "CARD", path, str(size // 1024)])
        self.env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        self.used = 0
        with open(path, "rb") as image:
            boot = image.read(512)
        self.info_sector = struct.unpack_from("<H", boot, 48)[0]
        self.sizes = {}
        self.folders = set()

    def free(self):
        result = run(["minfo", "-i", self.path], env=self.env)
        text = result.stdout.decode()
        free = re.search(r"free clusters=(\d+)", text)
        if free:
            return int(free.group(1)) * self.cluster
        return self.size - self.used

    def write(self, name, data):
        local = os.path.join(self.work, "upload")
        with open(local, "wb") as out:
            out.write(data)
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            folder = "/".join(parts[:depth])
            if folder not in self.folders:
                run(["mmd", "-i", self.path, "::/" + folder], env=self.env)
                self.folders.add(folder)
        run(["mcopy", "-i", self.path, local, "::/" + name], env=self.env)
        self.used += len(data)
        self.sizes[name] = len(data)

    def delete(self, name):
        run(["mdel", "-i", self.path, "::/" + name], env=self.env)
        self.used -= self.sizes.pop(name, 0)
        with open(self.path, "r+b") as image:
            image.seek(self.info_sector * SECTOR + 492)
            image.write(b"\xff\xff\xff\xff")

    def close(self):
        pass


class Ntfs(Volume):
    def __init__(self, path, size, work):
        super().__init__(path, size, work)
        with open(path, "wb") as out:
            out.truncate(size)
        run(["mkfs.ntfs", "-F", "-q", "-Q", "-c", "4096", "-L", "DISK", path])

    def open(self):
        run(["ntfs-3g", self.path, self.mount_point])


class Ext(Volume):
    def __init__(self, path, size, work, kind, block):
        super().__init__(path, size, work)
        with open(path, "wb") as out:
            out.truncate(size)
        run(["mke2fs", "-q", "-F", "-t", kind, "-b", str(block), "-E",
             "root_owner=0:0,nodiscard", "-m", "0", path])
        self.kind = kind

    def open(self):
        if self.kind == "ext4" and self.attach_loop():
            if run(["mount", "-t", "ext4", self.loop, self.mount_point], check=False).returncode == 0:
                return
            run(["losetup", "-d", self.loop], check=False)
            self.loop = None
        run(["fuse2fs", "-o", "fakeroot", self.path, self.mount_point])


class Exfat(Volume):
    def __init__(self, path, size, work):
        super().__init__(path, size, work)
        with open(path, "wb") as out:
            out.truncate(size)
        run(["mkfs.exfat", "-c", "32K", "-L", "CARD", path])

    def open(self):
        if not self.attach_loop():
            sys.exit("make-fs-card.py: exfat-fuse needs a loop device (losetup failed)")
        run(["mount.exfat-fuse", self.loop, self.mount_point])


def make_volume(fs, path, size, work):
    if fs == "fat32":
        return Fat32(path, size, work)
    if fs == "ntfs":
        return Ntfs(path, size, work)
    if fs == "ext2":
        return Ext(path, size, work, "ext2", 1024)
    if fs == "ext4":
        return Ext(path, size, work, "ext4", 4096)
    if fs == "exfat":
        return Exfat(path, size, work)
    raise ValueError(fs)


# --- The truth, from The Sleuth Kit ------------------------------------------------

def files_on(image, sector_offset):
    """Allocated regular files: (address, path)."""
    result = run(["fls", "-r", "-p", "-u", "-o", str(sector_offset), image])
    files = []
    for line in result.stdout.decode(errors="replace").splitlines():
        match = re.match(r"r/r (\S+):\t(.*)$", line)
        if match and not match.group(2).startswith("$"):
            files.append((match.group(1), match.group(2)))
    return files


def unit_of(image, sector_offset):
    text = run(["fsstat", "-o", str(sector_offset), image]).stdout.decode(errors="replace")
    for key in ["Cluster Size", "Block Size"]:
        match = re.search(key + r":\s*(\d+)", text)
        if match:
            return int(match.group(1))
    sys.exit("make-fs-card.py: fsstat gives no cluster size")


def runs_of(image, sector_offset, address, size, block):
    """The file's data runs as (offset in the image, length), in file order."""
    text = run(["istat", "-r", "-o", str(sector_offset), image, address]).stdout.decode(
        errors="replace")
    # FAT and exFAT list sectors, ext2/3/4 blocks ("Direct Blocks", then
    # "Indirect Blocks" that are no data), NTFS clusters under each attribute.
    runs, unit = [], None
    for line in text.splitlines():
        if line.startswith(("Sectors:", "Direct Blocks:", "Blocks:")):
            unit = SECTOR if line.startswith("Sectors") else block
            continue
        if line.startswith("Type: "):
            unit = block if "$DATA" in line and "Name: N/A" in line else None
            continue
        match = re.match(r"\s*Starting address: (\d+), length: (\d+)", line)
        if match:
            if unit:
                runs.append((sector_offset * SECTOR + int(match.group(1)) * unit,
                             int(match.group(2)) * unit))
            continue
        if line.strip():
            unit = None
    merged = []
    for offset, length in runs:
        if merged and merged[-1][0] + merged[-1][1] == offset:
            merged[-1] = (merged[-1][0], merged[-1][1] + length)
        else:
            merged.append((offset, length))
    left, trimmed = size, []
    for offset, length in merged:
        if left <= 0:
            break
        trimmed.append((offset, min(length, left)))
        left -= trimmed[-1][1]
    return trimmed, left


def read_runs(image, runs):
    with open(image, "rb") as data:
        chunks = []
        for offset, length in runs:
            data.seek(offset)
            chunks.append(data.read(length))
    return b"".join(chunks)


# --- The card ----------------------------------------------------------------------

def build(arguments, work):
    rng = random.Random(arguments.seed * 7919 + 17)
    maker = PhotoMaker(work, arguments.bench, rng)
    size = arguments.size_mib << 20
    table = arguments.table
    start_sector = {"none": 0, "mbr": 2048, "mbr-63": 63, "mbr-ext": 0, "gpt": 2048}[table]
    first_size = 32 << 20 if table == "mbr-ext" else 0
    if table == "mbr-ext":
        start_sector = 2048 + first_size // SECTOR + 2048  # the logical partition's start
    tail = 1 << 20 if table == "gpt" else 0
    part_size = size - start_sector * SECTOR - tail
    part_size -= part_size % (1 << 20) if table != "none" else 0
    part_path = os.path.join(work, "part.img")
    volume = make_volume(arguments.fs, part_path, part_size, work)

    written = {}  # name -> (kind, bytes) of every JPEG file written
    live = {}  # name -> kind, JPEG files still on the medium
    deleted = []
    others = []  # names of non-photo files still on the medium
    volume.open()
    try:
        # 1. Fill with other files and older photos.
        capacity = volume.free()
        target = capacity * 15 // 100
        n = 0
        other_kinds = ["random", "text", "zeros", "gzip", "jpeg", "random", "old-photo"]
        while volume.free() > target:
            n += 1
            kind = other_kinds[rng.randrange(len(other_kinds))]
            file_size = int(rng.choice([8, 24, 64, 160, 400, 900, 2000]) * 1024 *
                            rng.uniform(0.6, 1.4))
            file_size = min(file_size, max(volume.free() - target, 4096))
            if kind == "old-photo":
                photo_kind = PhotoMaker.KINDS[rng.randrange(len(PhotoMaker.KINDS) - 3)]
                data = maker.photo(photo_kind)
                name = f"OLD/P{n:05d}.JPG"
                written[name] = (photo_kind, data)
            else:
                data = maker.other(kind, file_size)
                name = f"DATA/F{n:05d}.{'JPG' if kind == 'jpeg' else 'DAT'}"
                if kind == "jpeg":
                    written[name] = ("other-jpeg", data)
            if len(data) > volume.free() - 65536:
                break
            volume.write(name, data)
            others.append(name)
        # 2. About half of them deleted.
        rng.shuffle(others)
        half = len(others) // 2
        for name in others[:half]:
            volume.delete(name)
            if name in written:
                deleted.append(name)
        others = others[half:]
        # 3 and 4. Photos into the gaps, twice.
        photo = 0
        for round_ in range(2):
            stop_at = capacity * 7 // 100
            while True:
                kind = rng.choice(PHOTO_MIX)
                data = maker.photo(kind)
                if len(data) + (1 << 20) > volume.free() - stop_at:
                    break
                photo += 1
                name = f"DCIM/100KARVX/IMG_{photo:04d}.JPG"
                volume.write(name, data)
                written[name] = (kind, data)
            if round_ == 0:
                rng.shuffle(others)
                third = len(others) // 3
                for name in others[:third]:
                    volume.delete(name)
                    if name in written:
                        deleted.append(name)
                others = others[third:]
    finally:
        volume.close()

    # The image: the partition table, then the file system at its offset.
    image = arguments.output
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as out:
        out.truncate(size)
    if table in ("mbr", "mbr-63"):
        run(["sfdisk", "-q", "--no-reread", image],
            stdin=f"label: dos\nstart={start_sector}, size={part_size // SECTOR}, "
                  f"type={partition_type(arguments.fs)}\n".encode())
    elif table == "mbr-ext":
        first = os.path.join(work, "first.img")
        run(["mkfs.vfat", "-C", "-F", "16", "-n", "SMALL", first, str(first_size // 1024)])
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        for k in range(3):
            data = maker.photo("small")
            local = os.path.join(work, "upload")
            with open(local, "wb") as out:
                out.write(data)
            run(["mcopy", "-i", first, local, f"::/SMALL{k}.JPG"], env=env)
        ext_start = 2048 + first_size // SECTOR
        run(["sfdisk", "-q", "--no-reread", image],
            stdin=(f"label: dos\nstart=2048, size={first_size // SECTOR}, type=6\n"
                   f"start={ext_start}, size={(size // SECTOR) - ext_start}, type=5\n"
                   f"start={start_sector}, size={part_size // SECTOR}, "
                   f"type={partition_type(arguments.fs)}\n").encode())
        copy_into(first, image, 2048 * SECTOR)
    elif table == "gpt":
        run(["sgdisk", "-q", "-n", f"1:{start_sector}:+{part_size // 1024}K",
             "-t", f"1:{'8300' if arguments.fs.startswith('ext') else '0700'}", image])
    copy_into(part_path, image, start_sector * SECTOR)

    # The truth, read back.
    lines = []
    thumbnails = {}
    sector_offsets = [start_sector] + ([2048] if table == "mbr-ext" else [])
    for sector_offset in sector_offsets:
        block = unit_of(image, sector_offset)
        for address, path in files_on(image, sector_offset):
            if not path.upper().endswith(".JPG"):
                continue
            result = run(["icat", "-o", str(sector_offset), image, address])
            content = result.stdout
            runs, left = runs_of(image, sector_offset, address, len(content), block)
            if left != 0 or read_runs(image, runs) != content:
                sys.exit(f"make-fs-card.py: the runs of {path} do not hold it")
            kind = written.get(path, ("small", b""))[0] if table != "mbr-ext" or \
                sector_offset == start_sector else "small"
            state = "fragmented" if len(runs) > 1 else "contiguous"
            chain = ",".join(f"{o}+{n}" for o, n in runs)
            lines.append((runs[0][0], f"{state} {kind} {sha(content)} {len(content)} {chain} {path}"))
            add_thumbnail(thumbnails, content, path)
    for name in deleted:
        kind, data = written[name]
        lines.append((1 << 62, f"deleted {kind} {sha(data)} {len(data)} - {name}"))
        add_thumbnail(thumbnails, data, name)
    for digest, (length, name) in thumbnails.items():
        lines.append((1 << 63, f"thumbnail - {digest} {length} - {name}"))
    lines.sort(key=lambda line: line[0])
    return [line for _, line in lines], part_size


def partition_type(fs):
    return {"fat32": "c", "ntfs": "7", "exfat": "7", "ext2": "83", "ext4": "83"}[fs]


def copy_into(source, image, offset):
    run(["dd", f"if={source}", f"of={image}", "bs=1M", f"seek={offset}", "oflag=seek_bytes",
         "conv=notrunc,sparse", "status=none"])


def sha(data):
    return hashlib.sha256(data).hexdigest()


def add_thumbnail(thumbnails, picture, name):
    thumbnail = thumbnail_in(picture)
    if thumbnail:
        start, length = thumbnail
        thumbnails[sha(picture[start:start + length])] = (length, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fs", required=True, choices=["fat32", "ntfs", "ext2", "ext4", "exfat"])
    parser.add_argument("--table", default="none",
                        choices=["none", "mbr", "mbr-63", "mbr-ext", "gpt"])
    parser.add_argument("--size-mib", type=int, default=128)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--output", required=True)
    parser.add_argument("--manifest")
    parser.add_argument("--bench", required=True, help="the karvex-bench program")
    arguments = parser.parse_args()
    manifest = arguments.manifest or arguments.output + ".manifest"
    # A termination unwinds, so that mounts and loop devices are released.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("make-fs-card.py: terminated"))
    tools = ["mkfs.vfat", "mcopy", "cjpeg", "exiftool", "convert", "fls", "istat", "icat",
             "fsstat", "sfdisk", "sgdisk", "mke2fs", "fuse2fs", "ntfs-3g", "mkfs.ntfs",
             "mkfs.exfat", "mount.exfat-fuse", "losetup"]
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit(f"make-fs-card.py: {tool} missing (make deps installs it)")
    work = tempfile.mkdtemp(prefix="fs-card.", dir=os.path.dirname(os.path.abspath(
        arguments.output)))
    try:
        lines, _ = build(arguments, work)
    finally:
        mount_point = os.path.join(work, "mnt")
        if os.path.ismount(mount_point):
            run(["umount", "-l", mount_point], check=False)
        for line in run(["losetup", "-j", os.path.join(work, "part.img")],
                        check=False).stdout.decode().splitlines():
            run(["losetup", "-d", line.split(":")[0]], check=False)
        shutil.rmtree(work, ignore_errors=True)
    with open(manifest + ".part", "w") as out:
        out.write(f"# {arguments.fs} {arguments.table} {arguments.size_mib} MiB seed "
                  f"{arguments.seed}\n# state kind sha256 length runs name\n")
        for line in lines:
            out.write(line + "\n")
    os.replace(manifest + ".part", manifest)


if __name__ == "__main__":
    main()
