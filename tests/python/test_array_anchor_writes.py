"""Writing the anchor of a legacy array formula ({=A1:A5*2} filling C1:C5) replaces the array: the anchor takes
what was typed and the rest of the range is cleared with it, in the session, the save, a reopening and on every
replica; undo brings the array back whole (saved as an array formula again) and redo takes it away again."""

import io

import pytest

from test_array_ranges_on_edit_and_save import book_bytes, legacy_array, plain

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
pycrdt = pytest.importorskip("pycrdt")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

ROWS = range(1, 6)
ARRAY = [2.0, 4.0, 6.0, 8.0, 10.0]


def column_c(book):
    return [plain(book.value("Sheet", f"C{row}")) for row in ROWS]


def saved_column_c(book):
    """C1:C5 of a save as openpyxl reads it (an array formula as its text and range), and as a fresh recalculation
    of the save shows it."""
    saved = book.save()
    sheet = openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]
    stored = [(c.text, c.ref) if isinstance(c, ArrayFormula) else c for c in (sheet[f"C{r}"].value for r in ROWS)]
    return stored, column_c(cx.Workbook.open_recalculated(saved))


def relay(source, target):
    peer = pycrdt.Doc()
    peer.apply_update(target.state_as_update())
    before = peer.get_state()
    peer.apply_update(source.diff(target.state_vector()))
    target.apply_update(peer.get_update(before))


# (what is typed into C1, what C1:C5 then show, what a save holds at C1)
WRITES = [
    ("5", [5.0, None, None, None, None], 5.0),
    ("=A1*3", [3.0, None, None, None, None], "=A1*3"),
    ("", [None] * 5, None),
    ("=SUM(A1:A5*2)", [30.0, None, None, None, None], ("=SUM(A1:A5*2)", "C1")),
]
# How the write is made.
CALLS = {
    "set": lambda book, text: book.set("Sheet", "C1", text),
    "set_many": lambda book, text: book.set_many("Sheet", [("C1", text)]),
}


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("collaborative", [False, True], ids=["plain", "replica"])
@pytest.mark.parametrize("text,shown,typed", WRITES, ids=[w[0] or "cleared" for w in WRITES])
def test_writing_the_anchor_replaces_the_array_and_undo_brings_it_back(text, shown, typed, collaborative, call):
    data = book_bytes(legacy_array)
    book = cx.Workbook.open_collaborative(data, client_id=51) if collaborative else cx.Workbook.open(data)
    peer = cx.Workbook.open_collaborative(data, client_id=52) if collaborative else None
    assert CALLS[call](book, text).applied
    replicas = [book] + ([peer] if peer else [])
    if peer:
        relay(book, peer)
    for replica in replicas:
        assert column_c(replica) == shown
        assert saved_column_c(replica) == ([typed] + [None] * 4, shown)
    assert book.undo().applied
    if peer:
        relay(book, peer)
    for replica in replicas:
        assert column_c(replica) == ARRAY
        # A save writes the values of an array's other cells beside its formula.
        assert saved_column_c(replica) == ([("=A1:A5*2", "C1:C5")] + ARRAY[1:], ARRAY)
        # The array is whole again: its other cells refuse a value.
        with pytest.raises(cx.XlsxError, match=r"C3 is filled by an array formula \(C1:C5\)"):
            replica.set("Sheet", "C3", "1")
    assert book.redo().applied
    if peer:
        relay(book, peer)
    for replica in replicas:
        assert column_c(replica) == shown


def test_a_late_joiner_takes_the_array_back_with_an_undo_it_receives():
    data = book_bytes(legacy_array)
    book = cx.Workbook.open_collaborative(data, client_id=61)
    book.set("Sheet", "C1", "5")
    late = cx.Workbook.open_collaborative(data, client_id=62)
    late.apply_update(book.state_as_update())
    assert column_c(late) == [5.0, None, None, None, None]
    book.undo()
    relay(book, late)
    assert column_c(late) == ARRAY
    assert saved_column_c(late)[0] == [("=A1:A5*2", "C1:C5")] + ARRAY[1:]


def test_cells_of_the_range_written_with_the_anchor_keep_what_was_typed():
    book = cx.Workbook.open(book_bytes(legacy_array))
    book.set_many("Sheet", [("C3", "x"), ("C1", "1")])
    assert column_c(book) == [1.0, None, "x", None, None]
    book.undo()
    assert column_c(book) == ARRAY
