#!/usr/bin/env python3
"""Opening and calculating a mix of the formulas analysts write, ours beside formualizer, in one run.

Each row of the generated sheet (xlsxwriter, cached values 0) holds two inputs, A (a unique key) and B (an
amount), and four formulas: C =A*2+B*0.5-1 (arithmetic on the two inputs), D =SUM(C[r-9]:C[r]) (a ten-row moving
sum), E =VLOOKUP(A[r]+1,$A$2:$C$N,3,FALSE) (an exact lookup over the whole table) and F =IF(C[r]>E[r],C[r],E[r])
(an IF comparing two results). Sizes are given in cells (--cells); a sixth of them are rows.

Ours is Workbook.open_recalculated; formualizer is load_workbook_bytes then evaluate_all. Each measurement is a
fresh child process; the two engines alternate (--runs rounds) and the best of each is compared. Times are wall
seconds (formualizer uses several threads; so may we) with CPU seconds beside them, and the peak resident memory
of the child. Ratios are formualizer's over ours: above 1 means we are faster or smaller. Every run reads back 40
sampled cells, which must agree between the engines. CINDERMANTLE_THREADS, when set, is passed to our children (1
keeps ours on one thread); --threads 1,0 runs ours both ways in the same rounds.

Usage: bench/formula_mix_peer.py [--cells 10000,100000,1000000] [--runs 5] [--threads 0]
"""
import argparse
import json
import os
import subprocess
import sys

import xlsxwriter
from scratch_folder import scratch_folder

COLUMNS = 6

OURS = r"""
import json, resource, sys, time
import cindermantle_xlsx as cx
path, cells = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
t0, c0 = time.perf_counter(), time.process_time()
book = cx.Workbook.open_recalculated(data)
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
def name(r, c):
    return "ABCDEF"[c] + str(r + 1)
def plain(v):
    return v if isinstance(v, (int, float, str, bool)) or v is None else str(v)
values = [plain(book.value(0, name(r, c))) for r, c in cells]
limited = book.last_calculation().limited
print(json.dumps({"wall": wall, "cpu": cpu, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "values": values, "limited": limited}))
"""

PEER = r"""
import json, resource, sys, time
import formualizer
path, cells = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
t0, c0 = time.perf_counter(), time.process_time()
book = formualizer.load_workbook_bytes(data)
book.evaluate_all()
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
values = [book.get_value("Sheet1", r + 1, c + 1) for r, c in cells]
values = [v if isinstance(v, (int, float, str, bool)) or v is None else str(v) for v in values]
print(json.dumps({"wall": wall, "cpu": cpu, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "values": values}))
"""


def write_mix(path, cells):
    rows = max(cells // COLUMNS, 20)
    last = rows + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for col, head in enumerate(["key", "amount", "value", "moving", "next", "larger"]):
        ws.write_string(0, col, head)
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, r)
        ws.write_number(r - 1, 1, (r * 37) % 1000 * 0.25)
        ws.write_formula(r - 1, 2, f"=A{r}*2+B{r}*0.5-1", None, 0)
        ws.write_formula(r - 1, 3, f"=SUM(C{max(r - 9, 2)}:C{r})", None, 0)
        ws.write_formula(r - 1, 4, f"=VLOOKUP(A{r}+1,$A$2:$C${last},3,FALSE)", None, 0)
        ws.write_formula(r - 1, 5, f"=IF(C{r}>E{r},C{r},E{r})", None, 0)
    wb.close()
    step = max(rows // 10, 1)
    picks = [r for r in range(1, last, step)][:10] + [last - 2, last - 1]
    return rows * 4, [(r, c) for r in picks for c in (2, 3, 4, 5)][:40]


def run(code, path, cells, env=None):
    out = subprocess.run([sys.executable, "-c", code, str(path), json.dumps(cells)], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed")
    return json.loads(out.stdout)


def our_env(threads):
    """Our child's environment for a thread count: "0" leaves CINDERMANTLE_THREADS unset, so ours takes every core."""
    env = {k: v for k, v in os.environ.items() if k != "CINDERMANTLE_THREADS"}
    if threads != "0":
        env["CINDERMANTLE_THREADS"] = threads
    return env


def alternate(ours_code, peer_code, path, plan, counts, runs):
    """`runs` rounds, each running ours once per thread count and then the peer, every run a fresh child:
    ({count: [our results]}, [peer results]); a peer run that fails is reported and left out."""
    ours = {t: [] for t in counts}
    peer = []
    for _ in range(runs):
        for t in counts:
            ours[t].append(run(ours_code, path, plan, our_env(t)))
        try:
            peer.append(run(peer_code, path, plan))
        except RuntimeError as failure:
            print(f"formualizer failed on {path.name}: {failure}", flush=True)
    return ours, peer


def same(ours, theirs):
    for a, b in zip(ours, theirs):
        if isinstance(b, str) and b.startswith("#"):
            if str(a) != b:
                return False
        elif isinstance(a, (int, float)) and isinstance(b, (int, float)):
            if abs(a - b) > 1e-9 * max(1.0, abs(b)):
                return False
        elif a != b and not (a is None and b in ("", None)):
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", default="10000,100000,1000000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", default=os.environ.get("CINDERMANTLE_THREADS", "0"),
                        help="our thread counts to run, comma separated (0: the machine's cores)")
    args = parser.parse_args()
    folder = scratch_folder()
    counts = [t for t in args.threads.split(",") if t]
    print(f"{'cells':>10}{'formulas':>10}  {'engine':<14}{'wall s':>8}{'cpu s':>8}{'MB':>7}"
          f"{'wall ratio':>11}{'cpu ratio':>10}{'mem ratio':>10}  values", flush=True)
    for cells in (int(x) for x in args.cells.split(",")):
        path = folder / f"mix-{cells}.xlsx"
        formulas, picks = write_mix(path, cells)
        results, peer = alternate(OURS, PEER, path, picks, counts, args.runs)
        best_peer = min(peer, key=lambda r: r["wall"]) if peer else None
        if best_peer:
            print(f"{cells:>10,}{formulas:>10,}  {'formualizer':<14}{best_peer['wall']:>8.3f}"
                  f"{min(r['cpu'] for r in peer):>8.3f}{best_peer['rss'] / 1024:>7.0f}", flush=True)
        for t in counts:
            best = min(results[t], key=lambda r: r["wall"])
            cpu = min(r["cpu"] for r in results[t])
            line = (f"{cells:>10,}{formulas:>10,}  {'ours, ' + (t if t != '0' else 'all') + ' thr':<14}"
                    f"{best['wall']:>8.3f}{cpu:>8.3f}{best['rss'] / 1024:>7.0f}")
            if best_peer:
                agree = same(best["values"], best_peer["values"])
                line += (f"{best_peer['wall'] / best['wall']:>11.2f}"
                         f"{min(r['cpu'] for r in peer) / cpu:>10.2f}{best_peer['rss'] / best['rss']:>10.2f}"
                         f"  {'agree' if agree else 'DIFFER'}")
            if best["limited"]:
                line += f"  limited {best['limited']}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
