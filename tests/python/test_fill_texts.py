"""Formula texts filled down a column read, save, export, move and undo byte for byte as written: cells whose text is
their fill's text moved keep no text of their own, and any other spelling (spacing, case, a name, a reference written
otherwise, a reference past the sheet's edge) keeps its own exactly."""

import io
import json
import re
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

ROWS = 10
# Formula texts of row n (from 2) in one column each; a column mixes its fill with texts that only look alike.
COLUMNS = {
    "C": lambda n: f"=A{n}*2+$A$1" if n != 5 else f"=A{n} *2+$A$1",
    "D": lambda n: f"=SUM(A$1:A{n})" if n % 4 else f"=SUM(A$1:a{n})",
    "E": lambda n: f"=$A{n}*B$1+$A$2" if n != 7 else f"=$A{n}*B$1+$A$3",
    "F": lambda n: f"=SUM(A:B)-ROWS({n}:{n})" if n != 6 else f"=SUM($A:$B)-ROWS({n}:{n})",
    "G": lambda n: f"='My Data'!A{n}+'it''s'!$B$1" if n != 8 else f"='My Data'!A{n}+its!$B$1",
    "H": lambda n: f"=Rate*A{n}" if n != 4 else f"=rate*A{n}",
    "I": lambda n: f"=R1C1+A{n}" if n != 3 else f"=R2C1+A{n}",
    "J": lambda n: f"=A{n}+B{n}" if n != 6 else f"=A{n}+B{n + 1}",
    "K": lambda n: f"=A{1048570 + n}+1" if n < 8 else "=#REF!+1",
}


def book_bytes(only=None):
    """The workbook with every formula, or with the one at address `only` alone."""
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    for n in range(1, ROWS + 2):
        sheet[f"A{n}"] = n
        sheet[f"B{n}"] = n * 3
    for name in ("My Data", "it's", "its"):
        other = book.create_sheet(name)
        for n in range(1, ROWS + 2):
            other[f"A{n}"] = n
            other[f"B{n}"] = 10 * n
    book.defined_names["Rate"] = openpyxl.workbook.defined_name.DefinedName("Rate", attr_text="Data!$A$1")
    book.defined_names["R1C1"] = openpyxl.workbook.defined_name.DefinedName("R1C1", attr_text="Data!$B$1")
    book.defined_names["R2C1"] = openpyxl.workbook.defined_name.DefinedName("R2C1", attr_text="Data!$B$2")
    for address, text in written().items():
        if only is None or address == only:
            sheet[address] = text
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def written():
    return {f"{column}{n}": text(n) for column, text in COLUMNS.items() for n in range(2, ROWS + 2)}


def sheet_formulas(data):
    """The formula elements of the Data sheet's part, by cell, as the file holds them."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        part = archive.read("xl/worksheets/sheet1.xml").decode()
    return dict(re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*>(<f[^>]*>[^<]*</f>)', part))


@pytest.fixture(scope="module")
def source():
    return book_bytes()


@pytest.fixture(scope="module")
def alone():
    """Per formula cell, the workbook holding it alone: a text with no other in its column keeps its own."""
    return {address: book_bytes(address) for address in written()}


@pytest.mark.parametrize("opener", ["open", "open_recalculated"])
def test_texts_read_back_as_written(source, opener):
    book = getattr(cx.Workbook, opener)(source)
    for address, text in written().items():
        assert "=" + book.formula("Data", address) == text, address


def test_save_writes_every_formula_as_the_file_held_it(source):
    book = cx.Workbook.open(source)
    assert book.set("Data", "A1", "5").applied  # the sheet is patched, not copied
    saved = book.save()
    before, after = sheet_formulas(source), sheet_formulas(saved)
    assert len(before) == len(written())
    for address, element in before.items():
        assert after[address] == element, address
    reread = openpyxl.load_workbook(io.BytesIO(saved))["Data"]
    for address, text in written().items():
        assert reread[address].value == text, address


def test_export_gives_every_text(source):
    book = cx.Workbook.open_recalculated(source)
    answer = json.loads(book.export_structured_json(json.dumps({"maxCells": 100000, "maxBytes": 16777216})))
    data = next(s for s in answer["content"]["sheets"] if s["anchor"]["sheet"]["name"] == "Data")
    formulas = {c["anchor"]["a1"]: c.get("formula") for c in data["cells"]}
    for address, text in written().items():
        assert "=" + formulas[address] == text, address


@pytest.mark.parametrize("method,at,count", [("insert_rows", 1, 2), ("insert_rows", 6, 1), ("delete_rows", 4, 2),
                                             ("insert_columns", 2, 1), ("delete_columns", 1, 1)])
def test_structure_edits_rewrite_fills_as_texts_held_alone(source, alone, method, at, count):
    """An edit rewrites each cell of a fill as it rewrites the same text held alone; the undo gives the written
    texts back."""
    book = cx.Workbook.open(source)
    assert getattr(book, method)("Data", at, count).applied
    for address in written():
        column, row = re.match(r"([A-Z]+)([0-9]+)", address).groups()
        line, row = (int(row), int(row)) if method.endswith("rows") else (ord(column) - 64, int(row))
        if method.startswith("insert"):
            line = line + count if line >= at else line
        elif line >= at + count:
            line -= count
        elif line >= at:
            continue
        target = f"{column}{line}" if method.endswith("rows") else f"{chr(64 + line)}{row}"
        single = cx.Workbook.open(alone[address])
        getattr(single, method)("Data", at, count)
        assert book.formula("Data", target) == single.formula("Data", target), address
    assert book.undo().applied
    for address, text in written().items():
        assert "=" + book.formula("Data", address) == text, address


def offset_fill_bytes():
    """A1:A39 numbers; B6:B20 each read the cell five rows up, a fill whose references an edit below row 5 leaves
    as they are while it moves the cells."""
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "S"
    for n in range(1, 40):
        sheet[f"A{n}"] = n * 10
    for n in range(6, 21):
        sheet[f"B{n}"] = f"=A{n - 5}"
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


@pytest.mark.parametrize("opener", ["open", "open_recalculated"])
@pytest.mark.parametrize("method,at,count", [("insert_rows", 8, 2), ("delete_rows", 7, 2), ("insert_rows", 3, 1)])
def test_cells_a_structure_edit_moves_calculate_what_their_texts_say(opener, method, at, count):
    """A cell of a fill moved by a row edit that leaves its text as it was is calculated from that text at its new
    place, as the same text held alone, and as a fresh open of the save calculates it."""
    book = getattr(cx.Workbook, opener)(offset_fill_bytes())
    assert getattr(book, method)("S", at, count).applied
    fresh = cx.Workbook.open_recalculated(book.save())
    read = 0
    for row in range(1, 30):
        text = book.formula("S", f"B{row}")
        if not text or "#REF!" in text:
            continue
        read += 1
        assert book.value("S", f"B{row}") == book.value("S", text.lstrip("=")), (row, text)
        assert book.value("S", f"B{row}") == fresh.value("S", f"B{row}"), (row, text)
    assert read >= 11
