#!/usr/bin/env python3
"""An edit that no formula reads, beside 20,000 XLOOKUPs of one kind over a 5,000-row key column, ours alone.

Kinds (--only): plain exact, last-to-first (search mode -1) and wildcard (match mode 2). The wildcard ones read more
cells than the workbook's budget pays, so that a calculation cuts about half of them: the edit must cost neither
what the lookups hold nor what the budget cut. Each kind opens the file in a fresh process (open_recalculated),
then times --edits sets of one cell outside every range (median, wall and CPU) and one recalculate(), best of --runs
processes; the ratio is the edit's CPU over recalculate()'s. The machine may be shared: compare within one run.

Usage: bench/edit_beside_lookups.py [--runs 3] [--edits 200] [--only plain,last,wild]
"""
import argparse
import io
import json
import subprocess
import sys

import xlsxwriter
from scratch_folder import scratch_folder

FORMS = {"plain": '=XLOOKUP(D{r},$A$1:$A$5000,$B$1:$B$5000,"")',
         "last": '=XLOOKUP(D{r},$A$1:$A$5000,$B$1:$B$5000,"",0,-1)',
         "wild": '=XLOOKUP(D{r}&"*",$A$1:$A$5000,$B$1:$B$5000,"",2)'}

CHILD = r"""
import json, sys, time
import cindermantle_xlsx as cx
book = cx.Workbook.open_recalculated(open(sys.argv[1], "rb").read())
cut = book.last_calculation().limited
walls, cpus = [], []
for k in range(int(sys.argv[2])):
    wall, cpu = time.perf_counter(), time.process_time()
    book.set("S", "H5", str(k))
    walls.append(time.perf_counter() - wall)
    cpus.append(time.process_time() - cpu)
cpu = time.process_time()
book.recalculate()
recalc = time.process_time() - cpu
median = lambda xs: sorted(xs)[len(xs) // 2]
print(json.dumps({"cut": cut, "wall": median(walls), "cpu": median(cpus), "recalc": recalc,
                  "value": book.value("S", "E7")}))
"""


def write(path, form, lookups=20_000, keys=5_000):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet("S")
    for r in range(1, keys + 1):
        ws.write_string(r - 1, 0, f"k{r}")
        ws.write_number(r - 1, 1, r)
    for r in range(1, lookups + 1):
        ws.write_string(r - 1, 3, f"k{(r * 7) % keys + 1}")
        ws.write_formula(r - 1, 4, form.format(r=r), None, 0)
    wb.close()
    with open(path, "wb") as f:
        f.write(out.getvalue())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--edits", type=int, default=200)
    parser.add_argument("--only", default="plain,last,wild")
    args = parser.parse_args()
    folder = scratch_folder()
    print(f"{'kind':<8}{'cut':>8}{'edit wall ms':>14}{'edit cpu ms':>13}{'recalc ms':>11}{'edit/recalc':>13}")
    for kind in args.only.split(","):
        path = f"{folder}/{kind}.xlsx"
        write(path, FORMS[kind])
        runs = []
        for _ in range(args.runs):
            done = subprocess.run([sys.executable, "-c", CHILD, path, str(args.edits)], capture_output=True, text=True,
                                  check=True)
            runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
        assert len({r["value"] for r in runs}) == 1
        wall, cpu, recalc = (min(r[k] for r in runs) for k in ("wall", "cpu", "recalc"))
        print(f"{kind:<8}{runs[0]['cut']:>8,}{wall * 1e3:>14.4f}{cpu * 1e3:>13.4f}{recalc * 1e3:>11.1f}"
              f"{cpu / recalc:>13.5f}")


if __name__ == "__main__":
    main()
