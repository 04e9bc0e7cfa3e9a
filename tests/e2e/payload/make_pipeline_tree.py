#!/usr/bin/env python3
"""Stages the tree that the unpacking pipeline must bring out exactly: the entry library first, many
small files spread over nested directories (so that every writer thread gets work and files finish in
another order than the stream's), empty files, names beyond ASCII, and two files larger than the
pipeline's 16 MiB of pieces in flight, whose every 32-byte line names its own offset, so that a piece
written out of order or twice shows. usage: make_pipeline_tree.py STAGE ENTRY"""
import os
import shutil
import sys

stage, entry = sys.argv[1], sys.argv[2]
shutil.rmtree(stage, ignore_errors=True)
os.makedirs(stage)
shutil.copyfile(entry, os.path.join(stage, "probe.dll"))


def put(relative, content):
    path = os.path.join(stage, *relative.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


def numbered(size, tag):
    lines = b"".join(b"%s %024d\n" % (tag, offset) for offset in range(0, size + 32, 32))
    return lines[:size]


for i in range(600):
    depth = i % 5
    directory = "/".join(f"d{i % 7}{'x' * level}" for level in range(depth))
    size = (i * 7919) % 5000 if i % 10 else 0
    put(f"{directory}/small{i}.txt" if directory else f"small{i}.txt", numbered(size, b"%06d" % i))
put("large/twenty.bin", numbered(20 * 1024 * 1024 + 17, b"large1"))
put("large/\u00fcber/seventeen \u00e9.bin".replace("\\", "/"), numbered(17 * 1024 * 1024 + 3, b"large2"))
put("\u65e5\u672c/\u0444\u0430\u0439\u043b.txt", "\u0444\u0430\u0439\u043b".encode())
put("empty/nothing.txt", b"")
