#!/usr/bin/env python3
"""What a row or column edit and its undo cost beside `open_recalculated` of the same workbook, ours alone, with
openpyxl's `insert_rows` + save as the peer on the plain sheet, in one run.

Workbooks (--only), made here with xlsxwriter and saved once through `open_recalculated` so that each holds its
results:
- sumifs: --tx-rows rows of transactions on Tx (key, category, quantity, price and the amount =D*E in F), and on
          Summary a grid of --keys keys by 12 categories of =SUMIFS(Tx!$F:$F,Tx!$B:$B,$A5,Tx!$C:$C,C$1): 10^5
          formulas of which 12,000 whole-column SUMIFS read the edited sheet. On Tx, `insert_rows`, `delete_rows`
          and `insert_columns` at the top, middle and end (the end of the columns is past every used column, which
          moves nothing), each followed by `undo`.
- loans:  --loans loans of 12 monthly payments each: Loans holds principal, rate and term with formulas (among them
          each loan's interest, a whole-column SUMIFS over Schedule), Schedule one row a payment reading its loan
          through INDEX(Loans!$H$2:$H$2001,C{r}) with its interest and principal (IPMT and PPMT written out), and
          Monthly SUMIFS, COUNTIFS and AVERAGEIFS by month and region: about 310,000 formulas at 2,000 loans. A
          row inserted in the middle of Schedule, then undone.
- plain:  --plain-rows rows by 10 columns of numbers (10^6 cells): `delete_rows` at the top and its undo; the save
          after `insert_rows` at the top beside the save after one cell set; openpyxl's `insert_rows` + save.

Each figure is the CPU time of its own fresh process on one engine thread (CINDERMANTLE_THREADS=1), best of --runs;
each edit and undo is printed as a ratio to `open_recalculated` (at most 1 is the target), the save as a ratio to
the one-cell save. The first edit after `open` calculates every formula (the file's results are not the engine's);
"again" is the same edit and undo once more, over results the engine calculated. With --check every child compares, after the edit and after the undo, every value of the
workbook with `open_recalculated` of its save (and after the undo with the values the file opened with).

Usage: bench/structure_edit_cost.py [--runs 1] [--only sumifs,loans,plain] [--tx-rows 88000] [--keys 1000]
                                    [--loans 2000] [--plain-rows 100000] [--check] [--keep FOLDER]
"""
import argparse
import json
import os
import subprocess
import sys

import xlsxwriter
from scratch_folder import scratch_folder

CATEGORIES = 12
REGIONS = 50
# A payment's interest as IPMT gives it, and its principal as PPMT does (the payment less the interest), written
# out: the engine's library answers IPMT and PPMT with #NAME?, which would leave the schedule uncalculated.
INTEREST = "=D{r}*(F{r}*(1+D{r})^(B{r}-1)-PMT(D{r},E{r},-F{r})*((1+D{r})^(B{r}-1)-1)/D{r})"

CHILD = r"""
import json, math, sys, time
import cindermantle_xlsx as cx
path, task, check = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3] == "1"
data = open(path, "rb").read()
cpu = time.process_time
out = {}

def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))
    return a == b or str(a) == str(b)

def values(book):
    return {name: book.values(name) for name in book.sheet_names}

def compare(label, got, want):
    for name in want:
        a, b = got.get(name, []), want[name]
        if len(a) != len(b):
            raise SystemExit(f"{label}: {name} has {len(a)} rows where {len(b)} are due")
        for r, (x, y) in enumerate(zip(a, b)):
            if len(x) != len(y) or not all(same(p, q) for p, q in zip(x, y)):
                bad = next((c for c, (p, q) in enumerate(zip(x, y)) if not same(p, q)), min(len(x), len(y)))
                shown = x[bad] if bad < len(x) else None
                due = y[bad] if bad < len(y) else None
                raise SystemExit(f"{label}: {name} row {r + 1} column {bad + 1}: {shown!r} where {due!r} is due")

def saved_truth(book):
    return values(cx.Workbook.open_recalculated(book.save()))

kind = task["kind"]
if kind == "open_recalculated":
    start = cpu()
    cx.Workbook.open_recalculated(data)
    out["open_recalculated"] = cpu() - start
elif kind == "edit":
    book = cx.Workbook.open(data)
    before = values(book) if check else None
    start = cpu()
    getattr(book, task["op"])(task["sheet"], task["at"], task.get("count", 1))
    out["edit"] = cpu() - start
    if check:
        compare("after the edit", values(book), saved_truth(book))
    start = cpu()
    book.undo()
    out["undo"] = cpu() - start
    if check:
        now = values(book)
        compare("after the undo", now, saved_truth(book))
        compare("after the undo, against the file", now, before)
    # The same edit again, over values the engine calculated rather than the file's.
    start = cpu()
    getattr(book, task["op"])(task["sheet"], task["at"], task.get("count", 1))
    out["again"] = cpu() - start
    if check:
        compare("after the edit again", values(book), saved_truth(book))
    start = cpu()
    book.undo()
    out["undo again"] = cpu() - start
    if check:
        compare("after the undo again", values(book), before)
elif kind == "save":
    book = cx.Workbook.open(data)
    start = cpu()
    if task["op"] == "set":
        book.set(task["sheet"], "J2", "7")
    else:
        getattr(book, task["op"])(task["sheet"], task["at"])
    edited = cpu()
    book.save()
    out["save"] = cpu() - edited
    out["edit + save"] = cpu() - start
    if check and task["op"] != "set":
        compare("after the save", values(book), saved_truth(book))
elif kind == "openpyxl":
    import io, openpyxl
    book = openpyxl.load_workbook(io.BytesIO(data))
    start = cpu()
    book[task["sheet"]].insert_rows(task["at"])
    book.save(io.BytesIO())
    out["insert_rows + save"] = cpu() - start
print(json.dumps(out))
"""


def sumifs_book(path, tx_rows, keys):
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    tx = book.add_worksheet("Tx")
    summary = book.add_worksheet("Summary")
    for col, head in enumerate(["Date", "Key", "Category", "Quantity", "Price", "Amount"]):
        tx.write_string(0, col, head)
    for i in range(tx_rows):
        r = i + 1
        tx.write_number(r, 0, 45000 + i % 365)
        tx.write_string(r, 1, f"K{(i * 7919) % keys}")
        tx.write_string(r, 2, f"C{(i * 31) % CATEGORIES}")
        tx.write_number(r, 3, 1 + i % 9)
        tx.write_number(r, 4, 0.5 + (i % 97))
        tx.write_formula(r, 5, f"=D{r + 1}*E{r + 1}")
    for c in range(CATEGORIES):
        summary.write_string(0, 2 + c, f"C{c}")
    for k in range(keys):
        r = 4 + k
        summary.write_string(r, 0, f"K{k}")
        for c in range(CATEGORIES):
            col = xlsxwriter.utility.xl_col_to_name(2 + c)
            summary.write_formula(r, 2 + c, f"=SUMIFS(Tx!$F:$F,Tx!$B:$B,$A{r + 1},Tx!$C:$C,{col}$1)")
    book.close()
    return tx_rows + keys * CATEGORIES


def loan_book(path, loans):
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Loans")
    schedule = book.add_worksheet("Schedule")
    monthly = book.add_worksheet("Monthly")
    last = loans + 1
    formulas = 0
    for col, head in enumerate(["Loan", "Region", "Principal", "Rate %", "Years", "Term", "Amount", "Rate",
                                "Payment", "Interest", "Interest in the year", "Share", "Yearly", "Band",
                                "Rounded"]):
        sheet.write_string(0, col, head)
    for i in range(loans):
        r = i + 2
        sheet.write_number(r - 1, 0, i + 1)
        sheet.write_number(r - 1, 1, i % REGIONS)
        sheet.write_number(r - 1, 2, 10000 + 250 * (i % 400))
        sheet.write_number(r - 1, 3, 2 + (i % 60) / 10)
        sheet.write_number(r - 1, 4, 1 + i % 5)
        sheet.write_formula(r - 1, 5, f"=E{r}*12")
        sheet.write_formula(r - 1, 6, f"=C{r}")
        sheet.write_formula(r - 1, 7, f"=D{r}/100/12")
        sheet.write_formula(r - 1, 8, f"=PMT(H{r},F{r},-G{r})")
        sheet.write_formula(r - 1, 9, f"=I{r}*F{r}-G{r}")
        sheet.write_formula(r - 1, 10, f"=SUMIFS(Schedule!$G:$G,Schedule!$A:$A,A{r})")
        sheet.write_formula(r - 1, 11, f"=IF(G{r}=0,0,K{r}/G{r})")
        sheet.write_formula(r - 1, 12, f"=I{r}*12")
        sheet.write_formula(r - 1, 13, f'=IF(L{r}>0.05,"high","low")')
        sheet.write_formula(r - 1, 14, f"=ROUND(I{r},2)")
        formulas += 10
    heads = ["Loan", "Month", "Index", "Rate", "Term", "Amount", "Interest", "Principal", "Payment", "Paid",
             "Left", "Share", "Region", "Cumulative"]
    for col, head in enumerate(heads):
        schedule.write_string(0, col, head)
    row = 1
    for i in range(loans):
        for month in range(1, 13):
            r = row + 1
            schedule.write_number(row, 0, i + 1)
            schedule.write_number(row, 1, month)
            schedule.write_formula(row, 2, f"=MATCH(A{r},Loans!$A$2:$A${last},0)")
            schedule.write_formula(row, 3, f"=INDEX(Loans!$H$2:$H${last},C{r})")
            schedule.write_formula(row, 4, f"=INDEX(Loans!$F$2:$F${last},C{r})")
            schedule.write_formula(row, 5, f"=INDEX(Loans!$G$2:$G${last},C{r})")
            schedule.write_formula(row, 6, INTEREST.format(r=r))
            schedule.write_formula(row, 7, f"=PMT(D{r},E{r},-F{r})-G{r}")
            schedule.write_formula(row, 8, f"=G{r}+H{r}")
            schedule.write_formula(row, 9, f"=B{r}*I{r}")
            schedule.write_formula(row, 10, f"=F{r}-J{r}+G{r}*B{r}")
            schedule.write_formula(row, 11, f"=IF(F{r}=0,0,H{r}/F{r})")
            schedule.write_formula(row, 12, f"=INDEX(Loans!$B$2:$B${last},C{r})")
            schedule.write_formula(row, 13, f"=IF(A{r}=A{r - 1},N{r - 1}+I{r},I{r})" if month > 1 else f"=I{r}")
            formulas += 12
            row += 1
    end = row
    for col, head in enumerate(["Month", "Region", "Interest", "Payments", "Average payment"]):
        monthly.write_string(0, col, head)
    out = 1
    for month in range(1, 13):
        for region in range(REGIONS):
            r = out + 1
            monthly.write_number(out, 0, month)
            monthly.write_number(out, 1, region)
            monthly.write_formula(out, 2, f"=SUMIFS(Schedule!$G$2:$G${end},Schedule!$B$2:$B${end},A{r},"
                                          f"Schedule!$M$2:$M${end},B{r})")
            monthly.write_formula(out, 3, f"=COUNTIFS(Schedule!$B$2:$B${end},A{r},Schedule!$M$2:$M${end},B{r})")
            monthly.write_formula(out, 4, f"=AVERAGEIFS(Schedule!$I$2:$I${end},Schedule!$B$2:$B${end},A{r},"
                                          f"Schedule!$M$2:$M${end},B{r})")
            formulas += 3
            out += 1
    book.close()
    return formulas, end


def plain_book(path, rows):
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Data")
    for r in range(rows):
        for c in range(10):
            sheet.write_number(r, c, r * 10 + c + 0.5)
    book.close()


def with_results(source, target):
    """The file as our save writes it after a whole calculation, so that opening it keeps true results."""
    import cindermantle_xlsx as cx
    book = cx.Workbook.open_path(source, recalculate=True)
    limited = book.last_calculation().limited
    if limited:
        raise SystemExit(f"{source}: a whole calculation leaves {limited} formulas uncalculated")
    book.save_path(target)


def run(path, task, check):
    env = dict(os.environ, CINDERMANTLE_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), json.dumps(task), "1" if check else "0"],
                          capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{task}: {done.stderr.strip() or done.stdout.strip()}")
    return json.loads(done.stdout)


def best_of(runs, path, task, check):
    best = {}
    for attempt in range(runs):
        for label, took in run(path, task, check and attempt == 0).items():
            best[label] = min(best.get(label, took), took)
    return best


def edits_table(title, path, steps, runs, check):
    opened = best_of(runs, path, {"kind": "open_recalculated"}, False)["open_recalculated"]
    print(f"{title}: open_recalculated {opened:.3f}s")
    print(f"  {'step':32} {'edit':>8} {'ratio':>6} {'undo':>8} {'ratio':>6} {'again':>8} {'ratio':>6} "
          f"{'undo':>8} {'ratio':>6}")
    worst = 0.0
    for label, task in steps:
        took = best_of(runs, path, dict(task, kind="edit"), check)
        row = [took[key] for key in ("edit", "undo", "again", "undo again")]
        worst = max([worst] + [figure / opened for figure in row])
        print(f"  {label:32} " + " ".join(f"{figure:7.3f}s {figure / opened:5.2f}x" for figure in row))
    print(f"  worst ratio to open_recalculated: {worst:.2f}x")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--only", default="sumifs,loans,plain")
    parser.add_argument("--tx-rows", type=int, default=88000)
    parser.add_argument("--keys", type=int, default=1000)
    parser.add_argument("--loans", type=int, default=2000)
    parser.add_argument("--plain-rows", type=int, default=100000)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--keep")
    args = parser.parse_args()
    only = set(args.only.split(","))
    folder = scratch_folder(args.keep, prefix="structure_cost_")
    print(f"CPU seconds on one engine thread, fresh processes, best of {args.runs}")

    if "sumifs" in only:
        raw, path = folder / "sumifs_raw.xlsx", folder / "sumifs.xlsx"
        count = sumifs_book(raw, args.tx_rows, args.keys)
        with_results(raw, path)
        end, middle = args.tx_rows + 1, args.tx_rows // 2
        steps = [
            ("insert_rows top", {"op": "insert_rows", "sheet": "Tx", "at": 2}),
            ("insert_rows middle", {"op": "insert_rows", "sheet": "Tx", "at": middle}),
            ("insert_rows end", {"op": "insert_rows", "sheet": "Tx", "at": end + 1}),
            ("delete_rows top", {"op": "delete_rows", "sheet": "Tx", "at": 2}),
            ("delete_rows middle", {"op": "delete_rows", "sheet": "Tx", "at": middle}),
            ("delete_rows end", {"op": "delete_rows", "sheet": "Tx", "at": end}),
            ("insert_columns top (A)", {"op": "insert_columns", "sheet": "Tx", "at": "A"}),
            ("insert_columns middle (D)", {"op": "insert_columns", "sheet": "Tx", "at": "D"}),
            ("insert_columns past the used (H)", {"op": "insert_columns", "sheet": "Tx", "at": "H"}),
        ]
        edits_table(f"{count} formulas, {args.keys * CATEGORIES} whole-column SUMIFS on Summary reading Tx", path,
                    steps, args.runs, args.check)

    if "loans" in only:
        raw, path = folder / "loans_raw.xlsx", folder / "loans.xlsx"
        count, end = loan_book(raw, args.loans)
        with_results(raw, path)
        steps = [("insert_rows Schedule middle", {"op": "insert_rows", "sheet": "Schedule", "at": end // 2})]
        edits_table(f"loan book: {args.loans} loans, {end - 1} schedule rows, {count} formulas", path, steps,
                    args.runs, args.check)

    if "plain" in only:
        raw, path = folder / "plain_raw.xlsx", folder / "plain.xlsx"
        plain_book(raw, args.plain_rows)
        with_results(raw, path)
        cells = args.plain_rows * 10
        steps = [("delete_rows top", {"op": "delete_rows", "sheet": "Data", "at": 1})]
        edits_table(f"plain sheet of {cells} numbers", path, steps, args.runs, args.check)
        one = best_of(args.runs, path, {"kind": "save", "op": "set", "sheet": "Data"}, False)["save"]
        ours = best_of(args.runs, path, {"kind": "save", "op": "insert_rows", "sheet": "Data", "at": 1}, args.check)
        moved = ours["save"]
        print(f"  save after one cell set {one:.3f}s; after insert_rows at the top {moved:.3f}s, "
              f"{moved / one:.2f}x (target at most 3x)")
        print(f"  ours insert_rows + save {ours['edit + save']:.3f}s")
        try:
            import openpyxl  # noqa: F401
        except ImportError:
            print("  openpyxl is not installed: no peer figure")
        else:
            peer = best_of(args.runs, path, {"kind": "openpyxl", "sheet": "Data", "at": 1}, False)
            print(f"  openpyxl insert_rows + save {peer['insert_rows + save']:.3f}s")


if __name__ == "__main__":
    main()
