"""A column of one formula through defined names, LET or LAMBDA shares one parsed formula, yet each cell reads what
its names and bindings give where it stands: a workbook name, a sheet's own name of the same spelling on another
sheet, a name a LET binding shadows. Edits of what the names read reach every cell, and after each edit every
formula cell equals a fresh calculation of the save."""

import datetime
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.workbook.defined_name import DefinedName  # noqa: E402

ROWS = 40
BASE = 45600  # a Monday serial


def column_book():
    wb = openpyxl.Workbook()
    first = wb.active
    first.title = "One"
    second = wb.create_sheet("Two")
    for sheet, rate in ((first, 2), (second, 3)):
        for r in range(2, ROWS + 2):
            sheet[f"B{r}"] = BASE + (r * 5) % 30
            sheet[f"D{r}"] = r
            sheet[f"F{r}"] = "=WORKDAY(B{0},5,Holidays)".format(r)
            sheet[f"G{r}"] = "=NETWORKDAYS(B{0},B{0}+20,Holidays)*Rate".format(r)
            sheet[f"H{r}"] = "=LET(Rate,D{0}*10,x,Rate+1,x*Scale)".format(r)
            sheet[f"I{r}"] = "=LET(f,LAMBDA(a,b,a*b+Scale),f(D{0},Rate))".format(r)
        sheet["K1"] = rate
        for i in range(4):
            sheet[f"J{i + 2}"] = BASE + 3 + i * 7
    wb.defined_names["Holidays"] = DefinedName("Holidays", attr_text="One!$J$2:$J$5")
    wb.defined_names["Scale"] = DefinedName("Scale", attr_text="0.5")
    # One sheet-scoped name per sheet, spelt alike.
    first.defined_names["Rate"] = DefinedName("Rate", attr_text="One!$K$1")
    second.defined_names["Rate"] = DefinedName("Rate", attr_text="Two!$K$1")
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def workday(start, days, holidays):
    """The working day `days` after the serial `start`, skipping weekends and holidays."""
    epoch = datetime.date(1899, 12, 30)
    day = epoch + datetime.timedelta(days=start)
    while days > 0:
        day += datetime.timedelta(days=1)
        if day.weekday() < 5 and (day - epoch).days not in holidays:
            days -= 1
    return (day - epoch).days


def cells():
    return [(sheet, f"{c}{r}") for sheet in ("One", "Two") for c in "FGHI" for r in range(2, ROWS + 2)]


def assert_twin(book, step):
    twin = cx.Workbook.open_recalculated(book.save())
    for sheet, cell in cells():
        assert book.value(sheet, cell) == twin.value(sheet, cell), (step, sheet, cell)


def test_names_in_a_column_read_what_they_name_where_each_cell_stands():
    book = cx.Workbook.open_recalculated(column_book())
    holidays = {BASE + 3 + i * 7 for i in range(4)}
    for sheet, rate in (("One", 2), ("Two", 3)):
        for r in range(2, ROWS + 2):
            start = BASE + (r * 5) % 30
            assert book.value(sheet, f"F{r}") == workday(start, 5, holidays), (sheet, r)
            assert book.value(sheet, f"H{r}") == (r * 10 + 1) * 0.5, (sheet, r)
            assert book.value(sheet, f"I{r}") == r * rate + 0.5, (sheet, r)
    # A holiday moved, a sheet's rate, the shared scale, then a cell of a column.
    for sheet, cell, text in [("One", "J3", str(BASE + 1)), ("Two", "K1", "7"), ("One", "K1", "=2*3"),
                              ("One", "J4", ""), ("Two", "D9", "100"), ("One", "B5", str(BASE + 2))]:
        book.set(sheet, cell, text)
        assert_twin(book, (sheet, cell, text))
    assert book.value("Two", "I9") == 100 * 7 + 0.5
    assert book.last_calculation().limited == 0


def test_a_name_written_over_a_column_formula_takes_effect_in_every_cell():
    book = cx.Workbook.open_recalculated(column_book())
    before = [book.value("One", f"F{r}") for r in range(2, ROWS + 2)]
    # Every holiday moved to a weekend: WORKDAY then skips only weekends.
    for i in range(4):
        book.set("One", f"J{i + 2}", str(BASE + 5 + i * 7))
    after = [book.value("One", f"F{r}") for r in range(2, ROWS + 2)]
    assert after == [workday(BASE + (r * 5) % 30, 5, set()) for r in range(2, ROWS + 2)]
    assert after != before
    assert_twin(book, "holidays on weekends")
