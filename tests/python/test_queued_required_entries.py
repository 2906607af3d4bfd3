"""A peer that writes a key every workbook document must hold (a sheet's name, the base fingerprint, the schema
version) deletes the entry it replaces in the same update. When that update arrives before a predecessor, its new
entry waits while the entry it replaces is live here: the replica takes it all the same, in every order of delivery
and with resends, and ends with the document the peers hold (state vector, deletions, entries), as a fresh replica
joining from it does. So does another peer's update that repeats the deletion of the replaced entry (an update
carrying its document's whole delete set) without the entry that replaces it: that deletion is left out, the entry
replacing it removing the old one when it lands. Peers are pycrdt documents and the
reference Yjs in node."""

import itertools

import pycrdt
import pytest

from yjs_node import big, clocks, data_book, js, var_uint  # noqa: F401 (js: the fixture)

cx = pytest.importorskip("cindermantle_xlsx")

SHEET = ["xlsx:sheets", "sheet:0"]
META = ["xlsx"]
ROOTS = {"xlsx": pycrdt.Map, "xlsx:cell-formats": pycrdt.Map, "xlsx:sheet-order": pycrdt.Array,
         "xlsx:sheets": pycrdt.Map}


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "A2": 2, "B1": "=SUM(A1:A4)"})


class PycrdtPeers:
    """Peers as pycrdt documents; each update is what the peer's transaction leaves against its state before it
    (pycrdt writes the document's whole delete set into it)."""

    def __init__(self, _js, state):
        self.state, self.docs = state, {}

    def join(self, name, client):
        self.docs[name] = doc = pycrdt.Doc(client_id=client)
        doc.apply_update(self.state)

    def take(self, name, update):
        self.docs[name].apply_update(update)

    def set(self, name, path, writes):
        doc = self.docs[name]
        before = doc.get_state()
        with doc.transaction():
            target = doc.get(path[0], type=pycrdt.Map)
            for key in path[1:]:
                target = target[key]
            for key, value in writes:
                target[key] = value
        return doc.get_update(before)

    def set_whole(self, name, path, writes):
        """The same writes; pycrdt's update carries the document's whole delete set already."""
        return self.set(name, path, writes)

    def leave(self, name):
        del self.docs[name]

    def whole(self, name):
        return self.docs[name].get_update()

    def read(self, update):
        doc = pycrdt.Doc()
        doc.apply_update(update)
        return {root: doc.get(root, type=kind).to_py() for root, kind in ROOTS.items()}

    def close(self):
        pass


class YjsPeers:
    """Peers as reference Yjs documents in node; each update is the one its transaction emits."""

    def __init__(self, js, state):
        self.js, self.state, self.names = js, state, []

    def join(self, name, client):
        self.js.new(name, client)
        self.names.append(name)
        self.js.apply(name, self.state)

    def take(self, name, update):
        self.js.apply(name, update)

    def set(self, name, path, writes):
        return self.js.set(name, path, [[key, self.value(value, True)] for key, value in writes])

    def set_whole(self, name, path, writes):
        """The writes, sent as the document against its state before them: with its whole delete set."""
        before = self.js.state_vector(name)
        self.set(name, path, writes)
        return self.js.state(name, before)

    @staticmethod
    def value(value, top=False):
        """A value as JS writes it: integers inside arrays as BigInt, a whole number alone as a number."""
        if isinstance(value, list):
            return [YjsPeers.value(v) for v in value]
        return big(value) if isinstance(value, int) and not isinstance(value, bool) and not top else value

    def leave(self, name):
        self.js.drop(name)
        self.names.remove(name)

    def whole(self, name):
        return self.js.state(name)

    def read(self, update):
        self.js.new("reader", 1)
        try:
            self.js.apply("reader", update)
            return self.js.read("reader")
        finally:
            self.js.drop("reader")

    def close(self):
        for name in self.names:
            self.js.drop(name)


def cell(value):
    return [0, [1, float(value)]]


def metadata(state):
    doc = pycrdt.Doc()
    doc.apply_update(state)
    return doc.get("xlsx", type=pycrdt.Map).to_py()


def name_written_again(peers, state):
    """A peer types a cell, then writes the sheet's name again."""
    peers.join("p", 21)
    return [peers.set("p", SHEET + ["contents"], [("2:0", cell(30))]), peers.set("p", SHEET, [("name", "Data")])]


def fingerprint_and_version_written_again(peers, state):
    """A peer types a cell, then writes the base fingerprint and the schema version as a migration writes them."""
    peers.join("p", 21)
    fingerprint = metadata(state)["baseFingerprint"]
    return [peers.set("p", SHEET + ["contents"], [("2:0", cell(30))]),
            peers.set("p", META, [("baseFingerprint", fingerprint), ("schemaVersion", 6)])]


def name_overwritten_twice(peers, state):
    """A peer types a cell and writes the sheet's name; a second peer that took both writes it over that entry."""
    peers.join("p", 21)
    peers.join("q", 31)
    typed = peers.set("p", SHEET + ["contents"], [("2:0", cell(30))])
    first = peers.set("p", SHEET, [("name", "Data")])
    peers.take("q", typed)
    peers.take("q", first)
    return [typed, first, peers.set("q", SHEET, [("name", "Data")])]


def name_overwritten_then_cell_typed_by_another(peers, state):
    """A peer writes the sheet's name again; a second peer that took it types a cell, its update carrying the
    deletion of the replaced entry and none of the entry that replaces it."""
    peers.join("p", 21)
    peers.join("q", 31)
    written = peers.set("p", SHEET, [("name", "Data")])
    peers.take("q", written)
    return [written, peers.set_whole("q", SHEET + ["contents"], [("2:0", cell(30))])]


def fingerprint_overwritten_then_cell_typed_by_another(peers, state):
    """The same with the base fingerprint and the schema version, written as a migration writes them."""
    peers.join("p", 21)
    peers.join("q", 31)
    written = peers.set("p", META, [("baseFingerprint", metadata(state)["baseFingerprint"]), ("schemaVersion", 6)])
    peers.take("q", written)
    return [written, peers.set_whole("q", SHEET + ["contents"], [("2:0", cell(30))])]


def cell_written_by_another_after_a_rename(key):
    """A peer types A3 and writes the sheet's name again; a second peer that took both writes the cell `key` (A4, or
    A3 over the first peer's), its update carrying the deletion of the replaced entry."""
    def build(peers, state):
        peers.join("p", 21)
        peers.join("q", 31)
        typed = peers.set("p", SHEET + ["contents"], [("2:0", cell(30))])
        named = peers.set("p", SHEET, [("name", "Data")])
        peers.take("q", typed)
        peers.take("q", named)
        return [typed, named, peers.set_whole("q", SHEET + ["contents"], [(key, cell(40))])]
    return build


def name_overwritten_then_cell_typed_by_our_replica(peers, state):
    """A peer writes the sheet's name again; a replica of ours takes it, types a cell and sends its diff against
    its vector before the cell."""
    peers.join("p", 21)
    written = peers.set("p", SHEET, [("name", "Data")])
    ours = cx.Workbook.open_collaborative(data_book({"A1": 1, "A2": 2, "B1": "=SUM(A1:A4)"}), client_id=31)
    ours.apply_update(state)
    ours.apply_update(written)
    before = ours.state_vector()
    ours.set("Data", "A3", "30")
    return [written, ours.diff(before)]


TYPED = {"A3": 30, "B1": 33}
CASES = [("a sheet's name written again", name_written_again, TYPED),
         ("fingerprint and schema version written again", fingerprint_and_version_written_again, TYPED),
         ("a required key overwritten twice in a chain", name_overwritten_twice, TYPED),
         ("a stale deletion of a sheet's name", name_overwritten_then_cell_typed_by_another, TYPED),
         ("a stale deletion of the fingerprint", fingerprint_overwritten_then_cell_typed_by_another, TYPED),
         ("a stale deletion in our replica's diff", name_overwritten_then_cell_typed_by_our_replica, TYPED),
         ("a cell of another peer after a rename", cell_written_by_another_after_a_rename("3:0"),
          {"A3": 30, "A4": 40, "B1": 73}),
         ("a cell overwritten by another peer after a rename", cell_written_by_another_after_a_rename("2:0"),
          {"A3": 40, "B1": 43})]
PEERS = [("pycrdt", PycrdtPeers), ("yjs", YjsPeers)]


def orders(count):
    """Every order of the updates, and of the updates with one of them sent twice."""
    seen = []
    for sent in [list(range(count))] + [list(range(count)) + [twice] for twice in range(count)]:
        for order in itertools.permutations(sent):
            if order not in seen:
                seen.append(order)
    return seen


def deletions(state):
    """The deleted clocks of a document's whole state, per client, as pycrdt reads them."""
    doc = pycrdt.Doc()
    doc.apply_update(state)
    tail = doc.get_update(doc.get_state())
    assert tail[0] == 0  # no structs, then the delete set
    count, at = var_uint(tail, 1)
    out = {}
    for _ in range(count):
        client, at = var_uint(tail, at)
        ranges, at = var_uint(tail, at)
        out[client] = set()
        for _ in range(ranges):
            clock, at = var_uint(tail, at)
            length, at = var_uint(tail, at)
            out[client].update(range(clock, clock + length))
    assert at == len(tail)
    return out


def same_document(peers, reference, replica, label):
    ours = replica.state_as_update()
    assert clocks(replica.state_vector()) == {c: k for c, k in clocks(pycrdt_state_vector(reference)).items() if k}, \
        label
    assert deletions(ours) == deletions(reference), label
    assert peers.read(ours) == peers.read(reference), label


def pycrdt_state_vector(state):
    doc = pycrdt.Doc()
    doc.apply_update(state)
    return doc.get_state()


@pytest.mark.parametrize("make_peers", [p[1] for p in PEERS], ids=[p[0] for p in PEERS])
@pytest.mark.parametrize("build, values", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_an_overwrite_of_a_required_key_is_taken_in_every_order(book, js, build, values, make_peers):
    state = cx.Workbook.open_collaborative(book, client_id=11).state_as_update()
    peers = make_peers(js, state)
    try:
        updates = build(peers, state)
        peers.join("reference", 99)
        for update in updates:
            peers.take("reference", update)
        reference = peers.whole("reference")
        for order in orders(len(updates)):
            label = f"delivered in the order {order}"
            replica = cx.Workbook.open_collaborative(book, client_id=11)
            joins = []
            for at in order:
                assert replica.apply_update(updates[at]).dropped == [], label
                joins.append(replica.state_as_update())
            same_document(peers, reference, replica, label)
            # A peer that joined from this replica while something waited (the entry it replaces still here) and
            # then took the peers' updates holds their document.
            for step, state_then in enumerate(joins[:-1]):
                # The state handed out keeps every required entry while its replacement waits.
                read = peers.read(state_then)
                assert "name" in read["xlsx:sheets"]["sheet:0"], f"{label}, state after {step + 1}"
                assert {"baseFingerprint", "schemaVersion"} <= set(read["xlsx"]), f"{label}, state after {step + 1}"
                peers.join("late", 98)
                peers.take("late", state_then)
                for update in updates:
                    peers.take("late", update)
                assert peers.read(peers.whole("late")) == peers.read(reference), f"{label}, joined after {step + 1}"
                peers.leave("late")
                ours = cx.Workbook.open_collaborative(book, client_id=13)
                ours.apply_update(state_then)
                for update in updates:
                    assert ours.apply_update(update).dropped == [], f"{label}, ours joined after {step + 1}"
                same_document(peers, reference, ours, f"{label}, ours joined after {step + 1}")
            assert replica.sheet_names == ["Data"], label
            assert {ref: replica.value("Data", ref) for ref in values} == values, label
            # A replica joining from this one's state holds the same document.
            joined = cx.Workbook.open_collaborative(book, client_id=12)
            joined.apply_update(replica.state_as_update())
            same_document(peers, reference, joined, label + ", joined")
    finally:
        peers.close()


def test_a_removal_of_a_required_entry_waits_for_the_entry_that_replaces_it(book):
    """A removal of a sheet's name that brings no new entry is left out, the name kept, by a replica holding waiting
    updates in its queue and by one joined from its state; both serve meanwhile, and a peer's new entry of the name
    replaces it: they end with the peers' document."""
    replica = cx.Workbook.open_collaborative(book, client_id=11)
    peers = PycrdtPeers(None, replica.state_as_update())
    peers.join("p", 21)
    typed = peers.set("p", SHEET + ["contents"], [("2:0", cell(30))])
    later = peers.set("p", SHEET + ["contents"], [("3:0", cell(40))])
    replica.apply_update(later)
    joined = cx.Workbook.open_collaborative(book, client_id=12)
    joined.apply_update(replica.state_as_update())
    peers.join("h", 31)
    doc = peers.docs["h"]
    before = doc.get_state()
    with doc.transaction():
        del doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["name"]
    removal = doc.get_update(before)
    peers.join("q", 41)
    named = peers.set("q", SHEET, [("name", "Data")])
    peers.join("reference", 99)
    for update in (later, removal, typed, named):
        peers.take("reference", update)
    for workbook in (replica, joined):
        vector = workbook.state_vector()
        assert not workbook.apply_update(removal).applied
        assert workbook.state_vector() == vector
        assert workbook.sheet_names == ["Data"]
        # Edits elsewhere leave it waiting.
        assert workbook.apply_update(typed).applied and workbook.value("Data", "A3") == 30
        assert workbook.sheet_names == ["Data"]
        assert workbook.apply_update(named).dropped == []
        same_document(peers, peers.whole("reference"), workbook, "removal, then the name written again")
        assert workbook.sheet_names == ["Data"] and workbook.value("Data", "B1") == 73


def test_a_removal_that_waits_forever_keeps_no_entry_alive_against_an_overwrite(book):
    """A peer removes the base fingerprint in an update that also waits for an edit that never comes: the removal
    is left out whenever the update is tried (no key is left empty), and another peer's overwrite of the fingerprint lands as it does in
    pycrdt given the same updates, the held removal changing nothing of it."""
    replica = cx.Workbook.open_collaborative(book, client_id=11)
    state = replica.state_as_update()
    peers = PycrdtPeers(None, state)
    peers.join("h", 31)
    peers.set("h", SHEET + ["contents"], [("2:0", cell(30))])  # never delivered
    doc = peers.docs["h"]
    before = doc.get_state()
    with doc.transaction():
        del doc.get("xlsx", type=pycrdt.Map)["baseFingerprint"]
        doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]["3:0"] = cell(40)
    removal = doc.get_update(before)
    peers.join("q", 41)
    overwrite = peers.set("q", META, [("baseFingerprint", metadata(state)["baseFingerprint"])])
    peers.join("b", 51)
    typed = peers.set("b", SHEET + ["contents"], [("4:0", cell(50))])
    assert not replica.apply_update(removal).applied
    # The replica keeps its fingerprint and takes the other peers' updates.
    assert replica.apply_update(typed).applied and replica.value("Data", "A5") == 50
    assert replica.apply_update(overwrite).applied
    peers.join("reference", 99)
    for update in (removal, typed, overwrite):
        peers.take("reference", update)
    same_document(peers, peers.whole("reference"), replica, "removal, then overwrite")
    assert replica.value("Data", "A4") is None


def engine_replica_edits(book, state, renamed, stale, count):
    """Another replica of ours that refused the rename and took the stale deletion sends each edit as its diff
    against its vector before it."""
    other = cx.Workbook.open_collaborative(book, client_id=12)
    other.apply_update(state)
    with pytest.raises(cx.XlsxError, match="frozen workbook structure"):
        other.apply_update(renamed)
    other.apply_update(stale)
    for i in range(count):
        before = other.state_vector()
        other.set("Data", f"C{i % 50 + 1}", str(i))
        yield other.diff(before)


def pycrdt_peer_edits(peers, count):
    """The pycrdt peer that took the rename sends each edit against its state before it: its whole delete set, the
    deletion of the name it replaced among it."""
    for i in range(count):
        yield peers.set("p", SHEET + ["contents"], [(f"{i % 50 + 5}:0", cell(i))])


@pytest.mark.parametrize("sender", ["our replica's diff", "a pycrdt peer's update"])
def test_a_deletion_of_a_name_whose_replacement_is_refused_is_left_out(book, sender):
    """A peer renames the sheet, which the replicas refuse; every later update of a peer that took the rename
    carries the deletion of the old name's entry. The replica takes each at once without that deletion: more such
    updates than the queue holds are taken, its state keeps the sheet's name for a pycrdt reader, and a replica
    joined from that state holds the same document."""
    replica = cx.Workbook.open_collaborative(book, client_id=11)
    state = replica.state_as_update()
    peers = PycrdtPeers(None, state)
    peers.join("w", 21)
    renamed = peers.set("w", SHEET, [("name", "Other")])
    with pytest.raises(cx.XlsxError, match="frozen workbook structure"):
        replica.apply_update(renamed)
    peers.join("p", 41)
    peers.take("p", renamed)
    stale = peers.set("p", SHEET + ["contents"], [("2:0", cell(30))])
    count = 4100  # past the 4096 updates the queue holds
    edits = (engine_replica_edits(book, state, renamed, stale, count) if sender == "our replica's diff"
             else pycrdt_peer_edits(peers, count))
    assert replica.apply_update(stale).applied
    for i, update in enumerate(edits):
        taken = replica.apply_update(update)
        assert taken.applied and taken.dropped == [], i
    assert replica.sheet_names == ["Data"] and replica.value("Data", "A3") == 30
    last = replica.value("Data", "C50") if sender == "our replica's diff" else replica.value("Data", "A55")
    assert last == count - 1
    ours = replica.state_as_update()
    assert peers.read(ours)["xlsx:sheets"]["sheet:0"]["name"] == "Data"
    joined = cx.Workbook.open_collaborative(book, client_id=13)
    joined.apply_update(ours)
    assert joined.sheet_names == ["Data"]
    assert joined.state_vector() == replica.state_vector()
    assert deletions(joined.state_as_update()) == deletions(ours)
    assert peers.read(joined.state_as_update()) == peers.read(ours)
