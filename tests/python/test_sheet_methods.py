"""add_sheet, rename_sheet and remove_sheet through the Python API, read back by openpyxl from our save: formulas,
defined names, hyperlinks and charts that name a renamed sheet follow it; those reading a removed sheet answer
#REF!; each call is one undo step that restores every part of the save."""

import io
import re
import zipfile

import pytest
from structure_book import parts, snapshot, structure_book

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("openpyxl")


def chart_refs(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        names = [n for n in archive.namelist() if re.fullmatch(r"xl/charts/chart\d+\.xml", n)]
        return [ref for n in names for ref in re.findall(r"<(?:\w+:)?f>([^<]*)</", archive.read(n).decode())]


def test_rename_rewrites_every_reference_to_the_sheet():
    book = cx.Workbook.open_recalculated(structure_book())
    before = book.save()
    assert book.rename_sheet("data", "My Data").applied
    edited = book.save()
    seen = snapshot(edited)
    assert seen["order"] == ["My Data", "Report"]
    assert seen["names"]["Total"] == "'My Data'!$A$1:$A$10"
    report = seen["sheets"]["Report"]
    assert [report["cells"][c] for c in ("A1", "A2", "A3")] == [
        "='My Data'!A5", "=SUM('My Data'!A1:A4)", "=SUM('My Data'!$A$2:$A$10)+A1"]
    assert report["links"] == [("B1", "'My Data'!A7")]
    assert chart_refs(edited) == ["'My Data'!$A$1:$A$10"]
    assert book.value("Report", "A1") == 50
    book.undo()
    assert parts(book.save()) == parts(before)
    book.redo()
    assert parts(book.save()) == parts(edited)


def test_a_rename_to_its_own_name_in_other_case_is_allowed():
    book = cx.Workbook.new(("data",))
    assert book.rename_sheet(0, "DATA").applied
    assert book.sheet_names == ["DATA"]


@pytest.mark.parametrize(
    "index, order",
    [(None, ["Data", "Report", "New"]), (0, ["New", "Data", "Report"]), (1, ["Data", "New", "Report"]),
     (2, ["Data", "Report", "New"])],
    ids=["last-by-default", "first", "between", "at-the-end"])
def test_add_sheet_places_an_empty_sheet(index, order):
    book = cx.Workbook.open_recalculated(structure_book())
    before = book.save()
    book.add_sheet("New", index=index)
    assert book.sheet_names == order
    assert book.value("New", "A1") is None
    book.set("New", "A1", "=Report!A1*2")
    assert book.value("New", "A1") == 100
    seen = snapshot(book.save())
    assert seen["order"] == order and seen["sheets"]["New"]["cells"] == {"A1": "=Report!A1*2"}
    assert seen["sheets"]["Report"]["cells"]["A1"] == "=Data!A5"  # untouched by a sheet's arrival
    book.undo()
    book.undo()
    assert parts(book.save()) == parts(before)


def test_remove_sheet_turns_what_read_it_into_ref_and_undo_brings_it_back():
    book = cx.Workbook.open_recalculated(structure_book())
    book.add_sheet("Summary")
    book.set("Summary", "A1", "=SUM(Report!A1:A2)")
    before = book.save()
    assert book.value("Summary", "A1") == 150
    book.remove_sheet("Report")
    assert book.sheet_names == ["Data", "Summary"]
    assert str(book.value("Summary", "A1")) == "#REF!"
    book.remove_sheet("Data")
    assert snapshot(book.save())["order"] == ["Summary"]
    book.undo()
    assert chart_refs(book.save()) == ["'Data'!$A$1:$A$10"]
    book.undo()
    assert book.value("Summary", "A1") == 150
    # Summary, selected once Data went, stays selected.
    assert book.active_sheet == 2
    book.set_active_sheet(0)
    assert parts(book.save()) == parts(before)


def test_a_chart_reading_a_removed_sheet_reads_ref_until_the_undo():
    book = cx.Workbook.open_recalculated(structure_book(chart_on="Report"))
    before = book.save()
    book.rename_sheet("Data", "Source")
    assert chart_refs(book.save()) == ["Source!$A$1:$A$10"]
    book.remove_sheet("Source")
    assert chart_refs(book.save()) == ["#REF!"]
    book.undo()
    book.undo()
    # Report, selected once Source went, stays selected: undo brings content back, not the view.
    assert book.active_sheet == 1
    book.set_active_sheet(0)
    assert parts(book.save()) == parts(before)
