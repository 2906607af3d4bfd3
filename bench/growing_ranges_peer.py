#!/usr/bin/env python3
"""Formulas over ranges that grow with the row, ours beside formualizer on the same generated files in one run.

Each workbook (written by xlsxwriter with cached values 0) holds in A a key with repeats (a number; every 97th row a
text, every 89th row empty), in C an amount, and one formula down column E from row 2:
- dup-count:    =COUNTIF($A$2:A2,A2)                          a running count of duplicates
- index-match:  =IFERROR(INDEX($C$1:C1,MATCH(A2,$A$1:A1,0)),-1) the first earlier match
- vlookup:      =IFERROR(VLOOKUP(A2,$A$1:C1,3,FALSE),-1)       the same through VLOOKUP
- countif-gt:   =COUNTIF($A$1:A2,">5")                         a running conditional count
- sumifs-gt:    =SUMIFS($C$1:C2,$A$1:A2,">5")                  a running conditional sum
- sumifs-key:   =SUMIFS($C$2:C2,$A$2:A2,A2)                    a running sum per key
- median:       =MEDIAN($C$1:C2)                               a running median
- sumproduct:   =SUMPRODUCT(($A$2:A2=A2)*$C$2:C2)              a running sum per key as an array
- sp-count:     =SUMPRODUCT(--($A$2:A2=A2))                    a running count of duplicates as an array
- sp-and:       =SUMPRODUCT(($A$2:A2=A2)*($C$2:C2>5))          a running count under two conditions
- sp-dot:       =SUMPRODUCT($A$2:A2,$C$2:C2)                   a running dot product
- sp-mean:      =SUMPRODUCT(($A$2:A2=A2)*$C$2:C2)/COUNTIF($A$2:A2,A2)  a running mean per key
each at 10^3, 10^4 and 10^5 rows (--rows). Then hlookup: =IFERROR(HLOOKUP(B1,$A$1:A3,3,FALSE),-1) filled to the
right along keys in row 1 (amounts in row 3), at the same sizes in columns, the last capped at the sheet's 16,384.
Each: open and full recalculation, and an edit at the top of the column the formula reads (A2, or C2 for MEDIAN,
B1 for hlookup; ours Workbook.set, formualizer set_value then evaluate_all). formualizer takes time growing with the
square of the size on the SUMPRODUCT families and HLOOKUP (20 s at 10^4 rows, 5 GB at 10^4 columns), so above
--peer-rows (10^4) those run ours alone, printing our time, the cells the budget limited and our peak memory. Then
the exact lookups: 3,000 XLOOKUP(D2,$A$2:$A$3001,$B$2:$B$3001) and XMATCH beside the same lookups as INDEX/MATCH,
ours and formualizer.

Every run checks that both engines give the same values in 50 sampled formula cells; a formula the budget cut shows
as "#NUM!" there. Times are CPU seconds of a child process each, runs of the two engines alternate and the medians
are compared; ratios are formualizer's time over ours (above 1: we are faster). The last column of a size is the
growth of our time from the size before (10 for linear growth over a tenfold size).

Usage: bench/growing_ranges_peer.py [--runs 3] [--rows 1000,10000,100000] [--only dup-count,...,lookups]
"""
import argparse
import sys
from pathlib import Path

import xlsxwriter
import xlsxwriter.utility
from scratch_folder import scratch_folder

sys.path.insert(0, str(Path(__file__).resolve().parent))
from range_aggregates_peer import compare, run  # noqa: E402

# Families formualizer calculates in time growing with the square of the rows.
SQUARE_FOR_PEER = {"sumproduct", "sp-count", "sp-and", "sp-dot", "sp-mean", "hlookup"}

OURS_ALONE = """
import json, resource, sys, time
import cindermantle_xlsx as cx
data = open(sys.argv[1], "rb").read()
start = time.process_time()
wb = cx.Workbook.open_recalculated(data)
seconds = time.process_time() - start
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"seconds": seconds, "limited": wb.last_calculation().limited, "rss": rss}))
"""


def ours_alone(label, path):
    got = run(OURS_ALONE, path, [], None)
    print(f"{label:<38}{'open + recalc':<15}{got['seconds'] * 1e3:>10.3f}{'-':>16}{'-':>8}"
          f"  limited {got['limited']}  {got['rss']:.0f} MB", flush=True)
    return got["seconds"]

FAMILIES = {
    "dup-count": "=COUNTIF($A$2:A{r},A{r})",
    "index-match": "=IFERROR(INDEX($C$1:C{p},MATCH(A{r},$A$1:A{p},0)),-1)",
    "vlookup": "=IFERROR(VLOOKUP(A{r},$A$1:C{p},3,FALSE),-1)",
    "countif-gt": '=COUNTIF($A$1:A{r},">5")',
    "sumifs-gt": '=SUMIFS($C$1:C{r},$A$1:A{r},">5")',
    "sumifs-key": "=SUMIFS($C$2:C{r},$A$2:A{r},A{r})",
    "median": "=MEDIAN($C$1:C{r})",
    "sumproduct": "=SUMPRODUCT(($A$2:A{r}=A{r})*$C$2:C{r})",
    "sp-count": "=SUMPRODUCT(--($A$2:A{r}=A{r}))",
    "sp-and": "=SUMPRODUCT(($A$2:A{r}=A{r})*($C$2:C{r}>5))",
    "sp-dot": "=SUMPRODUCT($A$2:A{r},$C$2:C{r})",
    "sp-mean": "=SUMPRODUCT(($A$2:A{r}=A{r})*$C$2:C{r})/COUNTIF($A$2:A{r},A{r})",
}


def write_growing(path, rows, formula):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    ws.write_string(0, 0, "key")
    ws.write_string(0, 2, "amount")
    keys = max(rows // 4, 10)
    for r in range(1, rows + 1):
        key = (r * 7919) % keys
        if r % 89 == 0:
            pass
        elif r % 97 == 0:
            ws.write_string(r, 0, f"k{key}")
        else:
            ws.write_number(r, 0, key)
        ws.write_number(r, 2, (r * 13) % 1000 * 0.25)
        ws.write_formula(r, 4, formula.format(r=r + 1, p=r), None, 0)
    wb.close()
    step = max(rows // 50, 1)
    return [(r, 4) for r in range(1, rows + 1, step)] + [(rows, 4)]


def write_lookups(path, rows, formula):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for r in range(1, rows + 1):
        ws.write_number(r, 0, r * 3)
        ws.write_number(r, 1, (r * 13) % 1000 * 0.5)
        ws.write_number(r, 3, ((r * 7919) % rows + 1) * 3)
        ws.write_formula(r, 4, formula.format(r=r + 1, n=rows + 1), None, 0)
    wb.close()
    return [(r, 4) for r in range(1, rows + 1, max(rows // 50, 1))]


def write_across(path, cols):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    keys = max(cols // 4, 10)
    for c in range(cols):
        ws.write_number(0, c, (c * 7919) % keys)
    for c in range(cols):
        ws.write_number(2, c, (c * 13) % 1000 * 0.25)
    letters = [xlsxwriter.utility.xl_col_to_name(c) for c in range(cols)]
    for c in range(1, cols):
        ws.write_formula(4, c, f"=IFERROR(HLOOKUP({letters[c]}1,$A$1:{letters[c - 1]}3,3,FALSE),-1)", None, 0)
    wb.close()
    return [(4, c) for c in range(1, cols, max(cols // 50, 1))] + [(4, cols - 1)]


LOOKUPS = {
    "INDEX/MATCH": "=INDEX($B$2:$B${n},MATCH(D{r},$A$2:$A${n},0))",
    "XLOOKUP": "=XLOOKUP(D{r},$A$2:$A${n},$B$2:$B${n})",
    "XLOOKUP last-to-first": "=XLOOKUP(D{r},$A$2:$A${n},$B$2:$B${n},,0,-1)",
    "XMATCH": "=XMATCH(D{r},$A$2:$A${n})",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", default="1000,10000,100000")
    parser.add_argument("--only", default=",".join([*FAMILIES, "hlookup", "lookups"]))
    parser.add_argument("--peer-rows", type=int, default=10000,
                        help="largest size formualizer runs for the families it calculates in square time")
    parser.add_argument("--no-edit", action="store_true", help="skip the edits at the top of the column")
    args = parser.parse_args()
    only = args.only.split(",")
    folder = scratch_folder()
    print(f"{'workload':<38}{'timed':<15}{'ours ms':>10}{'formualizer ms':>16}{'ratio':>8}  values", flush=True)
    growth = []
    for family in [f for f in only if f in FAMILIES]:
        before = None
        for rows in (int(x) for x in args.rows.split(",")):
            path = folder / f"{family}-{rows}.xlsx"
            cells = write_growing(path, rows, FAMILIES[family])
            if family in SQUARE_FOR_PEER and rows > args.peer_rows:
                mine = ours_alone(f"{family}, {rows:,} rows", path)
            else:
                mine, _, _ = compare(f"{family}, {rows:,} rows", path, cells, args.runs)
            if before:
                growth.append(f"{family} {before[0]:,} -> {rows:,} rows: ours x{mine / max(before[1], 1e-9):.1f}")
            before = (rows, mine)
            if not args.no_edit and not (family in SQUARE_FOR_PEER and rows > args.peer_rows):
                # The top of the column the formula reads: its keys, or its amounts.
                column = 0 if "$A" in FAMILIES[family] else 2
                compare(f"{family}, {rows:,} rows, edit {'AC'[column // 2]}2", path, cells, args.runs,
                        edit=[1, column, 3])
    if "hlookup" in only:
        for rows in (int(x) for x in args.rows.split(",")):
            cols = min(rows, 16384)
            path = folder / f"hlookup-{cols}.xlsx"
            cells = write_across(path, cols)
            if cols > args.peer_rows:
                ours_alone(f"hlookup, {cols:,} columns", path)
                continue
            compare(f"hlookup, {cols:,} columns", path, cells, args.runs)
            if not args.no_edit:
                compare(f"hlookup, {cols:,} columns, edit B1", path, cells, args.runs, edit=[0, 1, 3])
    if "lookups" in only:
        rows = 3000
        for name, formula in LOOKUPS.items():
            path = folder / f"lookups-{name.replace('/', '-').replace(' ', '-')}.xlsx"
            cells = write_lookups(path, rows, formula)
            compare(f"{rows:,} {name}", path, cells, args.runs)
            compare(f"{rows:,} {name}", path, cells, args.runs, edit="recalc")
    for line in growth:
        print(line)


if __name__ == "__main__":
    main()
