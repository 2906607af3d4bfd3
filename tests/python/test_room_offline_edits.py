"""The service while Debian's y-websocket server is down: `receive` keeps its timeout and raises nothing, edits go
on and are kept in the store, and they reach the room when the server is back; the example, started against a
server that stays down, types its edit, keeps it and saves, and its next run brings it into the room."""

import subprocess
import sys

import pytest

from yjs_node import data_book, settle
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


def test_edits_go_on_offline_and_reach_the_room_when_the_server_is_back(book, server, clients, tmp_path):
    store = room_store.RoomStore(tmp_path / "rooms.sqlite", ROOM)
    store.begin(book)
    server.stop()
    replica = yjs_websocket.RoomReplica(store.open_replica(), server.url, ROOM, store=store, retry_seconds=0.2)
    try:
        assert not replica.online
        replica.edit(lambda wb: wb.set("Data", "A2", "5"))
        server.start()
        join_clients(clients, server.url)
        settle(replica, clients, CLIENTS)
        assert values(replica.workbook)[:5] == [1, 5, None, None, 6]

        server.stop()
        assert replica.receive_for(0.3) == []
        replica.edit(lambda wb: wb.set("Data", "A3", "7"))
        clients.write("right", "contents", [["3:0", number(100)]])
        assert replica.receive_for(0.5) == [] and not replica.online
        server.start()
        settle(replica, clients, CLIENTS)
        assert replica.refused == []
        assert values(replica.workbook)[:5] == [1, 5, 7, 100, 113]
        assert clients.read("left")["xlsx:sheets"]["sheet:0"]["contents"]["2:0"] == number(7)
    finally:
        replica.close()
        store.close()
    # Every edit made offline is in the store as well.
    store = room_store.RoomStore(tmp_path / "rooms.sqlite", ROOM)
    try:
        assert values(store.open_replica())[:5] == [1, 5, 7, 100, 113]
    finally:
        store.close()


def run_example(server, workbook, store, cell, text):
    run = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", str(EXAMPLES / "yjs_websocket.py"),
                          server.url, ROOM, str(workbook), "Data", cell, text, "--seconds", "0.5",
                          "--store", str(store)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_the_example_survives_a_server_that_stays_down(book, server, clients, tmp_path):
    workbook = tmp_path / "book.xlsx"
    workbook.write_bytes(book)
    store = tmp_path / "book.sqlite"
    server.stop()
    out = run_example(server, workbook, store, "A2", "5")
    assert f"offline: {server.url} did not answer" in out
    saved = openpyxl.load_workbook(tmp_path / "book-ledger.xlsx", data_only=True)["Data"]
    assert [saved[a].value for a in ("A2", "B1")] == [5, 6]

    server.start()
    join_clients(clients, server.url)
    assert "offline" not in run_example(server, workbook, store, "A3", "7")
    clients_agree(clients)
    contents = clients.read("left")["xlsx:sheets"]["sheet:0"]["contents"]
    assert contents["1:0"] == number(5) and contents["2:0"] == number(7)
