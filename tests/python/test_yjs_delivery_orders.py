"""Updates of reference-Yjs clients with an UndoManager reach our replica in any order, late and twice, as a relay
that reorders, delays and duplicates hands them on. An edit that types a cell twice and clears it in one transaction
travels as one item of two deleted values under the cell's key (the UndoManager keeps deleted items); arriving before
the client's earlier edit it waits, and every later edit of that client integrates as it comes. What an edit clears
or overwrites in its own transaction no place reads, so it is taken early as it is in order, whatever it holds."""

import random

import pytest

from yjs_node import big, clocks, data_book, js  # noqa: F401 (js: the fixture)

cx = pytest.importorskip("cindermantle_xlsx")

ROWS, COLS = 7, 3


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "B1": "=SUM(A1:A7)+SUM(B2:B7)"})


def cell(value):
    return [big(0), [big(1), value]]


def same_document(js, name, replica):
    assert clocks(replica.state_vector()) == clocks(js.state_vector(name))
    assert js.decode(replica.state_as_update())["xlsx:sheets"] == js.read(name)["xlsx:sheets"]


def same_values_as_recalculated(replica):
    fresh = cx.Workbook.open_recalculated(replica.save())
    for row in range(1, ROWS + 1):
        for column in "ABC":
            assert replica.value("Data", f"{column}{row}") == fresh.value("Data", f"{column}{row}")


# The client's first edit, then the run, then its next edit; "6:1" is B7.
RUNS = [
    ("typed twice and cleared", [["0:0", cell(5)]], [["6:1", cell(1)], ["6:1", cell(2)], ["6:1"]], None),
    ("typed twice and cleared over the first edit's entry", [["6:1", cell(5)]],
     [["6:1", cell(1)], ["6:1", cell(2)], ["6:1"]], None),
    ("typed three times and cleared", [["0:0", cell(5)]],
     [["6:1", cell(1)], ["6:1", cell(2)], ["6:1", cell(3)], ["6:1"]], None),
    ("typed twice", [["0:0", cell(5)]], [["6:1", cell(1)], ["6:1", cell(2)]], 2),
    # No place reads an entry cleared in the transaction that wrote it, whatever it holds.
    ("a value no cell takes, typed and cleared", [["0:0", cell(5)]], [["6:1", "text"], ["6:1"]], None),
    ("a value no cell takes, overwritten", [["0:0", cell(5)]], [["6:1", "text"], ["6:1", cell(2)]], 2),
]
ORDERS = [("in order", (0, 1, 2)), ("run first", (1, 0, 2)), ("run, next edit, then first", (1, 2, 0))]


@pytest.mark.parametrize("first, run, b7", [case[1:] for case in RUNS], ids=[case[0] for case in RUNS])
@pytest.mark.parametrize("order", [case[1] for case in ORDERS], ids=[case[0] for case in ORDERS])
def test_an_undo_managed_run_is_taken_in_any_order(book, js, first, run, b7, order):
    replica = cx.Workbook.open_collaborative(book, client_id=11)
    js.new("typist", 21)
    try:
        js.apply("typist", replica.state_as_update())
        updates = [js.write("typist", "contents", first), js.write("typist", "contents", run),
                   js.write("typist", "contents", [["2:2", cell(9)]])]
        for at in order:
            replica.apply_update(updates[at])
            # Once its predecessors are in, a client's edit integrates as it comes: nothing of it waits.
            if at == 2 and order.index(2) > order.index(0):
                assert replica.value("Data", "C3") == 9
        same_document(js, "typist", replica)
        assert replica.value("Data", "B7") == b7
        assert replica.value("Data", "B1") == replica.value("Data", "A1") + (b7 or 0)
    finally:
        js.drop("typist")


def client_edit(rng, js, name):
    """A write of an editor's client, or its undo or redo; the update it made (None when nothing)."""
    at = f"{rng.randrange(ROWS)}:{rng.randrange(COLS)}"
    kind = rng.random()
    if kind < 0.3:
        return js.write(name, "contents", [[at, cell(rng.randrange(100))]])
    if kind < 0.5:
        typed = [[at, cell(rng.randrange(100))] for _ in range(rng.randrange(2, 4))]
        return js.write(name, "contents", typed + ([[at]] if rng.random() < 0.7 else []))
    if kind < 0.6:
        return js.write(name, "contents", [[at]])
    if kind < 0.85:
        return js.undo(name)
    return js.redo(name)


class Relay:
    """Hands updates on to our replica late, out of order and some twice."""

    def __init__(self, rng, replica):
        self.rng, self.replica, self.held = rng, replica, []

    def send(self, update):
        self.held.append(update)
        if self.rng.random() < 0.25:
            self.held.append(update)

    def pass_some(self):
        self.rng.shuffle(self.held)
        keep = []
        for update in self.held:
            if self.rng.random() < 0.4:
                self.replica.apply_update(update)
            else:
                keep.append(update)
        self.held = keep

    def flush(self):
        self.rng.shuffle(self.held)
        for update in self.held:
            self.replica.apply_update(update)
        self.held = []


@pytest.mark.parametrize("seed", range(1, 7), ids=[f"seed {s}" for s in range(1, 7)])
def test_clients_through_a_reordering_relay_converge_with_the_replica(book, js, seed):
    rng = random.Random(seed)
    replica = cx.Workbook.open_collaborative(book, client_id=100 + seed)
    relay = Relay(rng, replica)
    names = [f"relayed{seed}-{i}" for i in range(3)]
    for i, name in enumerate(names):
        js.new(name, 200 + 10 * seed + i)
        js.apply(name, replica.state_as_update())
    try:
        for _ in range(40):
            if rng.random() < 0.15:
                before = replica.state_vector()
                replica.set("Data", f"{'ABC'[rng.randrange(COLS)]}{rng.randrange(ROWS) + 1}", str(rng.randrange(9)))
                ours = replica.diff(before)
                for name in names:
                    js.apply(name, ours)
            else:
                sender = rng.choice(names)
                update = client_edit(rng, js, sender)
                if update is not None:
                    # The clients hear each other at once; our replica hears them through the relay.
                    for name in names:
                        if name != sender:
                            js.apply(name, update)
                    relay.send(update)
            relay.pass_some()
        relay.flush()
        for name in names:
            same_document(js, name, replica)
        same_values_as_recalculated(replica)
    finally:
        for name in names:
            js.drop(name)


@pytest.mark.parametrize("seed", [1, 2], ids=["seed 1", "seed 2"])
def test_hundreds_of_updates_held_and_delivered_newest_first_converge(book, js, seed):
    """Reference-Yjs clients and a pycrdt client edit while a relay holds every update (some twice) and then hands
    them on newest first: each waits for the one before it, so hundreds wait at once until the oldest arrives."""
    pycrdt = pytest.importorskip("pycrdt")
    rng = random.Random(seed)
    replica = cx.Workbook.open_collaborative(book, client_id=300 + seed)
    names = [f"held{seed}-{i}" for i in range(2)]
    for i, name in enumerate(names):
        js.new(name, 400 + 10 * seed + i)
        js.apply(name, replica.state_as_update())
    typist = pycrdt.Doc(client_id=500 + seed)
    typist.apply_update(replica.state_as_update())
    held = []
    try:
        while len(held) < 240:
            if rng.random() < 0.3:
                before = typist.get_state()
                with typist.transaction():
                    contents = typist.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]
                    contents[f"{rng.randrange(ROWS)}:{rng.randrange(COLS)}"] = [0, [1, float(rng.randrange(100))]]
                update, client = typist.get_update(before), 500 + seed
                for name in names:
                    js.apply(name, update)
            else:
                sender = rng.choice(names)
                update, client = client_edit(rng, js, sender), 400 + 10 * seed + names.index(sender)
                if update is None:
                    continue
                for name in names:
                    if name != sender:
                        js.apply(name, update)
                typist.apply_update(update)
            held.append((client, update))
            if rng.random() < 0.2:
                held.append((client, update))
        first_client, first = held[0]
        for _, update in reversed(held[1:]):
            if update != first:
                replica.apply_update(update)
        # Nothing of the oldest update's client integrated while that update was missing.
        assert first_client not in clocks(replica.state_vector())
        replica.apply_update(first)
        for name in names:
            same_document(js, name, replica)
        assert clocks(replica.state_vector()) == {c: k for c, k in clocks(typist.get_state()).items() if k}
        same_values_as_recalculated(replica)
    finally:
        for name in names:
            js.drop(name)
