#!/usr/bin/env python3
"""Saving a workbook that nothing changed, through the Python module, beside copying its bytes in the same run.

A sheet of --cells numbers (10^6 by default) is written with xlsxwriter; each side runs in a fresh process that
opens the file and then either saves it (ours) or copies the bytes (bytes(bytearray(data))), reporting the seconds
of that step and its own peak resident memory above what the process held before it (bench/peak_memory.py). Each side takes the best of --rounds
rounds. Ratios are the copy's figure over ours (above 1: the save costs less than the copy).

Usage: bench/save_unchanged.py [--cells 1000000] [--rounds 3]
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

COLS = 10

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import peak_memory
import cindermantle_xlsx as cx
data = open(sys.argv[2], "rb").read()
book = cx.Workbook.open(data)
before = peak_memory.start()
start = time.perf_counter()
if sys.argv[3] == "save":
    out = book.save()
else:
    out = bytes(bytearray(data))
seconds = time.perf_counter() - start
after = peak_memory.peak()
assert out == data
print(json.dumps({"seconds": seconds, "peak_mb": (after - before) / 2**20}))
"""
BENCH = Path(__file__).resolve().parent


def generate(path, cells):
    import xlsxwriter
    book = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(cells // COLS):
        for col in range(COLS):
            sheet.write_number(row, col, row * 0.5 + col)
    book.close()


def run(path, what, rounds):
    best = None
    for _ in range(rounds):
        out = subprocess.run([sys.executable, "-c", CHILD, str(BENCH), str(path), what], capture_output=True, check=True)
        answer = json.loads(out.stdout)
        best = answer if best is None else min(best, answer, key=lambda a: a["seconds"])
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "numbers.xlsx"
        generate(path, args.cells)
        size = path.stat().st_size
        ours = run(path, "save", args.rounds)
        copy = run(path, "copy", args.rounds)
        print(f"unchanged save of {args.cells} numbers ({size / 1e6:.1f} MB file)")
        print(f"  ours: save {ours['seconds'] * 1e3:.2f} ms, peak +{ours['peak_mb']:.1f} MB; "
              f"copy of the bytes {copy['seconds'] * 1e3:.2f} ms, peak +{copy['peak_mb']:.1f} MB; "
              f"time ratio {copy['seconds'] / ours['seconds']:.2f}x")


if __name__ == "__main__":
    main()
