#!/usr/bin/env python3
"""Undo, redo and accepted proposals beside the edit they repeat and a whole recalculation, ours alone.

Workloads (--only):
- cut:   2,000 rows of a product of two columns shifted by the row's own input (=SUMPRODUCT($A$1:$A$N,$B$1:$B$N+Dr)),
         --cut-rows data rows, so that calculating every product passes the budget and most are cut, with a running
         total of the first products; one input of a calculated product is set, undone, redone, undone again, and
         set through an accepted proposal. Each step reaches the one product and the total.
- plain: --rows rows of =B2*2+C2 and a running total window =SUM(Dr:Dr+9), nothing cut; the first undo and redo
         after a set and the later ones.
- rows:  the plain workbook, opened as it is (no document built yet, nobody listening); a row inserted at the top
         (every formula rewritten), the first undo and redo of it and the next ones, then a proposal accepted after
         a row insertion and after its undo; last, on the file opened again, a row inserted and undone and the
         document read (state_as_update), which builds it and replays the two steps kept for it.
Each child process (one engine thread) opens the file (open_recalculated; rows: open), times recalculate(), then
each step; CPU and wall seconds, best of --runs fresh processes. Every step's time is printed beside recalculate()'s as a share (below 1: the step
costs less than a whole recalculation). The machine may be shared: the figures of one run compare with each other.

Usage: bench/undo_reach.py [--runs 3] [--only cut,plain,rows] [--cut-rows 20000] [--rows 100000]
"""
import argparse
import io
import json
import os
import subprocess
import sys

import xlsxwriter
from scratch_folder import scratch_folder

# What every child starts with: the file's bytes, the cell and texts it edits, and the timer.
PRELUDE = r"""
import json, sys, time
import cindermantle_xlsx as cx
data = open(sys.argv[1], "rb").read()
cell, texts = sys.argv[2], json.loads(sys.argv[3])
out = {}
def timed(name, call):
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    out[name] = (time.perf_counter() - wall, time.process_time() - cpu)
    return result
"""

CHILD = PRELUDE + r"""
book = cx.Workbook.open_recalculated(data)
out["cut"] = book.last_calculation().limited
timed("recalculate", book.recalculate)
timed("set", lambda: book.set("S", cell, texts[0]))
timed("first undo", book.undo)
timed("first redo", book.redo)
timed("undo", book.undo)
timed("redo", book.redo)
proposal = book.propose("bench", [("S", cell, texts[1])])
timed("accept", lambda: book.accept_proposal(proposal.id))
timed("set again", lambda: book.set("S", cell, texts[2]))
out["value"] = book.value("S", "H1")
print(json.dumps(out))
"""

STEPS = ["set", "first undo", "first redo", "undo", "redo", "accept", "set again"]

ROWS_CHILD = PRELUDE + r"""
book = cx.Workbook.open(data)
out["cut"] = 0
book.recalculate()  # the first one also builds the formula graph; the share is of a recalculation alone
timed("recalculate", book.recalculate)
timed("insert_rows", lambda: book.insert_rows("S", 1))
timed("first undo", book.undo)
timed("first redo", book.redo)
timed("undo", book.undo)
timed("redo", book.redo)
book.insert_rows("S", 1)
proposal = book.propose("bench", [("S", cell, texts[1])])
timed("accept after insert", lambda: book.accept_proposal(proposal.id))
book.undo()
book.undo()
proposal = book.propose("bench", [("S", cell, texts[2])])
timed("accept after undo", lambda: book.accept_proposal(proposal.id))
out["value"] = book.value("S", "H2")  # one row stands inserted above the sum
book = cx.Workbook.open(data)
book.insert_rows("S", 1)
book.undo()
timed("state_as_update", book.state_as_update)
print(json.dumps(out))
"""

ROWS_STEPS = ["insert_rows", "first undo", "first redo", "undo", "redo", "accept after insert", "accept after undo",
              "state_as_update"]


def cut_book(rows):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("S")
    for row in range(1, rows + 1):
        sheet.write_number(f"A{row}", row % 7)
        sheet.write_number(f"B{row}", (row * 3) % 11)
    for row in range(1, 2001):
        sheet.write_number(f"D{row}", row)
        sheet.write_formula(f"E{row}", f"=SUMPRODUCT($A$1:$A${rows},$B$1:$B${rows}+D{row})", None, 0)
    sheet.write_formula("H1", "=SUM(E1:E100)", None, 0)
    book.close()
    return out.getvalue(), "D5"


def plain_book(rows):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True, "constant_memory": True})
    sheet = book.add_worksheet("S")
    for r in range(1, rows + 1):
        sheet.write_number(r - 1, 1, r % 97)
        sheet.write_number(r - 1, 2, r % 13)
        sheet.write_formula(r - 1, 3, f"=B{r}*2+C{r}", None, 0)
        sheet.write_formula(r - 1, 4, f"=SUM(D{r}:D{r + 9})", None, 0)
    sheet.write_formula(0, 7, "=SUM(D1:D100)", None, 0)
    book.close()
    return out.getvalue(), "B50"


def run(path, cell, child=CHILD):
    done = subprocess.run([sys.executable, "-c", child, path, cell, json.dumps(["7", "8", "9"])],
                          capture_output=True, text=True, env=dict(os.environ, CINDERMANTLE_THREADS="1"))
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="cut,plain,rows")
    parser.add_argument("--cut-rows", type=int, default=20_000)
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()
    folder = scratch_folder()
    for name in args.only.split(","):
        data, cell = cut_book(args.cut_rows) if name == "cut" else plain_book(args.rows)
        path = f"{folder}/{name}.xlsx"
        with open(path, "wb") as f:
            f.write(data)
        steps = ROWS_STEPS if name == "rows" else STEPS
        results = [run(path, cell, ROWS_CHILD if name == "rows" else CHILD) for _ in range(args.runs)]
        values = {json.dumps(r["value"]) for r in results}
        assert len(values) == 1, values
        best = {k: (min(r[k][0] for r in results), min(r[k][1] for r in results))
                for k in ["recalculate", *steps]}
        print(f"{name}: {results[0]['cut']:,} cells cut; recalculate() {best['recalculate'][0] * 1e3:.2f} ms wall, "
              f"{best['recalculate'][1] * 1e3:.2f} ms cpu")
        print(f"  {'step':<22}{'wall ms':>10}{'cpu ms':>10}{'share of recalculate()':>24}")
        for step in steps:
            wall, cpu = best[step]
            print(f"  {step:<22}{wall * 1e3:>10.2f}{cpu * 1e3:>10.2f}{cpu / max(best['recalculate'][1], 1e-9):>24.3f}")


if __name__ == "__main__":
    main()
