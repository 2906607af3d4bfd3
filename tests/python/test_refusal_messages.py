"""Refusals that say what is wrong and what to do: control characters and lone surrogates in sheet names, rows
inserted past the sheet's end, an unmerge inside a merge, an empty border list, a font size out of range, a
freeze cell that is no cell, and Workbook() itself; each changes nothing. Oversized rows and columns of a file read
at the limit instead of refusing it."""

import io

import pytest

from refusals import refused_unchanged

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def fresh():
    """A sheet with values, a merge D1:E3 and a cell on the last row."""
    book = cx.Workbook.new(["Data"])
    book.set_values("Data", "A1", [["x", 1]])
    book.merge("Data", "D1:E3")
    book.set("Data", "C1048576", "bottom")
    return book


CASES = [
    # Sheet names a file cannot hold, refused like * / : ? [ \ ].
    ("control-1", lambda b: b.add_sheet("a\x01b"), ValueError, "carries U+0001, which xml cannot express"),
    ("control-0", lambda b: b.add_sheet("a\x00b"), ValueError, "carries U+0000"),
    ("control-1f", lambda b: b.add_sheet("\x1f"), ValueError, "carries U+001F"),
    ("fffe", lambda b: b.add_sheet("a\ufffe"), ValueError, "carries U+FFFE"),
    ("rename-control", lambda b: b.rename_sheet("Data", "x\x02"), ValueError, "name 'x\\x02' is not a sheet name"),
    ("surrogate", lambda b: b.add_sheet("a\ud800"), UnicodeEncodeError, "name holds a lone surrogate"),
    # Messages that name the fix.
    ("insert-past-end", lambda b: b.insert_rows("Data", 1), cx.XlsxError,
     "cell C1048576 would be pushed off the sheet; clear rows 1048576 to 1048576 first, or insert fewer rows"),
    ("unmerge-inside", lambda b: b.unmerge("Data", "E2"), ValueError,
     "it overlaps the merge D1:E3, which unmerge takes whole; call unmerge('Data', \"D1:E3\")"),
    ("empty-border", lambda b: b.set_style("Data", "A1", border=[]), ValueError, "border is an empty list"),
    ("font-size-0", lambda b: b.set_style("Data", "A1", font_size=0), ValueError,
     "font_size 0 is out of range: font_size is a number of points from 1 to 400"),
    ("freeze-column-only", lambda b: b.freeze_panes("Data", "B"), cx.RangeError, "invalid cell B: malformed address; cell is a cell's A1 text, such as \"B2\""),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusals_name_the_argument_and_the_fix_and_change_nothing(call, error, words):
    assert words in refused_unchanged(fresh(), call, error)


def test_a_sheet_name_a_file_cannot_hold_never_reaches_a_save():
    book = fresh()
    with pytest.raises(ValueError):
        book.add_sheet("a\x01b")
    assert openpyxl.load_workbook(io.BytesIO(book.save())).sheetnames == ["Data"]


def test_workbook_itself_points_to_the_calls_that_make_one():
    with pytest.raises(TypeError) as refused:
        cx.Workbook()
    assert "Workbook.new()" in str(refused.value) and "Workbook.open(data)" in str(refused.value)


def test_rows_and_columns_past_the_limits_read_at_the_limit():
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = 1
    wb.active.row_dimensions[1].height = 500
    wb.active.column_dimensions["B"].width = 300
    out = io.BytesIO()
    wb.save(out)
    book = cx.Workbook.open(out.getvalue())
    assert (book.row_height("Data", 1), book.column_width("Data", "B")) == (409.5, 255.0)
    again = openpyxl.load_workbook(io.BytesIO(book.save()))["Data"]
    assert again["A1"].value == 1


@pytest.mark.parametrize("edit", ["insert_rows", "delete_rows", "insert_columns", "delete_columns"])
def test_a_refused_structural_edit_names_the_sheet_of_the_formula_by_its_name(edit):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    # An intersection the engine cannot read, of cells every one of these edits moves.
    wb.create_sheet("Q1 Plan's")["C4"] = "=SUM(A1:B1 A1:A9)"
    out = io.BytesIO()
    wb.save(out)
    book = cx.Workbook.open(out.getvalue())
    before = book.save()
    with pytest.raises(cx.XlsxError) as refused:
        getattr(book, edit)("Q1 Plan's", 1)
    assert str(refused.value) == "formula at 'Q1 Plan''s'!C4 cannot be safely rewritten"
    assert book.save() == before and not book.can_undo
