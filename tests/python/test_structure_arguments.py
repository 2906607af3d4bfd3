"""Every bad argument of the row, column, sheet and layout methods is refused with a message naming it and what it
takes, and the refused call changes nothing: not the saved package, not the undo history."""

import pytest
from structure_book import parts, structure_book

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("openpyxl")

LAST_ROW = 1048576

# (method, arguments, keyword arguments, exception, words the message holds)
CASES = [
    ("insert_rows", ("Data", 0), {}, cx.RangeError, "row 0 is outside the sheet: rows count from 1 to 1048576"),
    ("insert_rows", ("Data", -3), {}, cx.RangeError, "row -3 is outside the sheet"),
    ("delete_rows", ("Data", LAST_ROW + 1), {}, cx.RangeError, "row 1048577 is outside the sheet"),
    # An int past any machine word is shown as the caller wrote it.
    ("delete_rows", ("Data", 2 ** 70), {}, cx.RangeError, "row 1180591620717411303424 is outside the sheet"),
    ("insert_rows", ("Data", 10 ** 30), {}, cx.RangeError, f"row {10 ** 30} is outside the sheet"),
    ("insert_rows", ("Data", -10 ** 30), {}, cx.RangeError, f"row {-10 ** 30} is outside the sheet"),
    ("insert_rows", ("Data", 10 ** 5000), {}, cx.RangeError, "row (an int too long to show) is outside the sheet"),
    ("insert_columns", ("Data", 10 ** 30), {}, cx.RangeError, f"column {10 ** 30} is outside the sheet: columns"),
    ("delete_columns", ("Data", -10 ** 30), {}, cx.RangeError, f"column {-10 ** 30} is outside the sheet"),
    ("insert_columns", ("Data", 3.5), {}, TypeError, "'float' object is not an instance of 'int'"),
    ("insert_columns", ("Data", False), {}, TypeError, "column is a column's letters"),
    ("insert_rows", ("Data", 2, 10 ** 30), {}, cx.RangeError, f"count {10 ** 30} is out of range: from row 2"),
    ("delete_columns", ("Data", "B", -10 ** 30), {}, cx.RangeError, f"count {-10 ** 30} is out of range: from "
                                                                     "column B"),
    ("insert_rows", ("Data", 2, -1), {}, cx.RangeError, "count -1 is out of range"),
    ("insert_columns", ("Data", 2, 1.0), {}, TypeError, "count is how many columns, an int of at least 1"),
    ("delete_rows", ("Data", 2, True), {}, TypeError, "count is how many rows, an int of at least 1"),
    ("insert_rows", ("Data", True), {}, TypeError, "row is a row number as shown at the sheet's edge"),
    ("insert_rows", ("Data", "3"), {}, TypeError, "'str' object is not an instance of 'int'"),
    ("insert_rows", ("Data", 2.0), {}, TypeError, "'float' object is not an instance of 'int'"),
    ("insert_rows", ("Data", 2, 0), {}, cx.RangeError, "count 0 is out of range: from row 2 to the sheet's edge, "
                                                       "count runs from 1 to 1048575"),
    ("delete_rows", ("Data", LAST_ROW - 1, 3), {}, cx.RangeError, "count 3 is out of range: from row 1048575"),
    ("insert_rows", ("Data", 1), {"count": None}, TypeError, "count is how many rows, an int of at least 1"),
    ("insert_columns", ("Data", 0), {}, cx.RangeError, "column 0 is outside the sheet: columns count from 1 (A)"),
    ("insert_columns", ("Data", 16385), {}, cx.RangeError, "column 16385 is outside the sheet"),
    ("delete_columns", ("Data", "A1"), {}, cx.RangeError, "column 'A1' is not a column of the sheet"),
    ("delete_columns", ("Data", "XFE"), {}, cx.RangeError, "column 'XFE' is not a column of the sheet"),
    ("delete_columns", ("Data", ""), {}, cx.RangeError, "column '' is not a column of the sheet"),
    ("insert_columns", ("Data", None), {}, TypeError, "column is a column's letters such as \"C\""),
    ("delete_columns", ("Data", "XFD", 2), {}, cx.RangeError, "count 2 is out of range: from column XFD"),
    ("insert_rows", ("Nope", 1), {}, KeyError, "no sheet named"),
    ("insert_rows", (5, 1), {}, IndexError, "sheet index 5 out of range"),
    ("insert_rows", ("Data",), {}, TypeError, "missing 1 required positional argument: 'row'"),
    ("add_sheet", ("report",), {}, ValueError, "name 'report' is taken by sheet 'Report'"),
    ("add_sheet", ("a[1]",), {}, ValueError, "name 'a[1]' is not a sheet name: a sheet name has 1 to 31 characters"),
    ("add_sheet", ("",), {}, ValueError, "name '' is not a sheet name"),
    ("add_sheet", ("x" * 32,), {}, ValueError, "is not a sheet name"),
    ("add_sheet", (7,), {}, TypeError, "name is a str: a sheet name has"),
    ("add_sheet", ("New",), {"index": 3}, IndexError, "index 3 is out of range: index is the new sheet's place from "
                                                     "0 to 2"),
    ("add_sheet", ("New",), {"index": -1}, IndexError, "index -1 is out of range"),
    ("add_sheet", ("New",), {"index": "0"}, TypeError, "index is the new sheet's place"),
    ("rename_sheet", ("Data", "Report"), {}, ValueError, "name 'Report' is taken by sheet 'Report'"),
    ("rename_sheet", ("Data", "x:y"), {}, ValueError, "name 'x:y' is not a sheet name"),
    ("rename_sheet", ("Data", "'q'"), {}, ValueError, "no apostrophe first or last"),
    ("rename_sheet", ("Gone", "New"), {}, KeyError, "no sheet named"),
    ("remove_sheet", (True,), {}, TypeError, "not bool"),
    ("merge", ("Data", "B2"), {}, ValueError, "range B2 is one cell: a merge spans two cells or more"),
    ("merge", ("Data", "A1:"), {}, cx.RangeError, "invalid range A1:"),
    ("merge", ("Data", 5), {}, TypeError, "'int' object is not an instance of 'str'"),
    ("unmerge", ("Data", "E3:F3"), {}, ValueError, "range E3:F3 is not a merged range of sheet 'Data'"),
    ("set_column_width", ("Data", "B", -1), {}, ValueError, "width -1 is out of range: width is a number from 0 "
                                                            "to 255 characters, or None to clear it"),
    ("set_column_width", ("Data", "B", 255.5), {}, ValueError, "width 255.5 is out of range"),
    ("set_column_width", ("Data", "B", float("nan")), {}, ValueError, "width nan is out of range"),
    ("set_column_width", ("Data", "B", float("inf")), {}, ValueError, "width inf is out of range"),
    ("set_column_width", ("Data", "B", "10"), {}, TypeError, "'str' object is not an instance of 'float'"),
    ("set_column_width", ("Data", "B", True), {}, TypeError, "width is a number from 0 to 255"),
    ("set_column_width", ("Data", 0, 10), {}, cx.RangeError, "column 0 is outside the sheet"),
    ("set_row_height", ("Data", 1, 410), {}, ValueError, "height 410 is out of range: height is a number from 0 "
                                                         "to 409.5 points"),
    ("set_row_height", ("Data", 1, -0.5), {}, ValueError, "height -0.5 is out of range"),
    ("set_row_height", ("Data", 0, 10), {}, cx.RangeError, "row 0 is outside the sheet"),
    ("freeze_panes", ("Data", "B0"), {}, cx.RangeError, "invalid cell B0"),
    ("freeze_panes", ("Data", "B2:C3"), {}, cx.RangeError, "invalid cell B2:C3"),
    ("freeze_panes", ("Data", 3), {}, TypeError, "cell is the first cell that scrolls"),
    ("insert_rows", ("Data", 1), {"now_serial": "soon"}, TypeError, "now_serial is the current date and time"),
]


@pytest.mark.parametrize("method, args, kwargs, error, words", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_refused_naming_the_argument_and_nothing_changes(method, args, kwargs, error, words):
    book = cx.Workbook.open_recalculated(structure_book())
    book.set("Data", "A1", "11")
    before = parts(book.save())
    with pytest.raises(error) as raised:
        getattr(book, method)(*args, **kwargs)
    assert words in str(raised.value)
    assert parts(book.save()) == before
    assert book.history().undo_depth == 1 and not book.can_redo


def test_the_only_sheet_cannot_go():
    book = cx.Workbook.new(("Solo",))
    with pytest.raises(ValueError, match="sheet 'Solo' is the workbook's only sheet: add another with add_sheet"):
        book.remove_sheet("Solo")
    assert book.sheet_names == ["Solo"] and not book.can_undo


@pytest.mark.parametrize(
    "method, args, error, words",
    [("column_width", ("Data", "ZZZZ"), cx.RangeError, "column 'ZZZZ' is not a column of the sheet"),
     ("column_width", ("Data", 0), cx.RangeError, "column 0 is outside the sheet"),
     ("row_height", ("Data", 0), cx.RangeError, "row 0 is outside the sheet"),
     ("row_height", ("Data", "1"), TypeError, "row is a row number"),
     ("frozen_cell", ("Nope",), KeyError, "no sheet named")],
    ids=["letters-past-xfd", "column-zero", "row-zero", "row-as-text", "unknown-sheet"])
def test_getters_refuse_bad_positions(method, args, error, words):
    book = cx.Workbook.open(structure_book())
    with pytest.raises(error) as raised:
        getattr(book, method)(*args)
    assert words in str(raised.value)
