"""A typed formula is kept as a workbook keeps what a user types and saved in the file's own form: cells,
ranges, functions and booleans typed in any case read and are stored in capitals, and the workbook's sheets in their
own spelling; structured references are saved in full, naming their table, and tables and columns in their own
spelling; LET and LAMBDA parameters are saved with their "_xlpm." prefix. Each probe is
checked by its value here against LibreOffice's value of our save (tests/fixtures/typed_formulas/
file_form_results.xlsx, made by make_file_form_results.py there), by the text openpyxl reads from the save, and by
our own reading of the save."""

import io
import json
import pathlib
import random
import sys

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "typed_formulas"
sys.path.insert(0, str(FIXTURES))
from file_form_probes import EQUIVALENT_COLUMN, PROBES, SHEET, data_book  # noqa: E402
from probes import calculated_value  # noqa: E402

IDS = [f"{cell}:{typed}" for cell, typed, *_ in PROBES]


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


@pytest.fixture(scope="module")
def typed():
    book = cx.Workbook.open(data_book())
    for cell, text, *_ in PROBES:
        book.set(SHEET, cell, "=" + text)
    saved = book.save()
    results = openpyxl.load_workbook(FIXTURES / "file_form_results.xlsx", data_only=True)[SHEET]
    return book, saved, cx.Workbook.open_recalculated(saved), results


@pytest.mark.parametrize("cell,text,shown,stored,equivalent", PROBES, ids=IDS)
def test_a_typed_formula_means_what_its_save_means_elsewhere(typed, cell, text, shown, stored, equivalent):
    book, saved, reopened, results = typed
    value = plain(book.value(SHEET, cell))
    assert not (isinstance(value, tuple) and value[1] in ("#NAME?", "#REF!")), value
    assert book.formula(SHEET, cell) == shown
    assert openpyxl.load_workbook(io.BytesIO(saved))[SHEET][cell].value == "=" + stored
    assert plain(reopened.value(SHEET, cell)) == value
    assert reopened.formula(SHEET, cell) == stored
    expected = calculated_value(results[EQUIVALENT_COLUMN + cell[1:] if equivalent else cell])
    assert value == (pytest.approx(expected, rel=1e-14) if isinstance(value, float) else expected)


def test_the_fixture_holds_the_formulas_this_save_writes(typed):
    # The fixture was made from an earlier save: it still holds what saves write now.
    _, saved, _, _ = typed
    ours = openpyxl.load_workbook(io.BytesIO(saved))[SHEET]
    fixture = openpyxl.load_workbook(FIXTURES / "file_form_results.xlsx")[SHEET]
    def comparable(text):
        # LibreOffice writes a function's name in its own case and booleans as calls.
        return text.lower().replace("true()", "true").replace("false()", "false")

    for cell, *_ in PROBES:
        assert comparable(fixture[cell].value) == comparable(ours[cell].value), cell


def test_a_structured_reference_outside_every_table_is_saved_as_typed():
    book = cx.Workbook.open(data_book())
    book.set(SHEET, "L20", "=[@V]*2")
    assert plain(book.value(SHEET, "L20")) == ("error", "#REF!")
    assert openpyxl.load_workbook(io.BytesIO(book.save()))[SHEET]["L20"].value == "=[@V]*2"


RANDOM_CELLS = ["A1", "B2", "C3", "A5", "B4", "A2:B4", "A1:A5", "C1:C5", "$A$1", "A$3:B$5", "A:A", "B:C", "Sheet2!B3",
                "'my data'!A1:A2", "Sheet2!A:B"]
RANDOM_FUNCTIONS = ["SUM", "MAX", "MIN", "COUNT", "COUNTA", "AVERAGE", "ROWS", "COLUMNS"]


def mixed_case(text, rng):
    return "".join(c.lower() if rng.random() < 0.5 else c.upper() for c in text)


def test_the_agent_keeps_and_saves_a_typed_formula_as_a_typed_cell_does():
    # Probes outside LET and LAMBDA, through both agent steps that take formulas.
    probes = [(cell, text, shown, stored) for cell, text, shown, stored, equivalent in PROBES if equivalent is None]
    book = cx.Workbook.open(data_book())
    version = json.loads(book.find_text_json(json.dumps({"text": "?"})))["version"]
    def target(cell):
        return {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": cell}}

    steps = [{"op": "setFormulas", "target": target(cell), "formulas": [[text]]} if index % 2 else
             {"op": "setCellInputs", "target": target(cell), "inputs": [["=" + text]]}
             for index, (cell, text, _, _) in enumerate(probes)]
    answer = json.loads(book.apply_edits_json(json.dumps({"expectVersion": version, "steps": steps})))
    assert answer["ok"] is True, answer
    saved = openpyxl.load_workbook(io.BytesIO(book.save()))[SHEET]
    for cell, text, shown, stored in probes:
        assert (book.formula(SHEET, cell), saved[cell].value) == (shown, "=" + stored), text


def test_random_formulas_typed_in_any_case_mean_what_they_mean_in_capitals():
    rng = random.Random(94)
    book = cx.Workbook.open(data_book())
    cells = []
    for index in range(60):
        function = rng.choice(RANDOM_FUNCTIONS)
        args = ",".join(rng.choice(RANDOM_CELLS) for _ in range(rng.randint(1, 3)))
        capitals = f"{function}({args})+{rng.choice(RANDOM_CELLS[:5])}*{rng.choice(['TRUE', 'FALSE', '2'])}"
        typed, reference = f"R{index + 1}", f"S{index + 1}"
        book.set(SHEET, typed, "=" + mixed_case(capitals, rng))
        book.set(SHEET, reference, "=" + capitals)
        cells.append((typed, reference, capitals))
    saved = openpyxl.load_workbook(io.BytesIO(book.save()))[SHEET]
    for typed, reference, capitals in cells:
        assert plain(book.value(SHEET, typed)) == plain(book.value(SHEET, reference)), capitals
        assert book.formula(SHEET, typed) == capitals
        assert saved[typed].value == "=" + capitals
