#!/usr/bin/env python3
"""Makes a camera card image for the carving benchmarks.

    bench/make-camera-card.py --output card.img [--manifest card.manifest]
                              [--size-mib 64] [--cluster-bytes 512] [--seed 1]
                              [--per-kind 2] [--keep-work DIR]

The card is a FAT32 file system made with mkfs.vfat -C and filled with mtools
(mcopy, mdel; nothing is mounted). It holds camera-style pictures in the
header orders that cameras, phones and editors write, each made with cjpeg,
exiftool and ImageMagick from a plasma picture, then shaped by rewriting its
header segments. The card's life is played as a camera would: every picture is
copied into DCIM/100KARVX, some are deleted, and new files are written into the
clusters of some deleted ones, so that those survive only up to where the new
file starts (a new picture, or a non-picture file).

The manifest holds the truth, one line per stretch of the card:

    offset length sha256 state kind name

with `state` one of
    intact     a whole picture, present or deleted: a carver should recover it
    damaged    the surviving head of a picture whose tail was overwritten
    thumbnail  the Exif thumbnail inside a picture: not a picture of its own
Lines starting with # are comments. Everything is made from fixed seeds.
"""

import argparse
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from cardtools import thumbnail_in

SOI = b"\xff\xd8"
FOLDER = "::DCIM/100KARVX"


def run(command, stdin=None, stdout=None):
    """Runs a command, failing the script with its stderr when it fails."""
    result = subprocess.run(command, input=stdin, stdout=stdout or subprocess.PIPE,
                            stderr=subprocess.PIPE, check=False)
    if result.returncode != 0:
        sys.exit(f"make-camera-card.py: {' '.join(command)} failed:\n"
                 + result.stderr.decode(errors="replace"))
    return result.stdout


# --- Header segments ---------------------------------------------------------

def split_header(picture):
    """Splits a JPEG into the segments between SOI and the first SOS, and the
    rest (SOS onwards). Each segment is its marker bytes plus its content."""
    assert picture.startswith(SOI), "not a JPEG"
    segments, at = [], 2
    while picture[at + 1] != 0xDA:
        length = struct.unpack_from(">H", picture, at + 2)[0]
        segments.append(picture[at:at + 2 + length])
        at += 2 + length
    return segments, picture[at:]


def join_header(segments, rest):
    return SOI + b"".join(segments) + rest


def segment(code, content):
    return bytes([0xFF, code]) + struct.pack(">H", len(content) + 2) + content


def is_app(segment_bytes, code, signature=b""):
    return segment_bytes[1] == code and segment_bytes[4:4 + len(signature)] == signature


def icc_segment():
    """APP2 ICC_PROFILE holding a small well-formed profile (header and an
    empty tag table)."""
    profile = bytearray(132)
    struct.pack_into(">I", profile, 0, len(profile))
    profile[4:8] = b"KRVX"
    profile[8:12] = bytes([4, 0x30, 0, 0])
    profile[12:16], profile[16:20], profile[20:24] = b"mntr", b"RGB ", b"XYZ "
    profile[36:40] = b"acsp"
    return segment(0xE2, b"ICC_PROFILE\x00\x01\x01" + bytes(profile))


def mpf_segment():
    """APP2 MPF with a multi-picture index of one entry, as phones write."""
    tiff = b"MM\x00\x2a\x00\x00\x00\x08" + struct.pack(">H", 1)
    tiff += struct.pack(">HHII", 0xB000, 7, 4, 0x30313030) + b"\x00\x00\x00\x00"
    return segment(0xE2, b"MPF\x00" + tiff)


def flashpix_segment():
    """APP2 FlashPix extension data, as some cameras write after Exif."""
    return segment(0xE2, b"FPXR\x00\x00\x01" + bytes(range(40)))


def adobe_segment():
    return segment(0xEE, b"Adobe\x00\x64\x00\x00\x00\x00\x01")


def photoshop_segment():
    iptc = b"\x1c\x02\x00\x00\x02\x00\x04" + b"\x1c\x02\x19\x00\x06Karvex"
    resource = b"8BIM\x04\x04\x00\x00" + struct.pack(">I", len(iptc)) + iptc
    if len(resource) % 2:
        resource += b"\x00"
    return segment(0xED, b"Photoshop 3.0\x00" + resource)


def comment_segment(text):
    return segment(0xFE, text.encode())


def without_jfif(picture):
    segments, rest = split_header(picture)
    return join_header([s for s in segments if not is_app(s, 0xE0, b"JFIF")], rest)


def inserted_after_apps(picture, new_segments):
    """Puts segments after the leading APPn segments."""
    segments, rest = split_header(picture)
    at = 0
    while at < len(segments) and 0xE0 <= segments[at][1] <= 0xEF:
        at += 1
    return join_header(segments[:at] + new_segments + segments[at:], rest)


def inserted_first(picture, new_segments):
    segments, rest = split_header(picture)
    return join_header(new_segments + segments, rest)


def tables_huffman_first(picture):
    segments, rest = split_header(picture)
    huffman = [s for s in segments if s[1] == 0xC4]
    return join_header(huffman + [s for s in segments if s[1] != 0xC4], rest)


# --- Pictures ------------------------------------------------------------------

class PictureMaker:
    """Makes the pictures of every kind in a work folder."""

    def __init__(self, work, seed):
        self.work = work
        self.seed = seed
        self.count = 0
        run(["convert", "-seed", str(seed), "-size", "160x120", "plasma:fractal",
             os.path.join(work, "thumbnail.ppm")])
        self.thumbnail = os.path.join(work, "thumbnail.jpg")
        with open(self.thumbnail, "wb") as out:
            out.write(run(["cjpeg", "-quality", "75", os.path.join(work, "thumbnail.ppm")]))

    def source(self, width, height):
        self.count += 1
        ppm = os.path.join(self.work, f"source{self.count}.ppm")
        run(["convert", "-seed", str(self.seed * 1000 + self.count), "-size",
             f"{width}x{height}", "plasma:fractal", ppm])
        return ppm

    def cjpeg(self, ppm, *options):
        return run(["cjpeg", "-quality", "88", *options, ppm])

    def exiftool(self, picture, *assignments):
        path = os.path.join(self.work, "exiftool.jpg")
        with open(path, "wb") as out:
            out.write(picture)
        run(["exiftool", "-q", "-q", "-overwrite_original", *assignments, path])
        with open(path, "rb") as data:
            return data.read()

    def exif(self, picture):
        """Exif APP1 with a 160 × 120 thumbnail in place of JFIF."""
        return self.exiftool(picture, "-JFIF:all=", f"-ThumbnailImage<={self.thumbnail}",
                             "-Make=Karvex", "-Model=Card One",
                             "-DateTimeOriginal=2024:05:01 10:00:00")

    def xmp(self, picture):
        return self.exiftool(picture, "-XMP-dc:Creator=Karvex", "-XMP-xmp:Rating=3")

    def make(self, kind, width, height):
        ppm = self.source(width, height)
        plain = lambda *options: self.cjpeg(ppm, *options)  # noqa: E731
        if kind == "jfif":
            return plain()
        if kind == "exif":
            return self.exif(plain())
        if kind == "exif-xmp":
            return self.xmp(self.exif(plain()))
        if kind == "exif-icc":
            return inserted_after_apps(self.exif(plain()), [icc_segment()])
        if kind == "phone":  # Exif, XMP, ICC, MPF
            return inserted_after_apps(self.xmp(self.exif(plain())),
                                       [icc_segment(), mpf_segment()])
        if kind == "camera-flashpix":
            return inserted_after_apps(self.exif(plain()), [flashpix_segment()])
        if kind == "adobe-first":
            return inserted_first(without_jfif(plain()), [adobe_segment()])
        if kind == "icc-first":
            return inserted_first(without_jfif(plain()), [icc_segment()])
        if kind == "comment-first":
            return inserted_first(without_jfif(plain()), [comment_segment("Karvex card")])
        if kind == "photoshop-first":
            return inserted_first(without_jfif(plain()), [photoshop_segment()])
        if kind == "bare-quant":
            return without_jfif(plain())
        if kind == "huffman-first":
            return tables_huffman_first(without_jfif(plain("-optimize")))
        if kind == "progressive":
            return self.exif(plain("-progressive"))
        if kind == "restarts":
            return self.exif(plain("-restart", "1"))
        if kind == "cmyk":
            return run(["convert", ppm, "-colorspace", "CMYK", "-quality", "88", "jpg:-"])
        raise ValueError(kind)


KINDS = ["jfif", "exif", "exif-xmp", "exif-icc", "phone", "camera-flashpix", "adobe-first",
         "icc-first", "comment-first", "photoshop-first", "bare-quant", "huffman-first",
         "progressive", "restarts", "cmyk"]


# --- The card ------------------------------------------------------------------

class Card:
    """A FAT32 image driven with mtools, plus what is needed to steer where the
    next file goes."""

    def __init__(self, path, size_mib, cluster_bytes):
        self.path = path
        if os.path.exists(path):
            os.remove(path)
        sectors_per_cluster = max(cluster_bytes // 512, 1)
        run(["mkfs.vfat", "-C", "-F", "32", "-S", "512", "-s", str(sectors_per_cluster),
             "-n", "KARVEX", path, str(size_mib * 1024)])
        self.environment = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        with open(path, "rb") as card:
            boot = card.read(512)
        self.sector_bytes = struct.unpack_from("<H", boot, 11)[0]
        self.cluster_bytes = boot[13] * self.sector_bytes
        reserved, fats = struct.unpack_from("<H", boot, 14)[0], boot[16]
        fat_sectors = struct.unpack_from("<I", boot, 36)[0]
        self.data_start = (reserved + fats * fat_sectors) * self.sector_bytes
        self.info_sector = struct.unpack_from("<H", boot, 48)[0]
        self.mtools(["mmd", "-i", path, "::DCIM"])
        self.mtools(["mmd", "-i", path, FOLDER])

    def mtools(self, command):
        result = subprocess.run(command, env=self.environment, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, check=False)
        if result.returncode != 0:
            sys.exit(f"make-camera-card.py: {' '.join(command)} failed:\n"
                     + result.stderr.decode(errors="replace"))

    def copy(self, local, name):
        self.mtools(["mcopy", "-i", self.path, local, f"{FOLDER}/{name}"])

    def delete(self, name):
        self.mtools(["mdel", "-i", self.path, f"{FOLDER}/{name}"])

    def next_file_at(self, offset):
        """Makes the next file start at the cluster holding `offset` (when that
        cluster is free) by setting the file system's next-free hint."""
        cluster = (offset - self.data_start) // self.cluster_bytes + 2
        with open(self.path, "r+b") as card:
            card.seek(self.info_sector * self.sector_bytes + 0x1EC)
            card.write(struct.pack("<I", cluster - 1))

    def cluster_start(self, offset):
        return offset - (offset - self.data_start) % self.cluster_bytes

    def read(self):
        with open(self.path, "rb") as card:
            return card.read()


@dataclass
class Stretch:
    offset: int
    length: int
    state: str
    kind: str
    name: str
    sha256: str = field(default="")


def find_once(image, content, what):
    at = image.find(content)
    if at < 0 or image.find(content, at + 1) >= 0:
        sys.exit(f"make-camera-card.py: {what} is not on the card exactly once")
    return at


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", required=True, help="the card image to write")
    parser.add_argument("--manifest", help="the manifest (default: OUTPUT.manifest)")
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--cluster-bytes", type=int, default=512)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--per-kind", type=int, default=2, help="pictures of each kind")
    parser.add_argument("--keep-work", help="make the pictures in DIR and keep them")
    arguments = parser.parse_args()
    manifest_path = arguments.manifest or arguments.output + ".manifest"
    for tool in ["mkfs.vfat", "mcopy", "mdel", "mmd", "cjpeg", "exiftool", "convert"]:
        if shutil.which(tool) is None:
            sys.exit(f"make-camera-card.py: {tool} missing (make deps installs it)")
    os.environ["MAGICK_THREAD_LIMIT"] = "1"

    work = arguments.keep_work or tempfile.mkdtemp(prefix="camera-card.")
    os.makedirs(work, exist_ok=True)
    try:
        stretches = build(arguments, work)
    finally:
        if not arguments.keep_work:
            shutil.rmtree(work, ignore_errors=True)
    with open(manifest_path + ".part", "w") as out:
        out.write("# offset length sha256 state kind name\n")
        for s in sorted(stretches, key=lambda s: s.offset):
            out.write(f"{s.offset} {s.length} {s.sha256} {s.state} {s.kind} {s.name}\n")
    os.replace(manifest_path + ".part", manifest_path)


def build(arguments, work):
    rng = random.Random(arguments.seed)
    maker = PictureMaker(work, arguments.seed)
    card = Card(arguments.output, arguments.size_mib, arguments.cluster_bytes)

    # 1. The camera fills the card.
    shots = []  # (name, kind, bytes)
    for i in range(arguments.per_kind * len(KINDS)):
        kind = KINDS[i % len(KINDS)]
        width = rng.randrange(800, 1600, 16)
        picture = maker.make(kind, width, width * 3 // 4)
        name = f"IMG_{i + 1:04d}.JPG"
        local = os.path.join(work, name)
        with open(local, "wb") as out:
            out.write(picture)
        card.copy(local, name)
        shots.append((name, kind, picture))

    # 2. Some are deleted: every third one.
    deleted = shots[1::3]
    for name, _, _ in deleted:
        card.delete(name)

    # 3. New files land inside some deleted pictures, from a cluster past their
    # middle: a small picture into every other one, a non-picture file into
    # the rest of every fourth.
    image = card.read()
    overwritten = {}  # name -> (its offset, the offset where the new file starts)
    later = []
    for n, (name, kind, picture) in enumerate(deleted[::2]):
        at = find_once(image, picture, name)
        start = card.cluster_start(at + len(picture) // 2)
        card.next_file_at(start)
        local = os.path.join(work, f"NEW_{n + 1:04d}")
        if n % 2 == 0:
            new_kind = KINDS[(n * 7 + 3) % len(KINDS)]
            new_picture = maker.make(new_kind, 320, 240)
            assert len(new_picture) < len(picture) - (start - at), "new picture too large"
            new_name = f"IMG_{9000 + n:04d}.JPG"
            later.append((new_name, new_kind, new_picture))
        else:
            new_picture = rng.randbytes((len(picture) - (start - at)) // 2)
            new_name = f"MVI_{9000 + n:04d}.MOV"
        with open(local, "wb") as out:
            out.write(new_picture)
        card.copy(local, new_name)
        overwritten[name] = (at, start)

    # 4. The truth, read back from the card.
    image = card.read()
    stretches = []
    for name, kind, picture in shots + later:
        if name in overwritten:
            at, cut = overwritten[name]
            length = cut - at
            assert image[at:at + length] == picture[:length]
            stretches.append(Stretch(at, length, "damaged", kind, name))
        else:
            at = find_once(image, picture, name)
            length = len(picture)
            stretches.append(Stretch(at, length, "intact", kind, name))
        thumbnail = thumbnail_in(picture[:length])
        if thumbnail:
            stretches.append(Stretch(at + thumbnail[0], thumbnail[1], "thumbnail", kind, name))
    for s in stretches:
        s.sha256 = hashlib.sha256(image[s.offset:s.offset + s.length]).hexdigest()
    return stretches


if __name__ == "__main__":
    main()
