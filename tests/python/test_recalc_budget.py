"""A recalculation that runs out of its budget never leaves a formula showing
a value an earlier calculation (or the file) left: after every call that
recalculates, each formula cell either equals its value computed here or is
#NUM! and listed as limited in the session's last calculation, as the
structured export reports it."""
import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

# The running totals read ROWS × (ROWS + 1) / 2 cells one by one (the range
# cache folds them in about ROWS) and the products 2 × ROWS each, each over
# a column shifted by its own row (one question asked again would be
# answered once): the products alone pass the 10,000,000 cells plus 2,000
# per formula cell of one recalculation.
ROWS = 4600
PRODUCTS = 3000
STALE = -1.0  # the cached value the file stores for every formula


def data_value(row):
    return float(row % 7 + 1)


def workbook_bytes():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(1, ROWS + 1):
        sheet.write_number(f"B{row}", data_value(row))
        sheet.write_formula(f"C{row}", f"=SUM(B$1:B{row})", None, STALE)
    for row in range(1, PRODUCTS + 1):
        sheet.write_formula(f"D{row}", f"=SUMPRODUCT(B$1:B${ROWS},B$1:B${ROWS}+{row})", None, STALE)
    book.close()
    return out.getvalue()


@pytest.fixture(scope="module")
def data():
    return workbook_bytes()


def check(book, step):
    """Every formula right, or #NUM! and limited; answers how many were stopped."""
    options = {"maxCells": 100000, "maxBytes": 16777216}
    answer = json.loads(book.export_structured_json(json.dumps(options)))
    assert answer["ok"], answer
    cells = {c["anchor"]["a1"]: c for c in answer["content"]["sheets"][0]["cells"]}
    numbers = [cells[f"B{row}"]["value"]["value"] for row in range(1, ROWS + 1)]
    squares = sum(x * x for x in numbers)
    expected = {}
    total = 0.0
    for row in range(1, ROWS + 1):
        total += numbers[row - 1]
        expected[f"C{row}"] = total
    for row in range(1, PRODUCTS + 1):
        expected[f"D{row}"] = squares + row * sum(numbers)
    stopped = 0
    for a1, want in expected.items():
        cell = cells[a1]
        shown = book.value("Data", a1)
        if cell["value"] == {"kind": "number", "value": want}:
            assert shown == want
            continue
        assert cell["value"] == {"kind": "error", "value": "#NUM!"}, (step, a1, cell["value"], want)
        assert cell["formulaResult"] == "limited", (step, a1)
        assert isinstance(shown, cx.CellError) and shown.code == "#NUM!"
        stopped += 1
    assert stopped > 0, f"{step}: the workbook no longer outgrows the budget"
    return stopped


def version(book):
    return json.loads(book.find_text_json(json.dumps({"text": "?"})))["version"]


def test_every_recalculating_call_shows_right_values_or_limited_errors(data):
    book = cx.Workbook.open_recalculated(data)
    check(book, "open_recalculated")
    assert book.recalculate().limited > 0
    check(book, "recalculate")
    # Every edit below changes B1 or B2, which every formula reads.
    assert book.set("Data", "B1", "50").limited
    check(book, "set")
    assert book.set_many("Data", [("B1", "60"), ("B2", "70")]).limited
    check(book, "set_many")
    request = {"expectVersion": version(book), "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "B1"}},
         "inputs": [["80"]]}]}
    answer = json.loads(book.apply_edits_json(json.dumps(request)))
    assert answer["ok"] and answer["applied"], answer
    check(book, "agent batch")
    assert book.undo().limited
    assert book.value("Data", "B1") == 60
    check(book, "undo")


def test_a_peer_update_shows_right_values_or_limited_errors(data):
    left = cx.Workbook.open_collaborative(data, client_id=41)
    right = cx.Workbook.open_collaborative(data, client_id=42)
    assert left.set("Data", "B1", "90").limited
    check(left, "local edit")
    assert right.apply_update(left.diff(right.state_vector())).applied
    assert right.value("Data", "B1") == 90
    check(right, "peer update")


def write_products(sheet, data_rows=5000, products=2000):
    """Two data columns in A and B, inputs in D and in E the product of the columns, the second shifted by each
    product's input: 2,000 products of 5,000 rows read 20 million cells, past the budget of 14 million."""
    for row in range(1, data_rows + 1):
        sheet.write_number(f"A{row}", row % 7)
        sheet.write_number(f"B{row}", (row * 3) % 11)
    for row in range(1, products + 1):
        sheet.write_number(f"D{row}", row)
        sheet.write_formula(f"E{row}", f"=SUMPRODUCT($A$1:$A${data_rows},$B$1:$B${data_rows}+D{row})", None, 0)


def twin_bytes(indirect=True, windows=False, data_rows=5000, products=2000):
    """2,000 products of two 5,000-row columns, the second shifted by each
    one's own input in D: 20 million cells, past the budget of 14 million;
    with `windows`, running COUNTs and COUNTs of 100-row windows sliding down
    the products, which count the calculated ones. Fewer rows and products
    stay within the budget."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("S")
    write_products(sheet, data_rows, products)
    for row in range(1, products + 1):
        if windows:
            sheet.write_formula(f"I{row}", f"=COUNT($E$1:E{row})", None, 0)
            sheet.write_formula(f"J{row}", f"=COUNT(E{row}:E{row + 99})", None, 0)
    # Evaluated before the cell it reaches, which the graph does not see.
    if indirect:
        sheet.write_formula("G1", f'=IFERROR(INDIRECT("E{products}"),0)', None, 0)
    # A running total over the products: it reaches calculated and stopped ones.
    sheet.write_formula("H1", f"=SUM(E1:E{products * 3 // 4})", None, 0)
    sheet.write_formula("H2", f"=IFERROR(E{products - 1}*2,-1)", None, 0)
    book.close()
    return out.getvalue()


PRODUCTS_SUM = sum((row % 7) * ((row * 3) % 11) for row in range(1, 5001))
A_SUM = sum(row % 7 for row in range(1, 5001))


def shown(book):
    """Column E as shown; each number is the product plus its input times the first column's sum."""
    out = []
    for row in range(1, 2001):
        v = book.value("S", f"E{row}")
        if isinstance(v, cx.CellError):
            out.append(v.code)
        else:
            assert v == PRODUCTS_SUM + book.value("S", f"D{row}") * A_SUM, row
            out.append(v)
    return out


def test_an_over_budget_workbook_gives_one_answer_however_it_is_reached():
    book = cx.Workbook.open_recalculated(twin_bytes())
    opened = shown(book)
    assert "#NUM!" in opened and opened[0] != "#NUM!"
    assert opened[-1] == "#NUM!" and book.value("S", "G1").code == "#NUM!"
    # Edits that reach a stopped cell, then a calculated one and a stopped one.
    for step, edit in [("stopped", lambda b: b.set("S", "D2000", "12345")),
                       ("both", lambda b: b.set_many("S", [("D1", "8"), ("D1999", "9")]))]:
        mutation = edit(book)
        fresh = cx.Workbook.open_recalculated(book.save())
        assert shown(book) == shown(fresh), step
        assert book.value("S", "G1") == fresh.value("S", "G1"), step
        assert len(mutation.limited) == fresh.last_calculation().limited, step
    again = cx.Workbook.open(book.save())
    assert again.recalculate().limited == fresh.last_calculation().limited
    assert shown(again) == shown(fresh)


# (edit, cells): products that are calculated, stopped, or on either side of where the budget runs out, and the
# data every product reads.
REPLAYED_EDITS = [
    ("D2000", "12345"), ("D1", "8"), ("D1999", "9"), ("D700", "-3"), ("D1500", "2"), ("A7", "4"), ("D5", "=1/0"),
    ("D5", "5"), ("B9", "x"), ("B9", "2"), ("K5", "1"), ("K5", "2"), ("K5", ""),
]


def test_edits_after_the_budget_ran_out_agree_with_a_fresh_calculation():
    """Once the budget ran out, each edit recalculates what it reaches within the budget a calculation of every
    formula would give each formula: every cell (the windows counting the products calculated among them too), and
    the list of limited cells, agree with the twin."""
    book = cx.Workbook.open_recalculated(twin_bytes(indirect=False, windows=True))
    assert book.last_calculation().limited > 0
    # The windows over calculated products are calculated, and those after the budget ran out are stopped.
    assert (book.value("S", "I700"), book.value("S", "J600")) == (700, 100)
    assert book.value("S", "J2000").code == "#NUM!"
    for address, text in REPLAYED_EDITS:
        mutation = book.set("S", address, text)
        fresh = cx.Workbook.open_recalculated(book.save())
        for row in range(1, 2001):
            for column in "EIJ":
                assert book.value("S", f"{column}{row}") == fresh.value("S", f"{column}{row}"), (address, column, row)
        for cell in ("H1", "H2"):
            assert book.value("S", cell) == fresh.value("S", cell), (address, cell)
        assert len(mutation.limited) == fresh.last_calculation().limited, address
        assert len(set(mutation.limited)) == len(mutation.limited), address
        stopped = sorted(f"E{row}" for row in range(1, 2001) if getattr(fresh.value("S", f"E{row}"), "code", None) == "#NUM!")
        assert sorted(a for a in mutation.limited if a.startswith("E")) == stopped, address


@pytest.mark.parametrize("threads", ["1", "4"])
def test_undo_and_redo_after_the_budget_ran_out_agree_with_a_fresh_calculation(threads, monkeypatch):
    """Undone and redone edits over results the budget cut recalculate what they reach as the edits did: calculated
    products and windows come back, the cut ones stay cut, and the limited list is the twin's."""
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(twin_bytes(indirect=False, windows=True))
    for address, text in [("D1", "8"), ("D2000", "12345"), ("A7", "4"), ("D1999", "9")]:
        book.set("S", address, text)
    for step in ["undo", "undo", "redo", "undo", "undo", "undo", "redo", "redo"]:
        mutation = getattr(book, step)()
        fresh = cx.Workbook.open_recalculated(book.save())
        for row in range(1, 2001, 7):
            for column in "DEIJ":
                assert book.value("S", f"{column}{row}") == fresh.value("S", f"{column}{row}"), (step, column, row)
        for cell in ("D1", "D1999", "D2000", "E1", "E1999", "E2000", "H1", "H2", "I2000", "J1950"):
            assert book.value("S", cell) == fresh.value("S", cell), (step, cell)
        assert len(mutation.limited) == fresh.last_calculation().limited, step
