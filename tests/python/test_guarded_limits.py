"""A formula the budget stopped shows #NUM! and is listed as limited, and so
is every formula that reads it, whatever guards the read: an error test or a
fallback never turns the missing value into a plausible one."""
import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

# The count below looks each of ROWS keys up in E1:CF17, a range too wide for an index (80 columns), cell by cell:
# ROWS × 1,360 cells, past one formula's budget.
ROWS = 1100
HEAVY = f"SUMPRODUCT(COUNTIF(E1:CF17,A1:A{ROWS}))"
# Each guard reads the stopped cell B1 (or a guard of it).
GUARDS = {
    "C1": "IFERROR(B1,0)",
    "C2": "IFNA(B1,1)",
    "C3": "ISERROR(B1)",
    "C4": "ISNUMBER(B1)",
    "C5": 'IF(ISERR(B1),"-",B1)',
    "C6": "IFERROR(ROUND(B1/2,2),0)",
    "C7": "N(B1)",
    "C8": "COUNT(B1:B2)",
    "C9": "IFERROR(C1+1,0)",  # a guard of a guard
    "C10": f"IFERROR({HEAVY},0)",  # the stopped work inside the guard itself
    # References formed while evaluating, which the graph does not see.
    "C11": 'IFERROR(INDIRECT("B1"),0)',
    "C12": "IFERROR(OFFSET(A1,0,1),0)",
    "C13": "IFERROR(Stopped,0)",
    "C14": 'IFERROR(SUM(INDIRECT("A1:B2")),0)',
}


def heavy_book(fill):
    """A1:A{ROWS} numbers, CF1 and B1 over the per-formula budget; `fill(sheet)` writes the rest."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(1, ROWS + 1):
        sheet.write_number(f"A{row}", row % 13)
    sheet.write_number("CF1", 1)
    sheet.write_formula("B1", "=" + HEAVY, None, 5)
    book.define_name("Stopped", "=Data!$B$1")
    fill(sheet)
    book.close()
    return out.getvalue()


def workbook_bytes():
    def fill(sheet):
        sheet.write_formula("B2", "=1+1", None, 2)
        for a1, formula in GUARDS.items():
            sheet.write_formula(a1, "=" + formula, None, 7)
    return heavy_book(fill)


def limited_cells(book):
    options = {"maxCells": 100000, "maxBytes": 16777216}
    answer = json.loads(book.export_structured_json(json.dumps(options)))
    cells = answer["content"]["sheets"][0]["cells"]
    return {c["anchor"]["a1"] for c in cells if c.get("formulaResult") == "limited"}


def check_stopped(book, limited):
    for a1 in ["B1", *GUARDS]:
        shown = book.value("Data", a1)
        assert isinstance(shown, cx.CellError) and shown.code == "#NUM!", (a1, shown)
        assert a1 in limited, a1
    assert book.value("Data", "B2") == 2
    assert "B2" not in limited


def test_no_guard_hides_a_stopped_formula():
    data = workbook_bytes()
    opened = cx.Workbook.open_recalculated(data)
    check_stopped(opened, limited_cells(opened))
    assert opened.last_calculation().limited == 1 + len(GUARDS)
    mutation = opened.set("Data", "A1", "5")
    check_stopped(opened, set(mutation.limited))
    recalculated = cx.Workbook.open(data)
    assert recalculated.recalculate().limited == 1 + len(GUARDS)
    check_stopped(recalculated, limited_cells(recalculated))


def guarded_workbook_bytes():
    """B1 stopped by its own budget; C1 guards it with D1 as the fallback."""
    def fill(sheet):
        sheet.write_formula("C1", "=IFERROR(B1,D1)", None, 7)
        sheet.write_formula("C2", "=IF(ISNUMBER(B1),B1,D2)", None, 7)
        sheet.write_number("D1", 0)
        sheet.write_number("D2", 0)
    return heavy_book(fill)


def agent_set(book, a1, text):
    version = json.loads(book.find_text_json(json.dumps({"text": "?"})))["version"]
    request = {"expectVersion": version, "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}},
         "inputs": [[text]]}]}
    answer = json.loads(book.apply_edits_json(json.dumps(request)))
    assert answer["ok"] and answer["applied"], answer
    return {c["a1"] for c in answer["calculation"]["limitedCells"]}


def accept(book, a1, text):
    proposal = book.propose("agent", [("Data", a1, text)])
    return set(book.accept_proposal(proposal.id).limited)


# Each edit re-evaluates a guard of B1, stopped before and not run again.
EDITS = [
    ("set the fallback", lambda b: set(b.set("Data", "C1", "=IFERROR(B1,9)").limited), ["C1"]),
    ("set a guard's input", lambda b: set(b.set("Data", "D1", "3").limited), ["C1"]),
    ("set_many", lambda b: set(b.set_many("Data", [("D1", "4"), ("D2", "5")]).limited), ["C1", "C2"]),
    ("agent batch", lambda b: agent_set(b, "D2", "6"), ["C2"]),
    ("accepted proposal", lambda b: accept(b, "D1", "8"), ["C1"]),
    ("undo", lambda b: set(b.undo().limited), ["B1", "C1", "C2"]),
    ("redo", lambda b: set(b.redo().limited), ["B1", "C1", "C2"]),
]


def same_as_a_fresh_open(book):
    fresh = cx.Workbook.open_recalculated(book.save())
    for a1 in ["B1", "C1", "C2", "D1", "D2"]:
        assert fresh.value("Data", a1) == book.value("Data", a1), a1


@pytest.mark.parametrize("name, edit, listed", EDITS, ids=[e[0] for e in EDITS])
def test_a_cell_stopped_earlier_stays_stopped_for_its_guards(name, edit, listed):
    book = cx.Workbook.open_recalculated(guarded_workbook_bytes())
    if name in ("undo", "redo"):
        book.set("Data", "D1", "2")
        if name == "redo":
            book.undo()
    limited = edit(book)
    for a1 in ["B1", "C1", "C2"]:
        shown = book.value("Data", a1)
        assert isinstance(shown, cx.CellError) and shown.code == "#NUM!", (a1, shown)
    assert set(listed) <= limited
    same_as_a_fresh_open(book)


def test_a_peer_update_keeps_the_guard_stopped():
    data = guarded_workbook_bytes()
    left = cx.Workbook.open_collaborative(data, client_id=51)
    right = cx.Workbook.open_collaborative(data, client_id=52)
    right.recalculate()
    left.set("Data", "D1", "3")
    mutation = right.apply_update(left.diff(right.state_vector()))
    assert mutation.applied and "C1" in mutation.limited
    assert right.value("Data", "C1").code == "#NUM!"


def test_a_cell_calculated_within_budget_is_no_longer_stopped():
    book = cx.Workbook.open_recalculated(guarded_workbook_bytes())
    # A formula within budget, then a plain value, where the stopped one stood.
    for text, value in [("=1+1", 2), ("4", 4)]:
        assert not book.set("Data", "B1", text).limited
        assert not book.set("Data", "D1", "3").limited
        assert book.value("Data", "C1") == value
        assert book.value("Data", "C2") == value
        same_as_a_fresh_open(book)
    assert "B1" in book.set("Data", "B1", "=" + HEAVY).limited
    assert book.set("Data", "D2", "1").limited == ["C2"]
    same_as_a_fresh_open(book)
