#!/usr/bin/env python3
"""What carrying conditional formats, data validations and comments along a row insertion adds to a save: a sheet
of --rows rows (numbers in A:C) with --parts conditional formats (one formula rule each), as many list
validations and as many comments, against the same sheet without them. Each process opens the file, inserts a row
at the top, and saves; the figures are the best of --runs fresh processes, in milliseconds, for the insertion and
the save apart. The peer is openpyxl doing the same (load, insert_rows, save) in the same run: it moves the cells
but leaves every rule, validation and comment where it was.

Usage: bench/annotation_moves_save.py [--rows 20000] [--parts 2000] [--runs 3]
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import openpyxl
from openpyxl.comments import Comment
from openpyxl.formatting.rule import FormulaRule
from openpyxl.worksheet.datavalidation import DataValidation

OURS = """
import sys, time
import cindermantle_xlsx as cx
data = open(sys.argv[1], "rb").read()
wb = cx.Workbook.open(data)
t0 = time.perf_counter()
wb.insert_rows("S", 1)
t1 = time.perf_counter()
wb.save()
t2 = time.perf_counter()
print((t1 - t0) * 1000, (t2 - t1) * 1000)
"""

PEER = """
import io, sys, time
import openpyxl
data = open(sys.argv[1], "rb").read()
wb = openpyxl.load_workbook(io.BytesIO(data))
t0 = time.perf_counter()
wb["S"].insert_rows(1)
t1 = time.perf_counter()
wb.save(io.BytesIO())
t2 = time.perf_counter()
print((t1 - t0) * 1000, (t2 - t1) * 1000)
"""


def build(path, rows, parts):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    for r in range(1, rows + 1):
        ws.append([r, r * 2, r % 7])
    step = max(1, rows // max(parts, 1))
    for k in range(parts):
        r = 2 + k * step
        ws.conditional_formatting.add(f"D{r}:D{r + step - 1}", FormulaRule(formula=[f"$A{r}>{k}"]))
        dv = DataValidation(type="list", formula1=f"$C${r}:$C${r + 2}")
        dv.add(f"E{r}")
        ws.add_data_validation(dv)
        ws.cell(r, 6).comment = Comment(f"note {k}", "bench")
    wb.save(path)


def best(script, path, runs):
    times = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True)
        times.append(tuple(float(v) for v in out.stdout.split()))
    return min(t[0] for t in times), min(t[1] for t in times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--parts", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        plain = Path(tmp) / "plain.xlsx"
        kept = Path(tmp) / "kept.xlsx"
        build(plain, args.rows, 0)
        build(kept, args.rows, args.parts)
        print(f"{'':<40}{'insert ms':>12}{'save ms':>12}")
        for label, script, path in (("ours, without the parts", OURS, plain), ("ours, with them", OURS, kept),
                                    ("openpyxl, with them (left in place)", PEER, kept)):
            insert, save = best(script, path, args.runs)
            print(f"{label:<40}{insert:>12.1f}{save:>12.1f}")


if __name__ == "__main__":
    main()
