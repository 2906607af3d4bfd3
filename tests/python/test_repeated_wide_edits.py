"""An edit of a cell that reaches most formulas, made again and again (a base rate tried at several values), gives
after each edit the values `open_recalculated` of the save gives, and the report (changed, limited, cycles) the same
edit gives on a fresh copy of the workbook, whose first edit finds what it reaches cell by cell; on one thread and
on four, through formulas written, removed and made to read the cell or not between the edits."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEET = "Loans"
ROWS = 400  # four formulas a row: past the 1,024 formulas from which an edit may run every formula


def rate_book():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    ws.write_number(0, 0, 0.04)  # A1: the base rate
    ws.write_number(0, 1, 3)  # B1: read by a few rows only
    for r in range(2, ROWS + 2):
        ws.write_number(r - 1, 0, 10000 + 250 * (r % 40))
        ws.write_number(r - 1, 1, 0.001 * (r % 11))
        ws.write_formula(r - 1, 2, f"=$A$1+B{r}", None, 0)
        ws.write_formula(r - 1, 3, f"=PMT(C{r}/12,36,-A{r})", None, 0)
        ws.write_formula(r - 1, 4, f"=D{r}*36-A{r}", None, 0)
        ws.write_formula(r - 1, 5, f'=IF(E{r}>A{r}*0.1,"high",IF(MOD({r},50)=0,E{r}*$B$1,"low"))', None, 0)
    wb.close()
    return out.getvalue()


# (address, typed text): the base rate again and again, and between its edits formulas that stop or start
# reading it, a cycle through it and out again, a text and an empty rate, and a cell read by a few rows.
EDITS = [("A1", "0.05"), ("A1", "0.045"), ("A1", "0.055"), ("C10", "=B10*2"), ("A1", "0.06"), ("A1", "0.065"),
         ("B1", "4"), ("A1", "0.07"), ("H2", "=A1*100"), ("A1", "0.075"), ("A1", "=C2"), ("A1", "0.08"),
         ("A1", "0.085"), ("C10", "=$A$1+B10"), ("A1", "rate"), ("A1", "0.09"), ("A1", ""), ("A1", "0.04"),
         ("A1", "0.035")]


def formula_values(book):
    cells = [f"{c}{r}" for r in range(1, ROWS + 2) for c in "ABCDEFH"]
    return {cell: book.value(SHEET, cell) for cell in cells}


def report(mutation):
    return list(mutation.changed), list(mutation.limited), list(mutation.cycles)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_repeated_edits_of_a_cell_most_formulas_read_agree_with_a_fresh_copy(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(rate_book())
    for step, (address, text) in enumerate(EDITS):
        fresh = cx.Workbook.open_recalculated(book.save())
        kept = book.set(SHEET, address, text)
        first = fresh.set(SHEET, address, text)
        assert report(kept) == report(first), (step, address, text)
        assert formula_values(book) == formula_values(fresh), (step, address, text)
        twin = cx.Workbook.open_recalculated(book.save())
        assert formula_values(book) == formula_values(twin), (step, address, text)
