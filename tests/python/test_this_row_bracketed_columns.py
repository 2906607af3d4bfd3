"""A this-row reference whose column is bracketed (T[@[Unit Price]], T[@[Qty]:[Unit Price]]), as a column whose
name has a space is written, is read as its full form T[[#This Row],[Unit Price]]: typed, it shows the value of
the full form typed in its place and is kept as typed, and its save holds the full form, which openpyxl reads and
which reads back with the same values."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.worksheet.table import Table  # noqa: E402

# The formulas go into the table's last column.
ROWS = [("Qty", "Unit Price", "Note", "Total"), (3, 2.5, "a", None), (4, 10, "b", None), (0.5, 8, "c", None)]


def book():
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    for row, values in enumerate(ROWS, start=1):
        for col, value in enumerate(values, start=1):
            if value is not None:
                sheet.cell(row, col, value)
    sheet.add_table(Table(displayName="T", ref="A1:D4"))
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


# (typed with a bracketed column, its full form, the value in row 2..4 from the rows above)
CASES = [
    ("T[@[Unit Price]]*2", "T[[#This Row],[Unit Price]]*2", lambda qty, price: price * 2),
    ("SUM(T[@[Qty]:[Unit Price]])", "SUM(T[[#This Row],[Qty]:[Unit Price]])", lambda qty, price: qty + price),
    ("t[@[unit price]]+t[@Qty]", "T[[#This Row],[Unit Price]]+T[[#This Row],[Qty]]", lambda qty, price: price + qty),
    ("[@[Unit Price]]-[@Qty]", "T[[#This Row],[Unit Price]]-T[[#This Row],[Qty]]", lambda qty, price: price - qty),
    ("T[ @ [Qty] ]", "T[[#This Row],[Qty]]", lambda qty, price: qty),
]


@pytest.mark.parametrize("typed, full, expected", CASES, ids=[typed for typed, _, _ in CASES])
def test_a_bracketed_this_row_column_reads_as_its_full_form(typed, full, expected):
    short_book, full_book = cx.Workbook.open(book()), cx.Workbook.open(book())
    for row in (2, 3, 4):
        assert short_book.set("Data", f"D{row}", "=" + typed).applied
        full_book.set("Data", f"D{row}", "=" + full)
        qty, price, _, _ = ROWS[row - 1]
        assert short_book.value("Data", f"D{row}") == expected(qty, price)
        assert short_book.value("Data", f"D{row}") == full_book.value("Data", f"D{row}")
        # Kept as typed, as every typed structured reference is; the save writes it in full.
        assert short_book.formula("Data", f"D{row}") == typed
    saved = openpyxl.load_workbook(io.BytesIO(short_book.save()))["Data"]
    assert [saved[f"D{row}"].value for row in (2, 3, 4)] == ["=" + full] * 3
    reopened = cx.Workbook.open_recalculated(short_book.save())
    assert [reopened.value("Data", f"D{row}") for row in (2, 3, 4)] == \
        [expected(qty, price) for qty, price, _, _ in ROWS[1:]]
    assert reopened.formula("Data", "D2") == full


def test_outside_the_table_the_this_row_column_has_no_row():
    wb = cx.Workbook.open(book())
    assert wb.set("Data", "F9", "=T[@[Unit Price]]").applied
    assert wb.formula("Data", "F9") == "T[@[Unit Price]]"
    assert wb.value("Data", "F9").code == "#VALUE!"
