"""A formula the budget stopped shows #NUM! and is listed as limited, and so
is every formula that reads it, whatever guards the read: an error test or a
fallback never turns the missing value into a plausible one."""
import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 1100  # the products below read ROWS × ROWS cells, past one formula's budget
HEAVY = f"SUMPRODUCT(COUNTIF(A1:A{ROWS},A1:A{ROWS}))"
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
}


def workbook_bytes():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(1, ROWS + 1):
        sheet.write_number(f"A{row}", row % 13)
    sheet.write_formula("B1", "=" + HEAVY, None, 5)
    sheet.write_formula("B2", "=1+1", None, 2)
    for a1, formula in GUARDS.items():
        sheet.write_formula(a1, "=" + formula, None, 7)
    book.close()
    return out.getvalue()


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
