"""A plain workbook keeps its row, column, sheet and layout edits, and their undo and redo, for its document until
something first needs it, and that document is the one a workbook whose document
was built before the same edits holds: random sequences of edits, with and without undo, redo, accepted proposals
and reads of the document among them, give the same answers, the same history depths and the same saved parts, and
their documents decode (pycrdt) to the same roots, with the same number of entries written under each workbook's own
client id."""

import json
import random

import pytest
from structure_book import parts, snapshot, structure_book
from test_plain_replica_equality import read_var_uint
from test_structure_sequences import apply, random_edit

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")


def clocks(book):
    """The state vector with the workbook's own client id named "own"."""
    vector = book.state_vector()
    count, at = read_var_uint(vector, 0)
    entries = {}
    for _ in range(count):
        client, at = read_var_uint(vector, at)
        clock, at = read_var_uint(vector, at)
        entries["own" if client == book.client_id else client] = clock
    return entries


def document(book):
    """The roots, with the workbook's own client id in the keys of the sheets it added named "own"."""
    doc = pycrdt.Doc()
    doc.apply_update(book.state_as_update())
    roots = {
        "xlsx": doc.get("xlsx", type=pycrdt.Map).to_py(),
        "xlsx:cell-formats": doc.get("xlsx:cell-formats", type=pycrdt.Map).to_py(),
        "xlsx:sheet-order": doc.get("xlsx:sheet-order", type=pycrdt.Array).to_py(),
        "xlsx:sheets": doc.get("xlsx:sheets", type=pycrdt.Map).to_py(),
    }
    return json.loads(json.dumps(roots).replace(f"replica:{book.client_id}:", "replica:own:"))


def outcome(book, edit):
    try:
        return apply(book, edit).applied
    except (ValueError, KeyError, IndexError, cx.XlsxError) as error:
        return type(error), str(error)


def check(lazy, built):
    assert lazy.history().undo_depth == built.history().undo_depth
    assert lazy.history().redo_depth == built.history().redo_depth
    assert parts(lazy.save()) == parts(built.save())
    assert clocks(lazy) == clocks(built)
    assert document(lazy) == document(built)


def accept(book, sheet, cell, text):
    return book.accept_proposal(book.propose("agent", [(sheet, cell, text)]).id).applied


# (seed, chance of an undo, of a redo, of an accepted proposal, of reading the document): without them every edit
# waits for the document; undo, redo and proposals wait with them; a read builds it from the edits kept
# so far, and the rest are written at once.
CASES = ([(seed, 0.0, 0.0, 0.0, 0.0) for seed in range(6)] + [(seed, 0.2, 0.1, 0.0, 0.0) for seed in range(6, 14)] +
         [(seed, 0.2, 0.1, 0.15, 0.0) for seed in range(14, 18)] + [(seed, 0.2, 0.1, 0.1, 0.04) for seed in range(18, 22)])


@pytest.mark.parametrize("seed,undo,redo,proposal,read", CASES)
def test_edits_kept_for_the_document_build_the_document_of_edits_written_at_once(seed, undo, redo, proposal, read):
    rng = random.Random(seed)
    source = structure_book()
    lazy, built = cx.Workbook.open(source), cx.Workbook.open(source)
    built.state_vector()  # built before the first edit: every edit takes the scratch run and the merge
    for _ in range(30):
        roll = rng.random()
        if roll < undo and lazy.can_undo:
            assert lazy.undo().applied == built.undo().applied
        elif roll < undo + redo and lazy.can_redo:
            assert lazy.redo().applied == built.redo().applied
        elif roll < undo + redo + proposal:
            sheet, cell = rng.randrange(lazy.sheet_count), f"{rng.choice('ABCD')}{rng.randint(1, 12)}"
            text = rng.choice(["3", "=A2*3", "note", ""])
            assert accept(lazy, sheet, cell, text) == accept(built, sheet, cell, text)
        elif roll < undo + redo + proposal + read:
            assert document(lazy) == document(built)
        else:
            edit = random_edit(rng, lazy)
            assert outcome(lazy, edit) == outcome(built, edit), edit
    check(lazy, built)
    # Every step taken back on both, now that both documents are built.
    while built.can_undo:
        assert lazy.undo().applied and built.undo().applied
    check(lazy, built)


@pytest.mark.parametrize("edit", [
    ("insert_rows", ("Data", 2, 3)), ("delete_rows", ("Data", 1)), ("insert_columns", ("Data", 1, 2)),
    ("delete_columns", ("Data", "A")), ("add_sheet", ("Extra",), {"index": 0}), ("rename_sheet", ("Data", "Q1")),
    ("merge", ("Data", "A12:B13")), ("freeze_panes", ("Data", "B2")), ("set_row_height", ("Data", 3, 40)),
])
def test_undo_and_redo_of_a_kept_edit_restore_it_exactly_and_the_document_follows(edit):
    source = structure_book()
    lazy, built = cx.Workbook.open(source), cx.Workbook.open(source)
    built.state_vector()
    assert apply(lazy, edit).applied and apply(built, edit).applied
    edited = snapshot(lazy.save())
    assert edited != snapshot(source)
    # Values, formulas, names, merges, widths, heights, panes and links as openpyxl reads them back.
    assert lazy.undo().applied and built.undo().applied
    assert snapshot(lazy.save()) == snapshot(source)
    assert lazy.redo().applied and built.redo().applied
    assert snapshot(lazy.save()) == edited
    assert lazy.undo().applied and built.undo().applied
    # A proposal after the steps, then the document read: the one the steps written at once give.
    assert accept(lazy, "Data", "A3", "=A1+5") and accept(built, "Data", "A3", "=A1+5")
    check(lazy, built)
    assert lazy.redo().applied is built.redo().applied is False
    assert lazy.undo().applied and built.undo().applied
    assert snapshot(lazy.save()) == snapshot(source)
    check(lazy, built)

