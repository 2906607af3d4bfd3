"""A stored result the engine cannot compute is kept, but once an edit changes one of its inputs the value is not
calculated from the current inputs: on every road an edit takes (set, set_many, proposals, agent batches, a peer's
update, undo, redo, the whole calculation of a first edit, recalculate()), the cell and every formula that reads
it are listed as limited, and nothing is listed while the inputs stay as stored."""

import io
import json
import re
import zipfile

import pytest

from test_recalc_twins import agent_set as typed_by_agent

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")


def stored_by_a_spreadsheet(uncalculated=None):
    """A1 = 3; B1 an unknown function of A1 stored as 6; C1 reads B1 (7); D1 reads A1 only (4); E1 is apart.
    The package asks for no calculation on load; `uncalculated` names a formula cell left without a result."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = wb.add_worksheet("Sheet")
    sheet.write_number("A1", 3)
    sheet.write_formula("B1", "=NOSUCHFUNCTION(A1)", None, 6)
    sheet.write_formula("C1", "=B1+1", None, 7)
    sheet.write_formula("D1", "=A1+1", None, 4)
    sheet.write_number("E1", 1)
    sheet.write_formula("F1", "=E1*2", None, 2)
    wb.close()
    package = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(out.getvalue())) as source, zipfile.ZipFile(package, "w") as target:
        for info in source.infolist():
            part = source.read(info)
            if info.filename == "xl/workbook.xml":
                part = part.replace(b' fullCalcOnLoad="1"', b"")
            if info.filename == "xl/worksheets/sheet1.xml" and uncalculated:
                part, count = re.subn(rb'(<c r="%s"[^>]*>.*?</f>)<v>[^<]*</v>' % uncalculated.encode(), rb"\1", part)
                assert count == 1
            target.writestr(info, part)
    return package.getvalue()


def agent_set(book, address, text):
    answer = typed_by_agent(book, address, text)
    return {c["a1"] for c in answer["calculation"]["limitedCells"]}


def last_limited(book):
    answer = json.loads(book.read_cells_json(json.dumps(
        {"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}]})))
    return {c["a1"] for c in answer["calculation"]["limitedCells"]}


def by_peer(data, address, text, calculated=False):
    # A replica opened with a calculation takes an update over its dependents only; one without, whole.
    ours = cx.Workbook.open_collaborative(data, client_id=1, recalculate=calculated)
    theirs = cx.Workbook.open_collaborative(data, client_id=2)
    theirs.set("Sheet", address, text)
    return ours, set(ours.apply_update(theirs.diff(ours.state_vector())).limited)


def by_undo(data, address, text):
    book = cx.Workbook.open(data)
    book.set("Sheet", address, text)
    return book, set(book.undo().limited)


def by_redo(data, address, text):
    book, _ = by_undo(data, address, text)
    return book, set(book.redo().limited)


def by_recalculate(data, address, text):
    book = cx.Workbook.open(data)
    book.set("Sheet", address, text)
    calculation = book.recalculate()
    limited = last_limited(book)
    assert calculation.limited == len(limited)
    return book, limited


def opened(edit):
    def run(data, address, text):
        book = cx.Workbook.open(data)
        return book, edit(book, address, text)
    return run


ROADS = {
    "set": opened(lambda b, a, t: set(b.set("Sheet", a, t).limited)),
    "set_many": opened(lambda b, a, t: set(b.set_many("Sheet", [(a, t)]).limited)),
    "proposal": opened(lambda b, a, t: set(b.accept_proposal(b.propose("agent", [("Sheet", a, t)]).id).limited)),
    "agent batch": opened(agent_set),
    "peer update": by_peer,
    "peer update, calculated replica": lambda data, a, t: by_peer(data, a, t, calculated=True),
    "undo": by_undo,
    "redo": by_redo,
    "recalculate": by_recalculate,
}

# The package as stored, and with a result left out elsewhere, which makes the first edit calculate every formula.
PACKAGES = {"calculated": None, "one result missing": "F1"}


@pytest.mark.parametrize("package", sorted(PACKAGES))
@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_kept_result_and_its_readers_are_limited_once_an_input_changes(road, package):
    book, limited = ROADS[road](stored_by_a_spreadsheet(PACKAGES[package]), "A1", "5")
    assert limited == {"B1", "C1"}
    assert book.value("Sheet", "B1") == 6.0
    assert book.value("Sheet", "C1") == 7.0
    assert book.value("Sheet", "D1") == (4.0 if road == "undo" else 6.0)
    assert book.value("Sheet", "F1") == 2.0


@pytest.mark.parametrize("package", sorted(PACKAGES))
@pytest.mark.parametrize("road", sorted(ROADS))
def test_an_edit_that_reaches_no_kept_result_lists_nothing(road, package):
    book, limited = ROADS[road](stored_by_a_spreadsheet(PACKAGES[package]), "E1", "5")
    assert limited == set()
    assert book.value("Sheet", "B1") == 6.0
    assert book.value("Sheet", "F1") == (2.0 if road == "undo" else 10.0)


def test_a_kept_result_stays_limited_until_its_formula_is_rewritten():
    book = cx.Workbook.open(stored_by_a_spreadsheet())
    assert book.recalculate().limited == 0
    book.set("Sheet", "A1", "5")
    assert set(book.set("Sheet", "E1", "2").limited) == set()
    assert book.recalculate().limited == 2
    # A reader that stops reading it is calculated again; the cell itself, once rewritten.
    assert set(book.set("Sheet", "C1", "=A1+1").limited) == set()
    assert book.recalculate().limited == 1
    mutation = book.set("Sheet", "B1", "=A1*2")
    assert book.value("Sheet", "B1") == 10.0 and set(mutation.limited) == set()
    assert book.recalculate().limited == 0
