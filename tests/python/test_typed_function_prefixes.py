"""A newer function typed by a user is saved under the prefixed name files give it, so that other readers know
it; this engine reads the save back to the same value, and formulas read from a file keep their text."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

# (typed formula, its text in the save, its value). A1:A3 = 1, 2, 3 and B1:B3 = a, bb, ccc.
CASES = [
    ("CONCAT(B1,B2)", "_xlfn.CONCAT(B1,B2)", "abb"),
    ('TEXTJOIN("-",TRUE,B1,B3)', '_xlfn.TEXTJOIN("-",TRUE,B1,B3)', "a-ccc"),
    ("XLOOKUP(2,A1:A3,B1:B3)", "_xlfn.XLOOKUP(2,A1:A3,B1:B3)", "bb"),
    ('ifs(A1>1,"x",TRUE,"y")', '_xlfn.IFS(A1>1,"x",TRUE,"y")', "y"),
    ('SWITCH(A2,2,"two","other")', '_xlfn.SWITCH(A2,2,"two","other")', "two"),
    ("MAXIFS(A1:A3,A1:A3,\"<3\")", "_xlfn.MAXIFS(A1:A3,A1:A3,\"<3\")", 2.0),
    ("XOR(A1>1,A2>1)", "_xlfn.XOR(A1>1,A2>1)", True),
    ("SUM(STDEV.S(A1:A3),VAR.P(A1:A3))", "SUM(_xlfn.STDEV.S(A1:A3),_xlfn.VAR.P(A1:A3))", 1.0 + 2 / 3),
    ("IFNA(XMATCH(3,A1:A3),0)", "_xlfn.IFNA(_xlfn.XMATCH(3,A1:A3),0)", 3.0),
    ("INDEX(SORT(A1:A3,1,-1),1)", "INDEX(_xlfn._xlws.SORT(A1:A3,1,-1),1)", 3.0),
    ("ROWS(FILTER(A1:A3,A1:A3>1))", "ROWS(_xlfn._xlws.FILTER(A1:A3,A1:A3>1))", 2.0),
    ("_xlfn.CONCAT(B1,\"CONCAT(\")", "_xlfn.CONCAT(B1,\"CONCAT(\")", "aCONCAT("),
    ("NORMDIST(0,0,1,TRUE)+CONCATENATE(1)", "NORMDIST(0,0,1,TRUE)+CONCATENATE(1)", 1.5),
]
IDS = [typed for typed, _, _ in CASES]


def data_bytes(formulas=()):
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Sheet"
    for row, (number, text) in enumerate([(1, "a"), (2, "bb"), (3, "ccc")], start=1):
        sheet.cell(row, 1, number)
        sheet.cell(row, 2, text)
    for row, formula in enumerate(formulas, start=1):
        sheet.cell(row, 4, "=" + formula)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


@pytest.fixture(scope="module")
def typed():
    book = cx.Workbook.open(data_bytes())
    for row, (formula, _, _) in enumerate(CASES, start=1):
        book.set("Sheet", f"D{row}", "=" + formula)
    saved = book.save()
    return book, saved, cx.Workbook.open_recalculated(saved)


def close(value):
    return pytest.approx(value, rel=1e-12) if isinstance(value, float) else value


@pytest.mark.parametrize("row", range(1, len(CASES) + 1), ids=IDS)
def test_a_typed_newer_function_is_saved_with_its_prefix(typed, row):
    book, saved, reopened = typed
    typed_text, saved_text, value = CASES[row - 1]
    assert openpyxl.load_workbook(io.BytesIO(saved))["Sheet"][f"D{row}"].value == "=" + saved_text
    assert book.value("Sheet", f"D{row}") == close(value)
    assert reopened.value("Sheet", f"D{row}") == close(value)
    # What Python reads is the formula as it stands in the session: typed text stays as typed, its function names
    # in capitals.
    assert book.formula("Sheet", f"D{row}") == typed_text.replace("ifs(", "IFS(")


def test_stored_formulas_keep_their_text_through_edits_and_saves():
    stored = ["CONCAT(B1,B2)", "_xlfn.TEXTJOIN(\",\",TRUE,B1:B3)", "_xlfn._xlws.SORT(A1:A3)"]
    book = cx.Workbook.open_recalculated(data_bytes(stored))
    book.set("Sheet", "A1", "5")
    book.set("Sheet", "E1", "=D1")
    saved = openpyxl.load_workbook(io.BytesIO(book.save()))["Sheet"]
    for row, formula in enumerate(stored, start=1):
        assert book.formula("Sheet", f"D{row}") == formula
    # Unchanged stored formulas are written as they were read, bare names included.
    assert saved["D1"].value == "=CONCAT(B1,B2)"
    assert saved["D2"].value == '=_xlfn.TEXTJOIN(",",TRUE,B1:B3)'
