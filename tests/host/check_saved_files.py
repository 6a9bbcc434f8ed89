#!/usr/bin/env python3
"""Decodes the files the test host saved with the peer decoder
(opj_decompress) and compares them with the host's images, which the host
wrote beside them as NAME.ref.pgm or NAME.ref.ppm: files with "lossless" in
their name must come back exactly, the others within 25 dB PSNR.

Usage: check_saved_files.py FOLDER    (exit 77 when the peer is missing)
"""
import glob
import math
import os
import shutil
import subprocess
import sys
import tempfile


def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    magic, width, height, top = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    channels = 3 if magic == b"P6" else 1
    size = 2 if top > 255 else 1
    raw = data[at:at + width * height * channels * size]
    if size == 2:
        samples = [raw[i] << 8 | raw[i + 1] for i in range(0, len(raw), 2)]
    else:
        samples = list(raw)
    return width, height, channels, top, samples


def psnr(a, b, top):
    err = sum((x - y) ** 2 for x, y in zip(a, b))
    return 99.0 if err == 0 else 10 * math.log10(top * top * len(a) / err)


def main():
    folder = sys.argv[1]
    peer = shutil.which("opj_decompress")
    if not peer:
        print("opj_decompress not found")
        return 77
    references = sorted(glob.glob(os.path.join(folder, "*.ref.p[gp]m")))
    if not references:
        print("no saved files in", folder)
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for ref in references:
            saved = ref[: -len(".ref.pgm")]
            out = os.path.join(work, os.path.basename(saved) + ref[-4:])
            run = subprocess.run([peer, "-i", saved, "-o", out], capture_output=True, text=True)
            if run.returncode != 0 or not os.path.exists(out):
                print("FAIL", os.path.basename(saved), "not decoded:", run.stderr.strip()[-200:])
                failures += 1
                continue
            w1, h1, c1, top1, a = read_pnm(ref)
            w2, h2, c2, top2, b = read_pnm(out)
            if (w1, h1, c1, top1) != (w2, h2, c2, top2):
                print("FAIL", os.path.basename(saved), "is", (w2, h2, c2, top2), "not", (w1, h1, c1, top1))
                failures += 1
                continue
            quality = psnr(a, b, top1)
            wanted = 99.0 if "lossless" in os.path.basename(saved) else 25.0
            verdict = "ok  " if quality >= wanted else "FAIL"
            failures += quality < wanted
            print(verdict, os.path.basename(saved), "%dx%dx%d" % (w1, h1, c1), "PSNR %.1f dB" % quality)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
