"""The writing methods against a replay of the same steps: steps done on an opened workbook and saved read the same
(by our values, names and links, and by openpyxl reading the saves) as the same steps replayed on a fresh open of
the first save, and as the workbook itself after every step is undone and redone. Undoing every step gives back
what the first save held."""

import datetime
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

NOW = 46000.5


def base():
    """The first save: two sheets, a value and a formula that later steps reach."""
    book = cx.Workbook.new(["Data", "Notes"])
    book.set_values("Data", "A1", [["item", "price"], ["pen", 2.5]])
    book.set("Notes", "A1", "=SUM(Data!B:B)")
    return book.save()


# Each method's steps, in the forms a user writes them; formulas that read what the steps write show that the
# replays recalculated alike.
STEPS = {
    "append": [
        lambda b: b.append("Data", [["ink", 4, None], ["pad", None, True]], now_serial=NOW),
        lambda b: b.append("Notes", [[datetime.date(2024, 2, 29), "x"]], now_serial=NOW),
        lambda b: b.append("Data", [[1.5]], now_serial=NOW),
    ],
    "set_value": [
        lambda b: b.set_value("Data", "B3", 7, now_serial=NOW),
        lambda b: b.set_value("Data", (4, 1), "=not a formula", now_serial=NOW),
        lambda b: b.set_value("Notes", "B2", datetime.datetime(2024, 1, 2, 6, 0), now_serial=NOW),
        lambda b: b.set_value("Data", "B2", None, now_serial=NOW),
    ],
    "define_name": [
        lambda b: b.define_name("Rate", "0.2", now_serial=NOW),
        lambda b: b.set("Notes", "B1", "=Rate*Data!B2", now_serial=NOW),
        lambda b: b.define_name("Prices", "Data!$B$2:$B$9", sheet="Notes", now_serial=NOW),
        lambda b: b.set("Notes", "C1", "=SUM(Prices)", now_serial=NOW),
        lambda b: b.define_name("Rate", "0.5", now_serial=NOW),
    ],
    "remove_name": [
        lambda b: b.define_name("Rate", "0.2", now_serial=NOW),
        lambda b: b.define_name("Gone", "Data!$A$1", now_serial=NOW),
        lambda b: b.set("Notes", "B1", "=Rate*2", now_serial=NOW),
        lambda b: b.remove_name("Gone", now_serial=NOW),
        lambda b: b.remove_name("Rate", now_serial=NOW),
    ],
    "set_hyperlink": [
        lambda b: b.set_hyperlink("Data", "A2", "https://example.com/pen", tooltip="The pen", now_serial=NOW),
        lambda b: b.set_hyperlink("Notes", "A1", "#Data!B2", now_serial=NOW),
        lambda b: b.set_hyperlink("Data", "A1", "https://example.com/", now_serial=NOW),
        lambda b: b.set_hyperlink("Data", "A1", None, now_serial=NOW),
    ],
}


def ours(book):
    """What our API reads of a workbook: every sheet's values, the names and each sheet's links."""
    return ([book.values(sheet) for sheet in book.sheet_names], book.defined_names(),
            [book.hyperlinks(sheet) for sheet in book.sheet_names])


def theirs(data):
    """What openpyxl reads of a save: every cell's value, the names and each sheet's links."""
    wb = openpyxl.load_workbook(io.BytesIO(data))
    cells = {ws.title: [[cell.value for cell in row] for row in ws.iter_rows()] for ws in wb.worksheets}
    names = sorted((name, value.attr_text) for name, value in wb.defined_names.items())
    local = sorted((ws.title, name, value.attr_text) for ws in wb.worksheets
                   for name, value in ws.defined_names.items())
    links = {ws.title: sorted((link.ref, link.target, link.location, link.tooltip) for link in ws._hyperlinks)
             for ws in wb.worksheets}
    calculated = openpyxl.load_workbook(io.BytesIO(data), data_only=True)
    values = {ws.title: [[cell.value for cell in row] for row in ws.iter_rows()] for ws in calculated.worksheets}
    return cells, names, local, links, values


@pytest.mark.parametrize("method", list(STEPS))
def test_steps_read_as_their_replay_on_the_first_save_and_after_undo_and_redo(method):
    first = base()
    book = cx.Workbook.open(first)
    for step in STEPS[method]:
        assert step(book).applied
    done = book.save()
    assert ours(book) != ours(cx.Workbook.open(first)), "the steps changed nothing"

    replay = cx.Workbook.open(first)
    for step in STEPS[method]:
        step(replay)
    assert ours(replay) == ours(book)
    assert theirs(replay.save()) == theirs(done)

    steps = len(STEPS[method])
    assert book.history().undo_depth == steps
    for _ in range(steps):
        book.undo(now_serial=NOW)
    assert not book.can_undo
    assert ours(book) == ours(cx.Workbook.open(first))
    assert theirs(book.save()) == theirs(first)
    for _ in range(steps):
        book.redo(now_serial=NOW)
    assert not book.can_redo
    assert ours(book) == ours(replay)
    assert theirs(book.save()) == theirs(done)
