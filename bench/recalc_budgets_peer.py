#!/usr/bin/env python3
"""Array pivots, lookups beside a cycle and the shapes left from the last round of recalculation budgets, ours
beside formualizer on the same generated files, in one run.

Workloads (--only):
- pivot:       a 20 x 12 grid of array formulas {=SUM(IF((Data!A=$Ar)*(Data!B=c$1),Data!C))} over 10,000 and
               50,000 data rows, and a 100 x 50 grid over 20,000 rows (--pivot-rows, --wide-rows); each cell
               is also checked against the sum written here from the rows.
- month:       a 20 x 12 grid of =SUMPRODUCT((Data!A=$Ar)*(MONTH(Data!D)=c)*Data!E) over the same rows, checked
               against the rows (formualizer answers #VALUE! for MONTH of a range, so its values differ).
- cycle:       10,000 =MATCH(k+0.5,$A:$A,1) over 1 ... 10,000 in A with A10001 =SUM(C:C) and the two-cell cycle
               C1/C2, and the same without the cycle (ours only: the open must cost what it costs without it).
- band-edit:   50,000 =MATCH(Dr,$A$2:$A$3001) into 3,000 sorted bands; one lookup value set, timed as the first
               edit after recalculate() and as the median of the edits after it, each over recalculate().
- index-window: =SUM(INDEX(C:C,ROW()-6):Cr) down 20,000 rows (--window-rows).
- plan-above:  the project plan of tests/fixtures/project_plans whose lookups read the rows above (--tasks).

Each engine runs in a child process of its own, ours and formualizer's interleaved, --runs times; the best wall
and CPU seconds of each are compared (ratio: formualizer's over ours, above 1 means we are faster). Ours also
reports the cells the budget limited and the cells on cycles, and every run checks sampled cells.

Usage: bench/recalc_budgets_peer.py [--runs 5] [--only pivot,month,cycle,band-edit,index-window,plan-above]
       [--wide-peer-runs 1]
"""
import argparse
import datetime
import io
import json
import random
import subprocess
import sys
from pathlib import Path

import xlsxwriter
from xlsxwriter.utility import xl_col_to_name
from scratch_folder import scratch_folder

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "project_plans"))
import make_plans  # noqa: E402

EPOCH = datetime.date(1899, 12, 30)

OURS = r"""
import json, sys, time
import cindermantle_xlsx as cx
path, task = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
wall, cpu = time.perf_counter(), time.process_time()
book = cx.Workbook.open_recalculated(data)
out = {"load": (time.perf_counter() - wall, time.process_time() - cpu)}
calc = book.last_calculation()
out["limited"], out["cycles"] = calc.limited, calc.cycles
if task.get("edits"):
    sheet, address, first = task["edits"]
    wall = time.perf_counter()
    book.recalculate()
    out["recalc"] = time.perf_counter() - wall
    times = []
    for k in range(6):
        wall = time.perf_counter()
        mutation = book.set(sheet, address, str(first + k))
        times.append(time.perf_counter() - wall)
        out["limited"] += len(mutation.limited)
    out["first_edit"], out["later_edits"] = times[0], sorted(times[1:])[len(times[1:]) // 2]
def plain(v):
    return ["error", v.code] if isinstance(v, cx.CellError) else v
out["values"] = [plain(book.value(s, a)) for s, a in task["cells"]]
print(json.dumps(out))
"""

PEER = r"""
import json, re, sys, time
import formualizer
path, task = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
wall, cpu = time.perf_counter(), time.process_time()
book = formualizer.load_workbook_bytes(data)
book.evaluate_all()
out = {"load": (time.perf_counter() - wall, time.process_time() - cpu)}
if task.get("edits"):
    sheet, address, first = task["edits"]
    col, row = re.match(r"([A-Z]+)(\d+)", address).groups()
    number = 0
    for ch in col:
        number = number * 26 + ord(ch) - 64
    times = []
    for k in range(6):
        wall = time.perf_counter()
        book.set_value(sheet, int(row), number, float(first + k))
        book.evaluate_all()
        times.append(time.perf_counter() - wall)
    out["first_edit"], out["later_edits"] = times[0], sorted(times[1:])[len(times[1:]) // 2]
def cell(s, a):
    col, row = re.match(r"([A-Z]+)(\d+)", a).groups()
    n = 0
    for ch in col:
        n = n * 26 + ord(ch) - 64
    v = book.get_value(s, int(row), n)
    if isinstance(v, dict):
        return ["error", v.get("kind")]
    return v
out["values"] = [cell(s, a) for s, a in task["cells"]]
print(json.dumps(out))
"""


def run(code, path, task):
    done = subprocess.run([sys.executable, "-c", code, str(path), json.dumps(task)], capture_output=True, text=True)
    if done.returncode != 0:
        return {"failed": (done.stderr.strip().splitlines() or ["?"])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def close(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))
    return a == b


def write(fill):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    fill(book)
    book.close()
    return out.getvalue()


def pivot_rows(rows, side_rows, side_cols, seed=1):
    rng = random.Random(seed)
    return [(f"r{rng.randrange(side_rows)}", f"p{rng.randrange(side_cols + 2)}",
             rng.choice([rng.randint(1, 500), round(rng.random() * 100, 2)]), 45_000 + rng.randrange(730))
            for _ in range(rows)]


def pivot_book(rows, side_rows, side_cols, form):
    data = pivot_rows(rows, side_rows, side_cols)
    end = rows + 1

    def fill(book):
        sheet = book.add_worksheet("Data")
        for r, (a, b, c, d) in enumerate(data, start=1):
            sheet.write_string(r, 0, a)
            sheet.write_string(r, 1, b)
            sheet.write_number(r, 2, c)
            sheet.write_number(r, 3, d)
            sheet.write_number(r, 4, c)
        grid = book.add_worksheet("Grid")
        for j in range(side_cols):
            grid.write_string(0, 1 + j, f"p{j}")
        for i in range(side_rows):
            grid.write_string(1 + i, 0, f"r{i}")
            for j in range(side_cols):
                if form == "sum-if":
                    text = (f"=SUM(IF((Data!$A$2:$A${end}=$A{2 + i})*(Data!$B$2:$B${end}={xl_col_to_name(1 + j)}$1),"
                            f"Data!$C$2:$C${end}))")
                    grid.write_array_formula(1 + i, 1 + j, 1 + i, 1 + j, "{" + text + "}", None, 0)
                else:
                    grid.write_formula(1 + i, 1 + j, f"=SUMPRODUCT((Data!$A$2:$A${end}=$A{2 + i})*"
                                       f"(MONTH(Data!$D$2:$D${end})={j + 1})*Data!$E$2:$E${end})", None, 0)

    sums = {}
    for a, b, c, d in data:
        key = (a, b) if form == "sum-if" else (a, f"p{(EPOCH + datetime.timedelta(days=d)).month - 1}")
        sums[key] = sums.get(key, 0) + c
    cells, want = [], []
    for i in range(side_rows):
        for j in range(side_cols):
            cells.append(("Grid", f"{xl_col_to_name(1 + j)}{2 + i}"))
            want.append(sums.get((f"r{i}", f"p{j}"), 0))
    return write(fill), cells, want


def cycle_book(n, cycle):
    def fill(book):
        sheet = book.add_worksheet("S")
        for r in range(n):
            sheet.write_number(r, 0, r + 1)
            sheet.write_formula(r, 4, f"=MATCH({r + 1}+0.5,$A:$A,1)", None, 0)
        sheet.write_formula(n, 0, "=SUM(C:C)", None, 0)
        if cycle:
            sheet.write_formula(0, 2, "=C2+1", None, 0)
            sheet.write_formula(1, 2, "=C1+1", None, 0)
    step = n // 50
    cells = [("S", f"E{k}") for k in range(1, n, step)]
    return write(fill), cells, [float(k) for k in range(1, n, step)]


def band_book(n=50_000, bands=3_000):
    def fill(book):
        sheet = book.add_worksheet("S")
        for r in range(1, bands + 1):
            sheet.write_number(r, 0, r * 10)
        for r in range(1, n + 1):
            sheet.write_number(r, 3, (r * 7919) % (bands * 10) + 5)
            sheet.write_formula(r, 4, f"=MATCH(D{r + 1},$A$2:$A${bands + 1})", None, 0)
    step = n // 50
    cells = [("S", f"E{r + 1}") for r in range(1, n + 1, step)]
    want = [float(((r * 7919) % (bands * 10) + 5) // 10) for r in range(1, n + 1, step)]
    return write(fill), cells, want


def window_book(rows):
    def fill(book):
        sheet = book.add_worksheet("S")
        for r in range(1, rows + 1):
            sheet.write_number(r, 2, 45600 + (r * 7) % 100)
            if r >= 7:
                sheet.write_formula(r, 5, f"=SUM(INDEX(C:C,ROW()-6):C{r + 1})", None, 0)
    step = max(rows // 50, 1)
    cells = [("S", f"F{r + 1}") for r in range(7, rows + 1, step)]
    want = [float(sum(45600 + (x * 7) % 100 for x in range(r - 6, r + 1))) for r in range(7, rows + 1, step)]
    return write(fill), cells, want


def plan_book(tasks):
    rows = make_plans.plan_rows(tasks, "above")
    out = io.BytesIO()
    make_plans.write_plan(out, rows, "above")
    ends = make_plans.expected_ends(rows)
    step = max(tasks // 50, 1)
    cells = [("Plan", f"I{task + 1}") for task in range(1, tasks + 1, step)]
    return out.getvalue(), cells, [float(ends[task][1]) for task in range(1, tasks + 1, step)]


def best(results, key, index=None):
    values = [r[key] if index is None else r[key][index] for r in results if r.get(key) is not None]
    return min(values) if values else None


def measure(label, data, cells, want, runs, edits=None, peer=True, folder=None, peer_runs=None):
    path = folder / "book.xlsx"
    path.write_bytes(data)
    task = {"cells": cells, "edits": edits}
    ours, theirs = [], []
    for k in range(runs):
        ours.append(run(OURS, path, task))
        if peer and k < (runs if peer_runs is None else peer_runs):
            theirs.append(run(PEER, path, task))
    failed = next((r["failed"] for r in ours if "failed" in r), None)
    if failed:
        print(f"{label}: ours failed: {failed}")
        return
    wrong = sum(1 for got, w in zip(ours[-1]["values"], want) if not close(got, w))
    peer_ok = peer and bool(theirs) and all("failed" not in r for r in theirs)
    peer_differs = (sum(1 for a, b in zip(ours[-1]["values"], theirs[-1]["values"]) if not close(a, b))
                    if peer_ok else None)
    wall, cpu = best(ours, "load", 0), best(ours, "load", 1)
    line = f"{label:<44}{'open + recalc':<16}{wall:>8.3f}{cpu:>8.3f}"
    if peer_ok:
        pw, pc = best(theirs, "load", 0), best(theirs, "load", 1)
        line += f"{pw:>9.3f}{pc:>8.3f}{pw / wall:>9.2f}{pc / cpu:>9.2f}"
    else:
        line += f"{'-':>9}{'-':>8}{'-':>9}{'-':>9}"
    line += f"  limited {max(r['limited'] for r in ours)} cycles {max(r['cycles'] for r in ours)}"
    line += f", {wrong} of {len(want)} sampled cells wrong"
    if peer_differs is not None:
        line += f", formualizer differs in {peer_differs}"
    elif peer and theirs:
        line += f", formualizer failed: {theirs[-1].get('failed')}"
    print(line, flush=True)
    if edits:
        recalc = best(ours, "recalc")
        for key, what in (("first_edit", "first edit"), ("later_edits", "later edits")):
            mine = best(ours, key)
            text = f"{label:<44}{what:<16}{mine:>8.4f}{'':>8}"
            if peer_ok:
                text += f"{best(theirs, key):>9.4f}{'':>8}{best(theirs, key) / mine:>9.2f}{'':>9}"
            print(text + f"  ÷ our recalculate() ({recalc:.4f} s): {mine / recalc:.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="pivot,month,cycle,band-edit,index-window,plan-above")
    parser.add_argument("--pivot-rows", default="10000,50000")
    parser.add_argument("--wide-rows", type=int, default=20_000)
    parser.add_argument("--wide-peer-runs", type=int, default=1, help="formualizer takes about a minute a run")
    parser.add_argument("--window-rows", type=int, default=20_000)
    parser.add_argument("--tasks", type=int, default=3_000)
    args = parser.parse_args()
    only = set(args.only.split(","))
    folder = scratch_folder()
    print(f"{'workload':<44}{'timed':<16}{'ours s':>8}{'cpu':>8}{'peer s':>9}{'cpu':>8}{'wall×':>9}{'cpu×':>9}")
    for rows in (int(x) for x in args.pivot_rows.split(",")):
        if "pivot" in only:
            measure(f"SUM(IF) pivot 20x12, {rows:,} rows", *pivot_book(rows, 20, 12, "sum-if"), args.runs,
                    folder=folder)
        if "month" in only:
            measure(f"SUMPRODUCT MONTH pivot 20x12, {rows:,} rows", *pivot_book(rows, 20, 12, "month"), args.runs,
                    folder=folder)
    if "pivot" in only:
        measure(f"SUM(IF) pivot 100x50, {args.wide_rows:,} rows", *pivot_book(args.wide_rows, 100, 50, "sum-if"),
                args.runs, folder=folder, peer_runs=args.wide_peer_runs)
    if "cycle" in only:
        measure("10,000 MATCHes beside a cycle", *cycle_book(10_000, True), args.runs, peer=False, folder=folder)
        measure("10,000 MATCHes, no cycle", *cycle_book(10_000, False), args.runs, peer=False, folder=folder)
    if "band-edit" in only:
        measure("50,000 band MATCHes, an edit", *band_book(), args.runs, edits=["S", "D101", 1234], folder=folder)
    if "index-window" in only:
        measure(f"SUM(INDEX(C:C,ROW()-6):Cr), {args.window_rows:,} rows", *window_book(args.window_rows),
                args.runs, folder=folder)
    if "plan-above" in only:
        measure(f"plan over the rows above, {args.tasks:,} tasks", *plan_book(args.tasks), args.runs, folder=folder)


if __name__ == "__main__":
    main()
