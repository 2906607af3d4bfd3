"""merge, unmerge, set_column_width, set_row_height and freeze_panes through the Python API, with the getters
column_width, row_height and frozen_cell, read back by openpyxl from our save and undone one step at a time."""

import pytest
from structure_book import parts, read, snapshot, structure_book

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("openpyxl")


def test_merge_and_unmerge_as_openpyxl_reads_them():
    book = cx.Workbook.open_recalculated(structure_book())
    before = book.save()
    assert book.merge("Data", "g1:h2").applied
    assert book.merged_ranges("Data", "A1:Z99") == ["E3:F4", "G1:H2"]
    # A merge over part of another takes its place.
    assert book.merge("Data", "F4:F6").applied
    assert book.merged_ranges("Data", "A1:Z99") == ["G1:H2", "F4:F6"]
    assert snapshot(book.save())["sheets"]["Data"]["merges"] == ["F4:F6", "G1:H2"]
    # Merging again what is merged changes nothing.
    assert not book.merge("Data", "G1:H2").applied
    assert book.unmerge("Data", "$G$1:$H$2").applied
    assert snapshot(book.save())["sheets"]["Data"]["merges"] == ["F4:F6"]
    assert book.value("Data", "A1") == 10  # values under a merge stay
    for _ in range(3):
        book.undo()
    assert parts(book.save()) == parts(before)


def test_sizes_set_read_and_cleared():
    book = cx.Workbook.new(("Data",))
    assert book.column_width("Data", "C") is None and book.row_height("Data", 4) is None
    book.set_column_width("Data", "c", 21.5)
    book.set_column_width("Data", 1, 0)
    book.set_column_width("Data", "XFD", 255)
    book.set_row_height("Data", 4, 40)
    book.set_row_height("Data", 1048576, 409.5)
    assert book.column_width("Data", 3) == 21.5 and book.column_width("Data", "A") == 0
    assert book.row_height("Data", 4) == 40.0
    sheet = read(book.save())["Data"]
    assert sheet.column_dimensions["C"].width == 21.5
    assert sheet.column_dimensions["A"].hidden or sheet.column_dimensions["A"].width == 0
    assert sheet.column_dimensions["XFD"].width == 255
    assert sheet.row_dimensions[4].height == 40 and sheet.row_dimensions[1048576].height == 409.5
    assert book.set_column_width("Data", "C", None).applied
    assert book.set_row_height("Data", 4, None).applied
    assert book.column_width("Data", "C") is None and book.row_height("Data", 4) is None
    sheet = read(book.save())["Data"]
    assert "C" not in sheet.column_dimensions and 4 not in sheet.row_dimensions
    book.undo()
    assert book.row_height("Data", 4) == 40.0
    # Clearing what is not set changes nothing.
    assert not book.set_row_height("Data", 9, None).applied


def test_sizes_move_with_the_rows_and_columns_they_belong_to():
    book = cx.Workbook.new()
    book.set_column_width(0, "B", 30)
    book.set_row_height(0, 2, 25)
    book.insert_columns(0, "A")
    book.insert_rows(0, 1, 2)
    assert book.column_width(0, "C") == 30 and book.column_width(0, "B") is None
    assert book.row_height(0, 4) == 25 and book.row_height(0, 2) is None


@pytest.mark.parametrize(
    "cell, pane, openpyxl_pane",
    [("B2", "B2", "B2"), ("a3", "A3", "A3"), ("D1", "D1", "D1"), ("A1", None, None), (None, None, None)],
    ids=["row-and-column", "rows-lower-case", "columns", "a1-unfreezes", "none-unfreezes"])
def test_freeze_panes_as_openpyxl_reads_them(cell, pane, openpyxl_pane):
    book = cx.Workbook.open_recalculated(structure_book())
    book.freeze_panes("Data", "C5")
    book.freeze_panes("Data", cell)
    assert book.frozen_cell("Data") == pane
    assert snapshot(book.save())["sheets"]["Data"]["pane"] == openpyxl_pane
    book.undo()
    assert book.frozen_cell("Data") == "C5"
    book.undo()
    assert book.frozen_cell("Data") is None


def test_a_pane_read_from_a_file_is_reported():
    openpyxl = pytest.importorskip("openpyxl")
    import io
    made = openpyxl.Workbook()
    made.active.freeze_panes = "C3"
    out = io.BytesIO()
    made.save(out)
    book = cx.Workbook.open(out.getvalue())
    assert book.frozen_cell(0) == "C3"
    book.insert_rows(0, 1)  # a pane stays where it is on the screen
    assert book.frozen_cell(0) == "C3"
