#!/usr/bin/env python3
"""Edits that reach nothing, one lookup, or many formulas, ours beside formualizer, in one run.

The workbooks (generated with xlsxwriter, cached values 0), each named kind-size:
- xlookup.MODE.EDIT-N: N XLOOKUPs, one a row, over N unique keys in A returning amounts in B, in one match and
  search mode (MODE: exact; lastfirst, searched from the last key; smaller and larger, the next one over keys in
  ascending order; wildcard, a pattern over a 200-row table of codes; binary and binarydesc, over keys sorted
  either way); vlookup.exact.EDIT-N
  is the same sheet with exact VLOOKUPs. EDIT: idle edits a cell nothing reads, return one amount of the column
  the lookups return from, key one key value (every lookup over the keys is reached).
- sumfilter.idle-N: N SUM(FILTER()) windows of ten rows; a cell nothing reads is edited.
- filter.threshold-N: N SUM(FILTER()) windows over a threshold cell and a total beside each; the threshold is edited.
- rates.sheets-N: 20 sheets of loans reading one base rate (Rates!B1), N formulas in all; the base rate is edited.
- sumifs.criterion-N: N SUMIFS over a 5,000-row table sharing a criterion cell; the criterion is edited.
- countifs.label-N: a table of N cells (label, quantity, amount) under 100 COUNTIFS and 100 SUMIFS, each of one
  label and a quantity floor; a padded label is cleaned (the edit every criterion over the labels reads).
- xlookup.area.key-N: N XLOOKUPs returning a row of a three-column area that ends at a formed corner
  ($B$2:INDEX($B$2:$D$N,N,3)), each spilling three cells; a key value is edited.
- xlookup.discount-N: N XLOOKUPs of orders' prices from a product table whose prices take one of three category
  discounts; one discount is edited, which changes a third of the answers.
- arrays.key-N: N one-cell array formulas, one a row, each summing its row's three inputs against a shared floor
  (Z1) as an array ({=SUM(IF(A2:C2>$Z$1,A2:C2*2,1))}); the floor is edited (every formula is reached).
- filter.area-N: one FILTER of N rows' amounts over a threshold (Z1) spilling down B, a reader of each spilled row
  (D) and a formula of each row's own (E); the threshold is edited, which moves the spill's area (formualizer
  shows #SPILL! at the anchor of this file, so its figures are not of the same work; the edit's own is what to
  watch, against a whole recalculation).
- count.range-N and count.window-N: N COUNTs over one 25,000-row range, or over windows of 25,000 rows a row
  apart; a value inside them all is edited.

Each edit is timed as bench/edit_mixes_peer.py times it (whose machinery this uses): ours Workbook.set, formualizer
set_value then evaluate_all; opens in fresh processes, engines alternating, best of the runs, wall and CPU.

Usage: bench/edit_reach_peer.py [--books xlookup.exact.idle-20000,...] [--runs 3] [--threads 1,0]
"""
import argparse
import sys
from pathlib import Path

import xlsxwriter

sys.path.insert(0, str(Path(__file__).resolve().parent))
import edit_mixes_peer  # noqa: E402

MODES = {
    # mode: (lookup value, lookup range, the arguments after the return range[, the return range])
    "exact": ("MOD(A{r}*7,{n})+1", "$A$2:$A${last}", ""),
    "lastfirst": ("MOD(A{r}*7,{n})+1", "$A$2:$A${last}", ",\"none\",0,-1"),
    "smaller": ("MOD(A{r}*7,{n})+1.5", "$E$2:$E${last}", ",\"none\",-1"),
    "larger": ("MOD(A{r}*7,{n})+0.5", "$E$2:$E${last}", ",\"none\",1"),
    "wildcard": ('"c"&MOD(A{r},200)+1&"?*"', "Codes!$A$1:$A$200", ',"none",2', "Codes!$B$1:$B$200"),
    "binary": ("MOD(A{r}*7,{n})+1", "$E$2:$E${last}", ",\"none\",0,2"),
    "binarydesc": ("MOD(A{r}*7,{n})+1", "$F$2:$F${last}", ",\"none\",0,-2"),
}
CODES = 200
SPREAD = 5


def spread_rows(rows, count=SPREAD):
    return [2 + (rows * k) // count + 3 for k in range(count)]


def reads_of(sheet, cells):
    """Our reads and formualizer's of the same cells: (sheet, A1 text) and (sheet, row, column)."""
    return ([(sheet, f"{edit_mixes_peer.column_name(c)}{r}") for r, c in cells],
            [(sheet, r, c) for r, c in cells])


def plan_of(sheet, edits, cells):
    """Edits given as (row, column, value) on `sheet`, and the cells read back."""
    reads, peer_reads = reads_of(sheet, cells)
    return {"edits": [(sheet, f"{edit_mixes_peer.column_name(c)}{r}", v) for r, c, v in edits],
            "peer_edits": [(sheet, r, c, v) for r, c, v in edits], "reads": reads, "peer_reads": peer_reads}


def write_lookups(path, n, function, mode, edit):
    last = n + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    value, looked, tail, *returned = MODES[mode]
    returned = returned[0] if returned else f"$B$2:$B${last}"
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, (r * 7919) % n + 1)
        ws.write_number(r - 1, 1, r * 1.5)
        wanted = value.format(r=r, n=n, last=last)
        if function == "vlookup":
            table = "Codes!$A$1:$B$200" if mode == "wildcard" else f"$A$2:$B${last}"
            ws.write_formula(r - 1, 2, f"=VLOOKUP({wanted},{table},2,FALSE)", None, 0)
        else:
            ws.write_formula(r - 1, 2, f"=XLOOKUP({wanted},{looked.format(last=last)},{returned}{tail})", None, 0)
        ws.write_number(r - 1, 4, r - 1)
        ws.write_number(r - 1, 5, n + 2 - r)
    if mode == "wildcard":
        codes = wb.add_worksheet("Codes")
        for k in range(CODES):
            codes.write_string(k, 0, f"c{k + 1}x")
            codes.write_number(k, 1, k * 2.5)
    wb.close()
    rows = spread_rows(n)
    if edit == "idle":
        edits = [(1, 26, 10.5 + k) for k in range(SPREAD)]
    elif edit == "return" and mode == "wildcard":
        plan = plan_of("Codes", [(r, 2, 1000.5 + k) for k, r in enumerate(spread_rows(CODES))], [])
        plan["reads"], plan["peer_reads"] = reads_of("Sheet1", [(r, 3) for r in rows + [2, 3, last]])
        return n, plan
    elif edit == "return":
        edits = [(r, 2, 1000.5 + k) for k, r in enumerate(rows)]
    else:
        # A key given a value no other key has (and back): every lookup over the keys is reached.
        edits = [(rows[k % 2], 1, n + 10 + k) for k in range(SPREAD)]
    cells = [(r, 3) for r in rows + [2, 3, last]]
    return n, plan_of("Sheet1", edits, cells)


def write_area_lookups(path, n):
    """XLOOKUPs returning a row of the area B:D, given as $B$2:INDEX($B$2:$D$N,N,3), each spilling three cells
    from F; a key value is edited (every lookup is reached)."""
    last = n + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, (r * 7919) % n + 1)
        ws.write_number(r - 1, 1, r * 1.5)
        ws.write_number(r - 1, 2, r * 2.5)
        ws.write_number(r - 1, 3, r % 17)
        ws.write_dynamic_array_formula(
            r - 1, 5, r - 1, 5, f"=XLOOKUP(MOD(A{r}*7,{n})+1,$A$2:$A${last},$B$2:INDEX($B$2:$D${last},{n},3))")
    wb.close()
    rows = spread_rows(n)
    edits = [(rows[k % 2], 1, n + 10 + k) for k in range(SPREAD)]
    return n, plan_of("Sheet1", edits, [(r, c) for r in rows + [2, 3, last] for c in (6, 8)])


def write_sum_filter(path, n, threshold):
    """SUM(FILTER()) windows of ten rows, each with a total beside it; over a threshold cell when asked."""
    last = n + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    limit = "$Z$1" if threshold else str(n // 2)
    if threshold:
        ws.write_number(0, 25, n // 2)
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, (r * 7919) % n)
        ws.write_number(r - 1, 1, r % 97)
        ws.write_formula(r - 1, 2, f"=SUM(FILTER(B{r}:B{r + 9},A{r}:A{r + 9}>{limit},0))", None, 0)
        if threshold:
            ws.write_formula(r - 1, 3, f"=C{r}*2+B{r}", None, 0)
    wb.close()
    values = [n // 3, n // 2, n // 4, (2 * n) // 3, n // 5]
    edits = [(1, 26, v) for v in values] if threshold else [(1, 27, 10.5 + k) for k in range(SPREAD)]
    cells = [(r, c) for r in spread_rows(n) for c in ((3, 4) if threshold else (3,))]
    return n * (2 if threshold else 1), plan_of("Sheet1", edits, cells)


def write_filter_area(path, n):
    last = n + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    ws.write_number(0, 25, 500)
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, (r * 37) % 1000)
        if r == 2:
            ws.write_dynamic_array_formula(1, 1, 1, 1, f"=FILTER(A2:A{last},A2:A{last}>Z1)", None, 0)
        ws.write_formula(r - 1, 3, f"=IF(ISNUMBER(B{r}),B{r}*2,0)", None, 0)
        ws.write_formula(r - 1, 4, f"=A{r}+D{r}", None, 0)
    wb.close()
    edits = [(1, 26, v) for v in (400, 600, 300, 700, 450)]
    return 2 * n + 1, plan_of("Sheet1", edits, [(r, c) for r in spread_rows(n) for c in (2, 4, 5)])


def write_rate_sheets(path, n, sheets=20):
    """`sheets` sheets of loans, four formulas a row, all reading the base rate on Rates."""
    rows = max(n // (4 * sheets), 10)
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    rates = wb.add_worksheet("Rates")
    rates.write_number(0, 1, 0.04)
    for s in range(sheets):
        ws = wb.add_worksheet(f"Book{s + 1}")
        for r in range(2, rows + 2):
            ws.write_number(r - 1, 0, 10000 + 250 * ((r + s) % 40))
            ws.write_number(r - 1, 1, 0.001 * ((r * (s + 1)) % 11))
            ws.write_formula(r - 1, 2, f"=Rates!$B$1+B{r}", None, 0)
            ws.write_formula(r - 1, 3, f"=PMT(C{r}/12,36,-A{r})", None, 0)
            ws.write_formula(r - 1, 4, f"=D{r}*36-A{r}", None, 0)
            ws.write_formula(r - 1, 5, f'=IF(E{r}>A{r}*0.1,"high","low")', None, 0)
    wb.close()
    edits = [(1, 2, v) for v in (0.05, 0.045, 0.055, 0.0475, 0.0525)]
    plan = plan_of("Rates", edits, [])
    for s in (1, sheets // 2, sheets):
        reads, peer_reads = reads_of(f"Book{s}", [(r, c) for r in (2, rows + 1) for c in (4, 5, 6)])
        plan["reads"] += reads
        plan["peer_reads"] += peer_reads
    return sheets * rows * 4, plan


def write_sumifs(path, n, table=5000):
    """N SUMIFS over a table of `table` rows, each by its own category and the shared floor in Z1."""
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    ws.write_number(0, 25, 100)
    data = wb.add_worksheet("Data")
    for r in range(1, n + 1):
        ws.write_string(r, 0, f"g{r % 50}")
        ws.write_formula(r, 1, f'=SUMIFS(Data!$B$1:$B${table},Data!$A$1:$A${table},A{r + 1},'
                               f'Data!$C$1:$C${table},">"&$Z$1)', None, 0)
    for r in range(table):
        data.write_string(r, 0, f"g{(r * 7) % 50}")
        data.write_number(r, 1, (r * 37) % 1000 * 0.25)
        data.write_number(r, 2, (r * 53) % 500)
    wb.close()
    edits = [(1, 26, v) for v in (150, 50, 250, 120, 80)]
    return n, plan_of("Sheet1", edits, [(r, 2) for r in spread_rows(n)])


def write_label_criteria(path, n, groups=50):
    """A table of N cells (a label, a quantity and an amount a row) under 100 COUNTIFS and 100 SUMIFS, each of
    one label and a quantity floor; labels are cleaned one at a time (a padded label, then the plain one)."""
    rows = n // 3
    last = rows + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    data = wb.add_worksheet("Data")
    for r in range(2, last + 1):
        label = f"g{(r * 7) % groups}"
        data.write_string(r - 1, 0, f" {label}" if r % 97 == 0 else label)
        data.write_number(r - 1, 1, (r * 37) % 1000)
        data.write_number(r - 1, 2, (r * 53) % 500 * 0.25)
    dash = wb.add_worksheet("Dash")
    for k in range(100):
        g, floor = k % groups, 100 * (k % 9)
        dash.write_formula(k, 0, f'=COUNTIFS(Data!$A$2:$A${last},"g{g}",Data!$B$2:$B${last},">="&{floor})', None, 0)
        dash.write_formula(k, 1, f'=SUMIFS(Data!$C$2:$C${last},Data!$A$2:$A${last},"g{g}",'
                                 f'Data!$B$2:$B${last},">="&{floor})', None, 0)
    wb.close()
    edits = [(97 * k, 1, f"g{(97 * k * 7) % groups}") for k in range(1, 6)]
    return 200, plan_of("Data", edits, []) | dict(zip(("reads", "peer_reads"),
                                                      reads_of("Dash", [(r, c) for r in (1, 50, 100) for c in (1, 2)])))


def write_discounts(path, n, products=5000):
    """Products priced at a base less one of three category discounts; N orders look their prices up."""
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Orders")
    prices = wb.add_worksheet("Products")
    discounts = wb.add_worksheet("Discounts")
    for r in range(2, n + 2):
        ws.write_number(r - 1, 0, (r * 7919) % products + 1)
        ws.write_number(r - 1, 1, r % 9 + 1)
        ws.write_formula(r - 1, 2, f"=XLOOKUP(A{r},Products!$A$2:$A${products + 1},Products!$D$2:$D${products + 1})",
                         None, 0)
        ws.write_formula(r - 1, 3, f"=C{r}*B{r}", None, 0)
    for r in range(2, products + 2):
        prices.write_number(r - 1, 0, r - 1)
        prices.write_number(r - 1, 1, (r - 1) % 3 + 1)
        prices.write_number(r - 1, 2, 10 + (r * 37) % 500 * 0.5)
        prices.write_formula(r - 1, 3, f"=ROUND(C{r}*(1-INDEX(Discounts!$B$1:$B$3,B{r})),2)", None, 0)
    for k in range(3):
        discounts.write_number(k, 1, 0.05 * (k + 1))
    wb.close()
    edits = [(2, 2, v) for v in (0.2, 0.15, 0.25, 0.12, 0.18)]
    plan = plan_of("Discounts", edits, [])
    reads, peer_reads = reads_of("Orders", [(r, c) for r in spread_rows(n) for c in (3, 4)])
    plan["reads"] += reads
    plan["peer_reads"] += peer_reads
    return n * 2 + products, plan


def write_one_cell_arrays(path, n):
    last = n + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    ws.write_number(0, 25, 10)
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, r % 97)
        ws.write_number(r - 1, 1, (r * 7) % 31)
        ws.write_number(r - 1, 2, (r * 13) % 17)
        ws.write_array_formula(r - 1, 4, r - 1, 4, f"{{=SUM(IF(A{r}:C{r}>$Z$1,A{r}:C{r}*2,1))}}")
    wb.close()
    edits = [(1, 26, v) for v in (5, 15, 8, 12, 20)]
    return n, plan_of("Sheet1", edits, [(r, 5) for r in spread_rows(n)])


def write_counts(path, n, rows=25000, apart=1):
    """N COUNTs over windows of `rows` rows starting `apart` rows apart (0: one range); a value inside all of them
    is edited."""
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for r in range(1, rows + n + 2):
        if r < 2:
            pass
        elif r % 3:
            ws.write_number(r - 1, 0, r * 0.5)
        else:
            ws.write_string(r - 1, 0, "x")
        # Rows go in order (constant_memory): the COUNTs share the first rows.
        if r <= n:
            k = r - 1
            ws.write_formula(k, 2, f"=COUNT($A${2 + k * apart}:$A${rows + 1 + k * apart})", None, 0)
    wb.close()
    middle = rows // 2
    edits = [(middle, 1, v) for v in (1.5, "y", 2.5, "z", 3.5)]
    return n, plan_of("Sheet1", edits, [(k + 1, 3) for k in (0, n // 2, n - 1)])


WRITERS = {f"{fn}.{mode}.{edit}": (lambda fn, mode, edit: lambda path, n: write_lookups(path, n, fn, mode, edit))(
    fn, mode, edit) for fn in ("xlookup", "vlookup") for mode in MODES for edit in ("idle", "return", "key")
    if fn == "xlookup" or mode in ("exact", "wildcard")}
WRITERS.update({
    "sumfilter.idle": lambda path, n: write_sum_filter(path, n, threshold=False),
    "filter.threshold": lambda path, n: write_sum_filter(path, n, threshold=True),
    "rates.sheets": write_rate_sheets,
    "sumifs.criterion": write_sumifs,
    "countifs.label": write_label_criteria,
    "xlookup.discount": write_discounts,
    "xlookup.area.key": write_area_lookups,
    "arrays.key": write_one_cell_arrays,
    "filter.area": write_filter_area,
    "count.window": write_counts,
    "count.range": lambda path, n: write_counts(path, n, apart=0),
})

DEFAULT_BOOKS = ",".join(
    [f"{fn}.{mode}.idle-20000" for fn, mode in [("vlookup", "exact")] + [("xlookup", m) for m in MODES]]
    + ["sumfilter.idle-20000"]
    + [f"{fn}.{mode}.return-20000" for fn, mode in [("vlookup", "exact")] + [("xlookup", m) for m in MODES]]
    + ["vlookup.wildcard.return-20000"]
    + ["filter.threshold-50000", "rates.sheets-100000", "sumifs.criterion-50000", "xlookup.exact.key-50000",
       "xlookup.discount-45000", "xlookup.area.key-20000", "arrays.key-50000", "count.range-300",
       "count.window-300", "countifs.label-100000"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--books", default=DEFAULT_BOOKS)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1,0", help="our thread counts, comma separated (0: every core)")
    args = parser.parse_args()
    edit_mixes_peer.compare_edits(args.books.split(","), WRITERS, args.runs,
                                  [t for t in args.threads.split(",") if t], width=28)


if __name__ == "__main__":
    main()
