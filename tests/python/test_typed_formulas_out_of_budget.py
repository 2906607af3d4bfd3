"""A typed formula whose arrays cannot be computed whole within a formula's budget shows #NUM! and is listed as
limited, however it arrives (set, set_many, an agent batch, an accepted proposal, a peer's update, or stored in
the file as an array formula), never the value its plain reading takes from its own row; and a fresh calculation
of the save agrees."""

import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

ROWS = 20000
KEYS = 300


def data_bytes(array_formula=None):
    """B: 300 keys, each on a run of rows (67 rows for most); D: 1 on every row; H: the 300 keys."""
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "S"
    for r in range(2, ROWS + 2):
        sheet[f"B{r}"] = (r * 7919) % KEYS
        sheet[f"D{r}"] = 1
    for r in range(2, KEYS + 2):
        sheet[f"H{r}"] = r - 2
    if array_formula is not None:
        cell, text = array_formula
        sheet[cell] = ArrayFormula(cell, text)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


# Each formula's plain reading takes its own row's key; as arrays they name 300 keys' worth of 20,000 rows, far
# more than one formula may read cell by cell. (formula, its value computed whole)
B_KEYS = [(r * 7919) % KEYS for r in range(2, ROWS + 2)]
FORMULAS = [
    (f"=SUM(SUMIFS(D2:D{ROWS + 1},B2:B{ROWS + 1},H2:H{KEYS + 1}))", ROWS),
    (f"=SUM(RANK(H2:H{KEYS + 1},B2:B{ROWS + 1}))", sum(1 + sum(1 for b in B_KEYS if b > h) for h in range(KEYS))),
]
TARGET = "J5"


@pytest.fixture(scope="module")
def data():
    return data_bytes()


def right_or_limited(book, whole, limited, step):
    """Answered whole (an index may answer each key) it is the right total; otherwise #NUM! and listed."""
    value = book.value("S", TARGET)
    if value == whole:
        assert TARGET not in limited, step
        return
    assert isinstance(value, cx.CellError) and value.code == "#NUM!", (step, value)
    assert TARGET in limited, (step, limited)


def agent_set(book, text):
    version = json.loads(book.find_text_json(json.dumps({"text": "?"})))["version"]
    request = {"expectVersion": version, "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": TARGET}},
         "inputs": [[text]]}]}
    answer = json.loads(book.apply_edits_json(json.dumps(request)))
    assert answer["ok"] and answer["applied"], answer


PATHS = ["set", "set_many", "proposal", "agent batch"]


@pytest.mark.parametrize("formula,whole", FORMULAS)
@pytest.mark.parametrize("path", PATHS)
def test_a_typed_formula_out_of_budget_is_limited_on_every_path(data, formula, whole, path):
    book = cx.Workbook.open_recalculated(data)
    if path == "set":
        limited = list(book.set("S", TARGET, formula).limited)
    elif path == "set_many":
        limited = list(book.set_many("S", [(TARGET, formula), ("K5", "=1+1")]).limited)
    elif path == "proposal":
        proposal = book.propose("agent", [("S", TARGET, formula)])
        limited = list(book.accept_proposal(proposal.id).limited)
    else:
        agent_set(book, formula)
        limited = [TARGET] if book.last_calculation().limited else []
    right_or_limited(book, whole, limited, path)
    assert book.last_calculation().limited == len(limited), path
    assert book.formula("S", TARGET) == formula[1:]

    # A later edit elsewhere, recalculate() and a fresh calculation of the save agree.
    edit = book.set("S", "B3", "5")
    assert book.value("S", TARGET) == cx.Workbook.open_recalculated(book.save()).value("S", TARGET)
    calculation = book.recalculate()
    reopened = cx.Workbook.open_recalculated(book.save())
    assert book.value("S", TARGET) == reopened.value("S", TARGET)
    assert calculation.limited == reopened.last_calculation().limited
    if isinstance(book.value("S", TARGET), cx.CellError):
        assert TARGET in edit.limited and calculation.limited >= 1


@pytest.mark.parametrize("formula,whole", FORMULAS)
def test_the_same_formula_from_a_peer_or_stored_as_an_array_is_limited(formula, whole):
    data = data_bytes()
    left = cx.Workbook.open_collaborative(data, client_id=11)
    right = cx.Workbook.open_collaborative(data, client_id=12)
    mine = left.set("S", TARGET, formula)
    theirs = right.apply_update(left.diff(right.state_vector()))
    right_or_limited(left, whole, list(mine.limited), "local replica")
    right_or_limited(right, whole, list(theirs.limited), "peer")

    stored = cx.Workbook.open_recalculated(data_bytes((TARGET, formula)))
    right_or_limited(stored, whole, [TARGET] if stored.last_calculation().limited else [], "stored array")


def test_a_small_typed_array_formula_still_computes():
    # The same shapes within the budget are answered whole, not cut.
    book = cx.Workbook.open_recalculated(data_bytes())
    edit = book.set("S", TARGET, "=SUM(SUMIFS(D2:D41,B2:B41,H2:H11))")
    want = sum(1 for r in range(2, 42) if (r * 7919) % KEYS < 10)
    assert book.value("S", TARGET) == want and list(edit.limited) == []
    edit = book.set("S", "J6", "=SUM(LEN(B2:B100&D2:D100))")
    assert book.value("S", "J6") == sum(len(f"{(r * 7919) % KEYS}1") for r in range(2, 101))
    assert list(edit.limited) == []


def test_many_heavy_formulas_in_one_edit_take_the_form_each_takes_alone(data):
    # Each formula reads a few hundred thousand cells as arrays, within its own budget, and together far more
    # than one edit's worth: the form of the last ones must not depend on what the first ones cost.
    cells = [(f"J{r}", f"=SUM(SUMIFS(D2:D{ROWS + 1},B2:B{ROWS + 1},H2:H{20 + r}))") for r in range(2, 32)]
    whole = {cell: sum(1 for b in B_KEYS if b <= 18 + int(cell[1:])) for cell, _ in cells}
    book = cx.Workbook.open_recalculated(data)
    limited = list(book.set_many("S", cells).limited)
    reopened = cx.Workbook.open_recalculated(book.save())
    alone = cx.Workbook.open_recalculated(data)
    for cell, formula in cells:
        alone_limited = list(alone.set("S", cell, formula).limited)
        value = book.value("S", cell)
        assert value == reopened.value("S", cell), cell
        if value == whole[cell]:
            assert cell not in limited, cell
        else:
            # Never the plain reading's own row's part; cut only as the whole formula.
            assert isinstance(value, cx.CellError) and value.code == "#NUM!", (cell, value)
            assert cell in limited, (cell, limited)
        assert alone.value("S", cell) == whole[cell] and alone_limited == [], cell
