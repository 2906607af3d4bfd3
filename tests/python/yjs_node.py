"""The reference Yjs in JavaScript (Debian's node-yjs) as a peer of the tests: documents in one node process
(yjs_peer.js beside this file), and the y-websocket server. Values cross in JSON with BigInt as {"$big": "digits"}
and -0, NaN and the infinities as {"$num": text}."""

import base64
import json
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# Where Debian puts its node modules; a node from elsewhere searches none of them by itself.
DEBIAN_NODE_PATH = ["/usr/share/nodejs", "/usr/lib/nodejs"]


def data_book(cells):
    """The bytes of a workbook whose one sheet, "Data", holds `cells` ({address: value or formula text})."""
    import io

    import openpyxl

    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for address, value in cells.items():
        data[address] = value
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def node_env():
    env = dict(os.environ)
    env["NODE_PATH"] = os.pathsep.join(DEBIAN_NODE_PATH + [p for p in env.get("NODE_PATH", "").split(os.pathsep) if p])
    return env


def require_node(*modules):
    """Skips the calling test unless node loads these modules."""
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed (scripts/install-deps.sh installs it)")
    script = "".join(f"require({json.dumps(m)});" for m in modules)
    if subprocess.run([node, "-e", script], env=node_env(), capture_output=True).returncode != 0:
        pytest.skip(f"node cannot load {', '.join(modules)} (scripts/install-deps.sh installs them)")
    return node


def var_uint(data, at):
    """The unsigned varint of `data` at `at`, and where the next value starts."""
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def clocks(state_vector):
    """A state vector's clocks by client (each side writes its entries in an order of its own)."""
    count, at = var_uint(state_vector, 0)
    out = {}
    for _ in range(count):
        client, at = var_uint(state_vector, at)
        out[client], at = var_uint(state_vector, at)
    return out


def big(value):
    return {"$big": str(value)}


def num(text):
    return {"$num": text}


class JsDocs:
    """Reference Yjs documents, each with an UndoManager over "xlsx:sheets"; updates go in and out as bytes."""

    def __init__(self):
        node = require_node("yjs")
        self._proc = subprocess.Popen([node, str(HERE / "yjs_peer.js")], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, env=node_env(), text=True)

    def close(self):
        self._proc.stdin.close()
        self._proc.wait()

    def _call(self, **request):
        self._proc.stdin.write(json.dumps(request) + "\n")
        self._proc.stdin.flush()
        answer = json.loads(self._proc.stdout.readline())
        if "error" in answer:
            raise RuntimeError(f"{request['op']}: {answer['error']}")
        return answer

    def _bytes(self, answer, key="update"):
        return None if answer[key] is None else base64.b64decode(answer[key])

    def new(self, name, client):
        self._call(op="new", id=name, client=client)

    def connect(self, name, url, room):
        """Joins the document to a y-websocket room (as a JS client's WebsocketProvider); returns once synced."""
        self._call(op="connect", id=name, url=url, room=room)

    def drop(self, name):
        self._call(op="drop", id=name)

    def names(self):
        """The documents the process holds."""
        return self._call(op="names")["names"]

    def apply(self, name, update):
        self._call(op="apply", id=name, update=base64.b64encode(update).decode())

    def state(self, name, sv=None):
        return self._bytes(self._call(op="state", id=name, sv=None if sv is None else base64.b64encode(sv).decode()))

    def state_vector(self, name):
        return self._bytes(self._call(op="sv", id=name), "sv")

    def write(self, name, map_name, writes, sheet="sheet:0"):
        """Sets entries of a sheet's map in one transaction, each [key, value] (or [key] alone: deletes it);
        returns its update."""
        return self._bytes(self._call(op="write", id=name, sheet=sheet, map=map_name, writes=writes))

    def sheet(self, name, sheet, new_name, add=False):
        """Renames a sheet (its key, "sheet:0" for the first), or with `add` adds a sheet under that key and name,
        in one transaction; returns its update."""
        return self._bytes(self._call(op="sheet", id=name, sheet=sheet, name=new_name, add=add))

    def set(self, name, path, writes):
        """Sets entries of the map at `path` (a root's name, then keys of nested maps) as `write` does."""
        return self._bytes(self._call(op="set", id=name, path=path, writes=writes))

    def undo(self, name):
        return self._bytes(self._call(op="undo", id=name))

    def redo(self, name):
        return self._bytes(self._call(op="redo", id=name))

    def read(self, name):
        return self._call(op="read", id=name)

    def decode(self, update):
        """What a fresh JS document that takes the update holds: its cell-format catalog and sheets."""
        return self._call(op="decode", update=base64.b64encode(update).decode())


class WebsocketServer:
    """Debian's y-websocket server on 127.0.0.1, on one port for its whole life: stopped and started again, it
    comes back empty (it keeps no room) where its clients reconnect."""

    def __init__(self):
        self._node = require_node("yjs", "y-protocols/sync", "ws", "y-websocket/bin/utils")
        self._program = shutil.which("y-websocket-server")
        if self._program is None:
            pytest.skip("y-websocket-server is not installed (scripts/install-deps.sh installs it)")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self._port = probe.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self._port}"
        self._proc = None
        self.start()

    def start(self):
        env = node_env() | {"HOST": "127.0.0.1", "PORT": str(self._port)}
        self._proc = subprocess.Popen([self._node, self._program], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
        assert "running at" in self._proc.stdout.readline()

    def stop(self):
        self._proc.terminate()
        self._proc.wait()
        self._proc.stdout.close()


@pytest.fixture
def server():
    """A y-websocket server for one test."""
    running = WebsocketServer()
    try:
        yield running
    finally:
        running.stop()


# Every wait for a room to settle ends here at the latest; a room settles in well under a second, and a client
# reconnecting to a restarted server within a few.
SETTLE_SECONDS = 30


def settle(replica, js, names):
    """Pumps the replica's socket until it and the JS documents `names` hold the same state vector."""
    end = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < end:
        replica.receive(0.05)
        vectors = [clocks(replica.workbook.state_vector())] + [clocks(js.state_vector(name)) for name in names]
        if all(vector == vectors[0] for vector in vectors) and not replica.receive(0.05):
            return
    raise AssertionError("the room did not settle")


@pytest.fixture(scope="module")
def js():
    """One node process of reference documents for a test module."""
    docs = JsDocs()
    yield docs
    docs.close()
