#!/usr/bin/env python3
"""Golden outputs of the frame-preparation resize.

Written from the filter's description alone: a separable linear (triangle)
filter, vertical pass first, with every ratio, centre, weight, sum and
accumulation rounded to 32-bit floating point after each operation, and one
rounding (limit to 0..255, nearest, halves up) at the end. Run it to
regenerate resize_golden.json next to this file:

    python3 resize_golden.py > resize_golden.json
"""

import json
import math
import struct


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def taps(source, output):
    r = f32(source / output)
    t = max(r, 1.0)
    out = []
    for o in range(output):
        c = f32(f32(o + 0.5) * r)
        lo = min(max(math.floor(f32(c - t)), 0), source - 1)
        hi = min(max(math.ceil(f32(c + t)), lo + 1), source)
        centre = f32(c - 0.5)
        weights = []
        total = 0.0
        for i in range(lo, hi):
            w = max(0.0, f32(1.0 - abs(f32(f32(i - centre) / t))))
            weights.append(w)
            total = f32(total + w)
        weights = [f32(w / total) for w in weights]
        out.append((lo, weights))
    return out


def resize(pixels, width, height, channels, out_width, out_height):
    row = width * channels
    middle = []
    for lo, weights in taps(height, out_height):
        acc = [0.0] * row
        for k, w in enumerate(weights):
            src = pixels[(lo + k) * row:(lo + k + 1) * row]
            for i in range(row):
                acc[i] = f32(acc[i] + f32(src[i] * w))
        middle.append(acc)
    result = []
    horizontal = taps(width, out_width)
    for acc_row in middle:
        for lo, weights in horizontal:
            acc = [0.0] * channels
            for k, w in enumerate(weights):
                for c in range(channels):
                    acc[c] = f32(acc[c] + f32(acc_row[(lo + k) * channels + c] * w))
            for c in range(channels):
                v = min(max(acc[c], 0.0), 255.0)
                result.append(int(math.floor(f32(v + 0.5))))
    return result


def picture(width, height, channels, seed):
    """The same picture the test builds: (x*37 + y*91 + c*53 + seed*17) mod 256."""
    return [(x * 37 + y * 91 + c * 53 + seed * 17) % 256
            for y in range(height) for x in range(width) for c in range(channels)]


CASES = [
    # width, height, channels, out width, out height, seed
    (8, 6, 4, 4, 3, 1),      # halve
    (7, 5, 3, 3, 2, 2),      # odd ratios, RGB
    (5, 4, 4, 8, 7, 3),      # enlarge
    (16, 9, 4, 6, 4, 4),     # 8/3 and 9/4
    (3, 3, 3, 1, 1, 5),      # to one pixel
    (1, 1, 4, 2, 2, 6),      # one pixel to a video minimum
    (12, 2, 4, 12, 1, 7),    # one direction only
]


def main():
    cases = []
    for w, h, ch, ow, oh, seed in CASES:
        cases.append({"width": w, "height": h, "channels": ch, "out_width": ow, "out_height": oh, "seed": seed,
                      "expected": resize(picture(w, h, ch, seed), w, h, ch, ow, oh)})
    print(json.dumps({"cases": cases}, indent=1))


if __name__ == "__main__":
    main()
