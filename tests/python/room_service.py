"""What the tests of examples/yjs_websocket.py as a service share: the examples on the path, the room's two JS
clients of the reference Yjs (WebsocketProvider) and the cell entries they write."""

import sys
import time
from pathlib import Path

import pytest

from yjs_node import SETTLE_SECONDS, big, clocks

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

ROOM = "ledger"
CLIENTS = ("left", "right")


@pytest.fixture
def clients(js):
    """The module's JS documents; the clients a test joined leave its room with it."""
    yield js
    for name in CLIENTS:
        if name in js.names():
            js.drop(name)


def number(value):
    return [big(0), [big(1), value]]


def text(value):
    return [big(0), [big(2), value]]


def join_clients(js, url):
    for client, name in enumerate(CLIENTS):
        js.new(name, 21 + client)
        js.connect(name, url, ROOM)


def clients_agree(js):
    """Waits until the JS clients hold the same state (they sync through the server alone)."""
    end = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < end:
        if clocks(js.state_vector(CLIENTS[0])) == clocks(js.state_vector(CLIENTS[1])):
            return
        time.sleep(0.02)
    raise AssertionError("the JS clients did not sync")


def values(workbook, addresses=("A1", "A2", "A3", "A4", "B1", "C1")):
    return [workbook.value("Data", address) for address in addresses]


def pump_until(replica, condition):
    """Takes the replica's messages until `condition()` holds; fails after SETTLE_SECONDS."""
    end = time.monotonic() + SETTLE_SECONDS
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("the room did not reach the replica")
        replica.receive(0.05)
