"""examples/room_store.py over a room's life, on SQLite's own file: a log whose state is too large to fold stays a log
and reopens (the fold limit set low here), the write-ahead log and the file stay small over thousands of one-cell
updates, a damaged or refused row is named with its store, and a store that lost a row says so and heals when the
room, through Debian's y-websocket server, hands the update back."""

import sqlite3
import warnings

import pytest

from yjs_node import data_book, settle
from yjs_node import js, server  # noqa: F401 (the fixtures)

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("websockets")
pytest.importorskip("pycrdt")

from room_service import CLIENTS, ROOM, clients, join_clients, number, pump_until, values  # noqa: F401,E402
import room_store  # noqa: E402
import yjs_websocket  # noqa: E402


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "B1": "=SUM(A1:A4)"})


def rows(path):
    with sqlite3.connect(path) as db:
        return [seq for (seq,) in db.execute("SELECT seq FROM updates WHERE room = ? ORDER BY seq", (ROOM,))]


def column_c(workbook):
    return [workbook.value("Data", f"C{row}") for row in range(1, 11)]


def test_a_state_too_large_to_fold_stays_a_log_that_reopens(book, server, clients, tmp_path):
    path = tmp_path / "rooms.sqlite"
    store = room_store.RoomStore(path, ROOM, compact_after=4, fold_bytes=100)
    store.begin(book)
    replica = yjs_websocket.RoomReplica(store.open_replica(), server.url, ROOM, store=store)
    try:
        join_clients(clients, server.url)
        for row in range(10):
            clients.write("right", "contents", [[f"{row}:2", number(row)]])
        pump_until(replica, lambda: replica.workbook.value("Data", "C10") == 9)
        assert replica.refused == []
    finally:
        replica.close()
        store.close()
    kept = rows(path)
    assert len(kept) >= 10

    store = room_store.RoomStore(path, ROOM, fold_bytes=100)
    assert column_c(store.open_replica()) == list(range(10)) and rows(path) == kept
    store.close()
    # Where the state fits, a reopening folds the log into it.
    store = room_store.RoomStore(path, ROOM)
    assert column_c(store.open_replica()) == list(range(10)) and len(rows(path)) == 1
    store.close()


def test_the_files_stay_small_over_thousands_of_updates(book, tmp_path):
    path = tmp_path / "rooms.sqlite"
    store = room_store.RoomStore(path, ROOM)
    store.begin(book)
    replica = store.open_replica()
    for step in range(2_500):
        before = replica.state_vector()
        replica.set("Data", f"C{step % 50 + 1}", str(step))
        store.append(replica.diff(before))
        store.compact_if_long(replica)
    state = len(replica.state_as_update())
    wal = path.with_name(path.name + "-wal")
    assert wal.stat().st_size <= room_store.WAL_BYTES
    assert path.stat().st_size <= 16 * state + 64 * 1024, (path.stat().st_size, state)
    store.close()


def damage(path, seq):
    with sqlite3.connect(path) as db:
        update = bytearray(db.execute("SELECT bytes FROM updates WHERE seq = ?", (seq,)).fetchone()[0])
        update[len(update) // 2] ^= 0x10
        db.execute("UPDATE updates SET bytes = ? WHERE seq = ?", (bytes(update), seq))


def unchecked_garbage(path, seq):
    """A row of a store from before checksums that holds no update."""
    with sqlite3.connect(path) as db:
        db.execute("UPDATE updates SET bytes = ?, crc = NULL WHERE seq = ?", (b"\x01\x02", seq))


@pytest.mark.parametrize("spoil, message", [(damage, "is damaged"), (unchecked_garbage, "is refused by the replica")],
                         ids=["a bit flipped", "an unchecked row that is no update"])
def test_a_bad_row_is_named_with_its_store(book, tmp_path, spoil, message):
    path = tmp_path / "rooms.sqlite"
    store = room_store.RoomStore(path, ROOM, compact_after=100)
    store.begin(book)
    replica = store.open_replica()
    for address in ("A2", "A3"):
        before = replica.state_vector()
        replica.set("Data", address, "5")
        store.append(replica.diff(before))
    store.close()
    seq = rows(path)[1]
    spoil(path, seq)
    store = room_store.RoomStore(path, ROOM)
    with pytest.raises(room_store.RoomStoreError) as raised:
        store.open_replica()
    assert str(raised.value).startswith(f"{path}: room {ROOM!r}, update row {seq} {message}")
    assert f"DELETE FROM updates WHERE seq = {seq}" in str(raised.value)
    store.close()


def test_a_store_that_lost_a_row_says_so_and_heals_from_the_room(book, server, clients, tmp_path):
    path = tmp_path / "rooms.sqlite"
    store = room_store.RoomStore(path, ROOM)
    store.begin(book)
    replica = yjs_websocket.RoomReplica(store.open_replica(), server.url, ROOM, store=store)
    try:
        join_clients(clients, server.url)
        settle(replica, clients, CLIENTS)
        for address, text in (("A2", "5"), ("A3", "7"), ("A4", "9")):
            replica.edit(lambda wb: wb.set("Data", address, text))
        settle(replica, clients, CLIENTS)
    finally:
        replica.close()
        store.close()
    # The room hands the replica its own edits back now and then: the store keeps none of them twice.
    assert len(rows(path)) == 4
    lost, waiting = rows(path)[-2:]
    with sqlite3.connect(path) as db:
        db.execute("DELETE FROM updates WHERE seq = ?", (lost,))

    store = room_store.RoomStore(path, ROOM)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        restarted = store.open_replica()
    assert [str(w.message) for w in caught] == [
        f"{path}: room {ROOM!r}: 1 kept updates (rows {waiting}) wait for updates the store lacks; the replica "
        "shows the room without them until the room hands back what they wait for at the rejoin"]
    assert store.waiting == [waiting] and values(restarted)[:4] == [1, 5, None, None]
    replica = yjs_websocket.RoomReplica(restarted, server.url, ROOM, store=store)
    try:
        settle(replica, clients, CLIENTS)
        assert replica.refused == [] and values(replica.workbook)[:5] == [1, 5, 7, 9, 22]
    finally:
        replica.close()
        store.close()
