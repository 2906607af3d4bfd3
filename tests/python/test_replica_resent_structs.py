"""Peers send again what a replica holds (a whole state, a diff against an old state vector, the same update twice):
the replica passes those structs by without reading their values, as a Yjs peer passes them by. Whatever mix of held
and new structs arrives, in whatever order, the replica must end with the document and the values of a pycrdt peer
given the same updates, and a peer that joins from it must read the same."""

import io

import pytest
from yjs_node import clocks

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
xlsxwriter = pytest.importorskip("xlsxwriter")


def book():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    data = wb.add_worksheet("Data")
    for r in range(6):
        data.write_number(r, 0, r + 1.0)
        data.write_formula(r, 1, f"=A{r + 1}*2", None, (r + 1.0) * 2)
    data.write_formula("C1", "=SUM(B1:B6)", None, 42.0)
    wb.close()
    return out.getvalue()


DATA = book()


def sheet_maps(doc):
    sheet = doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    return sheet["contents"], sheet["styles"]


def peer(replica, client_id):
    doc = pycrdt.Doc(client_id=client_id)
    doc.apply_update(replica.state_as_update())
    return doc


def edit(doc, key, number):
    """One update of `doc` writing `number` at `key`."""
    before = doc.get_state()
    contents, _ = sheet_maps(doc)
    contents[key] = [0, [1, float(number)]]
    return doc.get_update(before)


def snapshot(update):
    """The cell maps of a document built from `update` alone, as plain dicts."""
    doc = pycrdt.Doc()
    doc.apply_update(update)
    contents, styles = sheet_maps(doc)
    return contents.to_py(), styles.to_py()


def the_peers_edits():
    """A replica of the file, a pycrdt peer of it and the peer's three edits (A2, A4, A2 again), one update each."""
    origin = cx.Workbook.open_collaborative(DATA, client_id=1)
    editor = peer(origin, 7)
    updates = [edit(editor, "1:0", 20), edit(editor, "3:0", 40), edit(editor, "1:0", 200)]
    return editor, updates


def whole(editor):
    return editor.get_update()


# Each delivery is a list of steps: an index into the peer's updates, or "whole" for the peer's whole state at the
# end. A replica that took an edit of its own first is no bootstrap replica: the whole state goes the normal road.
DELIVERIES = {
    "whole state after one update (held and new mixed)": [0, "whole"],
    "whole state twice": ["whole", "whole"],
    "updates, then the whole state again": [0, 1, 2, "whole"],
    "last update first, then the whole state": [2, "whole", 0, 1],
    "last update first, then the others": [2, 1, 0, 2],
    "whole state, then the updates again": ["whole", 2, 0, 1],
}


@pytest.mark.parametrize("local_edit", [False, True], ids=["fresh replica", "replica with an edit of its own"])
@pytest.mark.parametrize("delivery", list(DELIVERIES.values()), ids=list(DELIVERIES))
def test_resent_structs_leave_the_replica_as_a_pycrdt_peer(delivery, local_edit):
    editor, updates = the_peers_edits()
    replica = cx.Workbook.open_collaborative(DATA, client_id=11)
    reference = peer(replica, 12)
    if local_edit:
        replica.set("Data", "A6", "60")
        own = replica.diff(reference.get_state())
        reference.apply_update(own)
    for step in delivery:
        update = whole(editor) if step == "whole" else updates[step]
        replica.apply_update(update)
        reference.apply_update(update)
    assert clocks(replica.state_vector()) == clocks(reference.get_state())
    assert snapshot(replica.state_as_update()) == snapshot(reference.get_update())
    assert replica.value("Data", "A2") == 200.0 and replica.value("Data", "A4") == 40.0
    assert replica.value("Data", "A6") == (60.0 if local_edit else 6.0)
    expected = 2 * (1 + 200 + 3 + 40 + 5 + (60 if local_edit else 6))
    assert replica.value("Data", "C1") == expected
    # Nothing waits, and a replica that joins from this one reads the same.
    joined = cx.Workbook.open_collaborative(DATA, client_id=13)
    joined.apply_update(replica.state_as_update())
    assert [joined.value("Data", f"A{r}") for r in range(1, 7)] == [replica.value("Data", f"A{r}") for r in
                                                                    range(1, 7)]
    assert joined.value("Data", "C1") == expected


def test_a_joined_replica_and_its_peer_converge_on_later_edits():
    editor, _ = the_peers_edits()
    replica = cx.Workbook.open_collaborative(DATA, client_id=21)
    replica.apply_update(whole(editor))
    # The peer edits a cell the join brought, the replica another: each takes the other's.
    theirs = edit(editor, "3:0", 400)
    before = editor.get_state()
    replica.set("Data", "A5", "50")
    editor.apply_update(replica.diff(before))
    replica.apply_update(theirs)
    # The peer's whole state once more: everything in it is held now.
    replica.apply_update(whole(editor))
    assert clocks(replica.state_vector()) == clocks(editor.get_state())
    assert snapshot(replica.state_as_update()) == snapshot(whole(editor))
    assert replica.value("Data", "A4") == 400.0 and replica.value("Data", "A5") == 50.0
    assert replica.value("Data", "C1") == 2 * (1 + 200 + 3 + 400 + 50 + 6)


def test_a_waiting_update_that_resends_held_structs_integrates_whole_from_the_queue():
    """An update that waits for its predecessors and carries the file's structs again is kept decoded in the queue
    without the values the replica holds; once the predecessors arrive it integrates whole, and a state taken
    while it waits carries it whole."""
    editor, updates = the_peers_edits()
    replica = cx.Workbook.open_collaborative(DATA, client_id=31)
    reference = peer(replica, 32)
    file_state = replica.state_as_update()
    replica.set("Data", "A6", "60")
    reference.apply_update(replica.diff(reference.get_state()))
    # The file's structs with the peer's last edit, but not the two before it: it waits.
    waiting = pycrdt.merge_updates(file_state, updates[2])
    replica.apply_update(waiting)
    reference.apply_update(waiting)
    assert 7 not in clocks(replica.state_vector())
    held_while_waiting = pycrdt.Doc()
    held_while_waiting.apply_update(replica.state_as_update())
    held_while_waiting.apply_update(updates[0])
    held_while_waiting.apply_update(updates[1])
    for update in updates[:2]:
        replica.apply_update(update)
        reference.apply_update(update)
    assert clocks(replica.state_vector()) == clocks(reference.get_state()) == clocks(held_while_waiting.get_state())
    assert snapshot(replica.state_as_update()) == snapshot(reference.get_update())
    assert snapshot(held_while_waiting.get_update()) == snapshot(reference.get_update())
    assert replica.value("Data", "A2") == 200.0 and replica.value("Data", "A4") == 40.0
    assert replica.value("Data", "C1") == 2 * (1 + 200 + 3 + 40 + 5 + 60)
