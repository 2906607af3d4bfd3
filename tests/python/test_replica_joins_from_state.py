"""A replica that joins a room from its kept state (a fresh replica of the room's file given the room's
`state_as_update()`, or a service restarting through examples/room_store.py) takes only what the peers wrote on top
of the file, yet its values must be a whole recalculation's: those `open_recalculated` gives for its save, with
nothing left for `recalculate()` to change, whether the file's cached results were right or stale and whether the
replica had calculated before it joined."""

import io
import sys
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
xlsxwriter = pytest.importorskip("xlsxwriter")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import room_store  # noqa: E402

ROWS = 12
GRID = [f"{col}{row}" for col in "ABCD" for row in range(1, ROWS + 1)]


def book(stale):
    """A in A1:A12, B = A*2 and C = B+D (D constant), E1 the sum of B: their cached results right, or all 7."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    data = wb.add_worksheet("Data")
    for r in range(ROWS):
        a, d = r + 1.0, 10.0 * (r + 1)
        data.write_number(r, 0, a)
        data.write_number(r, 3, d)
        data.write_formula(r, 1, f"=A{r + 1}*2", None, 7 if stale else a * 2)
        data.write_formula(r, 2, f"=B{r + 1}+D{r + 1}", None, 7 if stale else a * 2 + d)
    data.write_formula("E1", f"=SUM(B1:B{ROWS})", None, 7 if stale else sum(2.0 * (r + 1) for r in range(ROWS)))
    wb.close()
    return out.getvalue()


def peer_edits(room):
    """A pycrdt peer's updates on the room: new inputs in A3 and D7, a formula in D9; one update each."""
    doc = pycrdt.Doc(client_id=31)
    doc.apply_update(room.state_as_update())
    contents = doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]
    updates = []
    for key, entry in (("2:0", [0, [1, -5.0]]), ("6:3", [0, [1, 0.5]]), ("8:3", [1, "A9*100", [1, 0.0]])):
        before = doc.get_state()
        contents[key] = entry
        updates.append(doc.get_update(before))
    return updates


def grid(workbook):
    return [workbook.value("Data", at) for at in GRID + ["E1"]]


def fresh(data):
    return cx.Workbook.open_collaborative(data, client_id=41)


def calculated_first(data):
    return cx.Workbook.open_collaborative(data, client_id=42, recalculate=True)


def restarted(data, state, tmp_path):
    store = room_store.RoomStore(tmp_path / "rooms.sqlite", "room")
    store.begin(data)
    store.compact(state)
    try:
        return store.open_replica()
    finally:
        store.close()


JOINS = [("a fresh replica", False), ("a replica that calculated first", True), ("a restart from the store", None)]


@pytest.mark.parametrize("stale", [False, True], ids=["right cached results", "stale cached results"])
@pytest.mark.parametrize("how, calculated", JOINS, ids=[name for name, _ in JOINS])
def test_a_join_from_a_rooms_state_gives_a_whole_recalculations_values(stale, how, calculated, tmp_path):
    data = book(stale)
    room = cx.Workbook.open_collaborative(data, client_id=21)
    for update in peer_edits(room):
        assert room.apply_update(update).applied
    state = room.state_as_update()
    if calculated is None:
        joined = restarted(data, state, tmp_path)
    else:
        joined = (calculated_first if calculated else fresh)(data)
        assert joined.apply_update(state).applied
    assert joined.state_vector() == room.state_vector()
    expected = grid(cx.Workbook.open_recalculated(joined.save()))
    assert grid(joined) == expected
    assert joined.value("Data", "A3") == -5 and joined.value("Data", "C3") == -10 + 30
    assert joined.value("Data", "C9") == 18 + 900 and joined.value("Data", "E1") == expected[-1]
    assert joined.recalculate().changed == 0
    assert grid(joined) == expected
    # The room itself, calculated whole, agrees.
    room.recalculate()
    assert grid(room) == expected
    # A peer's next edit reaches the joined replica's dependents.
    editor = pycrdt.Doc(client_id=32)
    editor.apply_update(state)
    before = editor.get_state()
    editor.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]["0:0"] = [0, [1, 100.0]]
    changed = joined.apply_update(editor.get_update(before)).changed
    assert {"A1", "B1", "C1", "E1"} <= set(changed)
    assert grid(joined) == grid(cx.Workbook.open_recalculated(joined.save()))


def test_a_join_reports_the_cells_whose_content_differs_from_the_file():
    data = book(stale=False)
    room = cx.Workbook.open_collaborative(data, client_id=21)
    for update in peer_edits(room):
        room.apply_update(update)
    joined = calculated_first(data)
    version = joined.version()
    report = joined.apply_update(room.state_as_update())
    # The inputs written, the formula added, and what they changed: B3, C3, C7 and the sum.
    assert sorted(report.changed) == sorted(["A3", "B3", "C3", "D7", "C7", "D9", "C9", "E1"])
    assert joined.version() != version and joined.version().endswith("-0")


@pytest.mark.parametrize("folded", [False, True], ids=["a log of updates", "a folded state"])
def test_a_restart_folds_a_log_of_updates_once(folded, tmp_path):
    data = book(stale=False)
    room = cx.Workbook.open_collaborative(data, client_id=21)
    updates = peer_edits(room)
    for update in updates:
        room.apply_update(update)
    store = room_store.RoomStore(tmp_path / "rooms.sqlite", "room")
    store.begin(data)
    for update in [room.state_as_update()] if folded else updates:
        store.append(update)
    compacted = []
    compact = store.compact
    store.compact = lambda state: (compacted.append(state), compact(state))[-1]
    first = store.open_replica()
    kept = store.updates()
    assert len(kept) == 1
    # A log of updates is folded into one state; one already folded is not written again.
    assert len(compacted) == (0 if folded else 1)
    if folded:
        assert kept == [room.state_as_update()]
    # Restarted again from what the first restart left, the replica is the same.
    again = store.open_replica()
    store.close()
    assert store_state(again) == store_state(first) == store_state(room)


def store_state(workbook):
    return workbook.state_vector(), grid(workbook)
