#!/usr/bin/env python3
"""Bulk reads and writes from Python: Workbook.values() beside python-calamine and fastexcel, and set_values()
plus save beside xlsxwriter and openpyxl, on the same data in the same run.

Read: a 10^6-cell sheet (50,000 rows of 20 cells, numbers in even columns and 5,000 distinct texts in odd ones)
written once with xlsxwriter. Each reader opens the file and builds every value: ours Workbook.open_path() and
values(), python-calamine from_path() and to_python(), fastexcel read_excel() and load_sheet() (its Arrow table).
Write: 10^5 rows of 10 cells (numbers and texts alike) built as Python lists before the clock starts; ours makes a
new workbook (Workbook.new where the module has it, else a tiny empty package opened), set_values() and save();
xlsxwriter writes the rows with write_row() into memory, openpyxl appends them (normal and write-only) and saves.

Every measurement runs in a fresh process: CPU time (user + system, all threads) of the work alone, imports and
data building left out; peak resident memory of the whole process. Each engine runs three times, the engines taking
turns, and the best time and memory are shown. Ratios are peer time / our time (above 1: we are faster). The
machine may be shared: compare ratios, not absolute figures.

Usage: bench/bulk_values.py [--read-rows 50000] [--write-rows 100000] [--rounds 3] [--keep DIR]
"""
import argparse
import json
import os
import subprocess
import sys
from scratch_folder import scratch_folder

READ_COLS = 20
WRITE_COLS = 10

CHILD = """
import json, resource, sys
PATH, ROWS, COLS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
{prepare}
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
start = cpu()
{work}
seconds = cpu() - start
print(json.dumps({{"seconds": seconds, "cells": cells}}))
"""

WRITE_DATA = """
rows = [[r * 1.25 + c if c % 2 == 0 else f"text {(r * COLS + c) % 5000}" for c in range(COLS)] for r in range(ROWS)]
"""

READERS = {
    "ours": ("import cindermantle_xlsx as cx", """
book = cx.Workbook.open_path(PATH)
rows = book.values(0)
cells = sum(len(row) for row in rows)
"""),
    "python-calamine": ("from python_calamine import CalamineWorkbook", """
rows = CalamineWorkbook.from_path(PATH).get_sheet_by_index(0).to_python()
cells = sum(len(row) for row in rows)
"""),
    "fastexcel": ("import fastexcel", """
table = fastexcel.read_excel(PATH).load_sheet(0, header_row=None)
cells = table.height * table.width
"""),
}

WRITERS = {
    "ours": ("import cindermantle_xlsx as cx\nEMPTY = open(PATH, 'rb').read()" + WRITE_DATA, """
new = getattr(cx.Workbook, "new", None)
book = new() if new is not None else cx.Workbook.open(EMPTY)
book.set_values(0, "A1", rows)
data = book.save()
cells = ROWS * COLS
"""),
    "xlsxwriter": ("import io, xlsxwriter" + WRITE_DATA, """
wb = xlsxwriter.Workbook(io.BytesIO(), {"in_memory": True})
ws = wb.add_worksheet()
for r, row in enumerate(rows):
    ws.write_row(r, 0, row)
wb.close()
cells = ROWS * COLS
"""),
    "openpyxl": ("import io, openpyxl" + WRITE_DATA, """
wb = openpyxl.Workbook()
ws = wb.active
for row in rows:
    ws.append(row)
wb.save(io.BytesIO())
cells = ROWS * COLS
"""),
    "openpyxl write-only": ("import io, openpyxl" + WRITE_DATA, """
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
    """The child's JSON answer, with the peak resident memory of the child alone."""
    code = CHILD.format(prepare=prepare, work=work)
    proc = subprocess.Popen([sys.executable, "-c", code, str(path), str(rows), str(cols)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={**os.environ, **ONE_THREAD})
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    if status != 0:
        raise RuntimeError(err.decode(errors="replace")[-600:])
    result = json.loads(out)
    result["peak_mb"] = usage.ru_maxrss / 1024.0
    return result


def measure(engines, path, rows, cols, rounds):
    """Best CPU seconds and least peak memory per engine, the engines taking turns in fresh processes."""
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
            old["peak_mb"] = min(old["peak_mb"], result["peak_mb"])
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


def write_empty_file(path):
    import openpyxl
    openpyxl.Workbook().save(str(path))


def report(title, best):
    print(title)
    print(f"  {'engine':<22}{'cells':>10}{'CPU s':>9}{'peak MB':>10}{'ratio':>8}")
    ours = best.get("ours")
    for name, result in best.items():
        ratio = "" if name == "ours" or ours is None else f"{result['seconds'] / ours['seconds']:.2f}"
        mb = f"{result['peak_mb']:.0f}"
        print(f"  {name:<22}{result['cells']:>10}{result['seconds']:>9.3f}{mb:>10}{ratio:>8}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--read-rows", type=int, default=50000)
    parser.add_argument("--write-rows", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep")
    args = parser.parse_args()
    folder = scratch_folder(args.keep)
    read_path = folder / f"bulk-read-{args.read_rows}x{READ_COLS}.xlsx"
    if not read_path.exists():
        write_read_file(read_path, args.read_rows)
    empty_path = folder / "empty.xlsx"
    if not empty_path.exists():
        write_empty_file(empty_path)
    report(f"open + every value of {args.read_rows * READ_COLS} cells",
           measure(READERS, read_path, args.read_rows, READ_COLS, args.rounds))
    report(f"new + {args.write_rows}x{WRITE_COLS} values + save",
           measure(WRITERS, empty_path, args.write_rows, WRITE_COLS, args.rounds))


if __name__ == "__main__":
    main()
