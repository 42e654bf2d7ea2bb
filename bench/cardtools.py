"""What the card makers and scorers under bench/ share.

Imported by the scripts beside it (`from cardtools import …`), which Python
finds because a script's own folder comes first on its path.
"""

import hashlib


def thumbnail_in(picture):
    """(offset, length) of the first whole stream inside a picture, or None."""
    start = picture.find(b"\xff\xd8\xff", 2)
    if start < 0:
        return None
    end = picture.find(b"\xff\xd9", start)
    return (start, end + 2 - start) if end > 0 else None


def file_sha256(path):
    """The SHA-256 of a file's bytes, in hexadecimal."""
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for chunk in iter(lambda: data.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()
