"""An update that waits for a predecessor and turns out bad once the predecessor arrives is dropped, and the call that
brought the predecessor lists it with its error in the Mutation's `dropped`; the honest updates, the predecessor among
them, are applied, and the replica ends as a pycrdt document given only the honest updates. Another file's fingerprint
written over an entry the predecessor brings is one such update, a sheet added after a typed cell another."""

import pycrdt
import pytest

from yjs_node import clocks, data_book

cx = pytest.importorskip("cindermantle_xlsx")

FOREIGN = "workbook base fingerprint does not match shared state"


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "A2": 2, "B1": "=SUM(A1:A4)"})


def peer(state, client_id):
    doc = pycrdt.Doc(client_id=client_id)
    doc.apply_update(state)
    return doc


def change(doc, body):
    before = doc.get_state()
    with doc.transaction():
        body(doc)
    return doc.get_update(before)


def meta(doc):
    return doc.get("xlsx", type=pycrdt.Map)


def sheet(doc):
    return doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]


def cell(key, value):
    return lambda doc: sheet(doc)["contents"].__setitem__(key, [0, [1, float(value)]])


def foreign_fingerprint_over_a_coming_entry(state):
    """A room's peer writes its fingerprint anew (an entry this replica lacks until that update comes); a peer that
    took that entry writes another file's fingerprint over it (its update deletes the entry this replica holds, which
    stays until the bad entry is known bad); another peer types two cells."""
    renewer = peer(state, 21)
    fingerprint = meta(renewer)["baseFingerprint"]
    renewed = change(renewer, lambda doc: meta(doc).__setitem__("baseFingerprint", fingerprint))
    stranger = peer(state, 31)
    stranger.apply_update(renewed)
    bad = change(stranger, lambda doc: meta(doc).__setitem__("baseFingerprint", "0" * 64))
    typist = peer(state, 22)
    edits = [change(typist, cell(f"{row}:0", 10 * row)) for row in (2, 3)]
    # The bad entry first, then the second cell (waiting for the first), the first, and the renewed entry last.
    return [*edits, renewed], [bad, edits[1], edits[0], renewed], FOREIGN


def sheet_added_after_a_cell(state):
    """A peer types a cell and then adds a sheet: the sheet waits for the cell, and changes the frozen structure once
    it comes."""
    adder = peer(state, 41)
    typed = change(adder, cell("3:0", 7))

    def add(doc):
        first = sheet(doc)
        doc.get("xlsx:sheet-order", type=pycrdt.Array).append("sheet:9")
        doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:9"] = pycrdt.Map(
            {key: pycrdt.Map() if isinstance(value, pycrdt.Map) else value for key, value in first.items()}
            | {"name": "Added"})

    return [typed], [change(adder, add), typed], "frozen workbook structure"


CASES = [("another file's fingerprint over an entry that comes later", foreign_fingerprint_over_a_coming_entry),
         ("a sheet added after a cell", sheet_added_after_a_cell)]


@pytest.mark.parametrize("build", [case[1] for case in CASES], ids=[case[0] for case in CASES])
def test_a_bad_waiting_update_is_dropped_and_reported_and_the_honest_ones_apply(book, build):
    replica = cx.Workbook.open_collaborative(book, client_id=11)
    state = replica.state_as_update()
    honest, delivered, message = build(state)
    bad = delivered[0]
    dropped = []
    for update in delivered:
        answer = replica.apply_update(update)
        dropped.extend(answer.dropped)
    assert [update for update, _ in dropped] == [bad]
    assert message in dropped[0][1]
    # The same as a document given only the honest updates.
    reference = peer(state, 99)
    for update in honest:
        reference.apply_update(update)
    assert clocks(replica.state_vector()) == {client: clock for client, clock in clocks(reference.get_state()).items()
                                              if clock}
    decoded = peer(replica.state_as_update(), 98)
    assert sheet(decoded).to_py() == sheet(reference).to_py()
    assert meta(decoded).to_py() == meta(reference).to_py()
    assert replica.sheet_names == ["Data"]
    assert replica.value("Data", "B1") == sum(replica.value("Data", f"A{row}") or 0 for row in range(1, 5))
    # Nothing waits any more: a later honest update of the same peers applies at once.
    later = peer(replica.state_as_update(), 51)
    assert replica.apply_update(change(later, cell("0:0", 100))).applied
    assert replica.value("Data", "A1") == 100


def test_the_bad_update_sent_again_is_refused_on_its_own(book):
    replica = cx.Workbook.open_collaborative(book, client_id=11)
    honest, delivered, _ = foreign_fingerprint_over_a_coming_entry(replica.state_as_update())
    for update in delivered:
        replica.apply_update(update)
    state, version = replica.state_as_update(), replica.version()
    with pytest.raises(cx.CollaborativeStateError, match=FOREIGN):
        replica.apply_update(delivered[0])
    assert replica.state_as_update() == state and replica.version() == version
