"""A typed formula shows what its save gives: one whose value needs its arguments evaluated as arrays (a range
where one value is wanted, inside SUM, AND, MAX(IF(...)) ...) is saved as a one-cell array formula, which this
engine, openpyxl and LibreOffice read as such; one whose arrays make several values stays the plain formula it
was and intersects its ranges, as a stored one does. Typed formulas never spill. LibreOffice's results come from
tests/fixtures/typed_formulas/typed_results.xlsx (made by make_typed_results.py there)."""

import io
import pathlib
import sys

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "typed_formulas"
sys.path.insert(0, str(FIXTURES))
from probes import (NOT_COMPARED_WITH_LIBREOFFICE, PROBES, SAVED_AS, calculated_value, column_letter,  # noqa: E402
                    data_book)

CELLS = [(index, row) for index in range(len(PROBES)) for row in (2, 9)]
IDS = [f"{PROBES[index][0]}@row{row}" for index, row in CELLS]


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def typed_book():
    book = cx.Workbook.open(data_book())
    for index, (formula, _, _) in enumerate(PROBES):
        for row in (2, 9):
            book.set("Sheet", f"{column_letter(index)}{row}", "=" + formula)
    return book


@pytest.fixture(scope="module")
def typed():
    book = typed_book()
    saved = book.save()
    return book, saved, cx.Workbook.open_recalculated(saved)


def lo_value(cell):
    return calculated_value(openpyxl.load_workbook(FIXTURES / "typed_results.xlsx", data_only=True)["Sheet"][cell])


@pytest.mark.parametrize("index,row", CELLS, ids=IDS)
def test_a_typed_formula_shows_what_its_save_gives(typed, index, row):
    book, _, reopened = typed
    cell = f"{column_letter(index)}{row}"
    shown = plain(book.value("Sheet", cell))
    assert shown == plain(reopened.value("Sheet", cell))
    if PROBES[index][0] not in NOT_COMPARED_WITH_LIBREOFFICE:
        # LibreOffice keeps 15 significant digits.
        assert shown == (pytest.approx(lo_value(cell), rel=1e-14) if isinstance(shown, float) else lo_value(cell))


@pytest.mark.parametrize("index,row", CELLS, ids=IDS)
def test_the_save_holds_a_one_cell_array_formula_where_arrays_are_needed(typed, index, row):
    _, saved, _ = typed
    formula, in_row_2, in_row_9 = PROBES[index]
    as_array = in_row_2 if row == 2 else in_row_9
    cell = f"{column_letter(index)}{row}"
    stored = openpyxl.load_workbook(io.BytesIO(saved))["Sheet"][cell].value
    text = "=" + SAVED_AS.get(formula, formula)
    if as_array:
        assert isinstance(stored, ArrayFormula) and stored.ref == cell and stored.text == text
    else:
        assert stored == text


def test_typed_formulas_do_not_spill(typed):
    book, _, reopened = typed
    # Rows 3 and 10 stay empty under every probe of rows 2 and 9.
    for index in range(len(PROBES)):
        for row in (3, 10):
            assert book.value("Sheet", f"{column_letter(index)}{row}") is None
            assert reopened.value("Sheet", f"{column_letter(index)}{row}") is None


def test_the_array_form_survives_edits_undo_and_a_second_save():
    book = typed_book()
    sum_cell = f"{column_letter(0)}2"
    assert book.value("Sheet", sum_cell) == 12.0
    steps = [("set", ("A1", "10")), ("undo", ()), ("redo", ()), ("set", (sum_cell, "")), ("undo", ())]
    for name, args in steps:
        if name == "set":
            book.set("Sheet", *args)
        else:
            getattr(book, name)()
        twin = cx.Workbook.open_recalculated(book.save())
        for index, row in CELLS:
            cell = f"{column_letter(index)}{row}"
            assert plain(book.value("Sheet", cell)) == plain(twin.value("Sheet", cell)), (name, args, cell)
    assert book.value("Sheet", sum_cell) == 30.0
    again = cx.Workbook.open(book.save())
    again.set("Sheet", "A2", "5")
    assert again.value("Sheet", sum_cell) == 36.0
    stored = openpyxl.load_workbook(io.BytesIO(again.save()))["Sheet"][sum_cell].value
    assert isinstance(stored, ArrayFormula) and stored.ref == sum_cell


def test_retyping_a_cell_as_a_plain_formula_drops_its_array_form():
    book = typed_book()
    cell = f"{column_letter(0)}2"
    book.set("Sheet", cell, "=A2*2")
    stored = openpyxl.load_workbook(io.BytesIO(book.save()))["Sheet"][cell].value
    assert stored == "=A2*2"
    book.set("Sheet", cell, "7")
    assert openpyxl.load_workbook(io.BytesIO(book.save()))["Sheet"][cell].value == 7


def test_trying_typed_formulas_as_arrays_never_costs_their_plain_results():
    # 4,000 typed formulas each over 4,000 cells: their array trials need more than a recalculation's budget, and
    # must neither limit the plain results nor leave later edits paying for them again.
    rows = 4000
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Sheet"
    for row in range(1, rows + 1):
        sheet.cell(row, 1, row)
    out = io.BytesIO()
    wb.save(out)
    book = cx.Workbook.open(out.getvalue())
    mutation = book.set_many("Sheet", [(f"B{row}", f"=A$1:A${rows}*2+SUM(A$1:A$3)") for row in range(1, rows + 1)])
    assert list(mutation.limited) == []
    assert [book.value("Sheet", f"B{row}") for row in (1, rows)] == [8.0, 2.0 * rows + 6]
    mutation = book.set("Sheet", "A2", "10")
    assert list(mutation.limited) == []
    assert [book.value("Sheet", f"B{row}") for row in (1, 2, rows)] == [16.0, 34.0, 2.0 * rows + 14]
    twin = cx.Workbook.open_recalculated(book.save())
    assert [twin.value("Sheet", f"B{row}") for row in (1, 2, rows)] == [16.0, 34.0, 2.0 * rows + 14]
