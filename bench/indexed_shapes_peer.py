#!/usr/bin/env python3
"""Approximate lookups, criteria given as arrays and conditional-product pivots, ours beside formualizer on the
same generated files in one run, at 10^3, 10^4 and 10^5 rows (--rows).

Each workbook (written by xlsxwriter with cached values 0) holds a sheet of data rows: in A a key (3 per row,
ascending; descending for match-desc), in B an amount, in D a lookup value between the keys, in G a region among
24 ("r0".."r23"), in I a period among 24 ("p0".."p23"), in C an amount, in H 320 criteria keys (regions and
others). One family per workbook:
- match:        =MATCH(Dr,$A$2:$A$n)                   in every row: the last key not above the value
- match-desc:   =MATCH(Dr,$A$2:$A$n,-1)                over descending keys
- xmatch:       =XMATCH(Dr,$A$2:$A$n,-1)               the next smaller key
- xlookup:      =XLOOKUP(Dr,$A$2:$A$n,$B$2:$B$n,,1,2)  the next larger key's amount, binary search mode
- lookup:       =LOOKUP(Dr,$A$2:$A$n,$B$2:$B$n)
- criteria:     20 x =SUMPRODUCT(SUMIFS($C$2:$C$n,$G$2:$G$n,$H$k:$H$k+299)) and 20 COUNTIFS alike (300 keys);
                formualizer answers 0 for criteria given as arrays in every form (SUMPRODUCT, SUM, an array
                formula, a spill), so its values differ there; the same report key by key follows:
- criteria-keys: the 6,000 answers the array criteria sum, one =SUMIFS($C$2:$C$n,$G$2:$G$n,$Hk) or COUNTIFS per
                key and formula, which formualizer calculates
- pivot:        a 24 x 24 grid of =SUMPRODUCT(($G$2:$G$n=$Jr)*($I$2:$I$n=K$1)*$C$2:$C$n) and a COUNTIFS grid after it
Each: open and full recalculation, checking that both engines give the same values in sampled formula cells (a
cell the budget cut shows as "#NUM!" there). Times are CPU seconds of a child process each, runs alternate and
medians are compared; ratios are formualizer's time over ours (above 1: we are faster). formualizer's approximate
lookups take time growing with the square of the rows (12 s for LOOKUP at 10^4 rows), so above --peer-rows (10^4)
the lookups run ours alone, printing our time, the cells the budget limited and our peak memory.

Usage: bench/indexed_shapes_peer.py [--runs 3] [--rows 1000,10000,100000] [--only match,...,pivot]
"""
import argparse
import sys
from pathlib import Path

import xlsxwriter
import xlsxwriter.utility
from scratch_folder import scratch_folder

sys.path.insert(0, str(Path(__file__).resolve().parent))
from growing_ranges_peer import ours_alone  # noqa: E402
from range_aggregates_peer import compare  # noqa: E402

LOOKUPS = {
    "match": "=MATCH(D{r},$A$2:$A${n})",
    "match-desc": "=MATCH(D{r},$A$2:$A${n},-1)",
    "xmatch": "=XMATCH(D{r},$A$2:$A${n},-1)",
    "xlookup": "=XLOOKUP(D{r},$A$2:$A${n},$B$2:$B${n},,1,2)",
    "lookup": "=LOOKUP(D{r},$A$2:$A${n},$B$2:$B${n})",
}
SIDE = 24
KEYS = 320


def write_data(ws, rows, descending=False):
    for r in range(1, rows + 1):
        key = (rows + 1 - r) * 3 if descending else r * 3
        ws.write_number(r, 0, key)
        ws.write_number(r, 1, (r * 13) % 1000 * 0.5)
        ws.write_number(r, 2, (r * 7) % 100)
        ws.write_number(r, 3, ((r * 7919) % rows) * 3 + 1.5)
        ws.write_string(r, 6, f"r{(r * 31) % SIDE}")
        ws.write_string(r, 8, f"p{(r * 17) % (SIDE + 1)}")
    for k in range(KEYS):
        ws.write_string(k + 1, 7, f"r{k}" if k < SIDE else f"x{k}")


def write_book(path, rows, fill, descending=False):
    """The data rows and what fill(sheet, n) writes beside them; answers the cells fill() samples."""
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": False})
    ws = wb.add_worksheet("Sheet1")
    write_data(ws, rows, descending)
    cells = fill(ws, rows + 1)
    wb.close()
    return cells


def lookups(family, rows):
    def fill(ws, n):
        for r in range(1, rows + 1):
            ws.write_formula(r, 4, LOOKUPS[family].format(r=r + 1, n=n), None, 0)
        return [(r, 4) for r in range(1, rows + 1, max(rows // 50, 1))]
    return fill


def criteria(ws, n):
    cells = []
    for i in range(20):
        keys = f"$H${2 + i}:$H${301 + i}"
        ws.write_formula(i, 10, f"=SUMPRODUCT(SUMIFS($C$2:$C${n},$G$2:$G${n},{keys}))", None, 0)
        ws.write_formula(i, 11, f"=SUMPRODUCT(COUNTIFS($G$2:$G${n},{keys}))", None, 0)
        cells += [(i, 10), (i, 11)]
    return cells


def criteria_keys(ws, n):
    cells = []
    for i in range(20):
        for k in range(300):
            ws.write_formula(k, 10 + 2 * i, f"=SUMIFS($C$2:$C${n},$G$2:$G${n},$H${2 + i + k})", None, 0)
            ws.write_formula(k, 11 + 2 * i, f"=COUNTIFS($G$2:$G${n},$H${2 + i + k})", None, 0)
        cells += [(i * 7, 10 + 2 * i), (i * 7, 11 + 2 * i)]
    return cells


def pivot(ws, n):
    cells = []
    for i in range(SIDE):
        ws.write_string(1 + i, 9, f"r{i}")
        ws.write_string(0, 10 + i, f"p{i}")
    for i in range(SIDE):
        for j in range(SIDE):
            col = xlsxwriter.utility.xl_col_to_name(10 + j)
            ws.write_formula(1 + i, 10 + j, f"=SUMPRODUCT(($G$2:$G${n}=$J{2 + i})*($I$2:$I${n}={col}$1)*$C$2:$C${n})",
                             None, 0)
            ws.write_formula(2 + SIDE + i, 10 + j, f"=COUNTIFS($G$2:$G${n},$J{2 + i},$I$2:$I${n},{col}$1)", None, 0)
            if (i * SIDE + j) % 23 == 0:
                cells += [(1 + i, 10 + j), (2 + SIDE + i, 10 + j)]
    return cells


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", default="1000,10000,100000")
    parser.add_argument("--only", default=",".join([*LOOKUPS, "criteria", "criteria-keys", "pivot"]))
    parser.add_argument("--peer-rows", type=int, default=10000,
                        help="largest size formualizer runs the approximate lookups at")
    args = parser.parse_args()
    folder = scratch_folder()
    print(f"{'workload':<38}{'timed':<15}{'ours ms':>10}{'formualizer ms':>16}{'ratio':>8}  values", flush=True)
    for family in args.only.split(","):
        for rows in (int(x) for x in args.rows.split(",")):
            path = folder / f"{family}-{rows}.xlsx"
            fill = lookups(family, rows) if family in LOOKUPS else {
                "criteria": criteria, "criteria-keys": criteria_keys, "pivot": pivot}[family]
            cells = write_book(path, rows, fill, descending=family == "match-desc")
            if family in LOOKUPS and rows > args.peer_rows:
                ours_alone(f"{family}, {rows:,} rows", path)
            else:
                compare(f"{family}, {rows:,} rows", path, cells, args.runs)


if __name__ == "__main__":
    main()
