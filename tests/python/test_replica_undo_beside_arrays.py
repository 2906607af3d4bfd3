"""A replica's undo and redo beside array formulas (a legacy array, a spill, a spill a value blocks): over a seeded
run of writes, undos and redos, the replica shows what a plain workbook under its client id shows, reports the same
cells and keeps the same history depths and document entries (but for the arrays' output, which a plain workbook's
undo writes back as values where the replica's document never held them), and a pycrdt peer that takes each update
holds the replica's document and passes it on to a second replica, which then shows the same. Both recalculate only
what a step reaches, which a whole recalculation afterwards must leave as it is."""

import random

import pytest

from test_array_ranges_on_edit_and_save import book_bytes, plain

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

CELLS = [f"{col}{row}" for col in "ACDEFGH" for row in range(1, 5)]
INPUTS = ["7", "", "=F1+F2", "=A1:A3*2", "=SUM(A1:A3*2)", "=A1:A3+F1", "hello"]
# The cells an array fills past its anchor: their values are its output.
OUTPUTS = {"C2", "C3", "E2", "E3", "H2", "H3"}
OUTPUT_KEYS = {"1:2", "2:2", "1:4", "2:4", "1:7", "2:7"}


def entries(doc):
    """The sheet's cell entries, contents and styles, as a Yjs peer reads them (not the arrays' output)."""
    sheet = doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    return {name: {key: sheet[name][key] for key in sheet[name].keys() if key not in OUTPUT_KEYS}
            for name in ("contents", "styles")}


def doc_of(update):
    doc = pycrdt.Doc()
    doc.apply_update(update)
    return doc


def arrays(sheet):
    for row in range(1, 4):
        sheet[f"A{row}"] = row
    sheet["F1"], sheet["F2"] = 3, 4
    sheet["C1"] = ArrayFormula("C1:C3", "=A1:A3*2")
    sheet["E1"] = ArrayFormula("E1:E3", "=A1:A3+F1")
    sheet["H1"] = ArrayFormula("H1", "=A1:A3")
    sheet["H3"] = 9
    sheet["G1"] = "=SUM(E1:E3)+C2"


def shown(book):
    return [(plain(book.value("Sheet", cell)), book.formula("Sheet", cell)) for cell in CELLS]


def step_of(rng):
    roll = rng.randrange(10)
    if roll < 3:
        return "undo", lambda book: book.undo()
    if roll == 3:
        return "redo", lambda book: book.redo()
    first, second = rng.choice(CELLS[4:]), rng.choice(CELLS)
    text = rng.choice(INPUTS)
    if roll < 7:
        return f"set {first} {text!r}", lambda book: book.set("Sheet", first, text)
    return (f"set_many {first} {text!r}, {second}",
            lambda book: book.set_many("Sheet", [(first, text), (second, "=F2+1")] if second != first else [(first, text)]))


@pytest.mark.parametrize("seed", [3, 4])
def test_replica_undo_beside_arrays_matches_a_plain_workbook_and_a_peer(seed):
    data = book_bytes(arrays, dynamic=["E1", "H1"])
    book = cx.Workbook.open_recalculated(data)
    replica = cx.Workbook.open_collaborative(data, client_id=book.client_id, recalculate=True)
    other = cx.Workbook.open_collaborative(data, client_id=book.client_id + 1, recalculate=True)
    peer = pycrdt.Doc()
    peer.apply_update(replica.state_as_update())
    other.apply_update(peer.get_update(other.state_vector()))
    rng = random.Random(seed)
    for index in range(40):
        name, step = step_of(rng)
        outcomes = []
        for target in (book, replica):
            try:
                mutation = step(target)
                outcomes.append((mutation.applied, [str(c) for c in mutation.changed if str(c) not in OUTPUTS]))
            except cx.XlsxError as error:
                outcomes.append(str(error))
        where = f"step {index}: {name}"
        assert outcomes[0] == outcomes[1], where
        # Each side recalculated only what the step reached: a whole
        # recalculation finds nothing left to change.
        assert book.recalculate().changed == 0, where
        assert shown(replica) == shown(book), where
        assert replica.history().undo_depth == book.history().undo_depth, where
        assert replica.history().redo_depth == book.history().redo_depth, where
        assert entries(doc_of(replica.state_as_update())) == entries(doc_of(book.state_as_update())), where
        peer.apply_update(replica.diff(peer.get_state()))
        assert peer.get_update() == doc_of(replica.state_as_update()).get_update(), where
        other.apply_update(peer.get_update(other.state_vector()))
        assert shown(other) == shown(replica), where
