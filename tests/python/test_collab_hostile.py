"""Hostile peers against a collaborative replica: updates whose blocks must wait for predecessors are checked whole
when they arrive (the parent a block names, the map and key it writes, the shape of its value) and refused whole when
a replica would refuse them once their predecessors came, so that what waits and travels in the replica's state
never locks a later peer out. After every case, a fresh replica of ours and a fresh pycrdt document both take the
live replica's state_as_update() and diff()."""

import hashlib
import io

import pytest

from test_crdt_apply import read_any
from test_crdt_peer import any_bytes, read_var_uint, var_uint

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
openpyxl = pytest.importorskip("openpyxl")


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    data["A1"] = 1
    data["B1"] = "=A1*2"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def blocks_of(update):
    """The items of a Yjs v1 update as (client, clock, parent, key, content): parent is a root name, an id
    (client, clock) or ("origin", id); content a list of values, ("type", ref) or ("deleted", length)."""
    out = []
    clients, at = read_var_uint(update, 0)
    for _ in range(clients):
        count, at = read_var_uint(update, at)
        client, at = read_var_uint(update, at)
        clock, at = read_var_uint(update, at)
        for _ in range(count):
            info = update[at]
            at += 1
            if info & 0x1F in (0, 10):
                length, at = read_var_uint(update, at)
                clock += length
                continue
            parent = key = None
            if info & 0x80:
                origin_client, at = read_var_uint(update, at)
                origin_clock, at = read_var_uint(update, at)
                parent = ("origin", (origin_client, origin_clock))
            if info & 0x40:
                _, at = read_var_uint(update, at)
                _, at = read_var_uint(update, at)
            if not info & 0xC0:
                named, at = read_var_uint(update, at)
                if named:
                    size, at = read_var_uint(update, at)
                    parent = update[at:at + size].decode()
                    at += size
                else:
                    parent_client, at = read_var_uint(update, at)
                    parent_clock, at = read_var_uint(update, at)
                    parent = (parent_client, parent_clock)
                if info & 0x20:
                    size, at = read_var_uint(update, at)
                    key = update[at:at + size].decode()
                    at += size
            kind = info & 0x1F
            if kind == 1:
                length, at = read_var_uint(update, at)
                content = ("deleted", length)
            elif kind == 7:
                ref, at = read_var_uint(update, at)
                content, length = ("type", ref), 1
            elif kind == 8:
                length, at = read_var_uint(update, at)
                content = []
                for _ in range(length):
                    value, at = read_any(update, at)
                    content.append(value)
            else:
                raise ValueError(f"content kind {kind}")
            out.append((client, clock, parent, key, content))
            clock += length
    return out


def find_item(update, parent, key):
    """The id of the item under `parent` (a root name or an id) and `key` written first."""
    for client, clock, at, name, _ in blocks_of(update):
        if at == parent and name == key:
            return client, clock
    raise LookupError((parent, key))


def one_block(client, clock, value, parent=None, key=None, origin=None):
    """An update of one Any block: under a parent id and key, or after an origin."""
    if origin is not None:
        head = bytes([0x88]) + var_uint(origin[0]) + var_uint(origin[1])
    else:
        head = bytes([0x28 if key is not None else 0x08]) + b"\x00" + var_uint(parent[0]) + var_uint(parent[1])
        if key is not None:
            head += var_uint(len(key.encode())) + key.encode()
    block = head + b"\x01" + any_bytes(value)
    return b"\x01\x01" + var_uint(client) + var_uint(clock) + block + b"\x00"


def places(state):
    sheet = find_item(state, "xlsx:sheets", "sheet:0")
    return {
        "sheet": sheet,
        "name": find_item(state, sheet, "name"),
        "contents": find_item(state, sheet, "contents"),
        "widths": find_item(state, sheet, "colWidths"),
    }


def pycrdt_write(state, client_id, change):
    doc = pycrdt.Doc(client_id=client_id)
    doc.apply_update(state)
    before = doc.get_state()
    with doc.transaction():
        change(doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"])
    return doc.get_update(before)


def sheet_map(doc):
    return doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]


def waiting_write(state, client_id, change, target=sheet_map):
    """A peer's second write alone (`change` of the map `target` gives): it waits for the first, which never
    comes."""
    doc = pycrdt.Doc(client_id=client_id)
    doc.apply_update(state)
    with doc.transaction():
        sheet_map(doc)["contents"]["5:3"] = [0, [1, 1.0]]
    before = doc.get_state()
    with doc.transaction():
        change(target(doc))
    return doc.get_update(before)


def put(key, value):
    return lambda sheet: sheet["contents"].__setitem__(key, value)


def format_entry(size):
    """A cell format of a font of `size` points, under its id: the catalog's key and text."""
    text = ('{"font":{"name":null,"size_pt":%s,"bold":false,"italic":false,"underline":false,"strike":false,'
            '"color":null},"fill":"None","border":{"left":null,"right":null,"top":null,"bottom":null},'
            '"numberFormat":{"kind":"builtin","id":0},"alignment":{"h":null,"v":null,"wrap_text":false,'
            '"shrink_to_fit":false}}') % size
    return hashlib.sha256(text.encode()).hexdigest(), text


def waiting_format(state, client_id, size):
    """A peer's catalog entry behind its first write, which never comes."""
    return waiting_write(state, client_id, lambda catalog: catalog.__setitem__(*format_entry(size)),
                         target=lambda doc: doc.get("xlsx:cell-formats", type=pycrdt.Map))


def merged_with_waiting(state, update):
    return pycrdt.merge_updates(update, waiting_write(state, 70, put("4:0", [0, [1, 4.0]])))


EMPTY = [0, [0]]
CASES = [
    ("empty literal merged with a waiting update",
     lambda s, p: merged_with_waiting(s, pycrdt_write(s, 60, put("1:1", EMPTY))),
     cx.CollaborativeStateError, "empty literal cell content must be omitted"),
    ("empty literal behind a clock gap",
     lambda s, p: waiting_write(s, 61, put("1:1", EMPTY)),
     cx.CollaborativeStateError, "empty literal cell content must be omitted"),
    ("plain-value parent behind a clock gap",
     lambda s, p: one_block(55, 5, "x", parent=p["name"], key="k"),
     cx.InvalidUpdateError, r"block parent <\d+#\d+> must be deleted or shared ref type"),
    ("plain-value parent without a gap",
     lambda s, p: one_block(56, 0, "x", parent=p["name"], key="k"),
     cx.InvalidUpdateError, r"block parent <\d+#\d+> must be deleted or shared ref type"),
    ("cell key that is no cell behind a clock gap",
     lambda s, p: one_block(57, 3, [0, [1, 2.0]], parent=p["contents"], key="A1"),
     cx.CollaborativeStateError, "invalid cell key A1"),
    ("text width behind a clock gap",
     lambda s, p: one_block(58, 3, "wide", parent=p["widths"], key="2"),
     cx.CollaborativeStateError, "invalid numeric value"),
    ("value no entry takes after an origin not yet known",
     lambda s, p: one_block(59, 3, EMPTY, origin=(59, 1)),
     cx.CollaborativeStateError, "value no entry of a workbook takes"),
    # What the entry's place refuses once it lands is refused while it waits: so it never travels.
    ("over-long text behind a clock gap",
     lambda s, p: waiting_write(s, 65, put("1:1", [0, [2, "x" * 40000]])),
     cx.CollaborativeStateError, "cell text above the 32,767-character length limit"),
    # Too long to parse, a peer's formula is the text it was typed as, which is too long as well.
    ("over-long formula behind a clock gap",
     lambda s, p: waiting_write(s, 66, put("1:1", [1, "1" + " " * 32768, [0]])),
     cx.CollaborativeStateError, "cell text above the 32,767-character length limit"),
    ("column width of 1000 behind a clock gap",
     lambda s, p: waiting_write(s, 67, lambda sheet: sheet["colWidths"].__setitem__("2", 1000.0)),
     cx.CollaborativeStateError, "invalid column width"),
    ("font of -5 points behind a clock gap",
     lambda s, p: waiting_format(s, 68, "-5.0"),
     cx.CollaborativeStateError, "font size must be between 1 and 400"),
    ("empty literal after a waiting block of its own update",
     lambda s, p: pycrdt.merge_updates(waiting_write(s, 62, put("2:2", [0, [1, 3.0]])),
                                       one_block(62, 2, EMPTY, origin=(62, 1))),
     cx.CollaborativeStateError, "empty literal cell content must be omitted"),
]


def snapshot(workbook):
    return (workbook.state_vector(), workbook.state_as_update(), workbook.version(),
            [workbook.value("Data", c) for c in ("A1", "B1", "B2", "A5", "D6")])


def check_joinable(book, replica):
    """Fresh replicas of ours and fresh pycrdt documents take the live replica's whole state and its diff."""
    state = replica.state_as_update()
    fresh = cx.Workbook.open_collaborative(book, client_id=901)
    fresh.apply_update(state)
    assert fresh.value("Data", "A1") == replica.value("Data", "A1")
    other = cx.Workbook.open_collaborative(book, client_id=902)
    other.apply_update(replica.diff(other.state_vector()))
    assert other.value("Data", "A1") == replica.value("Data", "A1")
    for update in (state, replica.diff(b"\x00")):
        doc = pycrdt.Doc()
        doc.apply_update(update)
        assert doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["name"] == "Data"


@pytest.mark.parametrize("name, make, error, text", CASES, ids=[case[0] for case in CASES])
def test_a_hostile_update_is_refused_whole_when_it_arrives(book, name, make, error, text):
    replica = cx.Workbook.open_collaborative(book, client_id=51)
    state = replica.state_as_update()
    # A legitimate update that waits is queued first: the hostile one must not join it.
    replica.apply_update(waiting_write(state, 52, put("3:0", [0, [1, 3.0]])))
    before = snapshot(replica)
    with pytest.raises(error, match=text):
        replica.apply_update(make(state, places(state)))
    assert snapshot(replica) == before
    check_joinable(book, replica)


def test_a_hostile_wait_never_reaches_a_replica_that_holds_its_predecessor(book):
    """A hostile peer's first write reaches B alone, its second (an over-long text) A alone: A refuses the second,
    so A's own diffs, which B takes, never carry it (a one-way relay from A to B keeps working)."""
    a = cx.Workbook.open_collaborative(book, client_id=51)
    b = cx.Workbook.open_collaborative(book, client_id=52)
    state = a.state_as_update()
    hostile = pycrdt.Doc(client_id=69)
    hostile.apply_update(state)
    updates = []
    for key, value in (("4:0", [0, [1, 1.0]]), ("4:1", [0, [2, "x" * 40000]])):
        before = hostile.get_state()
        with hostile.transaction():
            hostile.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"][key] = value
        updates.append(hostile.get_update(before))
    assert b.apply_update(updates[0]).applied
    with pytest.raises(cx.CollaborativeStateError, match="cell text above the 32,767-character length limit"):
        a.apply_update(updates[1])
    vector = a.state_vector()
    a.set("Data", "C3", "7")
    assert b.apply_update(a.diff(vector)).applied
    b.apply_update(a.diff(b.state_vector()))  # a full diff, taken as well
    assert b.value("Data", "C3") == 7 and b.value("Data", "A5") == 1


def test_a_peer_state_holding_a_hostile_waiting_block_is_not_adopted(book):
    """A crafted whole state whose waiting part a replica would refuse is refused by a replica that joins from it."""
    source = cx.Workbook.open_collaborative(book, client_id=51)
    state = source.state_as_update()
    hostile = pycrdt.merge_updates(state, waiting_write(state, 63, put("1:1", EMPTY)))
    fresh = cx.Workbook.open_collaborative(book, client_id=903)
    before = snapshot(fresh)
    with pytest.raises(cx.CollaborativeStateError, match="empty literal cell content must be omitted"):
        fresh.apply_update(hostile)
    assert snapshot(fresh) == before
    check_joinable(book, fresh)


def test_a_legitimate_waiting_update_still_waits_and_travels(book):
    """An overwrite sent ahead of the write it follows waits, travels in the state, and lands once the first comes."""
    replica = cx.Workbook.open_collaborative(book, client_id=51)
    state = replica.state_as_update()
    doc = pycrdt.Doc(client_id=64)
    doc.apply_update(state)
    updates = []
    for value in (5.0, 6.0):
        before = doc.get_state()
        with doc.transaction():
            doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]["0:0"] = [0, [1, value]]
        updates.append(doc.get_update(before))
    replica.apply_update(updates[1])  # its deletion of the file's value applies at once
    assert replica.value("Data", "A1") is None
    check_joinable(book, replica)
    joiner = cx.Workbook.open_collaborative(book, client_id=904)
    joiner.apply_update(replica.state_as_update())
    for workbook in (replica, joiner):
        assert workbook.apply_update(updates[0]).applied
        assert workbook.value("Data", "A1") == 6.0
