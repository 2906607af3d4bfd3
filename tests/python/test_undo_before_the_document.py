"""Undos, redos and accepted proposals made before anything needed the workbook's document (a plain open, nobody
listening) wait for it as typed edits do: the document built later holds what writing each step at once would have
given, which a peer reading its update shows cell by cell, and the history stands as it would."""
import pytest
from conftest import xlsxwriter_bytes

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")


def source_sheet(sheet):
    for r in range(1, 31):
        sheet.write_number(f"A{r}", r)
        sheet.write_string(f"B{r}", f"t{r % 4}")
        sheet.write_formula(f"C{r}", f"=A{r}*2", None, 2 * r)


def source_bytes():
    return xlsxwriter_bytes(source_sheet)


# Each list of steps ends in a state the peer reads; ("set", cell, text), ("accept", cell, text): an agent's
# proposal of the cell, accepted, ("values", top_left, rows): set_values, or ("undo",) / ("redo",).
CASES = {
    "undo": [("set", "A3", "9"), ("undo",)],
    "undo-redo": [("set", "A3", "9"), ("set", "B4", "x"), ("undo",), ("undo",), ("redo",)],
    "set-after-undo": [("set", "A3", "9"), ("undo",), ("set", "C5", "=A5+100"), ("undo",), ("redo",)],
    "text-and-blank": [("set", "B2", ""), ("set", "B3", "new"), ("undo",), ("redo",), ("undo",)],
    "accept": [("accept", "A3", "9")],
    "values-over-cells": [("values", "A2", [[7, "v"], [None, 8.5], [True, None]]), ("set", "C9", "=A2+B3"),
                          ("undo",), ("undo",), ("redo",)],
    "values-into-empty": [("values", "B31", [["x", 1]]), ("set", "A31", "2"), ("undo",), ("redo",)],
    "accept-undo-redo": [("set", "A4", "5"), ("accept", "A3", "9"), ("accept", "C6", "=A6+1"), ("undo",),
                         ("redo",), ("undo",)],
}
CELLS = [f"{c}{r}" for r in range(1, 32) for c in "ABC"]


def run(book, steps):
    for step in steps:
        if step[0] == "set":
            book.set("S", step[1], step[2])
        elif step[0] == "values":
            book.set_values("S", step[1], step[2])
        elif step[0] == "accept":
            book.accept_proposal(book.propose("agent", [("S", step[1], step[2])]).id)
        else:
            getattr(book, step[0])()


def shown_by_a_peer(book):
    peer = cx.Workbook.open_collaborative(source_bytes(), client_id=77)
    peer.apply_update(book.diff(peer.state_vector()))
    return [peer.value("S", a) for a in CELLS]


@pytest.mark.parametrize("steps", list(CASES.values()), ids=list(CASES))
def test_steps_before_the_document_equal_steps_after_it(steps):
    waiting = cx.Workbook.open(source_bytes())
    built = cx.Workbook.open(source_bytes())
    built.state_vector()  # builds the document before any step
    run(waiting, steps)
    run(built, steps)
    for book in (waiting, built):
        assert [book.value("S", a) for a in CELLS] == shown_by_a_peer(book)
    assert shown_by_a_peer(waiting) == shown_by_a_peer(built)
    assert (waiting.can_undo, waiting.can_redo) == (built.can_undo, built.can_redo)
    # Both go on alike: the rest of the history, undone.
    while built.can_undo:
        built.undo()
        waiting.undo()
    assert shown_by_a_peer(waiting) == shown_by_a_peer(built) == [built.value("S", a) for a in CELLS]
