#!/usr/bin/env python3
"""Rows read one at a time and rows appended: Workbook.iter_rows() beside values(), python-calamine and openpyxl,
and append() plus save beside set_values() plus save and openpyxl's append, in the same run.

Read: a sheet of 20 columns (numbers in even columns, 5,000 distinct texts in odd ones) written once with xlsxwriter,
at two row counts (by default 50,000 rows, 10^6 cells, and four times as many). Each reader first opens the file,
then, on the clock, hands out every row and counts its cells: ours values() and iter_rows() on an open Workbook;
python-calamine iter_rows() and to_python() on a sheet it has loaded; openpyxl's read-only iter_rows(values_only=True)
(which parses as it goes, so its opening is not apart from its reading). The step's CPU time is shown, and its peak
resident memory above what the process held before it (bench/peak_memory.py): iter_rows should hold about as much
at either row count, values() a list of every row.

Write: 10^5 rows of 10 values (numbers and texts alike) built as Python lists before the clock starts; ours makes
Workbook.new() and writes them with set_values() at A1, with one append(), or with one append() per 1,000 rows, then
saves; openpyxl appends them row by row (normal and write-only) and saves.

Every measurement runs in a fresh process on one thread: CPU time (user + system) of the work alone. Each engine
runs --rounds times, the engines taking turns, and the best is shown. Ratios are time / the first row's time. The
machine may be shared: compare ratios, not absolute figures.

Usage: bench/iter_rows_and_append.py [--read-rows 50000] [--write-rows 100000] [--rounds 3] [--keep DIR]
"""
import argparse
import json
import os
import subprocess
import sys

from scratch_folder import scratch_folder

HERE = os.path.dirname(os.path.abspath(__file__))
READ_COLS = 20
WRITE_COLS = 10

CHILD = """
import json, resource, sys
sys.path.insert(0, {here!r})
import peak_memory
PATH, ROWS, COLS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
{prepare}
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
base = peak_memory.start()
start = cpu()
{work}
seconds = cpu() - start
print(json.dumps({{"seconds": seconds, "cells": cells, "step_mb": (peak_memory.peak() - base) / 2**20}}))
"""

READERS = {
    "ours values()": ("import cindermantle_xlsx as cx\nbook = cx.Workbook.open_path(PATH)", """
cells = 0
for row in book.values(0):
    cells += len(row)
"""),
    "ours iter_rows()": ("import cindermantle_xlsx as cx\nbook = cx.Workbook.open_path(PATH)", """
cells = 0
for row in book.iter_rows(0):
    cells += len(row)
"""),
    "python-calamine iter_rows()": (
        "from python_calamine import CalamineWorkbook\nsheet = CalamineWorkbook.from_path(PATH).get_sheet_by_index(0)",
        """
cells = 0
for row in sheet.iter_rows():
    cells += len(row)
"""),
    "python-calamine to_python()": (
        "from python_calamine import CalamineWorkbook\nsheet = CalamineWorkbook.from_path(PATH).get_sheet_by_index(0)",
        """
cells = 0
for row in sheet.to_python():
    cells += len(row)
"""),
    "openpyxl read-only": ("import openpyxl\nbook = openpyxl.load_workbook(PATH, read_only=True)", """
cells = 0
for row in book.active.iter_rows(values_only=True):
    cells += len(row)
"""),
}

WRITE_DATA = """
rows = [[r * 1.25 + c if c % 2 == 0 else f"text {(r * COLS + c) % 5000}" for c in range(COLS)] for r in range(ROWS)]
"""

WRITERS = {
    "ours set_values()": ("import cindermantle_xlsx as cx" + WRITE_DATA, """
book = cx.Workbook.new()
book.set_values(0, "A1", rows)
data = book.save()
cells = ROWS * COLS
"""),
    "ours append()": ("import cindermantle_xlsx as cx" + WRITE_DATA, """
book = cx.Workbook.new()
book.append(0, rows)
data = book.save()
cells = ROWS * COLS
"""),
    "ours append() per 1,000 rows": ("import cindermantle_xlsx as cx" + WRITE_DATA, """
book = cx.Workbook.new()
for at in range(0, ROWS, 1000):
    book.append(0, rows[at:at + 1000])
data = book.save()
cells = ROWS * COLS
"""),
    "openpyxl append": ("import io, openpyxl" + WRITE_DATA, """
wb = openpyxl.Workbook()
ws = wb.active
for row in rows:
    ws.append(row)
wb.save(io.BytesIO())
cells = ROWS * COLS
"""),
    "openpyxl write-only append": ("import io, openpyxl" + WRITE_DATA, """
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet()
for row in rows:
    ws.append(row)
wb.save(io.BytesIO())
cells = ROWS * COLS
"""),
}

# One thread each: the peers' thread pools and any numeric library's.
ONE_THREAD = {name: "1" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                                     "RAYON_NUM_THREADS", "POLARS_MAX_THREADS")}


def run_child(prepare, work, path, rows, cols):
    code = CHILD.format(here=HERE, prepare=prepare, work=work)
    done = subprocess.run([sys.executable, "-c", code, str(path), str(rows), str(cols)], capture_output=True,
                          env={**os.environ, **ONE_THREAD})
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode(errors="replace")[-600:])
    return json.loads(done.stdout)


def measure(engines, path, rows, cols, rounds):
    """Best CPU seconds and least step memory per engine, the engines taking turns in fresh processes."""
    best = {}
    for _ in range(rounds):
        for name, (prepare, work) in engines.items():
            try:
                result = run_child(prepare, work, path, rows, cols)
            except RuntimeError as error:
                print(f"  {name}: {error}")
                continue
            old = best.setdefault(name, result)
            old["seconds"] = min(old["seconds"], result["seconds"])
            old["step_mb"] = min(old["step_mb"], result["step_mb"])
    return best


def write_read_file(path, rows):
    import xlsxwriter
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Data")
    for r in range(rows):
        for c in range(READ_COLS):
            if c % 2 == 0:
                ws.write_number(r, c, r * 1.25 + c)
            else:
                ws.write_string(r, c, f"text {(r * READ_COLS + c) % 5000}")
    wb.close()


def report(title, best):
    print(title)
    print(f"  {'engine':<32}{'cells':>10}{'CPU s':>9}{'step MB':>10}{'ratio':>8}")
    first = next(iter(best.values()), None)
    for name, result in best.items():
        ratio = f"{result['seconds'] / first['seconds']:.2f}"
        print(f"  {name:<32}{result['cells']:>10}{result['seconds']:>9.3f}{result['step_mb']:>10.0f}{ratio:>8}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--read-rows", type=int, default=50000)
    parser.add_argument("--write-rows", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep")
    args = parser.parse_args()
    folder = scratch_folder(args.keep)
    for rows in (args.read_rows, 4 * args.read_rows):
        path = folder / f"iter-rows-{rows}x{READ_COLS}.xlsx"
        if not path.exists():
            write_read_file(path, rows)
        report(f"every row of {rows * READ_COLS} cells, the file already open",
               measure(READERS, path, rows, READ_COLS, args.rounds))
    report(f"new + {args.write_rows}x{WRITE_COLS} values + save",
           measure(WRITERS, folder / "unused", args.write_rows, WRITE_COLS, args.rounds))


if __name__ == "__main__":
    main()
