#!/usr/bin/env python3
"""Scores what a carver wrote from a card made by make-fs-card.py against the
card's manifest.

    bench/score-fs-card.py --manifest MANIFEST --outputs DIR [--report REPORT.json]
                           [--misses]

Every regular file under DIR is compared by SHA-256 with the manifest's
pictures. REPORT, karvex-cli's JSON report of the run, gives each output's
`intact` verdict. Prints one line of key=value pairs:
    fragmented=R/P   live photos stored in several runs, recovered byte-exact
    contiguous=R/P   live photos stored in one run, recovered byte-exact
    deleted=N        deleted pictures recovered whole (right, not required)
    thumbnails=N     outputs that are an Exif thumbnail of a picture
    others=N         outputs that are no picture of the card (cut, spliced,
                     made up)
    false_intact=N   of those, the ones the report calls intact ("-" without
                     REPORT)
With --misses, one line per live photo not recovered follows: its state, kind,
number of runs and name.
"""

import argparse
import json
import os
from cardtools import file_sha256


def read_manifest(path):
    pictures = []
    with open(path) as manifest:
        for line in manifest:
            if line.startswith("#") or not line.strip():
                continue
            state, kind, digest, length, runs, name = line.split(maxsplit=5)
            pictures.append({"state": state, "kind": kind, "sha256": digest,
                             "length": int(length), "runs": runs, "name": name.strip()})
    return pictures


def read_verdicts(report_path):
    with open(report_path) as report:
        document = json.load(report)
    verdicts = {}
    for entry in document["inputs"]:
        for picture in entry["pictures"]:
            if picture.get("file"):
                verdicts[os.path.basename(picture["file"])] = picture.get("intact")
    return verdicts


def score(manifest_path, outputs, report_path=None):
    pictures = read_manifest(manifest_path)
    by_hash = {}
    for picture in pictures:
        by_hash.setdefault(picture["sha256"], picture)
    verdicts = read_verdicts(report_path) if report_path else None
    found, deleted, thumbnails, others, false_intact = set(), set(), 0, 0, 0
    other_names = []
    for folder, _, names in os.walk(outputs):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            picture = by_hash.get(file_sha256(path))
            state = picture["state"] if picture else None
            if state in ("fragmented", "contiguous"):
                found.add(picture["sha256"])
            elif state == "deleted":
                deleted.add(picture["sha256"])
            elif state == "thumbnail":
                thumbnails += 1
            else:
                others += 1
                other_names.append(name)
                if verdicts is not None and verdicts.get(name) is True:
                    false_intact += 1
    counts = {}
    for state in ("fragmented", "contiguous"):
        live = [p for p in pictures if p["state"] == state]
        counts[state] = (sum(p["sha256"] in found for p in live), len(live))
    misses = [p for p in pictures
              if p["state"] in ("fragmented", "contiguous") and p["sha256"] not in found]
    return {
        "fragmented": counts["fragmented"],
        "contiguous": counts["contiguous"],
        "deleted": len(deleted),
        "thumbnails": thumbnails,
        "others": others,
        "false_intact": false_intact if verdicts is not None else None,
        "misses": misses,
        "other_names": other_names,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--outputs", required=True)
    parser.add_argument("--report")
    parser.add_argument("--misses", action="store_true")
    arguments = parser.parse_args()
    result = score(arguments.manifest, arguments.outputs, arguments.report)
    false_intact = "-" if result["false_intact"] is None else result["false_intact"]
    print("fragmented=%d/%d contiguous=%d/%d deleted=%d thumbnails=%d others=%d false_intact=%s"
          % (*result["fragmented"], *result["contiguous"], result["deleted"],
             result["thumbnails"], result["others"], false_intact))
    if arguments.misses:
        for picture in result["misses"]:
            print(f"missed {picture['state']} {picture['kind']} "
                  f"{picture['runs'].count(',') + 1} {picture['name']}")


if __name__ == "__main__":
    main()
