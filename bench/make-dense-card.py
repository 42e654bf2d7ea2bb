#!/usr/bin/env python3
"""Makes a dense card of camera-sized pictures for the checking benchmarks.

    bench/make-dense-card.py --output card.img [--manifest card.manifest]
                             [--size-mib 256] [--seed 1] [--jobs 4]

The card is what a camera's storage holds when it is full of photos: picture
after picture, each starting on a sector (512 bytes; one in four on a 4 KiB
cluster), zeros between them, nothing else. The pictures are 2 to 8 megapixel
plasma pictures (half of them with grain, so that they code like photos
rather than like smooth gradients), made with cjpeg and ImageMagick in the
codings cameras and editors write — baseline 4:2:0 and 4:4:4, optimised
tables, progressive, restart intervals — at qualities 75 to 95, most of them
given a camera's Exif header with a thumbnail by exiftool.

The manifest holds one line per picture:

    offset length sha256 kind

Everything follows from the seed: two runs with one seed make the same card.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

SIZES = [(1600, 1200), (2048, 1536), (2592, 1944), (3264, 2448), (1920, 1080)]
CODINGS = ["baseline-420", "baseline-444", "optimised", "progressive-420", "progressive-444",
           "restart-rows", "restart-blocks", "magick-420", "magick-444", "magick-progressive"]
ENCODINGS_PER_SOURCE = 6


def run(command, stdout=None):
    result = subprocess.run(command, stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE,
                            check=False)
    if result.returncode != 0:
        sys.exit(f"make-dense-card.py: {' '.join(command)} failed:\n"
                 + result.stderr.decode(errors="replace"))
    return result.stdout


def make_source(work, index, seed, size, grain):
    ppm = os.path.join(work, f"source{index}.ppm")
    command = ["convert", "-seed", str(seed), "-size", f"{size[0]}x{size[1]}", "plasma:fractal"]
    if grain:
        command += ["-attenuate", "0.6", "+noise", "Gaussian"]
    run(command + [ppm])
    return ppm


def encode(work, job):
    """One picture: (kind, bytes) for the job's source, coding and quality."""
    ppm, index, coding, quality, exif, thumbnail = job
    q = str(quality)
    if coding == "baseline-420":
        data = run(["cjpeg", "-quality", q, "-sample", "2x2", ppm])
    elif coding == "baseline-444":
        data = run(["cjpeg", "-quality", q, "-sample", "1x1", ppm])
    elif coding == "optimised":
        data = run(["cjpeg", "-quality", q, "-optimize", ppm])
    elif coding == "progressive-420":
        data = run(["cjpeg", "-quality", q, "-progressive", ppm])
    elif coding == "progressive-444":
        data = run(["cjpeg", "-quality", q, "-progressive", "-sample", "1x1", ppm])
    elif coding == "restart-rows":
        data = run(["cjpeg", "-quality", q, "-restart", "1", ppm])
    elif coding == "restart-blocks":
        data = run(["cjpeg", "-quality", q, "-restart", "64B", ppm])
    elif coding == "magick-420":
        data = run(["convert", ppm, "-quality", q, "-sampling-factor", "4:2:0", "jpg:-"])
    elif coding == "magick-444":
        data = run(["convert", ppm, "-quality", q, "-sampling-factor", "4:4:4", "jpg:-"])
    elif coding == "magick-progressive":
        data = run(["convert", ppm, "-quality", q, "-interlace", "JPEG", "jpg:-"])
    else:
        raise ValueError(coding)
    kind = f"{coding}-q{quality}"
    if exif:
        path = os.path.join(work, f"exif{index}.jpg")
        with open(path, "wb") as out:
            out.write(data)
        run(["exiftool", "-q", "-q", "-overwrite_original", "-JFIF:all=",
             f"-ThumbnailImage<={thumbnail}", "-Make=Karvex", "-Model=Dense One",
             "-DateTimeOriginal=2024:05:01 10:00:00", "-ExposureTime=1/125", "-FNumber=4.0",
             "-ISO=200", path])
        with open(path, "rb") as data_file:
            data = data_file.read()
        kind += "-exif"
    return kind, data


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", required=True)
    parser.add_argument("--manifest")
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    arguments = parser.parse_args()

    rng = random.Random(arguments.seed)
    size = arguments.size_mib << 20
    work = tempfile.mkdtemp(prefix="karvex-dense-")
    try:
        thumbnail_ppm = os.path.join(work, "thumbnail.ppm")
        run(["convert", "-seed", str(arguments.seed), "-size", "160x120", "plasma:fractal",
             thumbnail_ppm])
        thumbnail = os.path.join(work, "thumbnail.jpg")
        with open(thumbnail, "wb") as out:
            out.write(run(["cjpeg", "-quality", "75", thumbnail_ppm]))

        placed = []  # (offset, kind, bytes)
        at = 0
        source_index = 0
        with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
            while at < size:
                # One batch: a few sources, each coded several ways, made in parallel and
                # placed in order.
                sources = []
                for _ in range(arguments.jobs):
                    source_index += 1
                    sources.append((source_index, arguments.seed * 100000 + source_index,
                                    rng.choice(SIZES), rng.random() < 0.5))
                ppms = list(pool.map(lambda s: make_source(work, s[0], s[1], s[2], s[3]),
                                     sources))
                jobs = []
                for ppm, source in zip(ppms, sources):
                    for i in range(ENCODINGS_PER_SOURCE):
                        jobs.append((ppm, source[0] * 100 + i, rng.choice(CODINGS),
                                     rng.randint(75, 95), rng.random() < 0.7, thumbnail))
                for kind, data in pool.map(lambda job: encode(work, job), jobs):
                    alignment = 4096 if rng.random() < 0.25 else 512
                    offset = (at + alignment - 1) // alignment * alignment
                    if offset + len(data) > size:
                        at = size
                        break
                    placed.append((offset, kind, data))
                    at = offset + len(data)
                for ppm in ppms:
                    os.remove(ppm)

        with open(arguments.output, "wb") as card:
            card.truncate(size)
            for offset, _, data in placed:
                card.seek(offset)
                card.write(data)
        if arguments.manifest:
            with open(arguments.manifest, "w", encoding="utf-8") as manifest:
                manifest.write(f"# dense card, seed {arguments.seed}, {len(placed)} pictures\n")
                for offset, kind, data in placed:
                    manifest.write(f"{offset} {len(data)} {hashlib.sha256(data).hexdigest()} "
                                   f"{kind}\n")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
