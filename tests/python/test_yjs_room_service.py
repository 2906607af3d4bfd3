"""examples/yjs_websocket.py as a service runs it: Debian's y-websocket server on 127.0.0.1, JavaScript clients of the
reference Yjs (WebsocketProvider) and our replica keeping its room in SQLite (examples/room_store.py). The service
restarts from its store while the clients keep editing, the server restarts under everyone, and a replica opened from
a save of the room's workbook is refused before it writes anything into the room; every side converges each time."""

import io
import sqlite3
import subprocess
import sys

import pytest

from yjs_node import big, clocks, data_book, settle
from yjs_node import js, server  # noqa: F401 (the fixtures)

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
pytest.importorskip("websockets")

from room_service import (  # noqa: F401,E402 (clients: the fixture)
    CLIENTS, EXAMPLES, ROOM, clients, clients_agree, join_clients, number, values)
import room_store  # noqa: E402
import yjs_websocket  # noqa: E402

pytestmark = pytest.mark.filterwarnings("error::DeprecationWarning")


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "B1": "=SUM(A1:A4)"})


def same_room(js, replica):
    sheets = [js.read(name)["xlsx:sheets"] for name in CLIENTS]
    sheets.append(js.decode(replica.workbook.state_as_update())["xlsx:sheets"])
    assert sheets[0] == sheets[1] == sheets[2]
    return sheets[0]["sheet:0"]


def test_a_service_restarts_from_its_store_and_rejoins_its_room(book, server, clients, tmp_path):
    path = tmp_path / "rooms.sqlite"
    store = room_store.RoomStore(path, ROOM)
    store.begin(book)
    replica = yjs_websocket.RoomReplica(store.open_replica(), server.url, ROOM, store=store)
    join_clients(clients, server.url)
    clients.write("left", "contents", [["1:0", number(5)]])
    replica.edit(lambda wb: wb.set("Data", "C1", "=B1*2"))
    settle(replica, clients, CLIENTS)
    assert values(replica.workbook) == [1, 5, None, None, 6, 12]
    down_at = replica.workbook.state_vector()

    # The service goes down; the clients edit on, the right one undoing its own edit as it goes.
    replica.close()
    store.close()
    clients.write("left", "contents", [["2:0", number(7)]])
    clients.write("right", "contents", [["3:0", number(100)]])
    clients.write("right", "contents", [["0:0", number(2)]])
    clients.undo("right")
    clients_agree(clients)

    # What the store kept is the room as the service left it, in SQLite's own file.
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*) FROM rooms").fetchone() == (1,)
        assert db.execute("SELECT count(*) FROM updates WHERE room = ?", (ROOM,)).fetchone()[0] >= 1
    store = room_store.RoomStore(path, ROOM)
    restarted = store.open_replica()
    assert clocks(restarted.state_vector()).items() >= clocks(down_at).items()
    assert values(restarted) == [1, 5, None, None, 6, 12]

    replica = yjs_websocket.RoomReplica(restarted, server.url, ROOM, store=store)
    try:
        settle(replica, clients, CLIENTS)
        assert values(replica.workbook) == [1, 5, 7, 100, 113, 226]
        replica.edit(lambda wb: wb.set("Data", "A1", "10"))
        settle(replica, clients, CLIENTS)
        assert replica.refused == []
        sheet = same_room(clients, replica)
        assert sheet["contents"]["0:0"] == [big(0), [big(1), 10]]
        assert values(replica.workbook) == [10, 5, 7, 100, 122, 244]
        saved = openpyxl.load_workbook(io.BytesIO(replica.workbook.save()), data_only=True)["Data"]
        assert [saved[a].value for a in ("A1", "A3", "B1", "C1")] == [10, 7, 122, 244]
    finally:
        replica.close()
        store.close()


def test_a_save_opened_as_a_replica_is_refused_before_it_writes_into_the_room(book, server, clients):
    replica = yjs_websocket.RoomReplica(cx.Workbook.open_collaborative(book), server.url, ROOM)
    try:
        join_clients(clients, server.url)
        replica.edit(lambda wb: wb.set("Data", "A2", "5"))
        settle(replica, clients, CLIENTS)
        with pytest.raises(cx.CollaborativeStateError, match='"Restarting a service" in docs/collaboration.md'):
            yjs_websocket.RoomReplica(cx.Workbook.open_collaborative(replica.workbook.save()), server.url, ROOM)
        # Nothing of the save's document reached the room: its clients and the replica go on as one.
        replica.edit(lambda wb: wb.set("Data", "A3", "7"))
        settle(replica, clients, CLIENTS)
        assert replica.refused == []
        assert clients.read("left")["xlsx:sheet-order"] == ["sheet:0"]
        assert clocks(clients.state_vector("left")) == clocks(replica.workbook.state_vector())
        assert same_room(clients, replica)["contents"]["2:0"] == [big(0), [big(1), 7]]
    finally:
        replica.close()


def test_everyone_reconnects_after_the_server_restarts(book, server, clients):
    replica = yjs_websocket.RoomReplica(cx.Workbook.open_collaborative(book), server.url, ROOM,
                                        retry_seconds=1)
    try:
        join_clients(clients, server.url)
        clients.write("left", "contents", [["1:0", number(5)]])
        settle(replica, clients, CLIENTS)

        # The server goes down and comes back empty; edits made meanwhile on either side are not lost.
        server.stop()
        replica.edit(lambda wb: wb.set("Data", "A3", "7"))
        clients.write("right", "contents", [["3:0", number(100)]])
        server.start()
        settle(replica, clients, CLIENTS)
        assert replica.refused == []
        same_room(clients, replica)
        assert values(replica.workbook)[:5] == [1, 5, 7, 100, 113]
    finally:
        replica.close()


def test_the_example_restarts_its_room_from_the_store(book, server, clients, tmp_path):
    workbook = tmp_path / "book.xlsx"
    workbook.write_bytes(book)
    store = tmp_path / "book.sqlite"
    join_clients(clients, server.url)
    for cell, text in (("A2", "5"), ("A3", "7")):
        run = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", str(EXAMPLES / "yjs_websocket.py"),
                              server.url, ROOM, str(workbook), "Data", cell, text, "--seconds", "0.5",
                              "--store", str(store)], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
    assert "restarting room 'ledger'" in run.stdout
    clients_agree(clients)
    contents = clients.read("left")["xlsx:sheets"]["sheet:0"]["contents"]
    assert contents["1:0"] == [big(0), [big(1), 5]] and contents["2:0"] == [big(0), [big(1), 7]]
    saved = openpyxl.load_workbook(tmp_path / "book-ledger.xlsx", data_only=True)["Data"]
    assert [saved[a].value for a in ("A2", "A3", "B1")] == [5, 7, 13]
