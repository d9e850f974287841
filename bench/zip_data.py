#!/usr/bin/env python3
"""Folders for bench/zip.sh.

  zip_data.py mixed DIR    ~204 MB like a real shared folder: video-like random
                           data, text logs, photos, a mostly empty disk image and
                           2,000 small source files
  zip_data.py media DIR    ~600 MB of large photos and videos (store only)
  zip_data.py sparse DIR   5 GiB of sparse videos (no disk used)
  zip_data.py levels DIR   deflate levels 1..9 on the files of DIR that are deflated
"""
import os
import random
import sys
import time
import zlib

STORED = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".mp4", ".mkv", ".mov", ".avi", ".mp3", ".flac",
          ".ogg", ".zip", ".7z", ".rar", ".gz", ".pdf"}


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def log_text(rng, size):
    levels = ["INFO", "DEBUG", "WARN", "ERROR"]
    words = ("request served user session cache miss upload thumbnail listing token share folder "
             "timeout retry connection closed bytes sent peer address").split()
    lines, total = [], 0
    while total < size:
        line = "2024-%02d-%02d %02d:%02d:%02d.%03d [%s] %s %d %s\n" % (
            rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
            rng.randint(0, 59), rng.randint(0, 999), rng.choice(levels),
            " ".join(rng.choice(words) for _ in range(rng.randint(4, 12))), rng.randint(0, 99999),
            "10.0.%d.%d" % (rng.randint(0, 255), rng.randint(0, 255)))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def source_text(rng, i):
    body = []
    for j in range(rng.randint(40, 160)):
        body.append("    int v%d = compute_%d(arg%d, %d); /* step %d */\n" % (j, i % 97, j % 5, rng.randint(0, 1000), j))
    return ("#include <stdio.h>\n\nint function_%d(int arg0, int arg1) {\n%s    return 0;\n}\n" % (i, "".join(body))).encode()


def mixed(root):
    rng = random.Random(14)
    for i in range(3):
        put(os.path.join(root, "video", "clip%d.mp4" % i), os.urandom(40 * 1000 * 1000))
    for i in range(4):
        put(os.path.join(root, "logs", "server-%d.log" % i), log_text(rng, 8 * 1000 * 1000))
    for i in range(20):
        put(os.path.join(root, "photos", "IMG_%04d.jpg" % i), os.urandom(1000 * 1000))
    image = bytearray(24 * 1000 * 1000)
    for at in range(0, len(image), 6 * 1000 * 1000):
        image[at:at + 300 * 1000] = os.urandom(300 * 1000)
    put(os.path.join(root, "disk.img"), bytes(image))
    for i in range(2000):
        put(os.path.join(root, "src", "mod%02d" % (i % 40), "file%04d.c" % i), source_text(rng, i))


def media(root):
    for i in range(4):
        put(os.path.join(root, "film%d.mp4" % i), os.urandom(128 * 1024 * 1024))
    for i in range(10):
        put(os.path.join(root, "photo%d.jpg" % i), os.urandom(8 * 1024 * 1024))


def sparse(root):
    os.makedirs(root, exist_ok=True)
    for i in range(5):
        with open(os.path.join(root, "part%d.mkv" % i), "wb") as f:
            f.truncate(1 << 30)


def levels(root):
    data = []
    for folder, _, files in os.walk(root):
        for name in files:
            if os.path.splitext(name)[1].lower() not in STORED:
                with open(os.path.join(folder, name), "rb") as f:
                    data.append(f.read())
    total = sum(len(d) for d in data)
    print("deflated input: %.1f MB in %d files" % (total / 1e6, len(data)))
    print("%-6s %10s %12s" % ("level", "ratio", "MB/s"))
    for level in (1, 2, 3, 6, 9):
        start, out = time.process_time(), 0
        for d in data:
            c = zlib.compressobj(level, zlib.DEFLATED, -15)
            out += len(c.compress(d)) + len(c.flush())
        spent = time.process_time() - start
        print("%-6d %10.3f %12.1f" % (level, out / total, total / 1e6 / spent))


if __name__ == "__main__":
    {"mixed": mixed, "media": media, "sparse": sparse, "levels": levels}[sys.argv[1]](sys.argv[2])
