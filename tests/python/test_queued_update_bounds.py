"""The queue of updates waiting for a predecessor is bounded: a peer's 4,097th waiting update is refused and changes
nothing, while an update that waits for nothing still applies. The bound takes what a replica itself sends: its edits,
one update each, pastes of 60,000 cells among them (more bytes waiting than the queue keeps decoded), handed to another
replica newest first."""

import pycrdt
import pytest

from yjs_node import clocks, data_book

cx = pytest.importorskip("cindermantle_xlsx")


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "B1": "=SUM(A1:A100)"})


def test_a_replicas_own_edits_delivered_newest_first_are_all_taken(book):
    editor = cx.Workbook.open_collaborative(book, client_id=61)
    updates = []
    for step in range(300):
        before = editor.state_vector()
        if step in (50, 100, 150, 200):
            editor.set_values("Data", "C1", [[float(step + row * 10 + col) for col in range(10)] for row in range(6000)])
        else:
            editor.set("Data", f"A{step % 100 + 1}", str(step))
        updates.append(editor.diff(before))
    reader = cx.Workbook.open_collaborative(book, client_id=62)
    for update in reversed(updates[1:]):
        reader.apply_update(update)
    # Everything waits for the first edit: nothing of the editor is in yet.
    assert 61 not in clocks(reader.state_vector())
    assert reader.apply_update(updates[0]).applied
    assert clocks(reader.state_vector()) == clocks(editor.state_vector())
    for address in ("A1", "A100", "B1", "C1", "L6000", "C4000"):
        assert reader.value("Data", address) == editor.value("Data", address)


def test_the_4097th_waiting_update_is_refused_and_one_that_waits_for_nothing_applies(book):
    replica = cx.Workbook.open_collaborative(book, client_id=71)
    peer = pycrdt.Doc(client_id=72)
    peer.apply_update(replica.state_as_update())
    updates = []
    for i in range(4098):
        before = peer.get_state()
        with peer.transaction():
            peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"][f"{i // 10 + 200}:{i % 10}"] = [0, [1, 1.0]]
        updates.append(peer.get_update(before))
    for update in updates[1:4097]:
        assert not replica.apply_update(update).applied
    state, version = replica.state_as_update(), replica.version()
    with pytest.raises(cx.XlsxError, match="collaboration has 4097 unresolved updates, exceeds the 4096-update limit"):
        replica.apply_update(updates[4097])
    assert replica.state_as_update() == state and replica.version() == version
    # Another peer's update waits for nothing: it applies beside the full queue.
    other = pycrdt.Doc(client_id=73)
    other.apply_update(replica.state_as_update())
    before = other.get_state()
    other.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]["1:0"] = [0, [1, 5.0]]
    assert replica.apply_update(other.get_update(before)).applied
    assert replica.value("Data", "A2") == 5
    # The oldest update lets the 4,096 waiting ones in; the refused one is then taken too.
    assert replica.apply_update(updates[0]).applied
    assert replica.apply_update(updates[4097]).applied
    assert clocks(replica.state_vector())[72] == 4098
