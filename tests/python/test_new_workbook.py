"""Workbook.new: an empty workbook from sheet names alone, which every method takes and whose save other readers
open; bad sheet lists are refused with a message naming the entry at fault."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def test_default_is_one_sheet_named_sheet1():
    book = cx.Workbook.new()
    assert book.sheet_names == ["Sheet1"]
    assert book.value(0, "A1") is None
    assert not book.can_undo


def test_sheets_in_order_and_every_kind_of_edit_saves_for_openpyxl():
    book = cx.Workbook.new(("Data", "Notes", "Ünïcode ✓"))
    assert book.sheet_names == ["Data", "Notes", "Ünïcode ✓"]
    book.set_many("Data", [("A1", "4"), ("A2", "6"), ("A3", "=SUM(A1:A2)"), ("B1", "hello")])
    book.set("Notes", "A1", "=Data!A3*2")
    assert book.value("Notes", "A1") == 20
    book.set_style("Data", "A1:B1", bold=True, fill_color="#ddeeff")
    book.set_number_format("Data", "A3", "0.00")
    book.insert_rows("Data", 1)
    book.merge("Data", "C2:D3")
    book.set_column_width("Data", "B", 22)
    book.freeze_panes("Data", "A2")
    assert book.render_png("Data").bytes.startswith(b"\x89PNG")
    saved = openpyxl.load_workbook(io.BytesIO(book.save()))
    assert saved.sheetnames == ["Data", "Notes", "Ünïcode ✓"]
    data = saved["Data"]
    assert [data["A2"].value, data["A3"].value, data["A4"].value] == [4, 6, "=SUM(A2:A3)"]
    assert data["B2"].value == "hello" and data["B2"].font.b
    assert data["A4"].number_format == "0.00"
    assert saved["Notes"]["A1"].value == "=Data!A4*2"
    assert [str(r) for r in data.merged_cells.ranges] == ["C2:D3"]
    assert data.column_dimensions["B"].width == 22
    assert data.freeze_panes == "A2"


def test_save_of_a_new_workbook_opens_in_calamine_and_again_here():
    calamine = pytest.importorskip("python_calamine")
    book = cx.Workbook.new(["One", "Two"])
    book.set("Two", "B2", "3.5")
    data = book.save()
    read = calamine.CalamineWorkbook.from_filelike(io.BytesIO(data))
    assert read.sheet_names == ["One", "Two"]
    assert read.get_sheet_by_name("Two").to_python()[-1][-1] == 3.5
    again = cx.Workbook.open(data)
    assert again.sheet_names == ["One", "Two"] and again.value("Two", "B2") == 3.5


def test_new_is_reached_from_an_instance_too_and_is_independent():
    first = cx.Workbook.new()
    second = first.new(("X",))
    first.set(0, "A1", "1")
    assert second.sheet_names == ["X"] and second.value(0, "A1") is None


@pytest.mark.parametrize(
    "sheets, error, words",
    [
        ("Sheet1", TypeError, "sheets is a sequence of sheet names"),
        (None, TypeError, "sheets is a sequence of sheet names"),
        ({"A": 1}, TypeError, "Sequence"),
        ((), ValueError, "sheets is empty"),
        (("A", 3), TypeError, "sheets[1]"),
        (("A", "a"), ValueError, "sheets[1] 'a' is taken by sheet 'A'"),
        (("",), ValueError, "sheets[0] '' is not a sheet name"),
        (("x" * 32,), ValueError, "is not a sheet name: a sheet name has 1 to 31 characters"),
        (("a/b",), ValueError, "sheets[0] 'a/b' is not a sheet name"),
        (("'quoted'",), ValueError, "no apostrophe first or last"),
        (("bad\ud800",), UnicodeEncodeError, ""),
    ],
    ids=["str", "none", "dict", "empty", "not-str", "taken-ignoring-case", "blank", "too-long", "slash",
         "apostrophes", "lone-surrogate"],
)
def test_bad_sheet_lists_are_refused_naming_the_entry(sheets, error, words):
    with pytest.raises(error) as raised:
        cx.Workbook.new(sheets)
    assert words in str(raised.value)


def test_thirty_one_characters_and_punctuation_are_fine():
    name = "Q1 (draft) — 2026, v.2 & more!"
    book = cx.Workbook.new([name, "y" * 31])
    assert book.sheet_names == [name, "y" * 31]
    assert openpyxl.load_workbook(io.BytesIO(book.save())).sheetnames == [name, "y" * 31]


def test_the_save_names_the_normal_style_readers_size_columns_by():
    book = cx.Workbook.new()
    book.set_column_width(0, "B", 18)
    saved = openpyxl.load_workbook(io.BytesIO(book.save()))
    assert "Normal" in saved.named_styles
    cell = saved.active["A1"]
    assert (cell.font.name, cell.font.sz) == ("Calibri", 11)
    assert saved.active.column_dimensions["B"].width == 18
