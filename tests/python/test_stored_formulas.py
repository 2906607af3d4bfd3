"""Plain formula cells as another program stored them (openpyxl writes them without results): recalculating gives what
every spreadsheet gives, with a range where one value is wanted standing for its cell in the formula's own row or
column. Formulas typed in the session read ranges whole, through recalculation and undo; saved and opened again
they are stored formulas like any other, which openpyxl reads back unchanged. Collaborative replicas agree."""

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


def test_typed_formulas_read_ranges_whole_until_saved():
    book = cx.Workbook.open(stored_book())
    book.recalculate()
    book.set(0, "G2", "=Data!A1:A5*10")
    book.set(0, "G3", "=SUM(Data!A1:A5*2)")
    typed = {"G2": VALUE_ERROR, "G3": 30.0}
    assert {cell: plain(book.value(0, cell)) for cell in typed} == typed
    book.recalculate()
    assert {cell: plain(book.value(0, cell)) for cell in typed} == typed
    book.set(0, "H1", "1")
    book.undo()
    book.undo()
    book.redo()
    assert book.value(0, "G3") == 30.0
    saved = book.save()
    assert openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]["G2"].value == "=Data!A1:A5*10"
    # Stored now: every spreadsheet reads it with implicit intersection.
    again = cx.Workbook.open_recalculated(saved)
    assert again.value(0, "G2") == 20.0
    assert again.value(0, "G3") == 6.0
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
