"""A worksheet whose rows and cells carry no `r` (the reader places each after the one before it) is patched on a
save as one whose cells name their places: every row and column attribute the edit did not name stays as written
(a hidden row's height and outline level, a row's spans, the columns' best fit, outline level, collapse and hidden
widths), a kept cell that would no longer be read where it stands gains its `r`, and openpyxl reads what we read.
The same holds for a sheet big enough to stay sealed in the archive after an open, which is patched as a stream."""

import io
import warnings
import zipfile

import pytest
from tiny_package import MAIN, package

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

SHEET = "xl/worksheets/sheet1.xml"
COLS = ('<cols><col min="1" max="2" width="12.5" bestFit="1" customWidth="1"/>'
        '<col min="3" max="3" width="20" hidden="1" outlineLevel="1" collapsed="1"/></cols>')
HIDDEN_ROW = '<row ht="30" hidden="1" outlineLevel="2" customHeight="1">'
SPANNED_ROW = '<row spans="1:3">'
# Past the size an open leaves a worksheet sealed from (64 KiB), in white space between rows.
PADS = {"small": "", "sealed": " " * (1 << 17)}
CELLS = ("A1", "B1", "A2", "B2", "A3", "B3", "C3", "D3", "A4", "A5", "B6")


def workbook(pad):
    rows = (f"<row><c><v>1</v></c><c><v>2</v></c></row>{pad}"
            f'{HIDDEN_ROW}<c><v>3</v></c><c t="inlineStr"><is><t>x</t></is></c></row>'
            f"{SPANNED_ROW}<c><v>5</v></c><c/><c><f>A1*2</f><v>2</v></c></row>{pad}"
            '<row r="5"><c r="A5"><v>7</v></c></row><row><c r="B6"><v>8</v></c></row>')
    return package(f'<worksheet xmlns="{MAIN}">{COLS}<sheetData>{rows}</sheetData></worksheet>')


# (id, the edit, the cells that must gain an `r`, value changes: A1 -> value)
EDITS = [
    ("a number and the formula reading it", lambda b: b.set(0, "A1", "9"), [], {"A1": 9, "C3": 18}),
    ("the first cell cleared", lambda b: b.set(0, "A1", ""), ["B1"], {"A1": None, "C3": 0}),
    ("a value where an empty cell element stands", lambda b: b.set(0, "B3", "4"), [], {"B3": 4}),
    ("a cell past the row's last", lambda b: b.set(0, "D3", "6"), [], {"D3": 6}),
    ("a cell in a new row", lambda b: b.set(0, "A4", "1"), [], {"A4": 1}),
    ("a restyled cell", lambda b: b.set_style(0, "A2", bold=True), [], {}),
    ("a hidden row's cell", lambda b: b.set(0, "B2", "y"), [], {"B2": "y"}),
]
BEFORE = {"A1": 1, "B1": 2, "A2": 3, "B2": "x", "A3": 5, "B3": None, "C3": 2, "D3": None, "A4": None, "A5": 7,
          "B6": 8}


def sheet_part(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.testzip() is None
        return archive.read(SHEET).decode()


@pytest.mark.parametrize("pad", PADS)
@pytest.mark.parametrize("edit, placed, changes", [e[1:] for e in EDITS], ids=[e[0] for e in EDITS])
def test_rows_and_cells_without_references_keep_their_markup(pad, edit, placed, changes):
    book = cx.Workbook.open(workbook(PADS[pad]))
    assert {a1: book.value(0, a1) for a1 in CELLS} == BEFORE
    edit(book)
    saved = book.save()
    part = sheet_part(saved)
    # The spans grow only to take a cell past them.
    spans = SPANNED_ROW.replace("1:3", "1:4") if "D3" in changes else SPANNED_ROW
    assert part.count(COLS) == 1 and part.count(HIDDEN_ROW) == 1 and part.count(spans) == 1
    for a1 in ("B1", "C3"):
        assert (f'r="{a1}"' in part) == (a1 in placed), a1
    expected = dict(BEFORE, **changes)
    again = cx.Workbook.open(saved)
    assert {a1: again.value(0, a1) for a1 in CELLS} == expected
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = openpyxl.load_workbook(io.BytesIO(saved), data_only=True).worksheets[0]
    assert {a1: peer[a1].value for a1 in CELLS} == expected
    row = peer.row_dimensions[2]
    assert (row.hidden, row.outlineLevel, row.height) == (True, 2, 30)
    assert peer.column_dimensions["C"].outlineLevel == 1 and peer.column_dimensions["A"].bestFit


def test_a_sealed_sheet_without_references_saves_as_a_small_one_does():
    pad = PADS["sealed"]
    small = cx.Workbook.open(workbook(""))
    big = cx.Workbook.open(workbook(pad))
    for book in (small, big):
        book.set(0, "A1", "")
        book.set(0, "D3", "6")
    assert sheet_part(big.save()).replace(pad, "") == sheet_part(small.save())
