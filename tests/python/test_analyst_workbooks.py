"""Workbooks of the size analysts keep (a five-year monthly model, a
50,000-row sales ledger with a region × month report, a 5,000-row staff
roster) calculate whole when opened: nothing is limited, and every formula
cell agrees with the value LibreOffice calculated for it
(tests/fixtures/analyst_workbooks, made by make_expected.py). The same
content gives the same values however it is reached."""
import gzip
import json
import math
import pathlib
import sys

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("xlsxwriter")

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "analyst_workbooks"
sys.path.insert(0, str(FIXTURES))
import make_workbooks  # noqa: E402

# Cells where LibreOffice's value is not the answer, each with the reason.
PEER_QUIRKS = {
    # The LibreOffice that made the values predates XLOOKUP: #NAME?.
    ("model", "Annual", "A104"): "no XLOOKUP",
}


@pytest.fixture(scope="module")
def books(tmp_path_factory):
    paths = make_workbooks.write_all(tmp_path_factory.mktemp("analyst"))
    return {name: path.read_bytes() for name, path in paths.items()}


@pytest.fixture(scope="module")
def expected():
    with gzip.open(FIXTURES / "expected.json.gz") as f:
        return json.load(f)


def formula_cells(book_expected):
    """(sheet, address, value) of every formula cell LibreOffice calculated."""
    for sheet, columns in book_expected.items():
        for letter, (first, values) in columns.items():
            for offset, value in enumerate(values):
                if value is not None or offset == 0:
                    yield sheet, f"{letter}{first + offset}", value


def same(ours, theirs):
    if isinstance(theirs, dict):
        return isinstance(ours, cx.CellError) and ours.code == theirs["error"]
    if isinstance(theirs, bool) or isinstance(ours, bool):
        return ours is theirs
    if isinstance(theirs, (int, float)):
        return isinstance(ours, (int, float)) and math.isclose(ours, theirs, rel_tol=1e-9, abs_tol=1e-9)
    if theirs is None:
        return ours in (None, "")
    return ours == theirs


def disagreements(book, book_expected, name):
    out = []
    for sheet, address, theirs in formula_cells(book_expected):
        if (name, sheet, address) in PEER_QUIRKS:
            continue
        ours = book.value(sheet, address)
        if not same(ours, theirs):
            out.append((sheet, address, ours, theirs))
    return out


@pytest.mark.parametrize("name", ["model", "ledger", "roster"])
def test_open_recalculated_calculates_every_cell_as_the_peer_does(books, expected, name):
    book = cx.Workbook.open_recalculated(books[name])
    assert book.last_calculation().limited == 0
    wrong = disagreements(book, expected[name], name)
    assert wrong == [], f"{len(wrong)} cells differ, the first: {wrong[:10]}"


def test_one_workbook_gives_one_answer_however_it_is_reached(books, expected):
    data = books["ledger"]
    opened = cx.Workbook.open_recalculated(data)
    recalculated = cx.Workbook.open(data)
    assert recalculated.recalculate().limited == 0
    edited = cx.Workbook.open_recalculated(data)
    price = edited.value("Prices", "B2")
    for value in ("999", repr(price)):
        assert edited.set("Prices", "B2", value).limited == []
    assert edited.set("Ledger", "D2", "7").limited == []
    assert edited.set("Ledger", "D2", repr(opened.value("Ledger", "D2"))).limited == []
    for sheet, address, _ in formula_cells(expected["ledger"]):
        first = opened.value(sheet, address)
        assert recalculated.value(sheet, address) == first, (sheet, address)
        assert edited.value(sheet, address) == first, (sheet, address)


@pytest.mark.parametrize("table_refs", [True, False], ids=["table columns", "plain ranges"])
def test_a_dashboard_over_a_table_calculates_every_pivot_cell(tmp_path, table_refs):
    """The pivot cells, totals and picks of make_dashboard.py, each against the value computed from the table's
    rows directly; the table's columns named by their table references and by plain ones give the same."""
    import make_dashboard

    path = tmp_path / "dashboard.xlsx"
    expected = make_dashboard.write_dashboard(path, rows=3_000, seed=5, table_refs=table_refs)
    book = cx.Workbook.open_recalculated(path.read_bytes())
    calculation = book.last_calculation()
    assert (calculation.limited, calculation.cycles) == (0, 0)
    wrong = [(sheet, address, book.value(sheet, address), value)
             for (sheet, address), value in expected.items() if not same(book.value(sheet, address), value)]
    assert wrong == [], f"{len(wrong)} of {len(expected)} cells differ, the first: {wrong[:10]}"
