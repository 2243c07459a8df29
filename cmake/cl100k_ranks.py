#!/usr/bin/env python3
"""Turns the cl100k_base rank table of the npm package into the blob the
token counter links in.

usage: cl100k_ranks.py <cl100k_base.json> <out.bin> <out.cpp>

Blob layout (little-endian):
  "TKR1"
  u32 pattern length, pattern bytes (the pre-tokenising expression)
  u32 rank count, then per rank: u32 rank, u16 length, token bytes
  u32 special count, then per special token: u32 rank, u16 length, text bytes
"""
import base64
import json
import os
import struct
import sys


def main():
    src, out_bin, out_cpp = sys.argv[1:4]
    with open(src, encoding="utf-8") as f:
        data = json.load(f)
    ranks = []
    for line in data["bpe_ranks"].split("\n"):
        if not line:
            continue
        fields = line.split(" ")
        offset = int(fields[1])
        for i, tok in enumerate(fields[2:]):
            ranks.append((offset + i, base64.b64decode(tok)))
    if len(ranks) < 100000:
        sys.exit(f"{src}: only {len(ranks)} ranks")
    seen_tokens = set()
    for _, tok in ranks:
        if tok in seen_tokens:
            sys.exit(f"{src}: token {tok!r} listed twice")
        seen_tokens.add(tok)
    pattern = data["pat_str"].encode("utf-8")
    specials = sorted((r, t.encode("utf-8")) for t, r in data["special_tokens"].items())

    blob = bytearray(b"TKR1")
    blob += struct.pack("<I", len(pattern)) + pattern
    blob += struct.pack("<I", len(ranks))
    for rank, tok in ranks:
        blob += struct.pack("<IH", rank, len(tok)) + tok
    blob += struct.pack("<I", len(specials))
    for rank, text in specials:
        blob += struct.pack("<IH", rank, len(text)) + text

    tmp = out_bin + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    os.replace(tmp, out_bin)

    path = os.path.abspath(out_bin).replace("\\", "/")
    cpp = f"""// Generated from the npm package's rank table; do not edit.
#include <cstddef>
__asm__(
    ".section .rodata\\n"
    ".global tarnel_cl100k_blob\\n"
    ".type tarnel_cl100k_blob, @object\\n"
    ".balign 16\\n"
    "tarnel_cl100k_blob:\\n"
    ".incbin \\"{path}\\"\\n"
    ".global tarnel_cl100k_blob_end\\n"
    "tarnel_cl100k_blob_end:\\n"
    ".byte 0\\n"
    ".previous\\n");
"""
    tmp = out_cpp + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(cpp)
    os.replace(tmp, out_cpp)


if __name__ == "__main__":
    main()
