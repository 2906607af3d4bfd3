#!/usr/bin/env python3
"""Formulas over big ranges, ours beside formualizer on the same generated files in one run.

Workloads (each a workbook written by xlsxwriter with cached values 0):
- aggregates: a 25,000-row sheet (A a region among four, B a unique key, C and D amounts) and
  300 formulas in column F: SUM and COUNT over whole columns of the data, SUMIFS by region and
  VLOOKUP of a key, 75 of each; open and full recalculation.
- watched-edit: the same sheet with 300 COUNT formulas over B1:B25000; one cell inside the range
  is set and the workbook recalculated (ours: Workbook.set; formualizer: set_value then
  evaluate_all), the median of several edits.
- running: a running total C = SUM(B$1:Br) and a per-row D = SUMIFS(B:B,A:A,Ar) in every row, at
  4,000 and 100,000 rows; open and full recalculation.
- simple-aggregates: the 10^6-formula workbook of recalc_peer.py (B = A*2) with 30 aggregates
  over its whole columns (SUM, COUNT, AVERAGE, MIN, MAX, SUMIFS); open and full recalculation.
- running-formulas: a running total over a column of formulas, B = A*2 and C = SUM($B$1:Br), at
  4,000, 16,000 and 100,000 rows; open and full recalculation, and the full recalculation alone
  (ours: recalculate() on a workbook opened without one; formualizer: its first evaluate_all after
  loading).
- lookup-edit: 300 VLOOKUP(key,A1:B25000,2,FALSE) and one cell of column B (not the key column)
  set, the median of several edits; then one cell of the key column A.
- lookup-one: the same with a single VLOOKUP.
- aggregates-edit: the aggregates workbook with one amount in column C set.
- chain-edit: a chain of 10^5 cells (A1 a number, Ar = A(r-1)+1) whose head is set.

Every run checks that both engines give the same values in the formula cells it samples. Times are
CPU seconds of a child process each; runs of the two engines alternate and the medians are compared
(the machine may be shared). Ratios are formualizer's time over ours; the last columns are each
engine's peak resident memory (the child's maximum RSS, of the last run).

Usage: bench/range_aggregates_peer.py [--runs 5] [--only aggregates,watched-edit,running,simple,
    running-formulas,lookup-edit,lookup-one,aggregates-edit,chain-edit]
"""
import argparse
import json
import statistics
import subprocess
import sys

import xlsxwriter
from scratch_folder import scratch_folder

REGIONS = ["north", "south", "east", "west"]
DATA_ROWS = 25_000


def write_aggregates(path):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    n = DATA_ROWS
    formulas = []
    for i in range(300):
        kind = i % 4
        if kind == 0:
            formulas.append(f"=SUM(C1:C{n})" if i % 8 == 0 else f"=SUM(D1:D{n})")
        elif kind == 1:
            formulas.append(f"=COUNT(B1:B{n})" if i % 8 == 1 else f"=COUNT(A1:D{n})")
        elif kind == 2:
            formulas.append(f'=SUMIFS(C1:C{n},A1:A{n},"{REGIONS[(i // 4) % 4]}",D1:D{n},">{i % 50}")')
        else:
            formulas.append(f"=VLOOKUP({(i * 83) % n + 1},B1:D{n},2,FALSE)")
    # constant_memory writes rows in order: data and formulas row by row.
    for r in range(n):
        ws.write_string(r, 0, REGIONS[r % 4])
        ws.write_number(r, 1, r + 1)
        ws.write_number(r, 2, (r * 13) % 1000 * 0.5)
        ws.write_number(r, 3, (r * 7) % 100)
        if r < len(formulas):
            ws.write_formula(r, 5, formulas[r], None, 0)
    wb.close()
    return [(r, 5) for r in range(300)]


def write_watched(path):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    n = DATA_ROWS
    for r in range(n):
        ws.write_number(r, 1, r + 1)
        if r < 300:
            ws.write_formula(r, 5, f"=COUNT(B1:B{n})", None, 0)
    wb.close()
    return [(r, 5) for r in range(300)]


def write_running(path, rows):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for r in range(rows):
        ws.write_string(r, 0, REGIONS[r % 4])
        ws.write_number(r, 1, (r * 13) % 1000 * 0.5)
        ws.write_formula(r, 2, f"=SUM(B$1:B{r + 1})", None, 0)
        ws.write_formula(r, 3, f"=SUMIFS(B:B,A:A,A{r + 1})", None, 0)
    wb.close()
    step = max(rows // 50, 1)
    return [(r, c) for r in range(0, rows, step) for c in (2, 3)] + [(rows - 1, 2), (rows - 1, 3)]


def write_running_formulas(path, rows):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for r in range(rows):
        ws.write_number(r, 0, (r * 13) % 1000 * 0.5)
        ws.write_formula(r, 1, f"=A{r + 1}*2", None, 0)
        ws.write_formula(r, 2, f"=SUM($B$1:B{r + 1})", None, 0)
    wb.close()
    step = max(rows // 50, 1)
    return [(r, c) for r in range(0, rows, step) for c in (1, 2)] + [(rows - 1, 2)]


def write_lookups(path, count=300):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    n = DATA_ROWS
    for r in range(n):
        ws.write_number(r, 0, r + 1)
        ws.write_number(r, 1, (r * 13) % 1000 * 0.5)
        if r < count:
            ws.write_formula(r, 3, f"=VLOOKUP({(r * 83) % n + 1},A1:B{n},2,FALSE)", None, 0)
    wb.close()
    return [(r, 3) for r in range(count)]


def write_chain(path, rows):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    ws.write_number(0, 0, 1)
    for r in range(1, rows):
        ws.write_formula(r, 0, f"=A{r}+1", None, 0)
    wb.close()
    return [(rows - 1, 0), (rows // 2, 0)]


AGGREGATES = ["SUM(A:A)", "SUM(B:B)", "COUNT(A:A)", "COUNT(B:B)", "AVERAGE(A:A)", "AVERAGE(B:B)",
              "MIN(A:A)", "MAX(B:B)", "SUMIFS(B:B,A:A,\">950000\")", "COUNTIFS(A:A,\"<1000\")"]


def write_simple(path, count):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for row in range(count):
        ws.write_number(row, 0, row)
        ws.write_formula(row, 1, f"=A{row + 1}*2", None, 0)
        if row < 30:
            ws.write_formula(row, 3, "=" + AGGREGATES[row % len(AGGREGATES)], None, 0)
    wb.close()
    return [(r, 3) for r in range(30)] + [(count - 1, 1)]


# Each runner gets the file and a JSON list of 0-based (row, column) cells to report, and an
# optional edit (row, column, first value) or "recalc" (time the full recalculation alone); it
# prints the seconds and the values.
OURS = """
import json, statistics, sys, time
import cindermantle_xlsx as cx
data = open(sys.argv[1], "rb").read()
cells = json.loads(sys.argv[2])
edit = json.loads(sys.argv[3])
def name(r, c):
    letters = ""
    c += 1
    while c:
        c, rem = divmod(c - 1, 26)
        letters = chr(65 + rem) + letters
    return f"{letters}{r + 1}"
if edit == "recalc":
    wb = cx.Workbook.open(data)
    start = time.process_time()
    wb.recalculate()
else:
    start = time.process_time()
    wb = cx.Workbook.open_recalculated(data)
seconds = time.process_time() - start
edits = []
if isinstance(edit, list):
    r, c, v = edit
    for k in range(9):
        start = time.process_time()
        wb.set(0, name(r, c), str(v + k))
        edits.append(time.process_time() - start)
def plain(v):
    return v if isinstance(v, (int, float, str, bool)) or v is None else str(v)
values = [plain(wb.value(0, name(r, c))) for r, c in cells]
import resource
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"seconds": seconds, "edit": statistics.median(edits) if edits else None, "values": values,
                  "rss": rss}))
"""

FORMUALIZER = """
import json, statistics, sys, time
import formualizer
data = open(sys.argv[1], "rb").read()
cells = json.loads(sys.argv[2])
edit = json.loads(sys.argv[3])
start = time.process_time()
wb = formualizer.load_workbook_bytes(data)
if edit == "recalc":
    start = time.process_time()
wb.evaluate_all()
seconds = time.process_time() - start
sheet = wb.sheet_names[0]
edits = []
if isinstance(edit, list):
    r, c, v = edit
    for k in range(9):
        start = time.process_time()
        wb.set_value(sheet, r + 1, c + 1, float(v + k))
        wb.evaluate_all()
        edits.append(time.process_time() - start)
def plain(v):
    return v if isinstance(v, (int, float, str, bool)) or v is None else str(v)
values = [plain(wb.get_value(sheet, r + 1, c + 1)) for r, c in cells]
import resource
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"seconds": seconds, "edit": statistics.median(edits) if edits else None, "values": values,
                  "rss": rss}))
"""


def run(code, path, cells, edit):
    out = subprocess.run([sys.executable, "-c", code, str(path), json.dumps(cells), json.dumps(edit)],
                         check=True, capture_output=True).stdout
    return json.loads(out.decode().strip().splitlines()[-1])


def same(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))
    return a == b


def compare(label, path, cells, runs, edit=None):
    ours, peer = [], []
    for _ in range(runs):
        ours.append(run(OURS, path, cells, edit))
        peer.append(run(FORMUALIZER, path, cells, edit))
    mismatches = [(cells[i], a, b) for i, (a, b) in enumerate(zip(ours[-1]["values"], peer[-1]["values"]))
                  if not same(a, b)]
    key = "edit" if isinstance(edit, list) else "seconds"
    mine = statistics.median(r[key] for r in ours)
    theirs = statistics.median(r[key] for r in peer)
    what = {"edit": "set + recalc", "seconds": "recalculate()" if edit == "recalc" else "open + recalc"}[key]
    print(f"{label:<38}{what:<15}{mine * 1e3:>10.3f}{theirs * 1e3:>16.3f}{theirs / max(mine, 1e-9):>8.2f}"
          f"  {'same' if not mismatches else 'DIFFERENT ' + repr(mismatches[:3])}"
          f"  {ours[-1]['rss']:.0f} MB / {peer[-1]['rss']:.0f} MB", flush=True)
    return mine, theirs, mismatches


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="aggregates,watched-edit,running,simple,running-formulas,"
                        "lookup-edit,lookup-one,aggregates-edit,chain-edit")
    parser.add_argument("--rows", default="4000,16000,100000", help="running-formulas sizes")
    args = parser.parse_args()
    only = set(args.only.split(","))
    folder = scratch_folder()
    print(f"{'workload':<38}{'timed':<15}{'ours ms':>10}{'formualizer ms':>16}{'ratio':>8}  values", flush=True)
    if "aggregates" in only:
        path = folder / "aggregates.xlsx"
        cells = write_aggregates(path)
        compare("300 aggregates over 25,000 rows", path, cells, args.runs)
    if "watched-edit" in only:
        path = folder / "watched.xlsx"
        cells = write_watched(path)
        compare("edit inside a range 300 COUNTs read", path, cells, args.runs, edit=[99, 1, 7])
    if "running" in only:
        for rows in (4_000, 100_000):
            path = folder / f"running-{rows}.xlsx"
            cells = write_running(path, rows)
            compare(f"running totals, {rows:,} rows", path, cells, args.runs)
    if "simple" in only:
        path = folder / "simple.xlsx"
        cells = write_simple(path, 1_000_000)
        compare("10^6 formulas + 30 aggregates", path, cells, args.runs)
    if "running-formulas" in only:
        for rows in (int(x) for x in args.rows.split(",")):
            path = folder / f"running-formulas-{rows}.xlsx"
            cells = write_running_formulas(path, rows)
            compare(f"running totals of formulas, {rows:,}", path, cells, args.runs)
            compare(f"running totals of formulas, {rows:,}", path, cells, args.runs, edit="recalc")
    if "lookup-edit" in only:
        path = folder / "lookups.xlsx"
        cells = write_lookups(path)
        compare("edit beside 300 VLOOKUP keys", path, cells, args.runs, edit=[99, 1, 7])
        compare("edit of a key under 300 VLOOKUPs", path, cells, args.runs, edit=[99, 0, 7])
    if "lookup-one" in only:
        path = folder / "lookup-one.xlsx"
        cells = write_lookups(path, count=1)
        compare("edit beside one VLOOKUP's keys", path, cells, args.runs, edit=[99, 1, 7])
        compare("edit of a key under one VLOOKUP", path, cells, args.runs, edit=[99, 0, 7])
    if "aggregates-edit" in only:
        path = folder / "aggregates.xlsx"
        cells = write_aggregates(path)
        compare("edit under 300 aggregates", path, cells, args.runs, edit=[99, 2, 7])
    if "chain-edit" in only:
        path = folder / "chain.xlsx"
        cells = write_chain(path, 100_000)
        compare("head edit of a 10^5-cell chain", path, cells, args.runs, edit=[0, 0, 7])


if __name__ == "__main__":
    main()
