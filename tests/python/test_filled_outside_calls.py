"""Calls of a function the library does not have, filled down a column as one formula: each keeps the result the
file stored, and an edit reaching one lists it and its readers as limited and passes the others by, from a plain
open and after a full calculation, on one thread and on four; a whole recalculation then changes nothing, the cells
no edit reached agree with a fresh calculation of the save, and the save keeps each call's own text and, where no
edit reached it, its result. A call typed again or replaced behaves as one written alone, and calls of a name the
workbook defines as a lambda are calculated, each from its own arguments."""
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")
from fresh_calculation import without_full_calculation  # noqa: E402

ROWS = range(2, 42)
STORED = {r: 1000.0 + r for r in ROWS}


def workbook_bytes(lambda_body=None):
    """A1 a rate; per row r an input A, B =OUTSIDECALC(Ar,$A$1) stored as 1000+r and C =Br+Ar; D1 sums B10:B20 and
    D2 reads B2 and B41. With `lambda_body` the workbook defines OUTSIDECALC as LAMBDA(x,y,body). The package asks
    for no calculation on load: its results stand as a spreadsheet that calculated them saved them."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    s = wb.add_worksheet("S")
    s.write_number("A1", 3)
    for r in ROWS:
        s.write_number(f"A{r}", r)
        s.write_formula(f"B{r}", f"=OUTSIDECALC(A{r},$A$1)", None, STORED[r])
        s.write_formula(f"C{r}", f"=B{r}+A{r}", None, STORED[r] + r)
    s.write_formula("D1", "=SUM(B10:B20)", None, sum(STORED[r] for r in range(10, 21)))
    s.write_formula("D2", "=B2+B41", None, STORED[2] + STORED[41])
    if lambda_body:
        wb.define_name("OUTSIDECALC", f"=LAMBDA(x,y,{lambda_body})")
    wb.close()
    return without_full_calculation(out.getvalue())


CELLS = [f"{c}{r}" for c in "ABC" for r in ROWS] + ["A1", "D1", "D2"]

# (address, text, the cells the edit lists as limited)
EDITS = [
    ("A15", "7", {"B15", "C15", "D1"}),
    ("A30", "8", {"B30", "C30"}),
    ("A41", "9", {"B41", "C41", "D2"}),
    ("A1", "4", {f"{c}{r}" for c in "BC" for r in ROWS} | {"D1", "D2"}),
]


def values(book):
    return {cell: book.value("S", cell) for cell in CELLS}


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("opener", ["open", "open_recalculated"])
def test_filled_down_outside_calls_keep_their_results_and_are_limited_where_an_edit_reaches(opener, threads,
                                                                                             monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = getattr(cx.Workbook, opener)(workbook_bytes())
    reached = set()
    for address, text, limited in EDITS:
        mutation = book.set("S", address, text)
        assert set(mutation.limited) == limited, address
        reached |= limited
        for r in ROWS:
            assert book.value("S", f"B{r}") == STORED[r], (address, r)
        shown = values(book)
        calculation = book.recalculate()
        assert calculation.changed == 0 and calculation.limited == len(reached), address
        assert values(book) == shown, address
        data = book.save()
        fresh = cx.Workbook.open_recalculated(data)
        for cell in CELLS:
            if cell not in reached:
                assert shown[cell] == fresh.value("S", cell), (address, cell)
        saved = cx.Workbook.open(data)
        for r in ROWS:
            assert saved.formula("S", f"B{r}") == f"OUTSIDECALC(A{r},$A$1)"
            assert saved.value("S", f"B{r}") == (None if f"B{r}" in reached else STORED[r]), (address, r)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_a_call_typed_again_or_replaced_behaves_as_one_written_alone(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(workbook_bytes())
    # The same text typed again keeps the stored result; another row's text typed in is a call of its own.
    assert book.set("S", "B20", "=OUTSIDECALC(A20,$A$1)").limited == []
    assert book.value("S", "B20") == STORED[20]
    book.set("S", "B22", "=A22*10")
    assert (book.value("S", "B22"), book.value("S", "C22")) == (220, 242)
    assert set(book.set("S", "B23", "=OUTSIDECALC(A24,$A$1)").limited) == {"B23", "C23"}
    assert book.value("S", "B23").code == "#NAME?"
    assert set(book.set("S", "A24", "5").limited) == {"B23", "B24", "C23", "C24"}
    assert (book.value("S", "B24"), book.value("S", "C24")) == (STORED[24], STORED[24] + 5)
    assert book.value("S", "B25") == STORED[25]
    assert book.recalculate().changed == 0
    saved = cx.Workbook.open(book.save())
    assert saved.formula("S", "B23") == "OUTSIDECALC(A24,$A$1)"
    assert saved.formula("S", "B25") == "OUTSIDECALC(A25,$A$1)"
    assert saved.value("S", "B25") == STORED[25]


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("body, expected", [("x*y", lambda r, a1: r * a1), ("x*S!A1", lambda r, a1: r * a1),
                                            ("x+y+S!A2", lambda r, a1: r + a1 + 2)],
                         ids=["arguments", "relative-read", "relative-read-below"])
def test_calls_of_a_name_the_workbook_defines_as_a_lambda_are_calculated(body, expected, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(workbook_bytes(lambda_body=body))
    for r in ROWS:
        assert book.value("S", f"B{r}") == expected(r, 3), r
    assert book.set("S", "A1", "5").limited == []
    for r in ROWS:
        assert book.value("S", f"B{r}") == expected(r, 5), r
    assert book.recalculate().changed == 0
