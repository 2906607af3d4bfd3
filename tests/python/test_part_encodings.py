"""Parts stored in UTF-16 with a byte-order mark, or declared as ISO-8859-1 or windows-1252, read as openpyxl reads them; the size
limit counts them as decoded, and a save writes them as UTF-8 that openpyxl reads back the same."""

import io

import pytest
from tiny_package import package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

SHEET = worksheet('<row r="1"><c r="A1" t="inlineStr"><is><t>café ☕</t></is></c><c r="B1"><v>2</v></c></row>')
STRINGS = ["déjà vu"]
SHEET_WITH_STRING = worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>2</v></c></row>')

ENCODINGS = {
    "utf-16-le": lambda text: b"\xff\xfe" + ('<?xml version="1.0" encoding="UTF-16"?>' + text).encode("utf-16-le"),
    "utf-16-be": lambda text: b"\xfe\xff" + ('<?xml version="1.0" encoding="UTF-16"?>' + text).encode("utf-16-be"),
    "iso-8859-1": lambda text: ('<?xml version="1.0" encoding="ISO-8859-1"?>' + text).encode("latin-1", "replace"),
    "windows-1252": lambda text: ('<?xml version="1.0" encoding="windows-1252"?>' + text).encode("cp1252", "replace"),
}


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_parts_in_other_encodings_are_read(encoding):
    latin = encoding in ("iso-8859-1", "windows-1252")
    sheet, strings = (SHEET_WITH_STRING, STRINGS) if latin else (SHEET, None)
    data = package(sheet, shared_strings=strings, encode=ENCODINGS[encoding])
    theirs = openpyxl.load_workbook(io.BytesIO(data)).active
    book = cx.Workbook.open(data)
    assert (book.value(0, "A1"), book.value(0, "B1")) == (theirs["A1"].value, theirs["B1"].value)
    book.set(0, "B1", "3")
    saved = openpyxl.load_workbook(io.BytesIO(book.save())).active
    assert (saved["A1"].value, saved["B1"].value) == (theirs["A1"].value, 3)


def test_a_windows_1252_part_decodes_its_own_code_points():
    # 0x80 to 0x9F are where windows-1252 and ISO-8859-1 part: the euro sign and typographic quotes.
    strings = ["\u20ac 5 \u201cquoted\u201d \u2013 caf\u00e9"]
    data = package(SHEET_WITH_STRING, shared_strings=strings, encode=ENCODINGS["windows-1252"])
    theirs = openpyxl.load_workbook(io.BytesIO(data)).active
    book = cx.Workbook.open(data)
    assert book.value(0, "A1") == theirs["A1"].value == strings[0]
