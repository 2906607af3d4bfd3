#!/usr/bin/env python3
"""Analyst workbooks against formualizer: the five-year monthly model, the
50,000-row sales ledger and the 5,000-row staff roster of
tests/fixtures/analyst_workbooks, each loaded and calculated whole (ours
open_recalculated, formualizer load_workbook_bytes then evaluate_all), and a
price edit that reaches every ledger row (ours set, which recalculates what it
reaches; formualizer set_value then evaluate_all).

Each measurement runs in a child process of its own and reports CPU seconds
(wall seconds beside them, since formualizer may use several threads); ours
also reports how many formulas the budget stopped, which must be none.
Ratios are formualizer's time over ours: above 1 means we are faster.

Beside them (tests/fixtures/project_plans): a 3,000-task plan whose Start looks
up the predecessor's End over the whole End column (a cycle through the
ranges, none through the values), with predecessors above ("plan") and above
and below ("plan-mix"), and the same plan written over the rows above
("plan-above"), each of which must list no cell on a cycle; and a 2,000-loan
book whose one base-rate edit reaches nearly every formula ("loans"), timed
beside our own recalculate() of the same workbook, which the edit must not
exceed (the "edit/recalc" line).

And a dashboard over a 30,000-row sales table ("dashboard",
tests/fixtures/analyst_workbooks/make_dashboard.py): a few hundred SUMIFS,
COUNTIFS and AVERAGEIFS pivot cells over the table's columns and over whole
columns, with lookups and SUMPRODUCTs. Its formulas name the table's cells by
plain references, since formualizer reads no table references.

Usage: bench/analyst_peer.py [--repeat 3] [--tasks 3000] [--loans 2000] [--sales 30000] [--only loans ...]
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path
from scratch_folder import scratch_folder

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "analyst_workbooks"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "project_plans"))
import make_dashboard  # noqa: E402
import make_plans  # noqa: E402
import make_workbooks  # noqa: E402

OURS = r"""
import json, sys, time
import cindermantle_xlsx as cx
data = open(sys.argv[1], "rb").read()
start, wall = time.process_time(), time.perf_counter()
book = cx.Workbook.open_recalculated(data)
load = (time.process_time() - start, time.perf_counter() - wall)
limited = book.last_calculation().limited
cycles = book.last_calculation().cycles
edit = whole = None
if sys.argv[2] in ("ledger", "loans"):
    start, wall = time.process_time(), time.perf_counter()
    mutation = book.set(*(("Prices", "B2", "123.45") if sys.argv[2] == "ledger" else ("Rates", "B1", "0.05")))
    edit = (time.process_time() - start, time.perf_counter() - wall)
    limited += len(mutation.limited)
if sys.argv[2] == "loans":
    start, wall = time.process_time(), time.perf_counter()
    book.recalculate()
    whole = (time.process_time() - start, time.perf_counter() - wall)
print(json.dumps({"load": load, "edit": edit, "recalculate": whole, "limited": limited, "cycles": cycles}))
"""

PEER = r"""
import json, sys, time
import formualizer
data = open(sys.argv[1], "rb").read()
start, wall = time.process_time(), time.perf_counter()
book = formualizer.load_workbook_bytes(data)
book.evaluate_all()
load = (time.process_time() - start, time.perf_counter() - wall)
edit = None
if sys.argv[2] in ("ledger", "loans"):
    start, wall = time.process_time(), time.perf_counter()
    if sys.argv[2] == "ledger":
        book.set_value("Prices", 2, 2, 123.45)
    else:
        book.set_value("Rates", 1, 2, 0.05)
    book.evaluate_all()
    edit = (time.process_time() - start, time.perf_counter() - wall)
print(json.dumps({"load": load, "edit": edit}))
"""


def run(code, path, name):
    out = subprocess.run([sys.executable, "-c", code, str(path), name], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best(results, key):
    times = [r.get(key) for r in results if r.get(key) is not None]
    return min(times, key=lambda t: t[0]) if times else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=3000)
    parser.add_argument("--loans", type=int, default=2000)
    parser.add_argument("--sales", type=int, default=make_dashboard.ROWS)
    parser.add_argument("--only", nargs="+", metavar="WORKBOOK", help="run only these workbooks (e.g. loans ledger)")
    args = parser.parse_args()
    tmp = scratch_folder()
    paths = make_workbooks.write_all(tmp)
    for name, order, lookup in [("plan", "above", "column"), ("plan-mix", "mixed", "column"),
                                ("plan-above", "above", "above")]:
        paths[name] = tmp / f"{name}.xlsx"
        make_plans.write_plan(str(paths[name]), make_plans.plan_rows(args.tasks, order), lookup)
    paths["loans"] = tmp / "loans.xlsx"
    make_plans.write_loan_book(str(paths["loans"]), args.loans)
    paths["dashboard"] = tmp / "dashboard.xlsx"
    make_dashboard.write_dashboard(paths["dashboard"], args.sales, table_refs=False)
    print(f"{'workbook':<11}{'step':<12}{'ours cpu':>10}{'wall':>8}{'peer cpu':>10}{'wall':>8}{'ratio':>7}"
          f"  limited cycles")
    for name, path in paths.items():
        if args.only and name not in args.only:
            continue
        ours = [run(OURS, path, name) for _ in range(args.repeat)]
        try:
            peer = [run(PEER, path, name) for _ in range(args.repeat)]
        except subprocess.CalledProcessError as failure:
            print(f"{name}: formualizer failed: {failure.stderr.strip().splitlines()[-1:]}")
            peer = None
        for step in ("load", "edit", "recalculate"):
            mine = best(ours, step)
            if mine is None:
                continue
            theirs = best(peer, step) if peer else None
            ratio = f"{theirs[0] / mine[0]:.2f}" if theirs else "-"
            peer_cells = f"{theirs[0]:>10.3f}{theirs[1]:>8.3f}" if theirs else f"{'-':>10}{'-':>8}"
            print(f"{name:<11}{step:<12}{mine[0]:>10.3f}{mine[1]:>8.3f}{peer_cells}{ratio:>7}  "
                  f"{max(r['limited'] for r in ours):>7} {max(r['cycles'] for r in ours):>6}")
        if best(ours, "recalculate") is not None:
            print(f"{name:<11}{'edit/recalc':<12}{best(ours, 'edit')[0] / best(ours, 'recalculate')[0]:>10.2f}")


if __name__ == "__main__":
    main()
