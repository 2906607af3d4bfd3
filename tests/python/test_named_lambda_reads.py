"""A call of a name the workbook defines as a lambda reads what the lambda's body names: an edit of a cell the body
reads, directly, through another named lambda it calls or through a defined name, reaches the call, which then
equals a fresh calculation of the save, whether the call came with the file or was typed down a column; a body that calls a volatile function makes the call volatile."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.workbook.defined_name import DefinedName  # noqa: E402

NAMES = {
    "TIMESRATE": "LAMBDA(x,x*S!$A$1)",
    "OUTER": "LAMBDA(x,INNER(x)+1)",
    "INNER": "LAMBDA(y,y*S!$A$2)",
    "PLUSBASE": "LAMBDA(x,x+Base)",
    "Base": "S!$A$3",
    "NOISY": "LAMBDA(x,x+RAND())",
}

# (formula in C4, the cell edited, its new value)
CASES = [
    ("=TIMESRATE(A4)+B4", "A1", "10"),
    ("=OUTER(A4)", "A2", "7"),
    ("=PLUSBASE(A4)*2", "A3", "100"),
    ("=LET(f,TIMESRATE,f(A4))", "A1", "5"),
]


def book_bytes(formula):
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "S"
    for cell, value in (("A1", 2), ("A2", 3), ("A3", 4), ("A4", 3), ("B4", 1)):
        sheet[cell] = value
    sheet["C4"] = formula
    for name, text in NAMES.items():
        wb.defined_names[name] = DefinedName(name, attr_text=text)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("formula, edited, text", CASES)
def test_an_edit_of_what_a_named_lambda_reads_reaches_its_call(formula, edited, text, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(book_bytes(formula))
    before = book.value("S", "C4")
    mutation = book.set("S", edited, text)
    assert "C4" in mutation.changed and book.value("S", "C4") != before
    assert book.value("S", "C4") == cx.Workbook.open_recalculated(book.save()).value("S", "C4")
    assert book.recalculate().changed == 0


@pytest.mark.parametrize("opener", ["open", "open_recalculated"])
def test_calls_typed_down_a_column_are_reached_too(opener):
    book = getattr(cx.Workbook, opener)(book_bytes("=1"))
    typed = [f"E{r}" for r in range(5, 12)]
    for r, cell in enumerate(typed, start=5):
        book.set("S", f"A{r}", str(r))
        book.set("S", cell, f"=TIMESRATE(A{r})+OUTER(B4)")
    mutation = book.set("S", "A1", "10")
    assert set(typed) <= set(mutation.changed)
    mutation = book.set("S", "A2", "6")
    assert set(typed) <= set(mutation.changed)
    fresh = cx.Workbook.open_recalculated(book.save())
    assert [book.value("S", c) for c in typed] == [fresh.value("S", c) for c in typed]
    assert book.recalculate().changed == 0


def test_a_named_lambda_calling_a_volatile_function_makes_its_call_volatile():
    book = cx.Workbook.open_recalculated(book_bytes("=NOISY(A4)"))
    before = book.value("S", "C4")
    book.set("S", "E9", "an edit nothing reads")
    assert book.value("S", "C4") != before
