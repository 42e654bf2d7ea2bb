#!/usr/bin/env python3
"""Scores what a carver wrote against the truth about its input.

    bench/score-recovery.py --image INPUT --manifest MANIFEST --outputs DIR
                            [--report REPORT.json]

MANIFEST is either a camera card's ("offset length sha256 state kind name",
state intact, damaged or thumbnail; see make-camera-card.py) or a carrier's
("offset length kind source": every line an intact picture). The Exif
thumbnails inside the pictures are found from their bytes as well.

Every regular file under DIR is an output, sorted into one of:
    recovered  byte for byte an intact picture (counted once per picture)
    thumbnail  byte for byte a thumbnail inside a picture
    damaged    anything else: a cut, spliced or made-up picture
With REPORT (karvex-cli's JSON report of the run), each output's `intact`
verdict is checked too: right when a recovered picture or a thumbnail (a whole
stream) is called intact and anything else is not.

Prints one line of key=value pairs: intact recovered thumbnails outputs damaged
flagged verdicts right (flagged, verdicts and right are "-" without REPORT).
"""

import argparse
import hashlib
import json
import os
import sys
from cardtools import file_sha256, thumbnail_in


def read_truth(image_path, manifest_path):
    """The SHA-256s of the intact pictures and of the thumbnails."""
    intact, thumbnails = set(), set()
    with open(image_path, "rb") as image, open(manifest_path) as manifest:
        for line in manifest:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            offset, length = int(fields[0]), int(fields[1])
            state = fields[3] if len(fields) >= 6 else "intact"
            image.seek(offset)
            picture = image.read(length)
            if len(picture) != length:
                sys.exit(f"score-recovery.py: {image_path} is shorter than its manifest")
            digest = hashlib.sha256(picture).hexdigest()
            if state == "thumbnail":
                thumbnails.add(digest)
                continue
            if state == "intact":
                intact.add(digest)
            thumbnail = thumbnail_in(picture)
            if thumbnail:
                start, size = thumbnail
                thumbnails.add(hashlib.sha256(picture[start:start + size]).hexdigest())
    return intact, thumbnails


def read_verdicts(report_path):
    """Output file name -> intact, from karvex-cli's JSON report."""
    with open(report_path) as report:
        document = json.load(report)
    verdicts = {}
    for entry in document["inputs"]:
        for picture in entry["pictures"]:
            if picture.get("file") and "intact" in picture:
                verdicts[os.path.basename(picture["file"])] = picture["intact"]
    return verdicts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--outputs", required=True)
    parser.add_argument("--report")
    arguments = parser.parse_args()

    intact, thumbnails = read_truth(arguments.image, arguments.manifest)
    verdicts = read_verdicts(arguments.report) if arguments.report else None
    recovered = set()
    outputs = thumbnail_count = damaged = flagged = verdict_count = right = 0
    for folder, _, names in os.walk(arguments.outputs):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            outputs += 1
            digest = file_sha256(path)
            whole_stream = digest in intact or digest in thumbnails
            if digest in intact:
                recovered.add(digest)
            elif digest in thumbnails:
                thumbnail_count += 1
            else:
                damaged += 1
            if verdicts is not None and name in verdicts:
                verdict_count += 1
                right += verdicts[name] == whole_stream
                flagged += not whole_stream and not verdicts[name]

    def or_dash(value):
        return value if verdicts is not None else "-"

    print(f"intact={len(intact)} recovered={len(recovered)} thumbnails={thumbnail_count} "
          f"outputs={outputs} damaged={damaged} flagged={or_dash(flagged)} "
          f"verdicts={or_dash(verdict_count)} right={or_dash(right)}")


if __name__ == "__main__":
    main()
