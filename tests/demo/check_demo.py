#!/usr/bin/env python3
"""check_demo.py SUMMARY.json SNAPSHOT.png [--found-by name]: checks what the demo's receiver reported
and the snapshot it wrote: enough video frames with rising numbers and no repeats, the 1 kHz tone at
-20 dBFS, metadata numbers that match the video's, and a 1920x1080 RGB picture whose colour bars (the
static upper part of the pattern) match the expected colours."""
import json
import struct
import sys
import zlib

BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0), (0, 0, 191),
        (0, 0, 0)]


def read_png_rgb(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 2 or interlace != 0:
        raise ValueError(f"expected 8-bit RGB, not interlaced; got depth {depth}, colour type {colour}")
    raw = zlib.decompress(idat)
    stride = width * 3
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride if kind else 0):
            a = line[i - 3] if i >= 3 else 0
            b = previous[i]
            c = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, height, rows


def main():
    summary_path, png_path = sys.argv[1], sys.argv[2]
    found_by = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--found-by" else None
    with open(summary_path) as f:
        s = json.loads([line for line in f.read().splitlines() if line.startswith("{")][-1])
    failures = []
    if found_by and s["found_by"] != found_by:
        failures.append(f"found by {s['found_by']}, expected {found_by}")
    if s["video_frames"] < 10:
        failures.append(f"only {s['video_frames']} video frames")
    if s["last_frame"] <= s["first_frame"] or s["repeats"] != 0:
        failures.append(f"frame numbers {s['first_frame']}..{s['last_frame']} with {s['repeats']} repeats")
    if abs(s["tone_hz"] - 1000) > 5:
        failures.append(f"tone at {s['tone_hz']} Hz")
    if abs(s["tone_peak_dbfs"] + 20) > 0.5:
        failures.append(f"tone peak at {s['tone_peak_dbfs']} dBFS")
    if s["metadata_frames"] < 1 or not s["metadata_numbers_match"]:
        failures.append(f"metadata: {s['metadata_frames']} frames, numbers match: {s['metadata_numbers_match']}")
    width, height, rows = read_png_rgb(png_path)
    if (width, height) != (1920, 1080):
        failures.append(f"snapshot is {width}x{height}")
    else:
        for bar, expected in enumerate(BARS):
            x0, x1 = bar * 240 + 16, bar * 240 + 224
            total, count = [0, 0, 0], 0
            for y in range(100, 620, 8):
                row = rows[y]
                for x in range(x0, x1, 4):
                    for c in range(3):
                        total[c] += abs(row[3 * x + c] - expected[c])
                    count += 1
            error = [t / count for t in total]
            if max(error) > 4:
                failures.append(f"bar {bar}: mean absolute error {error} against {expected}")
    for failure in failures:
        print("demo check:", failure)
    print("demo check:", "passed" if not failures else "FAILED", json.dumps(s))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
