"""A save after a row or column edit renumbers the cells it moved in their own markup, however the file spells
their `r` (quoted either way, with white space around "=", among other attributes), and keeps every other
attribute as written: openpyxl and our reopen read
each value where the edit put it."""

import io
import re
import warnings
import zipfile

import pytest
from tiny_package import MAIN, package

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

ROWS = (
    '<row r="1"><c r="A1"><v>1</v></c><c r="B1" t="inlineStr"><is><t>head</t></is></c></row>'
    "<row r=\"2\"><c r='A2'><v>2</v></c><c s=\"0\"  r = \"B2\" ><v>3</v></c></row>"
    '<row r="3"><c ph="1" r="A3"\t><v>4</v></c><c r="C3"><f>A3*2</f><v>8</v></c></row>'
    '<row r="4"><c r="B4" t="b"><v>1</v></c></row>'
)
BEFORE = {"A1": 1, "B1": "head", "A2": 2, "B2": 3, "A3": 4, "C3": 8, "B4": True}

# (the edit, where each cell of BEFORE lands; None: deleted)
EDITS = [
    (lambda b: b.insert_rows(0, 2), lambda a1: a1 if int(a1[1:]) < 2 else f"{a1[0]}{int(a1[1:]) + 1}"),
    (lambda b: b.delete_rows(0, 1), lambda a1: None if a1[1:] == "1" else f"{a1[0]}{int(a1[1:]) - 1}"),
    (lambda b: b.insert_columns(0, "B"), lambda a1: a1 if a1[0] == "A" else f"{chr(ord(a1[0]) + 1)}{a1[1:]}"),
]


def openpyxl_values(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sheet = openpyxl.load_workbook(io.BytesIO(data), data_only=True).active
    return {cell.coordinate: cell.value for row in sheet.iter_rows() for cell in row if cell.value is not None}


@pytest.mark.parametrize("edit, place", EDITS, ids=["insert_rows", "delete_rows", "insert_columns"])
def test_moved_cells_are_read_where_the_edit_put_them(edit, place):
    book = cx.Workbook.open(package(f'<worksheet xmlns="{MAIN}"><sheetData>{ROWS}</sheetData></worksheet>'))
    assert {a1: book.value(0, a1) for a1 in BEFORE} == BEFORE
    edit(book)
    data = book.save()
    expected = {place(a1): value for a1, value in BEFORE.items() if place(a1) is not None}
    if "C3" in expected and place("A3") is not None:
        expected[place("C3")] = 8
    assert openpyxl_values(data) == expected
    reopened = cx.Workbook.open(data)
    assert {a1: reopened.value(0, a1) for a1 in expected} == expected
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        part = archive.read("xl/worksheets/sheet1.xml").decode()
    # The other attributes of a moved cell stay as written.
    if place("A3") is not None:
        assert re.search(r'<c ph="1" r="' + place("A3") + '"', part)
    if place("B2") is not None:
        assert re.search(r'<c s="0"\s+r\s*=\s*"' + place("B2") + '"', part)
