"""Undo and redo on replicas and plain workbooks of values alone, where an edit's recalculation has nothing to run:
steps that bring formulas back, or take the last one away, must leave results that a whole recalculation keeps, as
the peers that take the same updates show them."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def values_book():
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    for row in range(1, 7):
        sheet[f"A{row}"] = row
        sheet[f"B{row}"] = f"k{row}"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def open_as(kind, data):
    if kind == "replica":
        return cx.Workbook.open_collaborative(data, client_id=11)
    book = cx.Workbook.open(data)
    book.recalculate()
    return book


def grid(book):
    return {f"{col}{row}": book.value("Data", f"{col}{row}") for col in "ABCD" for row in range(1, 7)}


# Each case: the steps (a cell and its text, or "undo"/"redo") and what the sheet then shows at some cells.
CASES = [
    # The formula an undo brings back reads an input edited while the sheet held no formula.
    ([("C1", "=A1*2"), ("C1", ""), ("A1", "5"), "undo", "undo"], {"C1": 2.0, "A1": 1.0}),
    ([("C1", "=A1*2"), ("C1", ""), "undo", ("A1", "5")], {"C1": 10.0, "A1": 5.0}),
    # Redos write an input while the sheet holds no formula, then bring the formula back.
    ([("A3", "30"), ("C2", "=SUM(A1:A6)"), "undo", "undo", "redo", "redo"], {"C2": 48.0, "A3": 30.0}),
    # A lookup whose index was kept, gone and back: the edits made meanwhile count.
    ([("D1", "=VLOOKUP(4,A1:B6,2,FALSE)"), ("D1", ""), ("A4", "40"), ("A5", "4"), "undo"], {"D1": None}),
    ([("D1", "=VLOOKUP(4,A1:B6,2,FALSE)"), ("D1", ""), ("A4", "40"), ("A5", "4"), "undo", "undo", "undo"],
     {"D1": "k4", "A4": 4.0, "A5": 5.0}),
    ([("D1", "=VLOOKUP(4,A1:B6,2,FALSE)"), ("D1", "1"), ("A4", "40"), ("A5", "4"), "undo", "undo", "undo",
      "redo", "redo", "undo", "undo", "redo"], {"D1": 1.0, "A4": 4.0, "A5": 5.0}),
    ([("A4", "40"), ("A5", "4"), ("D1", "=VLOOKUP(4,A1:B6,2,FALSE)"), "undo", "undo", "undo", "redo", "redo", "redo"],
     {"D1": "k5"}),
    # A volatile formula undone away, and back.
    ([("A1", "9"), ("C3", "=OFFSET(A1,0,0)*2"), "undo", "undo", "redo", "redo"], {"C3": 18.0, "A1": 9.0}),
]


@pytest.mark.parametrize("kind", ["replica", "plain"])
@pytest.mark.parametrize("steps,shown", CASES)
def test_undo_on_a_sheet_of_values_calculates_what_a_whole_run_does(kind, steps, shown):
    book = open_as(kind, values_book())
    for step in steps:
        if step == "undo":
            assert book.undo().applied
        elif step == "redo":
            assert book.redo().applied
        else:
            book.set("Data", *step)
    incremental = grid(book)
    for cell, value in shown.items():
        assert incremental[cell] == value, cell
    book.recalculate()
    assert grid(book) == incremental
    if kind == "replica":
        peer = cx.Workbook.open_collaborative(values_book(), client_id=12)
        peer.apply_update(book.state_as_update())
        peer.recalculate()
        assert grid(peer) == incremental


@pytest.mark.parametrize("kind", ["replica", "plain"])
def test_each_result_keeps_its_own_report_whatever_edits_follow(kind):
    """Results that list no cell may be one object, but a result that lists cells is the edit's own: the edits,
    undos and redos after it, listing other cells, leave what it reports alone, and one that applied nothing says so
    beside them."""
    book = open_as(kind, values_book())
    steps = [("C1", "=SUM(A1:A2)"), ("E1", "=A5*2"), ("A2", "20"), ("A5", "50"), ("D6", "7"), "undo", "undo",
             "redo", "undo", "undo"]
    results = [book.set("Data", *step) if isinstance(step, tuple) else getattr(book, step)() for step in steps]
    while book.undo():
        pass
    results.append(book.undo())
    assert [(r.applied, r.changed) for r in results] == [
        (True, []), (True, []), (True, ["C1"]), (True, ["E1"]), (True, []), (True, []), (True, ["E1"]),
        (True, ["E1"]), (True, ["E1"]), (True, ["C1"]), (False, [])]
    assert bool(results[4]) and not results[-1]
    assert book.value("Data", "C1") is None and book.value("Data", "A2") == 2.0
