#!/usr/bin/env python3
"""Recovery from file systems: karvex-cli --file-systems against carving alone,
metadata alone (The Sleuth Kit's tsk_recover -e) and the peer carvers.

    bench/run-file-systems.py BUILD [--work DIR] [--seeds 1,2] [--held-out 101,102]
                              [--kinds fat32,exfat,ntfs,ext2,ext4] [--size-mib 128]
                              [--photos 30] [--peers photorec,foremost] [--runs 3]
                              [--every-byte-stored]

For every seed and file-system kind a disk is made through the file system's
own driver, behind a partition table written by sfdisk or sgdisk:
    fat32  mkfs.fat + mtools, MBR          exfat  mkfs.exfat + exfat-fuse, GPT
    ntfs   mkfs.ntfs + ntfs-3g, MBR        ext2   mke2fs (1 KiB blocks) + fuse2fs, MBR
    ext4   mke2fs + fuse2fs, GPT
Each disk lives a card's life, drawn from its seed: photos (made by
make-camera-card.py's picture maker: cjpeg, exiftool and ImageMagick, in the
header orders of cameras, phones and editors, 0.3 to 2 megapixels) are written
between filler files; fillers and a few photos are deleted; more photos are
written into the gaps (fragmented by the driver's own allocator) and over the
deleted photos; at last a few photos are deleted with nothing written after.

Every tool's output is scored by content: a photo counts as recovered when a
file holds exactly its bytes. For karvex-cli --file-systems also: how many
come back under their recorded name (a deleted FAT short name may have lost its
first letter), and how many pictures it calls intact that are neither a photo
nor the thumbnail inside one (false intact). "Record survives" counts the
photos that metadata alone (tsk_recover -e) gives back byte-exact: the issue's
target is that every live photo and every one of those comes back under its
name, and that the total reaches the union of metadata alone and carving
alone. Times are the best of --runs runs (bench/time-command.py), with the
page cache warm; the ratio is --file-systems to carving alone (-x, writing the
pictures). Seeds in --held-out are reported apart: nothing was tuned on them.
The images are sparse (what the drivers never wrote is a hole); with
--every-byte-stored each is measured as a copy made with `cp --sparse=never`
instead, as a copy of a real card is, its free space stored zeros.
"""

import argparse
import glob
import hashlib
import json
import os
import random
import runpy
import shutil
import subprocess
import sys
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTOR = 512
KINDS = {
    # kind: (table, partition type, cluster bytes)
    "fat32": ("mbr", "c", 4096),
    "exfat": ("gpt", "0700", 32768),
    "ntfs": ("mbr", "7", 4096),
    "ext2": ("mbr", "83", 1024),
    "ext4": ("gpt", "8300", 4096),
}


def run(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False,
                            **kwargs)
    if result.returncode != 0:
        sys.exit(f"run-file-systems.py: {' '.join(command)} failed:\n"
                 + result.stderr.decode(errors="replace"))
    return result.stdout.decode(errors="replace")


def load_picture_maker():
    """make-camera-card.py's definitions, without running its main()."""
    return types.SimpleNamespace(**runpy.run_path(
        os.path.join(ROOT, "bench", "make-camera-card.py"), run_name="camera_card"))


# --- Writers: each file system through its own driver ---------------------------

class Mounted:
    """A FUSE mount of an image (ntfs-3g, exfat-fuse on a loop device, fuse2fs)."""

    def __init__(self, image, kind, mount_point):
        self.mount_point, self.device, self.kind = mount_point, None, kind
        os.makedirs(mount_point, exist_ok=True)
        device = image
        if kind == "exfat":
            device = self.device = run(["losetup", "-f", "--show", image]).strip()
            command = ["mount.exfat-fuse", "-d", device, mount_point]
        elif kind == "ntfs":
            command = ["ntfs-3g", "-o", "no_detach", device, mount_point]
        else:
            command = ["fuse2fs", "-f", "-o", "fakeroot", device, mount_point]
        self.driver = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        for _ in range(1000):
            if os.path.ismount(mount_point):
                return
            time.sleep(0.01)
        sys.exit(f"run-file-systems.py: could not mount {image} as {kind}")

    def write(self, name, data, modified):
        path = os.path.join(self.mount_point, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        os.utime(path, (modified, modified))

    def remove(self, name):
        os.remove(os.path.join(self.mount_point, name))

    def close(self):
        run(["umount", self.mount_point])
        self.driver.wait()  # everything it writes is in the image now
        if self.device:
            run(["losetup", "-d", self.device])


class Mtools:
    """A FAT file system written by mtools."""

    def __init__(self, image, work):
        self.image, self.work, self.folders = image, work, set()
        os.environ["MTOOLS_SKIP_CHECK"] = "1"

    def write(self, name, data, modified):
        folder = os.path.dirname(name)
        if folder and folder not in self.folders:
            parts = folder.split("/")
            for i in range(1, len(parts) + 1):
                subprocess.run(["mmd", "-D", "s", "-i", self.image, "::/" + "/".join(parts[:i])],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            self.folders.add(folder)
        source = os.path.join(self.work, "file")
        with open(source, "wb") as out:
            out.write(data)
        os.utime(source, (modified, modified))
        run(["mcopy", "-m", "-i", self.image, source, "::/" + name])

    def remove(self, name):
        run(["mdel", "-i", self.image, "::/" + name])

    def close(self):
        pass


# --- A card's life ----------------------------------------------------------------

def make_photos(maker_module, work, seed, count):
    """`count` photos of every header kind, cached per seed."""
    cache = os.path.join(work, f"photos-{seed}")
    done = os.path.join(cache, "done")
    if not os.path.exists(done):
        shutil.rmtree(cache, ignore_errors=True)
        os.makedirs(cache)
        maker = maker_module.PictureMaker(cache, seed)
        rng = random.Random(seed)
        for i in range(count):
            kind = maker_module.KINDS[rng.randrange(len(maker_module.KINDS))]
            width = rng.choice([640, 800, 1024, 1280, 1600])
            height = width * 3 // 4
            with open(os.path.join(cache, f"{i:03d}.jpg"), "wb") as out:
                out.write(maker.make(kind, width, height))
        open(done, "w").close()
    photos = []
    for path in sorted(glob.glob(os.path.join(cache, "*.jpg"))):
        with open(path, "rb") as data:
            photos.append(data.read())
    return photos


def live_a_life(writer, photos, seed):
    """Plays the card's life; returns the truth: one entry per photo."""
    rng = random.Random(seed * 7 + 3)
    truth = []
    base = 1715508000
    names = iter(range(1, 10000))

    def photo(index):
        name = f"DCIM/100KARVX/DSC_{next(names):04d}.JPG"
        writer.write(name, photos[index], base + 2 * len(truth))
        truth.append({"path": name, "sha256": hashlib.sha256(photos[index]).hexdigest(),
                      "state": "live"})
        return len(truth) - 1

    def filler(tag):
        name = f"DATA/{tag}.BIN"
        writer.write(name, os.urandom(rng.randrange(50_000, 800_000)), base)
        return name

    first = len(photos) * 2 // 3
    fillers, written = [], []
    for index in range(first):
        fillers.append(filler(f"F{index:03d}"))
        written.append(photo(index))
    # Gaps: fillers and a few photos go; new photos are written into them.
    for name in rng.sample(fillers, len(fillers) // 2):
        writer.remove(name)
        fillers.remove(name)
    for entry in rng.sample(written, 3):
        writer.remove(truth[entry]["path"])
        truth[entry]["state"] = "deleted, then written over"
        written.remove(entry)
    for index in range(first, len(photos)):
        written.append(photo(index))
        if rng.random() < 0.5:
            fillers.append(filler(f"G{index:03d}"))
    # Deleted last: nothing is written after them.
    for entry in rng.sample(written, 4):
        writer.remove(truth[entry]["path"])
        truth[entry]["state"] = "deleted last"
    writer.close()
    return truth


def make_disk(maker_module, work, kind, seed, size_mib, photo_count):
    """The disk image of `kind` for `seed` and its truth, made once."""
    disk = os.path.join(work, f"{kind}-{seed}.img")
    truth_file = disk + ".truth.json"
    if os.path.exists(truth_file):
        with open(truth_file) as data:
            return disk, json.load(data)
    photos = make_photos(maker_module, work, seed, photo_count)
    table, part_type, cluster = KINDS[kind]
    fs_image = os.path.join(work, "fs.img")
    fs_bytes = size_mib << 20
    if os.path.exists(fs_image):
        os.remove(fs_image)
    with open(fs_image, "wb") as out:
        out.truncate(fs_bytes)
    if kind == "fat32":
        # FAT32 needs 65525 clusters at least; with fewer, mtools takes the
        # file system for FAT16 and finds no room in its root folder.
        while cluster > SECTOR and fs_bytes // cluster < 65525:
            cluster //= 2
        run(["mkfs.fat", "-F", "32", "-s", str(cluster // SECTOR), fs_image])
        writer = Mtools(fs_image, work)
    else:
        if kind == "ntfs":
            run(["mkfs.ntfs", "-q", "-F", "-Q", "-c", str(cluster), "-s", "512", fs_image])
        elif kind == "exfat":
            run(["mkfs.exfat", "-c", str(cluster), fs_image])
        else:
            run(["mke2fs", "-q", "-F", "-t", kind, "-b", str(cluster), fs_image,
                 f"{fs_bytes // 1024}k"])
        writer = Mounted(fs_image, kind, os.path.join(work, "mounted"))
    truth = live_a_life(writer, photos, seed)
    # Behind the table, at 1 MiB.
    with open(disk, "wb") as out:
        out.truncate(fs_bytes + (2 << 20))
    sectors = fs_bytes // SECTOR
    if table == "mbr":
        subprocess.run(["sfdisk", "-q", disk], input=f"start=2048, size={sectors}, "
                       f"type={part_type}\n".encode(), check=True, stdout=subprocess.DEVNULL)
    else:
        run(["sgdisk", "-o", "-n", f"1:2048:{2047 + sectors}", "-t", f"1:{part_type}", disk])
    run(["dd", f"if={fs_image}", f"of={disk}", "bs=1M", "seek=1", "conv=notrunc,sparse",
         "status=none"])
    os.remove(fs_image)
    with open(truth_file, "w") as out:
        json.dump(truth, out, indent=1)
    return disk, truth


# --- Tools and scores -------------------------------------------------------------

def timed(command, limit=600):
    line = run([os.path.join(ROOT, "bench", "time-command.py"), "--limit", str(limit),
                "--stdout", "/dev/null", "--stderr", "/dev/null", "--", *command])
    return dict(field.split("=", 1) for field in line.split())


def best_of(runs, prepare, command):
    best = None
    for _ in range(runs):
        prepare()
        cost = timed(command)
        if best is None or float(cost["wall"]) < float(best["wall"]):
            best = cost
    return best


def output_hashes(folder):
    hashes = {}
    for path in glob.glob(os.path.join(folder, "**", "*"), recursive=True):
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as data:
                hashes[os.path.relpath(path, folder)] = hashlib.sha256(data.read()).hexdigest()
    return hashes


def thumbnail_hashes(work, seed):
    """The Exif thumbnails inside the seed's photos: whole streams of their own."""
    found = set()
    for path in glob.glob(os.path.join(work, f"photos-{seed}", "*.jpg")):
        with open(path, "rb") as data:
            picture = data.read()
        start = picture.find(b"\xff\xd8\xff", 2)
        end = picture.find(b"\xff\xd9", start)
        if start > 0 and end > 0:
            found.add(hashlib.sha256(picture[start:end + 2]).hexdigest())
    return found


def same_path(recorded, expected):
    if recorded == expected:
        return True
    folder, name = os.path.split(expected)
    return (recorded.startswith(folder + "/") and len(recorded) == len(expected)
            and recorded[len(folder) + 1] == "_" and recorded[len(folder) + 2:] == name[1:])


def score(truth, outputs):
    wanted = {entry["sha256"] for entry in truth}
    return len(wanted & set(outputs.values()))


def bench_disk(build, work, kind, seed, disk, truth, peers, runs):
    cli = os.path.join(build, "karvex-cli")
    out = os.path.join(work, "out")
    row = {"kind": kind, "seed": seed, "photos": len(truth),
           "live": sum(e["state"] == "live" for e in truth),
           "deleted_last": sum(e["state"] == "deleted last" for e in truth)}

    def clear():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    carving = best_of(runs, clear, [cli, "-x", "-q", "-o", out, disk])
    carved = output_hashes(out)
    report = os.path.join(work, "report.json")

    def clear_report():
        clear()
        if os.path.exists(report):
            os.remove(report)

    recovering = best_of(runs, clear_report, [cli, "-x", "--file-systems", "--names", "original",
                                              "-q", "-o", out, "--report", report, disk])
    recovered = output_hashes(out)
    with open(report) as data:
        pictures = json.load(data)["inputs"][0]["pictures"]
    by_path = {}
    false_intact = 0
    photo_hashes = {e["sha256"] for e in truth}
    thumbs = thumbnail_hashes(work, seed)
    for picture in pictures:
        name = os.path.relpath(picture["file"], out)
        digest = recovered.get(name)
        if picture["intact"] and digest not in photo_hashes and digest not in thumbs:
            false_intact += 1
        if picture.get("source") == "file system" and picture["path"]:
            by_path.setdefault(digest, []).append(picture["path"])

    # Metadata alone.
    tsk_out = os.path.join(work, "tsk")
    shutil.rmtree(tsk_out, ignore_errors=True)
    os.makedirs(tsk_out)
    tsk = timed(["tsk_recover", "-e", "-o", "2048", disk, tsk_out])
    metadata = output_hashes(tsk_out)
    metadata_found = {e["sha256"] for e in truth} & set(metadata.values())
    # A record survives when metadata alone gives the photo back under its
    # own path: a card may hold the same photo twice, and the copy of a live
    # one says nothing of a deleted one's record.
    survives = [e for e in truth
                if any(same_path(path, e["path"]) and digest == e["sha256"]
                       for path, digest in metadata.items())]

    named = 0
    for entry in truth:
        paths = by_path.get(entry["sha256"], [])
        named += any(same_path(path, entry["path"]) for path in paths)
    live_and_surviving = [e for e in truth if e["state"] == "live" or e in survives]
    named_target = sum(
        any(same_path(p, e["path"]) for p in by_path.get(e["sha256"], []))
        for e in live_and_surviving)
    carved_found = {e["sha256"] for e in truth} & set(carved.values())
    union = len(metadata_found | carved_found)
    row.update({
        "record_survives": len(survives),
        "karvex_fs": score(truth, recovered),
        "named": named,
        "named_of_live_and_surviving": f"{named_target}/{len(live_and_surviving)}",
        "carving_alone": len(carved_found),
        "metadata_alone": len(metadata_found),
        "union": union,
        "false_intact": false_intact,
        "carve_s": float(carving["wall"]),
        "fs_s": float(recovering["wall"]),
        "ratio": float(recovering["wall"]) / max(float(carving["wall"]), 1e-9),
        "tsk_s": float(tsk["wall"]),
    })
    peer_script = os.path.join(ROOT, "bench", "peers.sh")
    for peer in peers:
        peer_out = os.path.join(work, peer)
        shutil.rmtree(peer_out, ignore_errors=True)
        os.makedirs(peer_out)
        command = run(["bash", "-c", f'source "{peer_script}"; peer_command "$1" "$2" "$3"; '
                       'printf "%s\\0" "${command[@]}"', "bash", peer, disk, peer_out])
        cost = timed([part for part in command.split("\0") if part])
        row[peer] = score(truth, output_hashes(peer_out))
        row[peer + "_s"] = float(cost["wall"])
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--work", default="/tmp/karvex-file-systems")
    parser.add_argument("--seeds", default="1,2")
    parser.add_argument("--held-out", default="101,102")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--size-mib", type=int, default=128)
    parser.add_argument("--photos", type=int, default=30)
    parser.add_argument("--peers", default="photorec,foremost")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--every-byte-stored", action="store_true")
    arguments = parser.parse_args()
    os.makedirs(arguments.work, exist_ok=True)
    os.environ["TZ"] = "UTC"
    maker_module = load_picture_maker()
    peers = [p for p in arguments.peers.split(",") if p]
    columns = ["set", "kind", "seed", "photos", "live", "deleted_last", "record_survives",
               "karvex_fs", "named_of_live_and_surviving", "carving_alone", "metadata_alone",
               "union", "false_intact", "carve_s", "fs_s", "ratio", "tsk_s"]
    for peer in peers:
        columns += [peer, peer + "_s"]
    print("\t".join(columns))
    for label, seeds in (("own", arguments.seeds), ("held-out", arguments.held_out)):
        for seed in [int(s) for s in seeds.split(",") if s]:
            for kind in arguments.kinds.split(","):
                disk, truth = make_disk(maker_module, arguments.work, kind, seed,
                                        arguments.size_mib, arguments.photos)
                if arguments.every_byte_stored:
                    stored = disk + ".stored"
                    if not os.path.exists(stored):
                        run(["cp", "--sparse=never", disk, stored])
                    disk = stored
                row = bench_disk(arguments.build, arguments.work, kind, seed, disk, truth, peers,
                                 arguments.runs)
                row["set"] = label
                print("\t".join(f"{row[c]:.3f}" if isinstance(row[c], float) else str(row[c])
                                for c in columns), flush=True)


if __name__ == "__main__":
    main()
