"""Peers' updates that used to lose edits, fail valid calls or change a replica they were refused by, each row a
delivery to a collaborative replica checked against the invariants every replica keeps:

- a refused update leaves the state vector, the version, state_as_update and every value as they were;
- no call raises once the version has moved (the version is the same after a raise);
- every value the replica reports for a cell without a formula is the one pycrdt decodes from its state_as_update,
  and every formula is the text stored there.

The peers are pycrdt documents joined from the replicas' own states; a few updates are written byte by byte where
pycrdt cannot write them (a right origin on a map entry, deletions under the replica's own client)."""

import hashlib
import io
import json

import pytest

from test_crdt_peer import any_bytes, var_uint

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
openpyxl = pytest.importorskip("openpyxl")

ROWS, COLS = 8, 3


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for r in range(1, ROWS + 1):
        data[f"A{r}"] = r
    data["B1"] = "=A1*2"
    data["C1"] = "=SUM(A1:A8)"
    wb.create_sheet("Notes")["A1"] = "note"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


class Editor:
    """A pycrdt replica joined from a state; each edit returns its update."""

    def __init__(self, state, client_id):
        self.doc = pycrdt.Doc(client_id=client_id)
        self.doc.apply_update(state)

    def write(self, change):
        before = self.doc.get_state()
        with self.doc.transaction():
            change(self.doc)
        return self.doc.get_update(before)

    def contents(self, doc, key="sheet:0"):
        return doc.get("xlsx:sheets", type=pycrdt.Map)[key]["contents"]

    def set_number(self, row, col, value):
        return self.write(lambda d: self.contents(d).__setitem__(f"{row}:{col}", [0, [1, float(value)]]))

    def set_raw(self, key, value):
        return self.write(lambda d: self.contents(d).__setitem__(key, value))


def open_replica(book, client_id):
    # Recalculated at opening: the file's formulas carry no cached results.
    return cx.Workbook.open_collaborative(book, client_id=client_id, recalculate=True)


def decoded_cells(replica):
    """(sheet key, cell key) -> stored content, as pycrdt reads the replica's whole state."""
    doc = pycrdt.Doc()
    doc.apply_update(replica.state_as_update())
    out = {}
    for key, sheet in doc.get("xlsx:sheets", type=pycrdt.Map).items():
        for cell, content in sheet["contents"].to_py().items():
            out[key, cell] = content
    return out


def a1(cell_key):
    row, col = (int(part) for part in cell_key.split(":"))
    return f"{'ABCDEFGHIJ'[col]}{row + 1}"


def stored_value(value):
    kind = int(value[0])
    if kind == 0:
        return None
    if kind == 4:
        return cx.CellError(value[1])
    return value[1]


def check_matches_state(replica, waiting=()):
    """`waiting`: cell keys of sheet:0 whose entries wait for a predecessor; the state carries them as a Yjs
    state does, and pycrdt shows such a waiting map entry where the replica does not yet."""
    names = {"sheet:0": "Data", "sheet:1": "Notes"}
    cells = decoded_cells(replica)
    for (sheet, key), content in cells.items():
        where = f"{sheet} {key}"
        if sheet == "sheet:0" and key in waiting:
            continue
        if int(content[0]) == 1 and replica.formula(names[sheet], a1(key)) is None:
            # A formula a peer wrote that does not parse is the text it was typed as.
            assert replica.value(names[sheet], a1(key)) == "=" + content[1], where
        elif int(content[0]) == 1:
            assert replica.formula(names[sheet], a1(key)) == content[1], where
        else:
            assert replica.formula(names[sheet], a1(key)) is None, where
            assert replica.value(names[sheet], a1(key)) == stored_value(content[1]), where
    # Cells the state does not hold are empty unless a formula fills them.
    for r in range(ROWS + 2):
        for c in range(COLS):
            if ("sheet:0", f"{r}:{c}") not in cells and f"{r}:{c}" not in waiting and \
                    replica.formula("Data", a1(f"{r}:{c}")) is None:
                assert replica.value("Data", a1(f"{r}:{c}")) is None, (r, c)


def snapshot(replica):
    values = [[replica.value(s, a1(f"{r}:{c}")) for r in range(ROWS + 2) for c in range(COLS)] for s in ("Data", "Notes")]
    return replica.state_vector(), replica.version(), replica.state_as_update(), values


def deliver(replica, update, expect=None, waiting=()):
    """Applies one update under the invariants; `expect` is the exception class a refusal must raise, `waiting`
    the cells whose entries still wait afterwards (see check_matches_state)."""
    before = snapshot(replica)
    try:
        result = replica.apply_update(update)
    except cx.XlsxError as refused:
        assert expect is not None and isinstance(refused, expect), f"unexpected refusal: {refused!r}"
        assert snapshot(replica) == before
        check_matches_state(replica, waiting)
        return refused
    assert expect is None, f"accepted, {expect.__name__} expected"
    check_matches_state(replica, waiting)
    return result


def own_deletion(client, clock, length):
    """An update that deletes clocks of `client`: no structs, one delete range."""
    return b"\x00" + var_uint(1) + var_uint(client) + var_uint(1) + var_uint(clock) + var_uint(length)


def entry_after(client, origin, right_origin, value):
    """One map entry of `client` at clock 0 placed after `origin`, with a right origin too."""
    info = 8 | 0x80 | 0x40
    body = var_uint(origin[0]) + var_uint(origin[1]) + var_uint(right_origin[0]) + var_uint(right_origin[1])
    return var_uint(1) + var_uint(1) + var_uint(client) + var_uint(0) + bytes([info]) + body + var_uint(1) + \
        any_bytes(value) + b"\x00"


def row_join_while_waiting(book):
    """An update that waits while the replica joins from a peer's whole document is kept and integrated later."""
    source = open_replica(book, 11)
    editor = Editor(source.state_as_update(), 12)
    first, second = editor.set_number(0, 0, 5), editor.set_number(2, 1, 7)
    joined = open_replica(book, 13)
    deliver(joined, Editor(joined.state_as_update(), 14).set_number(4, 2, 9))
    replica = open_replica(book, 15)
    # It waits for `first`; only the deletion it repeats (the old A1) is taken now.
    assert deliver(replica, second, waiting={"2:1"}).changed == ["A1", "B1", "C1"]
    assert deliver(replica, joined.state_as_update(), waiting={"2:1"})
    assert replica.value("Data", "B3") is None
    assert deliver(replica, first).changed == ["A1", "B1", "C1", "B3"]
    assert replica.value("Data", "B3") == 7 and replica.value("Data", "C5") == 9
    deliver(joined, first), deliver(joined, second)
    assert replica.state_vector() == joined.state_vector()


def row_failed_retry(book):
    """A waiting update whose entry breaks the layout where it lands is refused when it arrives; one whose place
    shows only once its predecessor arrives (an overwrite after an entry not yet known) is queued and then dropped,
    and the call answers for the valid update it was given."""
    replica = open_replica(book, 21)
    editor = Editor(replica.state_as_update(), 22)
    first, broken = editor.set_raw("5:2", [0, [1, 3.0]]), editor.set_raw("3:3", "broken")
    deliver(replica, broken, cx.CollaborativeStateError)
    # A second peer that took `first` overwrites it: its entry names only its origin.
    other = Editor(replica.state_as_update(), 23)
    other.doc.apply_update(first)
    overwrite = other.set_raw("5:2", "broken")
    assert not deliver(replica, overwrite, waiting={"5:2"})
    done = deliver(replica, first)
    assert done.applied and done.changed == ["C6"]
    assert replica.value("Data", "C6") == 3
    # The broken entry never reached the replica; a repeat is refused on its own.
    deliver(replica, overwrite, cx.CollaborativeStateError)


def row_right_origin(book):
    """An entry whose right origin is missing waits, as a Yjs peer keeps it; it never half-integrates."""
    replica = open_replica(book, 31)
    editor = Editor(replica.state_as_update(), 32)
    deliver(replica, editor.set_number(0, 0, 4))
    waiting = deliver(replica, entry_after(33, (32, 0), (34, 9), [0, [1, 8.0]]))
    assert not waiting and replica.value("Data", "A1") == 4


def row_own_deletion(book):
    """Deleting clocks the replica has not written yet waits, as on a Yjs peer (and on every other replica): the
    replica's next edit goes with the next update it takes, as in a pycrdt document given the same updates."""
    replica = open_replica(book, 41)
    reference = pycrdt.Doc(client_id=49)
    reference.apply_update(replica.state_as_update())

    def edit(a1, text):
        vector = replica.state_vector()
        replica.set("Data", a1, text)
        reference.apply_update(replica.diff(vector))

    edit("A2", "20")
    hostile = own_deletion(41, 1, 4)
    deliver(replica, hostile)
    reference.apply_update(hostile)
    edit("A3", "30")
    assert replica.value("Data", "A3") == 30
    later = Editor(replica.state_as_update(), 42).set_number(7, 2, 1)
    deliver(replica, later)
    reference.apply_update(later)
    assert replica.value("Data", "A3") is None and replica.value("Data", "A2") == 20
    ours = {cell: content for (sheet, cell), content in decoded_cells(replica).items() if sheet == "sheet:0"}
    assert ours == reference.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py()
    # The replica's own past clocks may be deleted by a peer.
    deliver(replica, own_deletion(41, 0, 1))
    assert replica.value("Data", "A2") is None


def row_reversed_overwrites(book, one_cell):
    """Overwrites sent in reverse wait for one another and end as in order."""
    replica = open_replica(book, 51)
    editor = Editor(replica.state_as_update(), 52)
    chain = [editor.set_number(0 if one_cell else i % ROWS, 0, 100 + i) for i in range(40)]
    for update in reversed(chain):
        deliver(replica, update)
    assert replica.value("Data", "C1") == sum(replica.value("Data", f"A{r}") for r in range(1, ROWS + 1))
    ordered = open_replica(book, 54)
    for update in chain:
        ordered.apply_update(update)
    assert replica.state_vector() == ordered.state_vector()
    assert snapshot(replica)[3] == snapshot(ordered)[3]


def row_reversed_writes_and_clears(book):
    """Three peers' writes, clears (deletions alone) and a write that also clears, sent in reverse: the chain
    integrates once its first update arrives and ends as in order and as a pycrdt peer given the same updates."""
    replica = open_replica(book, 81)
    start = replica.state_as_update()
    writer, clearer, other = (Editor(start, client) for client in (82, 83, 84))
    chain = [writer.set_number(3, 1, 5), writer.set_number(4, 1, 6), writer.set_number(5, 1, 7)]
    for peer in (clearer, other):
        for update in chain:
            peer.doc.apply_update(update)
    chain.append(clearer.write(lambda d: clearer.contents(d).pop("3:1")))
    chain.append(other.write(lambda d: [other.contents(d).pop(key) for key in ("3:1", "4:1")]))
    chain.append(clearer.set_number(6, 1, 8))
    chain.append(writer.set_number(5, 1, 9))
    follower = pycrdt.Doc(client_id=85)
    follower.apply_update(start)
    for at, update in enumerate(reversed(chain)):
        deliver(replica, update, waiting=() if at == len(chain) - 1 else {"3:1", "4:1", "5:1", "6:1"})
        follower.apply_update(update)
    ordered = open_replica(book, 86)
    for update in chain:
        ordered.apply_update(update)
    assert replica.state_vector() == ordered.state_vector()
    assert snapshot(replica)[3] == snapshot(ordered)[3]
    theirs = follower.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py()
    assert {cell: content for (sheet, cell), content in decoded_cells(replica).items() if sheet == "sheet:0"} == theirs
    assert [replica.value("Data", cell) for cell in ("B4", "B5", "B6", "B7")] == [None, None, 9, 8]


def row_duplicate_sheet_key(book):
    """A peer that appends a second entry for a sheet to the sheet order is refused, not repaired."""
    replica = open_replica(book, 61)
    editor = Editor(replica.state_as_update(), 62)
    again = editor.write(lambda d: d.get("xlsx:sheet-order", type=pycrdt.Array).append("sheet:0"))
    refused = deliver(replica, again, cx.CollaborativeStateError)
    assert "duplicate sheet key sheet:0" in str(refused)


def row_cleared_and_deleted(book):
    """A peer clearing cells (a deletion alone) and clearing one twice."""
    replica = open_replica(book, 71)
    editor = Editor(replica.state_as_update(), 72)
    cleared = editor.write(lambda d: editor.contents(d).pop("1:0"))
    assert deliver(replica, cleared).changed == ["C1", "A2"]
    assert not deliver(replica, cleared)
    assert replica.value("Data", "C1") == sum(range(1, ROWS + 1)) - 2


ROWS_UNDER_TEST = [
    row_join_while_waiting,
    row_failed_retry,
    row_right_origin,
    row_own_deletion,
    lambda book: row_reversed_overwrites(book, True),
    lambda book: row_reversed_overwrites(book, False),
    row_reversed_writes_and_clears,
    row_duplicate_sheet_key,
    row_cleared_and_deleted,
]


@pytest.mark.parametrize(
    "row", ROWS_UNDER_TEST,
    ids=["join while waiting", "failed retry", "right origin", "own deletion", "reversed overwrites of one cell",
         "reversed overwrites of many cells", "reversed writes and clears", "duplicate sheet key", "cleared"])
def test_updates_keep_the_replicas_invariants(book, row):
    row(book)


def test_plain_workbook_state_holds_the_edits_made_before_it(book):
    """A workbook opened without a client id builds its document only when something needs it; the edits made
    before then are all in the state it gives, for pycrdt to read, before and after an undo."""
    plain = cx.Workbook.open_recalculated(book)
    plain.set("Data", "A2", "42")
    plain.set_many("Data", [("A3", "text"), ("B2", "=A2+1"), ("A4", ""), ("A2", "43")])
    plain.set("Data", "C5", "12.5%")
    check_matches_state(plain)
    assert decoded_cells(plain)["sheet:0", "1:0"] == [0, [1, 43.0]]
    plain.undo()
    check_matches_state(plain)
    assert ("sheet:0", "4:2") not in decoded_cells(plain)
    # A peer joined from that state sees the same cells.
    peer = pycrdt.Doc()
    peer.apply_update(plain.state_as_update())
    assert peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]["2:0"] == [0, [2, "text"]]


# --- formats, deletions, waiting edits and formulas from peers ---------------------------------------------------


def fill_of(replica, cell):
    """The solid fill a save gives `cell`, as openpyxl reads it (None without one)."""
    sheet = openpyxl.load_workbook(io.BytesIO(replica.save()))["Data"]
    fill = sheet[cell].fill
    return fill.fgColor.rgb if fill.fill_type == "solid" else None


def sheet_map(replica, name, key="sheet:0"):
    doc = pycrdt.Doc()
    doc.apply_update(replica.state_as_update())
    return doc.get("xlsx:sheets", type=pycrdt.Map)[key][name].to_py()


def catalog(replica):
    doc = pycrdt.Doc()
    doc.apply_update(replica.state_as_update())
    return doc.get("xlsx:cell-formats", type=pycrdt.Map).to_py()


def edit(replica, change):
    """Runs `change` on one of our replicas; returns the update it made."""
    vector = replica.state_vector()
    change(replica)
    return replica.diff(vector)


def row_style_before_its_format(book):
    """A style naming a format whose entry another replica wrote arrives first: it shows the default format until
    the entry integrates, as a pycrdt peer holds it; a late joiner takes a pycrdt state holding only the style."""
    creator, reuser = open_replica(book, 91), open_replica(book, 92)
    created = edit(creator, lambda r: r.set_style("Data", "A1", fill_color="#ff0000"))
    reuser.apply_update(created)
    reused = edit(reuser, lambda r: r.set_style("Data", "A2", fill_color="#ff0000"))
    assert set(catalog(reuser)) - set(catalog(open_replica(book, 90))), "the format entry lives in the catalog"
    replica = open_replica(book, 93)
    assert deliver(replica, reused)
    assert fill_of(replica, "A2") is None
    peer = pycrdt.Doc()
    peer.apply_update(open_replica(book, 94).state_as_update())
    peer.apply_update(reused)
    joiner = open_replica(book, 95)
    assert deliver(joiner, peer.get_update())
    assert fill_of(joiner, "A2") is None
    for late in (replica, joiner):
        deliver(late, created)
        assert fill_of(late, "A1") == fill_of(late, "A2") == "FFFF0000"
        assert late.state_vector() == reuser.state_vector()
        assert sheet_map(late, "styles") == sheet_map(reuser, "styles")


def row_equal_formats_then_redo(book):
    """Two replicas give cells the same fill at once (one copy of the format entry wins), a third types a cell
    after both; the first takes the third's update before the second's, then redoes its fill: the redo restores
    the whole step, resolving to the surviving entry."""
    a, b, c = (open_replica(book, client) for client in (101, 102, 103))
    fill_a = edit(a, lambda r: r.set_style("Data", "A3", fill_color="#00ff00"))
    fill_b = edit(b, lambda r: r.set_style("Data", "B3", fill_color="#00ff00"))
    undone = edit(a, lambda r: r.undo())
    c.apply_update(fill_a), c.apply_update(fill_b), c.apply_update(undone)
    typed = edit(c, lambda r: r.set("Data", "C3", "5"))
    deliver(a, typed)
    redone = a.redo()
    assert redone.applied
    deliver(a, fill_b)
    assert fill_of(a, "A3") == fill_of(a, "B3") == "FF00FF00"
    for peer_update in (redone and a.diff(c.state_vector()),):
        deliver(c, peer_update)
    deliver(c, fill_b)
    assert c.state_vector() == a.state_vector() and fill_of(c, "A3") == "FF00FF00"
    assert sheet_map(c, "styles") == sheet_map(a, "styles") and catalog(c) == catalog(a)


def row_deletions_alone(book):
    """A peer's update whose only effect is deleting a style entry naming the default format, or an unused format
    entry, integrates as pycrdt integrates it."""
    replica = open_replica(book, 111)
    start = replica.state_as_update()
    editor = Editor(start, 112)
    default_id = next(key for key, text in catalog(replica).items() if text == min(catalog(replica).values(), key=len))
    styled = editor.write(lambda d: d.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["styles"].__setitem__(
        "5:2", default_id))
    deliver(replica, styled)
    # Between two of our replicas: undoing the bold of a cell that had no style removes its entry, and nothing
    # else.
    other = open_replica(book, 114)
    deliver(other, styled)
    deliver(other, edit(replica, lambda r: r.set_style("Data", "C7", bold=True)))
    assert "6:2" in sheet_map(other, "styles")
    unbolded = edit(replica, lambda r: r.undo())
    vector = other.state_vector()
    assert deliver(other, unbolded).applied
    assert other.state_vector() == vector and "6:2" not in sheet_map(other, "styles")
    assert sheet_map(other, "styles") == sheet_map(replica, "styles")
    editor.doc.apply_update(replica.state_as_update())
    unused = next(key for key in catalog(replica) if key not in catalog(open_replica(book, 113)))
    cleared = editor.write(lambda d: d.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["styles"].pop("5:2"))
    dropped = editor.write(lambda d: d.get("xlsx:cell-formats", type=pycrdt.Map).pop(unused))
    for update in (cleared, dropped):
        vector = replica.state_vector()
        assert deliver(replica, update).applied
        assert replica.state_vector() == vector
    assert "5:2" not in sheet_map(replica, "styles") and unused not in catalog(replica)
    assert sheet_map(replica, "styles") == editor.doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["styles"].to_py()


def row_waiting_edits_travel_with_the_state(book):
    """An update that waits travels in the state: a pycrdt peer and one of our replicas joined from it hold the
    waiting edit once only its predecessor arrives."""
    source = open_replica(book, 121)
    editor = Editor(source.state_as_update(), 122)
    first, second = editor.set_number(0, 0, 5), editor.set_number(2, 1, 7)
    replica = open_replica(book, 123)
    deliver(replica, second, waiting={"2:1"})
    peer = pycrdt.Doc()
    peer.apply_update(replica.state_as_update())
    joiner = open_replica(book, 124)
    deliver(joiner, replica.state_as_update(), waiting={"2:1"})
    peer.apply_update(first)
    deliver(joiner, first)
    assert peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]["2:1"] == [0, [1, 7.0]]
    assert joiner.value("Data", "B3") == 7
    assert sheet_map(joiner, "contents") == peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py()


def row_formula_that_does_not_parse(book):
    """A peer's formula that does not parse is the text it was typed as, as a local one is."""
    replica = open_replica(book, 131)
    editor = Editor(replica.state_as_update(), 132)
    deliver(replica, editor.set_raw("6:2", [1, "SUM((", [0]]))
    replica.set("Data", "C8", "=SUM((")
    local = open_replica(book, 133)
    local.set("Data", "C7", "=SUM((")
    for workbook, cell in ((replica, "C7"), (replica, "C8"), (local, "C7")):
        assert workbook.formula("Data", cell) is None and workbook.value("Data", cell) == "=SUM(("


FORMAT_ROWS = [row_style_before_its_format, row_equal_formats_then_redo, row_deletions_alone,
               row_waiting_edits_travel_with_the_state, row_formula_that_does_not_parse]


@pytest.mark.parametrize("row", FORMAT_ROWS, ids=["style before its format", "equal formats then redo",
                                                   "deletions alone", "waiting edits travel", "formula not parsing"])
def test_formats_deletions_and_waiting_edits_keep_the_invariants(book, row):
    row(book)


def test_plain_workbook_writes_the_document_a_replica_writes(book):
    """A workbook opened without a client id writes, over the file's values and formulas, the document a replica
    under the same client id writes, byte for byte, also after undoing single-cell overwrites; a formula typed
    again is no step on either."""
    plain = cx.Workbook.open(book)
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    for workbook in (plain, replica):
        workbook.set("Data", "A1", "42")
        workbook.set("Data", "B1", "=A1*3")
        workbook.set("Data", "A2", "x")
        assert not workbook.set("Data", "B1", "=A1*3").applied
    assert plain.history().undo_depth == replica.history().undo_depth == 3
    assert plain.state_as_update() == replica.state_as_update()
    for _ in range(2):
        plain.undo(), replica.undo()
        assert plain.state_as_update() == replica.state_as_update()
    assert decoded_cells(plain) == decoded_cells(replica)


@pytest.mark.parametrize("steps", [
    [[("A1", "42"), ("A2", "x"), ("D4", "=A1+1")]],
    [[("B1", "7")], [("A2", "x"), ("E5", "=A2*3")]],
    "percent",
], ids=["set_many over values with a new formula", "two set_many steps", "number format"])
def test_plain_undo_and_redo_write_the_document_a_replica_writes(book, steps):
    """Undoing and redoing multi-cell and number-format steps leaves a plain workbook's document byte for byte
    the one a replica under the same client id holds."""
    plain = cx.Workbook.open(book)
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    for workbook in (plain, replica):
        if steps == "percent":
            workbook.set_number_format("Data", "A1:B2", "percent")
        else:
            for edits in steps:
                workbook.set_many("Data", edits)
    depth = replica.history().undo_depth
    assert plain.history().undo_depth == depth
    for call in ["undo"] * depth + ["redo"] * depth:
        assert getattr(plain, call)().applied and getattr(replica, call)().applied
        assert plain.state_as_update() == replica.state_as_update(), call
    assert decoded_cells(plain) == decoded_cells(replica)


# A peer's format entry holding a character XML cannot carry would leave every later save failing.
UNSAVABLE_FORMATS = [
    ("font name", lambda entry: dict(entry, font=dict(entry["font"], name="Ar\x01ial"))),
    ("number format", lambda entry: dict(entry, numberFormat={"kind": "custom", "pattern": '0"\x01"'})),
]


@pytest.mark.parametrize("spoil", [case[1] for case in UNSAVABLE_FORMATS], ids=[case[0] for case in UNSAVABLE_FORMATS])
def test_a_peer_format_with_a_control_character_is_refused(book, spoil):
    replica = open_replica(book, 121)
    edit(replica, lambda r: r.set_style("Data", "A1", font_family="Arial"))
    entry = json.loads(catalog(replica)[sheet_map(replica, "styles")["0:0"]])
    # The entry is written as a pycrdt peer writes one, keyed by the digest of its text.
    text = json.dumps(spoil(entry), separators=(",", ":"))
    key = hashlib.sha256(text.encode()).hexdigest()
    editor = Editor(replica.state_as_update(), 122)

    def write(doc):
        doc.get("xlsx:cell-formats", type=pycrdt.Map)[key] = text
        doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["styles"]["1:0"] = key

    update = editor.write(write)
    before, saved = snapshot(replica), replica.save()
    with pytest.raises(cx.CollaborativeStateError, match="U\\+0001"):
        replica.apply_update(update)
    assert snapshot(replica) == before
    assert replica.save() == saved
