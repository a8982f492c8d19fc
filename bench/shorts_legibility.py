#!/usr/bin/env python3
"""How a phone reads a shorts copy, measured on its own frames at their own size.

Usage: bench/shorts_legibility.py <copy.mp4> <expected lines> [band top] [band height]

The expected file holds, for frames of the copy, the terminal lines wholly in
view: "<seconds><TAB><line>" one a line. For each of those frames it prints
the share of the lines' words that tesseract reads in the band (no upscaling)
and the height of capitals, counted in rows of ink of the first letter of
each capitalised word tesseract finds (letters without descenders). Then, over
the whole copy, the largest move of the band's picture between two
consecutive frames (best shift of its row and column profiles), in pixels.
"""
import collections
import subprocess
import sys

video, expected_file = sys.argv[1], sys.argv[2]
top = int(sys.argv[3]) if len(sys.argv) > 3 else 470
height = int(sys.argv[4]) if len(sys.argv) > 4 else 920
W = 1080


def grey(t=None):
    """The band of one frame (at t seconds) or of every frame, grey."""
    args = ["ffmpeg", "-v", "error"]
    if t is not None:
        args += ["-ss", str(t)]
    args += ["-i", video]
    if t is not None:
        args += ["-frames:v", "1"]
    args += ["-vf", f"crop={W}:{height}:0:{top},format=gray", "-f", "rawvideo", "-"]
    return subprocess.run(args, check=True, capture_output=True).stdout


def ocr(t):
    png = f"/tmp/shorts-legibility-{t}.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", str(t), "-i", video, "-frames:v", "1", "-vf",
                    f"crop={W}:{height}:0:{top}", png], check=True)
    tsv = subprocess.run(["tesseract", png, "-", "--psm", "6", "tsv"], check=True,
                         capture_output=True, text=True).stdout
    words = []
    for row in tsv.splitlines()[1:]:
        f = row.split("\t")
        if len(f) == 12 and f[11].strip():
            words.append((f[11].strip(), int(f[6]), int(f[7]), int(f[8]), int(f[9])))
    return words


def capitals(pixels, words):
    background = collections.Counter(pixels).most_common(1)[0][0]
    heights = []
    for text, left, top_, w, h in words:
        core = text.strip("\"'(")
        if len(core) < 3 or core[0] not in "BCDEFHIKLMNRSTUVWXZ" or not core[1:].isalpha():
            continue
        if top_ < 6 or top_ + h > height - 6:  # a row the band's edge cuts
            continue
        first = left + (len(text) - len(core)) * w // len(text)
        cw = max(1, w // len(text))
        rows = 0
        for y in range(max(0, top_ - 4), min(height, top_ + h + 4)):
            line = pixels[y * W + first: y * W + first + cw]
            rows += any(abs(v - background) > 60 for v in line)
        heights.append(rows)
    return heights


expected = collections.defaultdict(list)
for line in open(expected_file, encoding="utf-8"):
    if line.strip():
        t, text = line.rstrip("\n").split("\t", 1)
        expected[t].append(text)

for t, lines in expected.items():
    want = collections.Counter(w for l in lines for w in l.split())
    words = ocr(t)
    got = collections.Counter(w[0] for w in words)
    read = sum(min(n, got[w]) for w, n in want.items())
    caps = sorted(capitals(grey(t), words))
    median = caps[len(caps) // 2] if caps else 0
    print(f"{t}s: OCR read {read}/{sum(want.values())} words ({100 * read / sum(want.values()):.0f}%), "
          f"capitals {median} px (median of {len(caps)}, least {caps[0] if caps else 0})")

# The largest move between consecutive frames, from the best shift of the
# band's row and column sums.
frames = grey()
size = W * height
profiles = []
for i in range(0, len(frames) - size + 1, size):
    f = frames[i:i + size]
    rows = [sum(f[y * W:(y + 1) * W:4]) for y in range(height)]
    cols = [sum(f[x:size:W * 4]) for x in range(W)]
    profiles.append((rows, cols))


def shift(a, b, most=40):
    best, at = None, 0
    n = len(a)
    for d in range(-most, most + 1):
        lo, hi = max(0, d), min(n, n + d)
        s = sum(abs(a[i] - b[i - d]) for i in range(lo, hi, 2)) / max(1, (hi - lo) // 2)
        if best is None or s < best:
            best, at = s, d
    return abs(at)


largest = 0
for (r0, c0), (r1, c1) in zip(profiles, profiles[1:]):
    if r0 == r1 and c0 == c1:
        continue
    largest = max(largest, shift(r0, r1), shift(c0, c1))
print(f"largest move between consecutive frames: {largest} px over {len(profiles)} frames")
