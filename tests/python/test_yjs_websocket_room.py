"""examples/yjs_websocket.py in a real deployment: Debian's y-websocket server on 127.0.0.1, two JavaScript clients
of the reference Yjs (WebsocketProvider, as an editor uses it) and our replica, which joins the empty room first and
brings the workbook's document. Edits from all three sides converge: the JS clients and a fresh JS document reading
our replica's state hold the same entries, and our replica recalculates what the JS clients typed and saves it."""

import io
import sys
from pathlib import Path

import pytest

from yjs_node import JsDocs, big, data_book, num, server, settle  # noqa: F401 (server: the fixture)

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
pytest.importorskip("websockets")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import yjs_websocket  # noqa: E402

ROOM = "ledger"


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "B1": "=SUM(A1:A4)"})


def test_a_replica_and_two_js_clients_share_a_room(book, server):
    replica = yjs_websocket.RoomReplica(cx.Workbook.open_collaborative(book, client_id=11), server.url, ROOM)
    js = JsDocs()
    try:
        # The room starts empty and takes the workbook's document from the replica.
        while not replica.synced:
            replica.receive(1.0)
        for name, client in (("left", 21), ("right", 22)):
            js.new(name, client)
            js.connect(name, server.url, ROOM)
        assert js.read("left")["xlsx:sheets"]["sheet:0"]["name"] == "Data"

        # Each side edits: the JS clients write entries with BigInt kinds (one a -0), the replica types.
        js.write("left", "contents", [["1:0", [big(0), [big(1), 5]]], ["3:0", [big(0), [big(1), num("-0")]]]])
        js.write("right", "contents", [["2:0", [big(1), "A2*10", [big(0)]]]])
        replica.edit(lambda wb: wb.set("Data", "C1", "=B1+A3"))
        settle(replica, js, ["left", "right"])
        # The replica's undo reaches the JS clients; a JS client's undo reaches the replica.
        replica.edit(lambda wb: wb.set("Data", "A1", "2"))
        js.undo("right")
        settle(replica, js, ["left", "right"])
        replica.edit(lambda wb: wb.undo())
        settle(replica, js, ["left", "right"])

        assert replica.refused == []
        sheets = [js.read(name)["xlsx:sheets"] for name in ("left", "right")]
        sheets.append(js.decode(replica.workbook.state_as_update())["xlsx:sheets"])
        assert sheets[0] == sheets[1] == sheets[2]
        contents = sheets[0]["sheet:0"]["contents"]
        assert contents["1:0"] == [big(0), [big(1), 5]]
        assert contents["0:0"] == [big(0), [big(1), 1]]
        assert "2:0" not in contents
        # Calculated results are not in the document: the replica calculates them.
        assert contents["0:2"] == [big(1), "B1+A3", [big(0)]]
        wb = replica.workbook
        assert wb.value("Data", "A4") == 0 and str(wb.value("Data", "A4")) == "-0.0"
        assert [wb.value("Data", a) for a in ("A1", "A2", "A3", "B1", "C1")] == [1, 5, None, 6, 6]
        saved = openpyxl.load_workbook(io.BytesIO(wb.save()), data_only=True)["Data"]
        assert [saved[a].value for a in ("A1", "A2", "B1", "C1")] == [1, 5, 6, 6]
    finally:
        js.close()
        replica.close()
