"""Two services keeping one room in one store (a deploy that starts the new service before it stops the old one),
through Debian's y-websocket server: a fold of one service replaces only the rows it took, so an update the other
kept meanwhile survives it and the restarted room holds both services' edits."""

import pytest

from yjs_node import data_book
from yjs_node import js, server  # noqa: F401 (the fixtures)

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("websockets")
pytest.importorskip("pycrdt")

from room_service import ROOM, pump_until  # noqa: E402
import room_store  # noqa: E402
import yjs_websocket  # noqa: E402


def test_a_fold_keeps_the_rows_another_service_kept(server, tmp_path):
    path = tmp_path / "rooms.sqlite"
    stores = [room_store.RoomStore(path, ROOM) for _ in range(2)]
    stores[0].begin(data_book({"A1": 1, "B1": "=SUM(A1:A4)"}))
    replicas = [yjs_websocket.RoomReplica(store.open_replica(), server.url, ROOM, store=store) for store in stores]
    try:
        old, new = replicas
        old.edit(lambda wb: wb.set("Data", "A2", "5"))
        pump_until(new, lambda: new.workbook.value("Data", "A2") == 5)
        new.edit(lambda wb: wb.set("Data", "G1", "999"))
        # The old service folds its own state before the new one's update reaches it.
        stores[0].compact(old.workbook.state_as_update())
        assert old.workbook.value("Data", "G1") is None
    finally:
        for replica, store in zip(replicas, stores):
            replica.close()
            store.close()
    store = room_store.RoomStore(path, ROOM)
    try:
        restarted = store.open_replica()
        assert [restarted.value("Data", a) for a in ("A2", "G1", "B1")] == [5, 999, 6]
    finally:
        store.close()
