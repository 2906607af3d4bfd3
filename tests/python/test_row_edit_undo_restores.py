"""A row edit's undo and redo bring back every formula as it was written (its own spelling, a reference a deletion
lost), with the values a fresh calculation of the save gives, and the document kept for the steps is the one a
workbook whose document was built before them holds."""

import io

import pytest
import xlsxwriter
from test_structure_edits_before_the_document import clocks, document

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("pycrdt")

SHEETS = ("S", "T")
GRID = [f"{column}{row}" for row in range(1, 19) for column in "ABCDE"]


def source_book():
    """Numbers in S!A, a run of formulas one shape per row, formulas spelled as a writer may spell them, an
    absolute reference, a sum over the run, one cached value that no calculation gives, and a second sheet
    reading the first."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    s, t = book.add_worksheet("S"), book.add_worksheet("T")
    for row in range(1, 13):
        s.write_number(f"A{row}", row * 3)
        s.write_formula(f"B{row}", f"=A{row}*2+1", None, row * 6 + 1)
        s.write_formula(f"C{row}", f"=SUM(B{row}:B{min(row + 2, 12)})")
    s.write_formula("D1", "=sum( a1 , a2 )", None, 9)
    s.write_formula("D2", "=$A$3+a4", None, 21)
    s.write_formula("D3", "=A3", None, 999)  # a stale result: the file's, not the formula's
    s.write_formula("D4", "=SUM(A1:A12)*$A$2", None, 0)
    s.write_formula("E14", "=COUNTBLANK(A1:A13)+ROWS(A2:A5)", None, 0)
    t.write_formula("A1", "=S!A3*10", None, 0)
    t.write_formula("A2", "=SUM(S!A2:A4)+S!$B$5", None, 0)
    t.write_formula("A3", "=SUM( S!a1:a12 )", None, 0)
    book.close()
    return out.getvalue()


def grid(book):
    return {(sheet, at): (book.formula(sheet, at), book.value(sheet, at)) for sheet in SHEETS for at in GRID}


def fresh(book):
    """The cells as a full calculation of the workbook's save gives them."""
    return grid(cx.Workbook.open_recalculated(book.save()))


EDITS = [
    ("insert_rows", "S", 1, 1), ("insert_rows", "S", 3, 2), ("insert_rows", "S", 13, 1), ("insert_rows", "T", 1, 3),
    ("delete_rows", "S", 3, 1), ("delete_rows", "S", 1, 2), ("delete_rows", "S", 12, 1), ("delete_rows", "T", 2, 1),
]


@pytest.mark.parametrize("edit", EDITS, ids=lambda e: f"{e[0]}-{e[1]}{e[2]}x{e[3]}")
def test_undo_and_redo_of_a_row_edit_equal_a_fresh_calculation_and_the_document_follows(edit):
    method, sheet, row, count = edit
    source = source_book()
    lazy, built = cx.Workbook.open(source), cx.Workbook.open(source)
    built.state_vector()  # its document is built first: every step is written at once
    before = fresh(lazy)
    assert before[("S", "D1")][0] == "sum( a1 , a2 )" and before[("S", "D3")][1] == 9
    for book in (lazy, built):
        assert getattr(book, method)(sheet, row, count).applied
    edited = grid(lazy)
    assert edited == fresh(lazy) == grid(built)
    assert edited != before
    for step, expected in (("undo", before), ("redo", edited), ("undo", before), ("redo", edited),
                           ("undo", before)):
        assert getattr(lazy, step)().applied and getattr(built, step)().applied
        # The spelling and the lost reference come back, the stale result is calculated.
        assert grid(lazy) == grid(built) == expected == fresh(lazy), step
    assert parts_equal(lazy, built)
    assert clocks(lazy) == clocks(built)
    assert document(lazy) == document(built)


def parts_equal(a, b):
    from structure_book import parts
    return parts(a.save()) == parts(b.save())


@pytest.mark.parametrize("steps", [2, 5])
def test_repeated_insertions_taken_back_leave_the_document_of_the_workbook_as_opened(steps):
    source = source_book()
    lazy, built, untouched = cx.Workbook.open(source), cx.Workbook.open(source), cx.Workbook.open(source)
    built.state_vector()
    for book in (lazy, built):
        for index in range(steps):
            assert book.insert_rows("S", 1 + index, 1).applied
        for _ in range(steps):
            assert book.undo().applied
    assert grid(lazy) == grid(built) == fresh(untouched)
    assert clocks(lazy) == clocks(built)
    assert document(lazy) == document(built)
    # The same cells as a document of the workbook as opened, whatever the steps wrote on the way.
    assert document(lazy)["xlsx:sheets"] == document(untouched)["xlsx:sheets"]
