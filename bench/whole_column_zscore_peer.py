#!/usr/bin/env python3
"""A z-score column over a whole column against the same over its bounded rows, ours beside formualizer, in one run.

Data!C holds a header text and N values (xlsxwriter, cached values 0); Calc!A of every data row holds
=(Data!C{r}-AVERAGE(Data!C:C))/STDEV.S(Data!C:C), or with --mix the divisor going round the dispersion functions
(VAR.S, VAR.P, STDEV, STDEV.P, DEVSQ, MODE subtracted). The bounded twin writes $C$2:$C$N+1 for C:C. A whole column
is the bounded rows once the used rows are known, so the two should cost the same.

Each child process opens the file and calculates it whole (ours open_recalculated; formualizer load_workbook_bytes
then evaluate_all), then calculates it whole again (ours recalculate(); formualizer's evaluate_all finds nothing
dirty, so its figure is no full calculation), then edits one value (ours set; formualizer set_value then evaluate_all). CPU seconds, fresh processes,
engines alternating, best of --runs; ours on one thread (CINDERMANTLE_THREADS=1). Ratios are formualizer's over ours.
Each child reads back sampled cells, which must agree between the engines and between the two forms; ours also
reports the cells the budget cut.

Usage: bench/whole_column_zscore_peer.py [--rows 20000] [--runs 3] [--mix]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import xlsxwriter

DIVISORS = ["STDEV.S", "VAR.S", "VAR.P", "STDEV", "STDEV.P", "DEVSQ", "MODE"]


def write(path, rows, whole, mix):
    rng = random.Random(7)
    end = rows + 1
    column = "Data!C:C" if whole else f"Data!$C$2:$C${end}"
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    data = wb.add_worksheet("Data")
    data.write_string(0, 2, "value")
    for r in range(2, end + 1):
        data.write_number(r - 1, 0, r)
        # One decimal, so that MODE finds repeats.
        data.write_number(r - 1, 2, round(rng.gauss(100, 15), 1))
    calc = wb.add_worksheet("Calc")
    for r in range(2, end + 1):
        f = DIVISORS[r % len(DIVISORS)] if mix else "STDEV.S"
        text = f"=Data!C{r}-MODE({column})" if f == "MODE" else f"=(Data!C{r}-AVERAGE({column}))/{f}({column})"
        calc.write_formula(r - 1, 0, text, None, 0)
    wb.close()


OURS = r"""
import json, sys, time
import cindermantle_xlsx as cx
data = open(sys.argv[1], "rb").read()
rows = json.loads(sys.argv[2])
c0 = time.process_time(); book = cx.Workbook.open_recalculated(data); opened = time.process_time() - c0
cut = book.last_calculation().limited
c0 = time.process_time(); book.recalculate(); again = time.process_time() - c0
cut += book.last_calculation().limited
c0 = time.process_time(); m = book.set("Data", "C5009", "55.5"); edit = time.process_time() - c0
cut += len(m.limited)
print(json.dumps({"open": opened, "recalc": again, "edit": edit, "cut": cut,
                  "values": [book.value("Calc", f"A{r}") for r in rows]}))
"""

PEER = r"""
import json, sys, time
import formualizer
data = open(sys.argv[1], "rb").read()
rows = json.loads(sys.argv[2])
c0 = time.process_time(); book = formualizer.load_workbook_bytes(data); book.evaluate_all(); opened = time.process_time() - c0
c0 = time.process_time(); book.evaluate_all(); again = time.process_time() - c0
c0 = time.process_time(); book.set_value("Data", 5009, 3, 55.5); book.evaluate_all(); edit = time.process_time() - c0
print(json.dumps({"open": opened, "recalc": again, "edit": edit, "cut": 0,
                  "values": [book.get_value("Calc", r, 1) for r in rows]}))
"""


def run(code, path, rows):
    env = dict(os.environ, CINDERMANTLE_THREADS="1", RAYON_NUM_THREADS="1", PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, "-c", code, str(path), json.dumps(rows)], capture_output=True, text=True,
                         env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def close(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))
    return a == b


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mix", action="store_true", help="the divisor goes round the dispersion functions")
    args = parser.parse_args()
    sample = sorted(random.Random(1).sample(range(2, args.rows + 2), 200))
    best = {}
    values = {}
    with tempfile.TemporaryDirectory() as tmp:
        for form in ("bounded", "whole"):
            path = Path(tmp) / f"{form}.xlsx"
            write(path, args.rows, form == "whole", args.mix)
            ours, peer = [], []
            for _ in range(args.runs):
                ours.append(run(OURS, path, sample))
                peer.append(run(PEER, path, sample))
            best[form] = {side: {k: min(r[k] for r in results) for k in ("open", "recalc", "edit")}
                          for side, results in (("ours", ours), ("peer", peer))}
            values[form] = ours[0]["values"]
            agree = sum(close(a, b) for a, b in zip(ours[0]["values"], peer[0]["values"]))
            o, p = best[form]["ours"], best[form]["peer"]
            print(f"{form:<8} ours open {o['open'] * 1e3:7.1f} ms  recalc {o['recalc'] * 1e3:7.1f} ms  "
                  f"edit {o['edit'] * 1e3:6.2f} ms | formualizer open {p['open'] * 1e3:7.1f} ms  "
                  f"recalc {p['recalc'] * 1e3:7.1f} ms  edit {p['edit'] * 1e3:6.2f} ms | ratio open "
                  f"{p['open'] / o['open']:.2f} edit {p['edit'] / o['edit']:.2f} | cut {max(r['cut'] for r in ours)} "
                  f"| agree {agree}/{len(sample)}", flush=True)
    w, b = best["whole"]["ours"], best["bounded"]["ours"]
    same = sum(close(x, y) for x, y in zip(values["whole"], values["bounded"]))
    print(f"ours whole/bounded: open {w['open'] / b['open']:.2f}  recalc {w['recalc'] / b['recalc']:.2f}  "
          f"edit {w['edit'] / b['edit']:.2f} | same values {same}/{len(sample)}")


if __name__ == "__main__":
    main()
