#!/usr/bin/env python3
"""A statistics sheet, ours beside formualizer on the same generated file, in one run.

The sheet (xlsxwriter, cached values 0) holds per row a group key B (one of 50) and a value C, and four formulas:
D a z-score =(C2-AVERAGE($C$2:$C$N))/STDEV.S($C$2:$C$N), E =LARGE($C$2:$C$N,k) with k the row's own, F a running
=MEDIAN($C$2:C2) and G a running =RANK(C2,$C$2:C2); beside them 50 group array formulas
{=MEDIAN(IF($B$2:$B$N=H2,$C$2:$C$N))}. Every formula reads the whole column or a window of it: read cell by cell,
the sheet costs the square of its rows.

Each child process opens the file and calculates it whole (ours open_recalculated; formualizer load_workbook_bytes
then evaluate_all), then edits one C cell four times in the same process (ours set; formualizer set_value then
evaluate_all), each edit reaching every z-score, LARGE and group median and the running windows below it. The open is
timed in that fresh process, with its peak resident memory just after it; the edit figure is the best of the second
to fourth. The engines alternate (--runs rounds; ours once per thread count given, 1 and every core by default) and
the best of each is compared; times are wall seconds with CPU seconds beside them (formualizer uses every core). Ratios
are formualizer's over ours: above 1 means we are faster or smaller. Each child reads back sampled cells after its
edits, which must agree between the engines; ours also reports the cells the budget cut.

Usage: bench/statistics_sheet_peer.py [--rows 20000] [--runs 3] [--threads 1,0]
"""
import argparse
import os
import random
import sys
import tempfile
from pathlib import Path

import xlsxwriter

sys.path.insert(0, str(Path(__file__).resolve().parent))
import formula_mix_peer  # noqa: E402
from edit_mixes_peer import column_name  # noqa: E402

GROUPS = 50
SHEET = "Stats"

OURS = r"""
import json, resource, sys, time
import cindermantle_xlsx as cx
path, plan = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
t0, c0 = time.perf_counter(), time.process_time()
book = cx.Workbook.open_recalculated(data)
opened = (time.perf_counter() - t0, time.process_time() - c0)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
limited = book.last_calculation().limited
edits = []
for row, value in plan["edits"]:
    t0, c0 = time.perf_counter(), time.process_time()
    mutation = book.set(plan["sheet"], f"C{row}", repr(value))
    edits.append((time.perf_counter() - t0, time.process_time() - c0))
    limited += len(mutation.limited)
def plain(v):
    return v if isinstance(v, (int, float, str, bool)) or v is None else str(v)
values = [plain(book.value(plan["sheet"], f"{column}{row}")) for column, row in plan["reads"]]
print(json.dumps({"open": opened, "rss": rss, "edits": edits, "values": values, "limited": limited}))
"""

PEER = r"""
import json, resource, sys, time
import formualizer
path, plan = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
t0, c0 = time.perf_counter(), time.process_time()
book = formualizer.load_workbook_bytes(data)
book.evaluate_all()
opened = (time.perf_counter() - t0, time.process_time() - c0)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
edits = []
for row, value in plan["edits"]:
    t0, c0 = time.perf_counter(), time.process_time()
    book.set_value(plan["sheet"], row, 3, value)
    book.evaluate_all()
    edits.append((time.perf_counter() - t0, time.process_time() - c0))
def column(letters):
    n = 0
    for ch in letters:
        n = n * 26 + ord(ch) - 64
    return n
errors = {"Na": "#N/A", "Div": "#DIV/0!", "Value": "#VALUE!", "Ref": "#REF!", "Name": "#NAME?", "Num": "#NUM!"}
def plain(v):
    if isinstance(v, dict) and v.get("type") == "Error":
        return errors.get(v.get("kind"), str(v))
    return v if isinstance(v, (int, float, str, bool)) or v is None else str(v)
values = [plain(book.get_value(plan["sheet"], row, column(letters))) for letters, row in plan["reads"]]
print(json.dumps({"open": opened, "rss": rss, "edits": edits, "values": values, "limited": 0}))
"""


def write_sheet(path, rows, seed=7):
    """The statistics sheet of `rows` data rows; the plan of its edits and reads."""
    rng = random.Random(seed)
    end = rows + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet(SHEET)
    for col, head in enumerate(["", "group", "value", "z", "large", "running median", "running rank", "key",
                                "group median"]):
        ws.write_string(0, col, head)
    for r in range(2, end + 1):
        ws.write_string(r - 1, 1, f"g{rng.randrange(GROUPS)}")
        ws.write_number(r - 1, 2, round(rng.gauss(100, 15), 3))
        ws.write_formula(r - 1, 3, f"=(C{r}-AVERAGE($C$2:$C${end}))/STDEV.S($C$2:$C${end})", None, 0)
        ws.write_formula(r - 1, 4, f"=LARGE($C$2:$C${end},{r - 1})", None, 0)
        ws.write_formula(r - 1, 5, f"=MEDIAN($C$2:C{r})", None, 0)
        ws.write_formula(r - 1, 6, f"=RANK(C{r},$C$2:C{r})", None, 0)
        if r - 2 < GROUPS:
            ws.write_string(r - 1, 7, f"g{r - 2}")
            ws.write_array_formula(r - 1, 8, r - 1, 8, f"{{=MEDIAN(IF($B$2:$B${end}=H{r},$C$2:$C${end}))}}", None, 0)
    wb.close()
    edited = [2 + (rows * k) // 4 + 7 for k in range(4)]
    reads = [(letter, r) for r in sorted({2, 3, rows // 2, end, *edited}) for letter in "DEFG"]
    reads += [(column_name(9), r) for r in range(2, 2 + min(GROUPS, rows), 7)]
    return {"sheet": SHEET, "edits": [(r, 55.5 + k) for k, r in enumerate(edited)], "reads": reads}


def best(results, index):
    return min(r["open"][index] for r in results)


def best_edit(results, index):
    return min(e[index] for r in results for e in r["edits"][1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1,0", help="our thread counts, comma separated (0: every core)")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp())
    path = folder / "statistics.xlsx"
    plan = write_sheet(path, args.rows)
    counts = [t for t in args.threads.split(",") if t]
    ours = {t: [] for t in counts}
    peer = []
    for _ in range(args.runs):
        for t in counts:
            env = {k: v for k, v in os.environ.items() if k != "CINDERMANTLE_THREADS"}
            if t != "0":
                env["CINDERMANTLE_THREADS"] = t
            ours[t].append(formula_mix_peer.run(OURS, path, plan, env))
        peer.append(formula_mix_peer.run(PEER, path, plan))
    print(f"statistics sheet, {args.rows:,} rows, {4 * args.rows + GROUPS:,} formulas")
    print(f"{'engine':<14}{'open s':>8}{'cpu':>8}{'MB':>6}{'wall×':>7}{'cpu×':>7}{'mem×':>6}"
          f"{'edit ms':>10}{'cpu':>9}{'wall×':>7}{'cpu×':>7}  values", flush=True)
    peer_rss = min(r["rss"] for r in peer)
    print(f"{'formualizer':<14}{best(peer, 0):>8.3f}{best(peer, 1):>8.2f}{peer_rss / 1024:>6.0f}{'':>20}"
          f"{best_edit(peer, 0) * 1e3:>10.2f}{best_edit(peer, 1) * 1e3:>9.2f}")
    for t in counts:
        results = ours[t]
        rss = min(r["rss"] for r in results)
        agree = formula_mix_peer.same(results[0]["values"], peer[0]["values"])
        line = (f"{'ours, ' + (t if t != '0' else 'all') + ' thr':<14}{best(results, 0):>8.3f}{best(results, 1):>8.2f}"
                f"{rss / 1024:>6.0f}{best(peer, 0) / best(results, 0):>7.2f}{best(peer, 1) / best(results, 1):>7.2f}"
                f"{peer_rss / rss:>6.2f}{best_edit(results, 0) * 1e3:>10.2f}{best_edit(results, 1) * 1e3:>9.2f}"
                f"{best_edit(peer, 0) / best_edit(results, 0):>7.2f}{best_edit(peer, 1) / best_edit(results, 1):>7.2f}"
                f"  {'agree' if agree else 'DIFFER'}")
        limited = max(r["limited"] for r in results)
        if limited:
            line += f"  limited {limited}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
