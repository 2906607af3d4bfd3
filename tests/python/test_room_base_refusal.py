"""A replica opened from a save of the room's workbook builds its document from another file: it shares no item with
the room's, and merging the two would repeat every sheet key. Either side refuses the other's document, naming the way
back (open the room's first file and apply the room's kept state), and changes nothing; that way back converges."""

import pycrdt
import pytest

from yjs_node import data_book

cx = pytest.importorskip("cindermantle_xlsx")

RECIPE = ("workbook base fingerprint does not match shared state: the update carries a document built from another "
          "workbook file than this replica's")


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "B1": "=SUM(A1:A4)"})


def room_and_save(book):
    """A room's replica that has edited, and a replica opened from its save."""
    room = cx.Workbook.open_collaborative(book, client_id=31)
    room.set("Data", "A2", "5")
    return room, cx.Workbook.open_collaborative(room.save(), client_id=32)


def fingerprint(replica):
    doc = pycrdt.Doc()
    doc.apply_update(replica.state_as_update())
    return doc.get("xlsx", type=pycrdt.Map)["baseFingerprint"]


def set_over(replica, value, whole):
    """The replica's document with its fingerprint set anew to `value`, as a peer's library writes it: the new entry
    carries only its origin (the entry it replaces). `whole`: the whole document, where that origin comes along
    (the old entry's content collected); else the one change, whose origin only the replica holds."""
    doc = pycrdt.Doc()
    doc.apply_update(replica.state_as_update())
    before = doc.get_state()
    doc.get("xlsx", type=pycrdt.Map)["baseFingerprint"] = value
    return doc.get_update() if whole else doc.get_update(before)


CASES = [
    ("a save joins the room", lambda room, saved: (saved, room.state_as_update())),
    ("the room takes a save's document", lambda room, saved: (room, saved.state_as_update())),
    ("a save joins the room, its fingerprint set anew",
     lambda room, saved: (saved, set_over(room, fingerprint(room), whole=True))),
    ("the room takes a save's document, its fingerprint set anew",
     lambda room, saved: (room, set_over(saved, fingerprint(saved), whole=True))),
    ("a save takes the room's fingerprint set over its own entry",
     lambda room, saved: (saved, set_over(saved, fingerprint(room), whole=False))),
    ("the room takes the save's fingerprint set over its own entry",
     lambda room, saved: (room, set_over(room, fingerprint(saved), whole=False))),
]


@pytest.mark.parametrize("pick", [case[1] for case in CASES], ids=[case[0] for case in CASES])
def test_a_document_of_another_file_is_refused_naming_the_way_back(book, pick):
    room, saved = room_and_save(book)
    target, update = pick(room, saved)
    state, version = target.state_as_update(), target.version()
    values = [target.value("Data", a) for a in ("A1", "A2", "A3", "B1")]
    with pytest.raises(cx.CollaborativeStateError, match="Restarting a service") as refused:
        target.apply_update(update)
    assert RECIPE in str(refused.value)
    assert target.state_as_update() == state and target.version() == version
    assert [target.value("Data", a) for a in ("A1", "A2", "A3", "B1")] == values


def varuint(n):
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | 0x80 if n else low)
        if not n:
            return bytes(out)


def test_a_waiting_entry_of_another_file_is_refused_with_what_releases_it(book):
    # A peer of the save's room sets its fingerprint anew: the entry carries only its origin, the entry it replaces.
    # The room's replica receives that change first, and it waits for the origin; then the save's document without
    # that change (its old entry deleted, so nothing in it names a fingerprint), which would release the waiting one.
    room, saved = room_and_save(book)
    peer = pycrdt.Doc(client_id=77)
    peer.apply_update(saved.state_as_update())
    before = peer.get_state()
    peer.get("xlsx", type=pycrdt.Map)["baseFingerprint"] = fingerprint(saved)
    change = peer.get_update(before)
    # Everything the peer holds but the change: a state vector naming the change's one entry.
    releasing = peer.get_update(varuint(1) + varuint(77) + varuint(1))
    room.apply_update(change)
    state, version = room.state_as_update(), room.version()
    with pytest.raises(cx.CollaborativeStateError, match="Restarting a service") as refused:
        room.apply_update(releasing)
    assert RECIPE in str(refused.value)
    assert room.state_as_update() == state and room.version() == version
    assert room.value("Data", "B1") == 6
    assert fingerprint(room) != fingerprint(saved)


def test_a_fingerprint_set_anew_to_the_rooms_own_joins(book):
    room, _ = room_and_save(book)
    joined = cx.Workbook.open_collaborative(book)
    assert joined.apply_update(set_over(room, fingerprint(room), whole=True)).applied
    assert joined.value("Data", "A2") == 5 and joined.value("Data", "B1") == 6
    assert room.apply_update(set_over(room, fingerprint(room), whole=False)).applied
    assert room.value("Data", "B1") == 6


def test_the_first_file_and_the_kept_state_rejoin_the_room(book):
    room, _ = room_and_save(book)
    kept = room.state_as_update()
    restarted = cx.Workbook.open_collaborative(book)
    assert restarted.apply_update(kept).applied
    assert restarted.value("Data", "B1") == 6
    # The two replicas are one room again: edits pass both ways.
    before = restarted.state_vector()
    restarted.set("Data", "A3", "10")
    room.apply_update(restarted.diff(before))
    before = room.state_vector()
    room.set("Data", "A4", "100")
    restarted.apply_update(room.diff(before))
    assert room.value("Data", "B1") == restarted.value("Data", "B1") == 116
    assert room.state_vector() == restarted.state_vector()
