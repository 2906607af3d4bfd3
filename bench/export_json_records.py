#!/usr/bin/env python3
"""Structured JSON export of an opened workbook through the Python module, beside Python's json.dumps of the same
cell records, in one run: time per cell of each, and the export's peak memory against the size of its output.

A sheet of --cells cells (a text in every fourth column, numbers elsewhere) is written with xlsxwriter. Ours runs
in a fresh process that opens the workbook and then exports it (maxBytes 16 MiB), reporting the export's seconds
and its own peak resident memory above what the process held before it (bench/peak_memory.py); the peer dumps the cell records of that answer (read
back with json.loads) with json.dumps. Each side takes the best of --rounds rounds. The ratio is json.dumps' time
over ours (above 1: we are faster).

Usage: bench/export_json_records.py [--cells 60000] [--rounds 3]
"""
import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

COLS = 20
OPTIONS = json.dumps({"maxCells": 1000000, "maxBytes": 16777216})

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import peak_memory
import cindermantle_xlsx as cx
book = cx.Workbook.open(open(sys.argv[2], "rb").read())
before = peak_memory.start()
start = time.perf_counter()
text = book.export_structured_json(sys.argv[3])
seconds = time.perf_counter() - start
after = peak_memory.peak()
if len(sys.argv) > 4:
    open(sys.argv[4], "w", encoding="utf-8").write(text)
print(json.dumps({"seconds": seconds, "peak_mb": (after - before) / 2**20, "bytes": len(text.encode())}))
"""
BENCH = Path(__file__).resolve().parent


def generate(path, cells):
    import xlsxwriter
    book = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(cells // COLS):
        for col in range(COLS):
            if col % 4 == 0:
                sheet.write_string(row, col, f"item {row}")
            else:
                sheet.write_number(row, col, row * 0.25 + col)
    book.close()


def ours(path, out, rounds):
    best = None
    for index in range(rounds):
        extra = [str(out)] if index == 0 else []
        run = subprocess.run([sys.executable, "-c", CHILD, str(BENCH), str(path), OPTIONS, *extra], capture_output=True,
                             check=True)
        answer = json.loads(run.stdout)
        best = answer if best is None else min(best, answer, key=lambda a: a["seconds"])
    return best


def peer(records, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        json.dumps(records, separators=(",", ":"), ensure_ascii=False)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=60_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path, out = Path(tmp) / "cells.xlsx", Path(tmp) / "answer.json"
        generate(path, args.cells)
        mine = ours(path, out, args.rounds)
        answer = json.loads(out.read_text(encoding="utf-8"))
        content = answer["content"]
        records = [cell for sheet in content["sheets"] for cell in sheet["cells"]]
        theirs = peer(records, args.rounds)
        count = len(records)
        print(f"structured export of {count} cells ({mine['bytes'] / 1e6:.1f} MB, truncated {content['truncated']})")
        print(f"  ours {mine['seconds'] / count * 1e6:.2f} us/cell, json.dumps of the records "
              f"{theirs / count * 1e6:.2f} us/cell, {theirs / mine['seconds']:.2f}x; "
              f"peak +{mine['peak_mb']:.1f} MB, {mine['peak_mb'] * 1024 * 1024 / mine['bytes']:.2f}x the output")


if __name__ == "__main__":
    main()
