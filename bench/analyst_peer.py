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

Usage: bench/analyst_peer.py [--repeat 3]
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "analyst_workbooks"))
import make_workbooks  # noqa: E402

OURS = r"""
import json, sys, time
import cindermantle_xlsx as cx
data = open(sys.argv[1], "rb").read()
start, wall = time.process_time(), time.perf_counter()
book = cx.Workbook.open_recalculated(data)
load = (time.process_time() - start, time.perf_counter() - wall)
limited = book.last_calculation().limited
edit = None
if sys.argv[2] == "ledger":
    start, wall = time.process_time(), time.perf_counter()
    mutation = book.set("Prices", "B2", "123.45")
    edit = (time.process_time() - start, time.perf_counter() - wall)
    limited += len(mutation.limited)
print(json.dumps({"load": load, "edit": edit, "limited": limited}))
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
if sys.argv[2] == "ledger":
    start, wall = time.process_time(), time.perf_counter()
    book.set_value("Prices", 2, 2, 123.45)
    book.evaluate_all()
    edit = (time.process_time() - start, time.perf_counter() - wall)
print(json.dumps({"load": load, "edit": edit}))
"""


def run(code, path, name):
    out = subprocess.run([sys.executable, "-c", code, str(path), name], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best(results, key):
    times = [r[key] for r in results if r[key] is not None]
    return min(times, key=lambda t: t[0]) if times else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    paths = make_workbooks.write_all(Path(tempfile.mkdtemp()))
    print(f"{'workbook':<9}{'step':<7}{'ours cpu':>10}{'wall':>8}{'peer cpu':>10}{'wall':>8}{'ratio':>7}  limited")
    for name, path in paths.items():
        ours = [run(OURS, path, name) for _ in range(args.repeat)]
        try:
            peer = [run(PEER, path, name) for _ in range(args.repeat)]
        except subprocess.CalledProcessError as failure:
            print(f"{name}: formualizer failed: {failure.stderr.strip().splitlines()[-1:]}")
            peer = None
        for step in ("load", "edit"):
            mine = best(ours, step)
            if mine is None:
                continue
            theirs = best(peer, step) if peer else None
            ratio = f"{theirs[0] / mine[0]:.2f}" if theirs else "-"
            peer_cells = f"{theirs[0]:>10.3f}{theirs[1]:>8.3f}" if theirs else f"{'-':>10}{'-':>8}"
            print(f"{name:<9}{step:<7}{mine[0]:>10.3f}{mine[1]:>8.3f}{peer_cells}{ratio:>7}  "
                  f"{max(r['limited'] for r in ours)}")


if __name__ == "__main__":
    main()
