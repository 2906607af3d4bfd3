#!/usr/bin/env python3
"""Edits that reach criteria over long columns, ours beside formualizer on the same generated files in one run,
each edit timed beside our own recalculate() of the same workbook (the "edit/recalculate" line).

- budget-N:    a transactions sheet Tx of N rows (account in B among 1,000, month in C, amount in F) read by a
               budget of 1,000 accounts by 12 months, each cell =SUMIFS(Tx!$F:$F,Tx!$B:$B,$A5,Tx!$C:$C,C$1) over
               whole columns, with row, column and grand totals; five amounts are edited (5 cells change each).
- budgetkey-N: the same budget with five accounts of transactions edited to other accounts (two sums move).
- stock-N:     an inventory of 2,000 items over a moves sheet of N rows (item, quantity, price), each item with
               a SUMIFS of its quantities, a COUNTIFS of its moves and an AVERAGEIFS of its prices over bounded
               ranges of the same sheet; five quantities are edited.
- counted-N:   N numbers in A and 300 formulas =COUNT(A1:A{N})+i over them, each its own text; five numbers
               inside the range are edited (one to a text).
- folded-N:    the same with =SUM(A1:A{N})/i+AVERAGE(A1:A{N}).
- loanbook-N:  N loans (principal, spread, a monthly rate over the base rate on Rates) and a 12-month
               amortisation schedule of 12·N rows reading them through INDEX(Loans!$H$2:$H$N+1,C{r}), with IPMT and
               PPMT calls (outside our library: they keep their stored results and are listed as limited) beside
               the same figures computed in plain arithmetic, and a monthly summary of SUMIFS, COUNTIFS and
               AVERAGEIFS over the schedule; the base rate is edited, which reaches nearly every formula.
- loansaved-N: the loan book with every result stored by our own calculation and save, opened plainly (Workbook.open),
               so that its first edit ("1st ms") calculates what it reaches, which must cost no more than
               recalculate().
- loanbookx-N: the same with the schedule's interest and repayment taken from the IPMT and PPMT calls, so that
               the balances and the summary read the results the calls keep.

The edits, the read-back and the report are those of bench/edit_mixes_peer.py (ours Workbook.set, formualizer
set_value then evaluate_all; CPU and wall per edit, ratios formualizer's over ours, above 1: we are faster).

Usage: bench/criteria_edits_peer.py [--books budget-10000,budget-100000,budgetkey-100000,stock-100000,counted-25000,
                                            folded-25000,loanbook-2000,loansaved-2000,loanbookx-2000]
                                    [--runs 3] [--threads 1,0]
"""
import argparse
import sys
from pathlib import Path

import xlsxwriter

sys.path.insert(0, str(Path(__file__).resolve().parent))
import edit_mixes_peer  # noqa: E402
from edit_mixes_peer import column_name, compare_edits  # noqa: E402

# Our child opens as the plan says: a workbook with stored results opened plainly is calculated by its first edit
# only as far as that edit reaches.
OPENED = "book = cx.Workbook.open_recalculated(data)"
assert OPENED in edit_mixes_peer.OURS
edit_mixes_peer.OURS = edit_mixes_peer.OURS.replace(
    OPENED, "book = getattr(cx.Workbook, plan.get('open', 'open_recalculated'))(data)")

ACCOUNTS = 1000
MONTHS = 12
ITEMS = 2000


def write_budget_book(path, rows):
    """The transactions and the budget; answers the formula count and the row picked for each of five edits."""
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    budget = wb.add_worksheet("Budget")
    budget.write_string(0, 0, "account")
    for m in range(MONTHS):
        budget.write_number(0, 2 + m, m + 1)
    last = 4 + ACCOUNTS
    for k in range(ACCOUNTS):
        r = 5 + k
        budget.write_string(r - 1, 0, f"a{k}")
        for m in range(MONTHS):
            col = column_name(3 + m)
            budget.write_formula(r - 1, 2 + m, f"=SUMIFS(Tx!$F:$F,Tx!$B:$B,$A{r},Tx!$C:$C,{col}$1)", None, 0)
        budget.write_formula(r - 1, 2 + MONTHS, f"=SUM(C{r}:{column_name(2 + MONTHS)}{r})", None, 0)
    for m in range(MONTHS + 1):
        col = column_name(3 + m)
        budget.write_formula(last, 2 + m, f"=SUM({col}5:{col}{last})", None, 0)
    tx = wb.add_worksheet("Tx")
    for col, head in enumerate(["date", "account", "month", "memo", "note", "amount"]):
        tx.write_string(0, col, head)
    for r in range(2, rows + 2):
        tx.write_number(r - 1, 0, 45000 + r % 365)
        tx.write_string(r - 1, 1, f"a{(r * 7919) % ACCOUNTS}")
        tx.write_number(r - 1, 2, r % MONTHS + 1)
        tx.write_number(r - 1, 5, (r * 37) % 1000 * 0.25)
    wb.close()
    picked = [2 + (rows * k) // 5 + 3 for k in range(5)]
    reads = [("Budget", f"{column_name(c)}{r}") for r in (5, 6, 500, last, last + 1) for c in (3, 8, 2 + MONTHS + 1)]
    peer_reads = [("Budget", r, c) for r in (5, 6, 500, last, last + 1) for c in (3, 8, 2 + MONTHS + 1)]
    for r in picked:
        account = (r * 7919) % ACCOUNTS
        for c in (3 + r % MONTHS, 3 + MONTHS):
            reads.append(("Budget", f"{column_name(c)}{5 + account}"))
            peer_reads.append(("Budget", 5 + account, c))
    return ACCOUNTS * (MONTHS + 1) + MONTHS + 1, picked, {"reads": reads, "peer_reads": peer_reads,
                                                             "recalculate": True}


def write_budget(path, rows):
    formulas, picked, plan = write_budget_book(path, rows)
    plan["edits"] = [("Tx", f"F{r}", 100.5 + k) for k, r in enumerate(picked)]
    plan["peer_edits"] = [("Tx", r, 6, 100.5 + k) for k, r in enumerate(picked)]
    return formulas, plan


def write_budget_keys(path, rows):
    formulas, picked, plan = write_budget_book(path, rows)
    plan["edits"] = [("Tx", f"B{r}", f"a{(k * 211) % ACCOUNTS}") for k, r in enumerate(picked)]
    plan["peer_edits"] = [("Tx", r, 2, f"a{(k * 211) % ACCOUNTS}") for k, r in enumerate(picked)]
    return formulas, plan


def write_stock(path, rows):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    items = wb.add_worksheet("Items")
    for col, head in enumerate(["item", "on hand", "moves", "mean price"]):
        items.write_string(0, col, head)
    last = rows + 1
    for k in range(ITEMS):
        r = k + 2
        items.write_string(r - 1, 0, f"i{k}")
        items.write_formula(r - 1, 1, f"=SUMIFS(Moves!$B$2:$B${last},Moves!$A$2:$A${last},A{r})", None, 0)
        items.write_formula(r - 1, 2, f"=COUNTIFS(Moves!$A$2:$A${last},A{r},Moves!$B$2:$B${last},\">0\")", None, 0)
        items.write_formula(r - 1, 3, f"=AVERAGEIFS(Moves!$C$2:$C${last},Moves!$A$2:$A${last},A{r})", None, 0)
    items.write_formula(ITEMS + 1, 1, f"=SUM(B2:B{ITEMS + 1})", None, 0)
    moves = wb.add_worksheet("Moves")
    for col, head in enumerate(["item", "quantity", "price"]):
        moves.write_string(0, col, head)
    for r in range(2, last + 1):
        moves.write_string(r - 1, 0, f"i{(r * 104729) % ITEMS}")
        moves.write_number(r - 1, 1, (r * 13) % 41 - 20)
        moves.write_number(r - 1, 2, 1 + (r * 7) % 90)
    wb.close()
    picked = [2 + (rows * k) // 5 + 3 for k in range(5)]
    reads, peer_reads = [], []
    for r in picked:
        item = (r * 104729) % ITEMS
        for c in (2, 3, 4):
            reads.append(("Items", f"{column_name(c)}{item + 2}"))
            peer_reads.append(("Items", item + 2, c))
    reads.append(("Items", f"B{ITEMS + 2}"))
    peer_reads.append(("Items", ITEMS + 2, 2))
    return ITEMS * 3 + 1, {"edits": [("Moves", f"B{r}", 7 + k) for k, r in enumerate(picked)],
                           "peer_edits": [("Moves", r, 2, 7 + k) for k, r in enumerate(picked)],
                           "reads": reads, "peer_reads": peer_reads, "recalculate": True}


def write_loan_book(path, loans, calls_read=False):
    """The loans, the schedule and the summary; with `calls_read` the schedule's interest and repayment are the
    IPMT and PPMT calls' results, so that the balances and the summary read what the calls keep."""
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    rates = wb.add_worksheet("Rates")
    rates.write_string(0, 0, "Base")
    rates.write_number(0, 1, 0.04)
    book = wb.add_worksheet("Loans")
    for col, head in enumerate(["loan", "principal", "spread", "rate", "term", "payment", "start", "monthly"]):
        book.write_string(0, col, head)
    last = loans + 1
    for k in range(loans):
        r = k + 2
        book.write_number(r - 1, 0, k + 1)
        book.write_number(r - 1, 1, 10000 + 250 * (k % 40))
        book.write_number(r - 1, 2, 0.005 * (k % 7))
        book.write_formula(r - 1, 3, f"=Rates!$B$1+C{r}", None, 0)
        book.write_number(r - 1, 4, MONTHS)
        book.write_formula(r - 1, 5, f"=PMT(H{r},E{r},-B{r})", None, 0)
        book.write_number(r - 1, 6, 1 + k % MONTHS)
        book.write_formula(r - 1, 7, f"=D{r}/12", None, 0)
    schedule = wb.add_worksheet("Schedule")
    heads = ["row", "period", "loan", "rate", "principal", "payment", "ipmt", "ppmt", "opening", "interest",
             "repaid", "closing", "month", "interest so far"]
    for col, head in enumerate(heads):
        schedule.write_string(0, col, head)
    rows = loans * MONTHS
    for i in range(rows):
        r = i + 2
        loan, period = i // MONTHS + 1, i % MONTHS + 1
        schedule.write_number(r - 1, 0, i + 1)
        schedule.write_number(r - 1, 1, period)
        schedule.write_number(r - 1, 2, loan)
        schedule.write_formula(r - 1, 3, f"=INDEX(Loans!$H$2:$H${last},C{r})", None, 0)
        schedule.write_formula(r - 1, 4, f"=INDEX(Loans!$B$2:$B${last},C{r})", None, 0)
        schedule.write_formula(r - 1, 5, f"=INDEX(Loans!$F$2:$F${last},C{r})", None, 0)
        # Stored results, as the spreadsheet that computed the calls saved them.
        schedule.write_formula(r - 1, 6, f"=IPMT(D{r},B{r},{MONTHS},-E{r})", None, 40.0)
        schedule.write_formula(r - 1, 7, f"=PPMT(D{r},B{r},{MONTHS},-E{r})", None, 800.0)
        schedule.write_formula(r - 1, 8, f"=IF(B{r}=1,E{r},L{r - 1})", None, 0)
        schedule.write_formula(r - 1, 9, f"=G{r}" if calls_read else f"=I{r}*D{r}", None, 0)
        schedule.write_formula(r - 1, 10, f"=H{r}" if calls_read else f"=F{r}-J{r}", None, 0)
        schedule.write_formula(r - 1, 11, f"=I{r}-K{r}", None, 0)
        schedule.write_formula(r - 1, 12, f"=MOD(INDEX(Loans!$G$2:$G${last},C{r})+B{r}-2,{MONTHS})+1", None, 0)
        schedule.write_formula(r - 1, 13, f"=IF(B{r}=1,J{r},N{r - 1}+J{r})", None, 0)
    summary = wb.add_worksheet("Summary")
    for col, head in enumerate(["month", "interest", "payments", "mean closing", "repaid"]):
        summary.write_string(0, col, head)
    end = rows + 1
    for m in range(MONTHS):
        r = m + 2
        summary.write_number(r - 1, 0, m + 1)
        summary.write_formula(r - 1, 1, f"=SUMIFS(Schedule!$J$2:$J${end},Schedule!$M$2:$M${end},A{r})", None, 0)
        summary.write_formula(r - 1, 2, f"=COUNTIFS(Schedule!$M$2:$M${end},A{r},Schedule!$J$2:$J${end},\">0\")",
                              None, 0)
        summary.write_formula(r - 1, 3, f"=AVERAGEIFS(Schedule!$L$2:$L${end},Schedule!$M$2:$M${end},A{r})", None, 0)
        summary.write_formula(r - 1, 4, f"=SUMIFS(Schedule!$K$2:$K${end},Schedule!$M$2:$M${end},A{r},"
                                        f"Schedule!$B$2:$B${end},\">1\")", None, 0)
    wb.close()
    rate_edits = [0.05, 0.045, 0.055, 0.0475, 0.0525]
    reads = [("Summary", f"{column_name(c)}{r}") for r in (2, 7, 13) for c in (2, 3, 4, 5)]
    peer_reads = [("Summary", r, c) for r in (2, 7, 13) for c in (2, 3, 4, 5)]
    for r in (2, 3, rows // 2, rows + 1):
        for c in (4, 6, 10, 12, 14):
            reads.append(("Schedule", f"{column_name(c)}{r}"))
            peer_reads.append(("Schedule", r, c))
    return loans * 3 + rows * 11 + MONTHS * 4, {"edits": [("Rates", "B1", v) for v in rate_edits],
                                                "peer_edits": [("Rates", 1, 2, v) for v in rate_edits],
                                                "reads": reads, "peer_reads": peer_reads, "recalculate": True}


def write_loan_book_reading_calls(path, loans):
    return write_loan_book(path, loans, calls_read=True)


def write_saved_loan_book(path, loans):
    """The loan book as a calculating spreadsheet saves it, every result stored and no full calculation asked for
    (our own calculation and save), which our child opens plainly."""
    import cindermantle_xlsx as cx

    formulas, plan = write_loan_book(path, loans)
    Path(path).write_bytes(cx.Workbook.open_recalculated(Path(path).read_bytes()).save())
    plan["open"] = "open"
    return formulas, plan


def write_counted(path, rows, form="=COUNT(A1:A{n})+{i}"):
    """`rows` numbers in A and 300 formulas in C over all of them, each its own text; five numbers inside the
    range are edited (one a text, which the counts pass by)."""
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for r in range(rows):
        ws.write_number(r, 0, (r * 13) % 1000 * 0.5)
        if r < 300:
            ws.write_formula(r, 2, form.format(n=rows, i=r + 1), None, 0)
    wb.close()
    picked = [1 + (rows * k) // 5 + 3 for k in range(5)]
    values = [7.5, "n/a", 9.25, 11.0, 0.5]
    return 300, {"edits": [("Sheet1", f"A{r}", v) for r, v in zip(picked, values)],
                 "peer_edits": [("Sheet1", r, 1, v) for r, v in zip(picked, values)],
                 "reads": [("Sheet1", f"C{r}") for r in (1, 2, 150, 300)],
                 "peer_reads": [("Sheet1", r, 3) for r in (1, 2, 150, 300)], "recalculate": True}


def write_folded(path, rows):
    return write_counted(path, rows, form="=SUM(A1:A{n})/{i}+AVERAGE(A1:A{n})")


WRITERS = {"budget": write_budget, "budgetkey": write_budget_keys, "stock": write_stock, "counted": write_counted,
           "folded": write_folded, "loanbook": write_loan_book, "loanbookx": write_loan_book_reading_calls,
           "loansaved": write_saved_loan_book}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--books", default="budget-10000,budget-100000,budgetkey-100000,stock-100000,counted-25000,"
                                           "folded-25000,loanbook-2000,loansaved-2000,loanbookx-2000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1,0", help="our thread counts, comma separated (0: every core)")
    args = parser.parse_args()
    compare_edits(args.books.split(","), WRITERS, args.runs, [t for t in args.threads.split(",") if t])


if __name__ == "__main__":
    main()
