"""Plain formula cells as another program stored them (openpyxl writes them without results): recalculating gives what
every spreadsheet gives, with a range where one value is wanted standing for its cell in the formula's own row or
column. A formula typed in the session shows what its save gives: plain, intersecting as a stored one does, or,
where its arrays give one other value, a one-cell array formula, through recalculation and undo; saved and opened
again it keeps that meaning, and openpyxl reads its form back. Collaborative replicas agree."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

FRUIT = ["apple", "banana", "cherry", "date", "elder"]
VALUE_ERROR = ("error", "#VALUE!")


def plain(value):
    """A cell value with errors told apart from texts."""
    return ("error", value.code) if isinstance(value, cx.CellError) else value


# (cell, formula, value every spreadsheet computes for the plain cell)
STORED = [
    ("C2", "=Data!A1:A5*10", 20.0),
    ("C3", "=LEN(Data!B1:B5)", 6.0),
    ("C4", '=IF(Data!A1:A5>3,"big","small")', "big"),
    ("C5", "=Data!A:A+1", 6.0),
    ("C1", "=Fruit", "apple"),
    ("C7", "=Data!A1:A5*10", VALUE_ERROR),
    ("D4", "=SUM(Data!A1:A5*2)", 8.0),
    ("E4", "=SUMPRODUCT(Data!A1:A5*2)", 30.0),
    ("F2", '=VLOOKUP("b?nana",Data!B1:B5,1,FALSE)', "banana"),
    ("F3", "=INDEX({1,2;3,4},2,1)", 3.0),
    ("F4", "=_xlfn.LET(_xlpm.f,_xlfn.LAMBDA(_xlpm.x,_xlpm.x*2),_xlpm.f(21))", 42.0),
]


def stored_book():
    book = openpyxl.Workbook()
    sheet = book.active
    data = book.create_sheet("Data")
    for row, fruit in enumerate(FRUIT, start=1):
        data.cell(row, 1, row)
        data.cell(row, 2, fruit)
    book.defined_names["Fruit"] = openpyxl.workbook.defined_name.DefinedName("Fruit", attr_text="Data!$B:$B")
    for cell, formula, _ in STORED:
        sheet[cell] = formula
    buffer = io.BytesIO()
    book.save(buffer)
    return buffer.getvalue()


@pytest.mark.parametrize("cell,formula,want", STORED, ids=[f"{c}{f}" for c, f, _ in STORED])
def test_stored_plain_cells(cell, formula, want):
    book = cx.Workbook.open(stored_book())
    book.recalculate()
    assert plain(book.value(0, cell)) == want


def test_typed_formulas_mean_the_same_once_saved():
    book = cx.Workbook.open(stored_book())
    book.recalculate()
    book.set(0, "G2", "=Data!A1:A5*10")
    book.set(0, "G3", "=SUM(Data!A1:A5*2)")
    typed = {"G2": 20.0, "G3": 30.0}
    assert {cell: plain(book.value(0, cell)) for cell in typed} == typed
    book.recalculate()
    assert {cell: plain(book.value(0, cell)) for cell in typed} == typed
    book.set(0, "H1", "1")
    book.undo()
    book.undo()
    book.redo()
    assert book.value(0, "G3") == 30.0
    saved = book.save()
    stored = openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]
    assert stored["G2"].value == "=Data!A1:A5*10"
    assert isinstance(stored["G3"].value, openpyxl.worksheet.formula.ArrayFormula)
    assert (stored["G3"].value.ref, stored["G3"].value.text) == ("G3", "=SUM(Data!A1:A5*2)")
    again = cx.Workbook.open_recalculated(saved)
    assert again.value(0, "G2") == 20.0
    assert again.value(0, "G3") == 30.0
    assert again.value(0, "C2") == 20.0


def test_collaborative_replicas_agree():
    data = stored_book()
    first = cx.Workbook.open_collaborative(data, client_id=1, recalculate=True)
    second = cx.Workbook.open_collaborative(data, client_id=2, recalculate=True)
    first.set(0, "G2", "=Data!A1:A5*10")
    second.apply_update(first.diff(second.state_vector()))
    # The shared document holds no typed mark: both replicas read the formula as a stored one.
    assert first.value(0, "G2") == second.value(0, "G2") == 20.0
    assert first.value(0, "C2") == second.value(0, "C2") == 20.0


# Formulas as analysts write them through openpyxl, in small letters; LibreOffice reads them as these cells too.
LOWER_CASE = [
    ("C1", "=sum(data!a1:a3)", 6.0),
    ("C2", "=Data!$b$2", "banana"),
    ("C3", "=c1+a1", 16.0),
    ("C4", "=sum(Data!a:a)", 15.0),
    ("C5", '=vlookup(3,Data!a1:b5,2,false)', "cherry"),
]


def test_lower_case_references_in_stored_formulas():
    book = openpyxl.Workbook()
    book.active["A1"] = 10
    data = book.create_sheet("Data")
    for row, fruit in enumerate(FRUIT, start=1):
        data.cell(row, 1, row)
        data.cell(row, 2, fruit)
    for cell, formula, _ in LOWER_CASE:
        book.active[cell] = formula
    buffer = io.BytesIO()
    book.save(buffer)
    want = {cell: value for cell, _, value in LOWER_CASE}
    opened = cx.Workbook.open_recalculated(buffer.getvalue())
    assert {cell: plain(opened.value(0, cell)) for cell in want} == want
    # The references move with the cells they name, and the save means the same opened again.
    opened.insert_rows(0, 1)
    opened.insert_rows("Data", 1)
    moved = {f"C{int(cell[1:]) + 1}": value for cell, value in want.items()}
    assert {cell: plain(opened.value(0, cell)) for cell in moved} == moved
    assert opened.formula(0, "C4") == "C2+A2"
    assert opened.formula(0, "C2") == "sum(data!A2:A4)"
    again = cx.Workbook.open_recalculated(opened.save())
    assert {cell: plain(again.value(0, cell)) for cell in moved} == moved
