"""A client's transaction larger than the service takes, through Debian's y-websocket server: the service reads it,
refuses it and lists it in `refused`, keeps its connection and every other client's updates, and joins again (and
restarts from its store) from a room state that carries it by taking the rest of that state. The service's limit is
set low here: the engine's own, MAX_COLLABORATION_BYTES, refuses the same way through the same path."""

import pytest

from yjs_node import data_book
from yjs_node import js, server  # noqa: F401 (the fixtures)

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("websockets")
pytest.importorskip("pycrdt")

from room_service import ROOM, clients, join_clients, number, pump_until, text, values  # noqa: F401,E402
import room_store  # noqa: E402
import yjs_websocket  # noqa: E402

LIMIT = 20_000


def oversize(js):
    """Three texts of 8,000 characters in one transaction of the left client: over LIMIT together, under it each."""
    return js.write("left", "contents", [[f"{row}:3", text("x" * 8_000)] for row in range(3)])


def test_an_oversize_update_is_refused_and_the_room_goes_on(server, clients, tmp_path):
    store = room_store.RoomStore(tmp_path / "rooms.sqlite", ROOM)
    store.begin(data_book({"A1": 1, "B1": "=SUM(A1:A4)"}))
    replica = yjs_websocket.RoomReplica(store.open_replica(), server.url, ROOM, store=store, max_update_bytes=LIMIT)
    try:
        join_clients(clients, server.url)
        update = oversize(clients)
        assert len(update) > LIMIT
        clients.write("right", "contents", [["1:0", number(5)]])
        pump_until(replica, lambda: replica.workbook.value("Data", "A2") == 5)
        assert replica.online
        assert [(refused, "max_update_bytes" in message) for refused, message in replica.refused] == [(update, True)]
        assert values(replica.workbook)[:2] == [1, 5] and replica.workbook.value("Data", "D1") is None

        # The connection drops; the room's state at the join carries the refused update and the right client's
        # edit made meanwhile. Then the service restarts from its store and joins that state afresh.
        replica.close()
        clients.write("right", "contents", [["2:0", number(7)]])
        pump_until(replica, lambda: replica.workbook.value("Data", "A3") == 7)
        assert replica.online
        assert len(replica.refused) == 2 and "max_update_bytes" in replica.refused[1][1]
        replica.edit(lambda wb: wb.set("Data", "A4", "100"))
        replica.close()
        store.close()
        store = room_store.RoomStore(tmp_path / "rooms.sqlite", ROOM)
        replica = yjs_websocket.RoomReplica(store.open_replica(), server.url, ROOM, store=store,
                                            max_update_bytes=LIMIT)
        clients.write("right", "contents", [["0:0", number(2)]])
        pump_until(replica, lambda: replica.workbook.value("Data", "A1") == 2)
        assert replica.online and len(replica.refused) == 1
        assert values(replica.workbook)[:5] == [2, 5, 7, 100, 114]
        assert clients.read("right")["xlsx:sheets"]["sheet:0"]["contents"]["3:0"] == number(100)
    finally:
        replica.close()
        store.close()
