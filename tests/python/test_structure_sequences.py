"""Random sequences of row, column, sheet and layout edits mixed with undo and redo end in the workbook that the
edits still standing make when replayed, in order, on a fresh copy (every part of the two saves equal), and
undoing every step gives the workbook as opened."""

import random

import pytest
from structure_book import parts, structure_book

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("openpyxl")

NAMES = ["Data", "Report", "Extra", "Notes", "Q1 2026"]


def random_edit(rng, book):
    """(method, arguments) of one edit that may or may not be accepted."""
    sheet = rng.randrange(book.sheet_count)
    row, column, count = rng.randint(1, 12), rng.randint(1, 8), rng.randint(1, 3)
    top, left = rng.randint(1, 10), rng.randint(1, 6)
    cell_range = f"{chr(64 + left)}{top}:{chr(64 + left + rng.randint(0, 2))}{top + rng.randint(1, 2)}"
    return rng.choice([
        ("insert_rows", (sheet, row, count)), ("delete_rows", (sheet, row, count)),
        ("insert_columns", (sheet, column, count)), ("delete_columns", (sheet, chr(64 + column), count)),
        ("add_sheet", (rng.choice(NAMES),), {"index": rng.randint(0, book.sheet_count)}),
        ("rename_sheet", (sheet, rng.choice(NAMES))), ("remove_sheet", (sheet,)),
        ("merge", (sheet, cell_range)), ("unmerge", (sheet, rng.choice(book.merged_ranges(sheet, "A1:Z99") or
                                                                       ["A1:B2"]))),
        ("set_column_width", (sheet, column, rng.choice([None, 0, 9.5, 40]))),
        ("set_row_height", (sheet, row, rng.choice([None, 0, 21, 60]))),
        ("freeze_panes", (sheet, rng.choice([None, "B2", "A4", "C1"]))),
        ("set", (sheet, f"{chr(64 + column)}{row}", rng.choice(["7", "=A1+1", "=SUM(A1:B5)", "text", ""]))),
    ])


def apply(book, edit):
    method, args, *rest = edit
    return getattr(book, method)(*args, **(rest[0] if rest else {}))


def final_parts(book):
    # Which tab is selected after an undo of a sheet's removal follows the selection, not the history.
    book.set_active_sheet(0)
    return parts(book.save())


@pytest.mark.parametrize("seed", range(8))
def test_history_equals_the_replay_of_what_stands(seed):
    rng = random.Random(seed)
    source = structure_book()
    book = cx.Workbook.open_recalculated(source)
    standing, undone = [], []
    applied = 0
    for _ in range(40):
        roll = rng.random()
        if roll < 0.2 and book.can_undo:
            assert book.undo().applied
            undone.append(standing.pop())
        elif roll < 0.3 and book.can_redo:
            assert book.redo().applied
            standing.append(undone.pop())
        else:
            edit = random_edit(rng, book)
            try:
                mutation = apply(book, edit)
            except (ValueError, KeyError, IndexError, cx.XlsxError):
                continue
            if mutation.applied:
                applied += 1
                standing.append(edit)
                undone.clear()
    # Refusals are part of the draw, but most edits must stand, or the replay would compare nothing.
    assert applied >= 15, applied
    assert book.history().undo_depth == len(standing) and book.history().redo_depth == len(undone)
    replay = cx.Workbook.open_recalculated(source)
    for edit in standing:
        assert apply(replay, edit).applied, edit
    assert final_parts(book) == final_parts(replay)
    # And taking every step back gives the workbook as opened.
    while book.can_undo:
        assert book.undo().applied
    assert final_parts(book) == final_parts(cx.Workbook.open_recalculated(source))
