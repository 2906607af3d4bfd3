#!/usr/bin/env python3
"""An edit beside a cycle or an array in a workbook whose lookups answered from one cell of their ranges, ours
alone: the check for a loop closed through a lookup the edit passed by must cost what the edit reached, not what
the cycle's cells read nor the workbook's lookups. Each shape opens its file in a fresh process
(open_recalculated), times --edits sets of C1 (median, CPU) and one recalculate() (CPU), best of --runs processes;
the ratio is the edit's CPU over recalculate()'s. The machine may be shared: compare ratios within one run.
"held MB" is the resident memory after the edits less after the open (the least of the runs): what the edits'
checks keep, with the allocator's slack.

Shapes (--only):
  wide-reads   A{i}=B{i}*SUM($D$1:$D$n), D{i}=1+0, the self cycle Z1=Z1+C1+SUM(A1:An), an unrelated INDEX
  array        the same with the one-cell array Y1=SUM(A1:An*C1) in place of the cycle
  cycle-beside a cycle E1=E1+C1 read by G5 inside INDEX(G1:G10,2)'s range and by H1 beside it: no loop
  array-beside a one-cell array F1 inside INDEX(F1:F10,5)'s range, read with it by G1: no loop
  many-lookups 20,000 XLOOKUPs over A1:B5000 whose column B holds formulas of C1..C5000, the cycle Z1=Z1+C1:
               the edit reaches B1 and every lookup reads it whole
  own-column   F{i}=VLOOKUP(G{i},$A$1:$F$n,2,FALSE) over a table holding its own column, the unrelated cycle
               Z1=Z1+1: every lookup's whole range holds every other, a loop that settles; the edit sets B{n/2}
  running-total C{i}=IFERROR(VLOOKUP(A{i}-1,$A$1:$C$n,3,FALSE),0)+B{i}, the unrelated cycle Z1=Z1+1; the edit
               sets B{n-10}
  fan-out      n VLOOKUPs over A1:Bn whose column B holds formulas of column C, each read by a chain of five
               formulas, the unrelated array Z1=SEQUENCE(3); the edit sets C{n/2}
  own-column-formed, running-total-formed
               own-column and running-total beside Y1=SUM(INDIRECT("A1:A5")) and Y2=SUM(OFFSET(A1,1,0,3,1))
               as well as the cycle: formulas forming references beside a cycle
  spill-retype A1=SEQUENCE(n) spilling down A, F{i}=VLOOKUP(G{i},$A$1:$B$n,2,FALSE), H{i}=F{i}+1; the edit
               types H{n/2} again with another number added: a formula an array reaches, no loop
  cycle-retype the same lookups over numbers, the cycle Z1=Z2+1, Z2=Z1 apart from them; the edit types Z1 again

Usage: bench/loops_beside_lookups.py [--n 10000] [--runs 3] [--edits 20] [--only wide-reads,array,...]
"""
import argparse
import json
import subprocess
import sys
import tempfile

import xlsxwriter


def wide_reads(ws, n, array):
    for i in range(n):
        ws.write_number(i, 1, i + 1)
        ws.write_formula(i, 3, "=1+0")
        ws.write_formula(i, 0, f"=B{i + 1}*SUM($D$1:$D${n})")
    ws.write_number("C1", 1)
    if array:
        ws.write_array_formula("Z1:Z1", f"{{=SUM(A1:A{n}*C1)}}")
    else:
        ws.write_formula("Z1", f"=Z1+C1+SUM(A1:A{n})")
    for i in range(10):
        ws.write_number(i, 13, i + 1)
    ws.write_formula("M1", "=INDEX(N1:N10,2)")


def doubled_column(ws, n):
    for i in range(n):
        ws.write_number(i, 0, i + 1)
        ws.write_formula(i, 1, f"=A{i + 1}*2")
    ws.write_number("C1", 1)


def cycle_beside(ws, n):
    doubled_column(ws, n)
    ws.write_formula("E1", "=E1+C1")
    for i in range(10):
        ws.write_number(i, 6, i + 1)
    ws.write_formula("G5", "=E1*2")
    ws.write_formula("M1", "=INDEX(G1:G10,2)")
    ws.write_formula("H1", "=E1+M1")


def array_beside(ws, n):
    doubled_column(ws, n)
    ws.write_number("C2", 2)
    ws.write_array_formula("F1:F1", "{=SUM(A1:A3*C1)}")
    for r in range(2, 11):
        ws.write_formula(f"F{r}", f"=SUM(A1:A3*C2)+{r}")
    ws.write_formula("H1", "=INDEX(F1:F10,5)")
    ws.write_formula("G1", "=F1+H1")


def many_lookups(ws, n):
    for i in range(5000):
        ws.write_number(i, 0, i + 1)
        ws.write_formula(i, 1, f"=C{i + 1}*2")
        ws.write_number(i, 2, i + 1)
    for i in range(20000):
        ws.write_number(i, 3, (i * 7) % 5000 + 2)
        ws.write_formula(i, 4, f'=XLOOKUP(D{i + 1},$A$1:$A$5000,$B$1:$B$5000,"")')
    ws.write_formula("Z1", "=Z1+C1")


def own_column(ws, n):
    for i in range(n):
        ws.write_number(i, 0, i + 1)
        ws.write_number(i, 1, i * 3)
        ws.write_number(i, 6, (i * 7) % n + 1)
        ws.write_formula(i, 5, f"=VLOOKUP(G{i + 1},$A$1:$F${n},2,FALSE)")
    ws.write_formula("Z1", "=Z1+1")


def running_total(ws, n):
    for i in range(n):
        ws.write_number(i, 0, i + 1)
        ws.write_number(i, 1, 1)
        ws.write_formula(i, 2, f"=IFERROR(VLOOKUP(A{i + 1}-1,$A$1:$C${n},3,FALSE),0)+B{i + 1}")
    ws.write_formula("Z1", "=Z1+1")


def fan_out(ws, n):
    for i in range(n):
        ws.write_number(i, 0, i + 1)
        ws.write_formula(i, 1, f"=C{i + 1}*2")
        ws.write_number(i, 2, i)
        ws.write_number(i, 4, (i * 7) % n + 1)
        ws.write_formula(i, 5, f"=VLOOKUP(E{i + 1},$A$1:$B${n},2,FALSE)")
        for c in range(5):
            ws.write_formula(i, 6 + c, f"={'FGHIJ'[c]}{i + 1}+1")
    ws.write_dynamic_array_formula("Z1:Z3", "=SEQUENCE(3)")


def lookups_read_on(ws, n, spill):
    for i in range(n):
        ws.write_number(i, 1, i * 3)
        ws.write_number(i, 6, (i * 7) % n + 1)
        if not spill:
            ws.write_number(i, 0, i + 1)
        ws.write_formula(i, 5, f"=VLOOKUP(G{i + 1},$A$1:$B${n},2,FALSE)")
        ws.write_formula(i, 7, f"=F{i + 1}+1")
    if spill:
        ws.write_dynamic_array_formula(f"A1:A{n}", f"=SEQUENCE({n})")
    else:
        ws.write_formula("Z1", "=Z2+1")
        ws.write_formula("Z2", "=Z1")


def formed_beside(ws):
    ws.write_formula("Y1", '=SUM(INDIRECT("A1:A5"))')
    ws.write_formula("Y2", "=SUM(OFFSET(A1,1,0,3,1))")


SHAPES = {
    "wide-reads": lambda ws, n: wide_reads(ws, n, False),
    "array": lambda ws, n: wide_reads(ws, n, True),
    "cycle-beside": cycle_beside,
    "array-beside": array_beside,
    "many-lookups": many_lookups,
    "own-column": own_column,
    "running-total": running_total,
    "fan-out": fan_out,
    "own-column-formed": lambda ws, n: (own_column(ws, n), formed_beside(ws)),
    "running-total-formed": lambda ws, n: (running_total(ws, n), formed_beside(ws)),
    "spill-retype": lambda ws, n: lookups_read_on(ws, n, True),
    "cycle-retype": lambda ws, n: lookups_read_on(ws, n, False),
}
# The cell each shape's edit sets: C1 unless named.
EDITED = {"own-column": lambda n: f"B{n // 2}", "running-total": lambda n: f"B{n - 10}", "fan-out": lambda n: f"C{n // 2}",
          "own-column-formed": lambda n: f"B{n // 2}", "running-total-formed": lambda n: f"B{n - 10}",
          "spill-retype": lambda n: f"H{n // 2}", "cycle-retype": lambda n: "Z1"}
# What each edit types, {k} its number: a value unless named.
TYPED = {"spill-retype": lambda n: f"=F{n // 2}+{{k}}", "cycle-retype": lambda n: "=Z2+{k}"}

CHILD = r"""
import json, sys, time
import cindermantle_xlsx as cx


def resident():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


book = cx.Workbook.open_recalculated(open(sys.argv[1], "rb").read())
opened = resident()
edits = int(sys.argv[2])
cpus = []
for i in range(edits):
    start = time.process_time()
    book.set(0, sys.argv[3], sys.argv[4].format(k=i + 2))
    cpus.append(time.process_time() - start)
held = resident() - opened
start = time.process_time()
book.recalculate()
recalc = time.process_time() - start
cpus.sort()
print(json.dumps({"edit": cpus[len(cpus) // 2], "recalc": recalc, "held": held}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--edits", type=int, default=20)
    parser.add_argument("--only", default=",".join(SHAPES))
    args = parser.parse_args()
    print(f"{'shape':<22}{'edit ms':>10}{'recalc ms':>12}{'ratio':>9}{'held MB':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.only.split(","):
            path = f"{tmp}/{name}.xlsx"
            workbook = xlsxwriter.Workbook(path)
            SHAPES[name](workbook.add_worksheet("Data"), args.n)
            workbook.close()
            edited = EDITED.get(name, lambda n: "C1")(args.n)
            best = None
            for _ in range(args.runs):
                typed = TYPED.get(name, lambda n: "{k}")(args.n)
                run = subprocess.run([sys.executable, "-c", CHILD, path, str(args.edits), edited, typed],
                                     capture_output=True, text=True, check=True)
                got = json.loads(run.stdout.strip().splitlines()[-1])
                best = got if best is None else {k: min(best[k], got[k]) for k in got}
            print(f"{name:<22}{best['edit'] * 1e3:>10.3f}{best['recalc'] * 1e3:>12.2f}"
                  f"{best['edit'] / best['recalc']:>9.4f}{best['held'] / 2**20:>9.1f}")


if __name__ == "__main__":
    main()
