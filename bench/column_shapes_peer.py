#!/usr/bin/env python3
"""Columns of one formula shape, ours beside formualizer on the same generated files in one run.

Each workbook (written by xlsxwriter with cached values 0) holds in B a start date, in C a date, in D an amount,
in H2:H21 twenty holidays (the defined name Holidays), and one formula down column F from row 2:
- workday-name:     =WORKDAY(B2,5,Holidays)                        holidays through a defined name
- workday-range:    =WORKDAY(B2,5,$H$2:$H$21)                      the same range written out
- networkdays-name: =NETWORKDAYS(B2,B2+30,Holidays)
- let:              =LET(x,D2*1.2,y,IF(C2>45650,x,x/2),ROUND(y,2))
- no-let:           =ROUND(IF(C2>45650,D2*1.2,D2*1.2/2),2)         the same without LET
- let-lambda:       =LET(f,LAMBDA(a,b,a*b+1),f(D2,3))
- index-range:      =SUM(INDEX(C:C,ROW()-6):C8)                    a range from INDEX to a fixed cell
each at 10^3, 10^4 and 10^5 rows (--rows): open and full recalculation (ours Workbook.open_recalculated,
formualizer load then evaluate_all), then the full recalculation alone (ours recalculate() after open,
formualizer evaluate_all after load). Every run checks that both engines give the same values in 50 sampled cells.
Times are CPU seconds of a child process each, runs of the two engines alternate and the medians are compared;
ratios are formualizer's time over ours (above 1: we are faster).

Then (cut-edit) an edit after a calculation the budget cut: 2,000 SUMPRODUCTs of two 5,000-row columns, the
second shifted by each one's own input in D (20 million cells, past the shared budget), and an edit of one input
(ours Workbook.set, which recalculates the one product it reaches within the budget a calculation of every
formula gave it; formualizer set_value then evaluate_all). Values are compared in products the budget leaves.

Usage: bench/column_shapes_peer.py [--runs 3] [--rows 1000,10000,100000] [--only let,let-lambda,...,cut-edit]
"""
import argparse
import sys
from pathlib import Path

import xlsxwriter
from scratch_folder import scratch_folder

sys.path.insert(0, str(Path(__file__).resolve().parent))
from range_aggregates_peer import compare  # noqa: E402

SHAPES = {
    "workday-name": "=WORKDAY(B{r},5,Holidays)",
    "workday-range": "=WORKDAY(B{r},5,$H$2:$H$21)",
    "networkdays-name": "=NETWORKDAYS(B{r},B{r}+30,Holidays)",
    "let": "=LET(x,D{r}*1.2,y,IF(C{r}>45650,x,x/2),ROUND(y,2))",
    "no-let": "=ROUND(IF(C{r}>45650,D{r}*1.2,D{r}*1.2/2),2)",
    "let-lambda": "=LET(f,LAMBDA(a,b,a*b+1),f(D{r},3))",
    "index-range": "=SUM(INDEX(C:C,ROW()-6):C8)",
}


def write_column(path, rows, formula):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    ws.write_string(0, 1, "start")
    ws.write_string(0, 2, "date")
    ws.write_string(0, 3, "amount")
    ws.write_string(0, 7, "holiday")
    for r in range(1, rows + 1):
        ws.write_number(r, 1, 45600 + (r * 37) % 300)
        ws.write_number(r, 2, 45600 + (r * 7) % 100)
        ws.write_number(r, 3, (r * 13) % 1000 * 0.25)
        if r <= 20:
            ws.write_number(r, 7, 45600 + r * 13)
        ws.write_formula(r, 5, formula.format(r=r + 1), None, 0)
    wb.define_name("Holidays", "=Sheet1!$H$2:$H$21")
    wb.close()
    step = max(rows // 50, 1)
    return [(r, 5) for r in range(1, rows + 1, step)] + [(rows, 5)]


def write_cut(path):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("S")
    for r in range(5000):
        ws.write_number(r, 0, (r + 1) % 7)
        ws.write_number(r, 1, ((r + 1) * 3) % 11)
        if r < 2000:
            ws.write_number(r, 3, r + 1)
            ws.write_formula(r, 4, f"=SUMPRODUCT($A$1:$A$5000,$B$1:$B$5000+D{r + 1})", None, 0)
    wb.close()
    return [(r, 4) for r in range(0, 800, 40)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", default="1000,10000,100000")
    parser.add_argument("--only", default=",".join([*SHAPES, "cut-edit"]))
    args = parser.parse_args()
    folder = scratch_folder()
    print(f"{'workload':<38}{'timed':<15}{'ours ms':>10}{'formualizer ms':>16}{'ratio':>8}  values", flush=True)
    for shape in [s for s in args.only.split(",") if s in SHAPES]:
        for rows in (int(x) for x in args.rows.split(",")):
            path = folder / f"{shape}-{rows}.xlsx"
            cells = write_column(path, rows, SHAPES[shape])
            compare(f"{shape}, {rows:,} rows", path, cells, args.runs)
            compare(f"{shape}, {rows:,} rows", path, cells, args.runs, edit="recalc")
    if "cut-edit" in args.only.split(","):
        path = folder / "cut.xlsx"
        cells = write_cut(path)
        compare("edit after a cut calculation", path, cells, args.runs, edit=[4, 3, 7])


if __name__ == "__main__":
    main()
