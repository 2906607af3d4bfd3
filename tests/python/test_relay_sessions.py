"""Three clients of the reference Yjs with their UndoManagers and two or three of our replicas behind a relay that
reorders, delays and duplicates: every session ends with the documents alike (as the reference Yjs and pycrdt read
them), nothing refused that the clients took but a sheet renamed or added, and every replica showing what
recalculate(), a fresh join and a plain workbook typed with the same cells show (relay_sessions.py). A few seeds
here, the clients hearing each other through the relay or through Debian's y-websocket server, and some with
each replica keeping its room in a SQLite store and restarting from it; scripts/relay_sessions.py runs many more."""

import pytest

pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("pycrdt")
pytest.importorskip("xlsxwriter")

from yjs_node import js, server  # noqa: E402,F401 (the fixtures)
import relay_sessions  # noqa: E402


@pytest.mark.parametrize("seed", range(1, 9), ids=[f"seed {s}" for s in range(1, 9)])
def test_sessions_through_a_reordering_relay_converge(js, seed):
    assert relay_sessions.session(seed, js) is None


@pytest.mark.parametrize("seed", [21, 22], ids=["seed 21", "seed 22"])
def test_sessions_of_clients_sharing_a_websocket_room_converge(js, server, seed):
    assert relay_sessions.session(seed, js, server) is None


# A replica restarted while the relay still holds what some of its kept updates wait for says so.
@pytest.mark.filterwarnings("ignore:.*wait for updates the store lacks:RuntimeWarning")
@pytest.mark.parametrize("seed", [31, 32, 33, 34], ids=[f"seed {s}" for s in range(31, 35)])
def test_sessions_of_replicas_restarting_from_their_stores_converge(js, seed, tmp_path):
    assert relay_sessions.session(seed, js, stores=tmp_path) is None
