"""Replicas of a workbook with array formulas show what their document says, however it reached them. The workbook
(xlsxwriter writes it, caching 0 in every array cell): the legacy array B2:B4 = A2:A4*2, the dynamic array
F1 = SEQUENCE(3), a merge, a table and C1 reading both arrays. Each case of the table failed once: a peer's write to
an anchor read one way on receipt and another on a join, restyles and undos that left #SPILL! on a replica where a
plain workbook kept the array, a proposal refused on an anchor, a hostile deletion that split honest replicas, and a
bad write waiting on top of another waiting one."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
xlsxwriter = pytest.importorskip("xlsxwriter")

from array_sessions import peer_write  # noqa: E402

CELLS = ["A2", "B2", "B3", "B4", "C1", "F1", "F2", "F3", "D6", "H2"]


def array_book():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    sheet = wb.add_worksheet("Data")
    sheet.write_string(0, 0, "Head")
    for row in range(1, 5):
        sheet.write_number(row, 0, row)
    sheet.write_array_formula("B2:B4", "{=A2:A4*2}", None, 0)
    sheet.write_dynamic_array_formula("F1:F3", "=SEQUENCE(3)", None, 0)
    sheet.merge_range("D6:E6", "merged")
    sheet.add_table("H1:I3", {"data": [[1, 2], [3, 4]], "columns": [{"header": "X"}, {"header": "Y"}]})
    sheet.write_formula("C1", "=COUNT(F1:F3)+SUM(B2:B4)")
    wb.close()
    return out.getvalue()


BOOK = array_book()


def values(workbook):
    return [workbook.value("Data", cell) for cell in CELLS]


def answer(mutation):
    return mutation.applied, [str(cell) for cell in mutation.changed]


def joined(workbook, client_id, recalculate=True):
    """A fresh replica that joins from the workbook's whole state."""
    fresh = cx.Workbook.open_collaborative(BOOK, client_id=client_id, recalculate=recalculate)
    fresh.apply_update(workbook.state_as_update())
    return fresh


def peer_of(workbook, client_id):
    peer = pycrdt.Doc(client_id=client_id)
    peer.apply_update(workbook.state_as_update())
    return peer


@pytest.mark.parametrize("recalculate", [False, True], ids=["cached", "recalculated"])
@pytest.mark.parametrize("entries", [{"0:5": [0, [1, 7.0]]}, {"1:1": [0, [1, 5.0]]},
                                     {"0:5": [0, [1, 7.0]], "1:1": [0, [1, 5.0]]}, {"0:5": None},
                                     {"1:5": [0, [1, 4.0]]}, {"2:1": [0, [1, 4.0]]}],
                         ids=["dynamic anchor", "legacy anchor", "both anchors", "anchor removed", "spill cell",
                              "legacy cell"])
def test_a_peers_write_reads_alike_on_receipt_join_and_reopen(entries, recalculate):
    receiver = cx.Workbook.open_collaborative(BOOK, client_id=11, recalculate=recalculate)
    update = peer_write(peer_of(receiver, 77), entries)
    receiver.apply_update(update)
    direct = cx.Workbook.open_collaborative(BOOK, client_id=12, recalculate=recalculate)
    direct.apply_update(update)
    shown = values(receiver)
    for other in (direct, joined(receiver, 13, recalculate)):
        other.recalculate()
    receiver.recalculate()
    assert values(receiver) == values(direct) == values(joined(receiver, 14)), entries
    reopened = cx.Workbook.open_recalculated(receiver.save())
    assert values(reopened) == values(receiver)
    if "0:5" in entries and entries["0:5"] is not None:
        # The anchor's new value replaces the array, whose other cells go with it.
        assert shown[CELLS.index("F1"):CELLS.index("F3") + 1] == [7.0, None, None]


def test_waiting_updates_integrate_as_a_join_reads_them():
    # Two real updates of one replica delivered in reverse: the second waits, then both integrate.
    author = cx.Workbook.open_collaborative(BOOK, client_id=21, recalculate=True)
    vector = author.state_vector()
    author.set_many("Data", [("F1", "5"), ("B2", "5")])
    first = author.diff(vector)
    vector = author.state_vector()
    # The file's formula typed back brings its legacy array back; a typed formula never spills.
    author.set("Data", "B2", "=A2:A4*2")
    author.set("Data", "F1", "=SEQUENCE(3)")
    second = author.diff(vector)
    receiver = cx.Workbook.open_collaborative(BOOK, client_id=22, recalculate=True)
    receiver.apply_update(second)
    assert values(receiver) == values(joined(receiver, 23))
    receiver.apply_update(first)
    assert values(receiver) == values(joined(receiver, 24)) == values(author)
    assert receiver.value("Data", "F2") is None and receiver.value("Data", "B3") == 4


@pytest.mark.parametrize("a1", ["F2", "G2"], ids=["spill cell", "plain cell"])
def test_a_waiting_removal_takes_a_value_typed_into_a_spill_area(a1):
    # A peer removes a value typed into the spill area before this replica has it: once the value arrives, the
    # removal takes it in the same call and the spill comes back.
    author = cx.Workbook.open_collaborative(BOOK, client_id=41, recalculate=True)
    vector = author.state_vector()
    author.set("Data", a1, "x")
    typed = author.diff(vector)
    row, col = 1, "ABCDEFG".index(a1[0])
    removal = peer_write(peer_of(author, 42), {f"{row}:{col}": None})
    receiver = cx.Workbook.open_collaborative(BOOK, client_id=43, recalculate=True)
    receiver.apply_update(removal)
    receiver.apply_update(typed)
    assert [receiver.value("Data", c) for c in ("F1", "F2", a1)] == [1, 2, None if a1 == "G2" else 2]
    assert values(receiver) == values(joined(receiver, 44))


@pytest.mark.parametrize("cells", ["F2", "F1:F3", "B3:B4", "A2:B4"])
def test_a_peers_new_format_on_array_cells_leaves_the_arrays(cells):
    # The format is new to the catalog, so the receiver's format indices move and the cells naming them are
    # restyled too: their contents, the arrays' outputs included, stay.
    author = cx.Workbook.open_collaborative(BOOK, client_id=51, recalculate=True)
    receiver = cx.Workbook.open_collaborative(BOOK, client_id=52, recalculate=True)
    shown = values(receiver)
    vector = author.state_vector()
    author.set_style("Data", cells, fill_color="#123456", bold=True)
    receiver.apply_update(author.diff(vector))
    assert values(receiver) == shown == values(author) == values(joined(receiver, 53))


def set_(cell, text):
    return lambda workbook: answer(workbook.set("Data", cell, text))


def style(cells):
    return lambda workbook: answer(workbook.set_style("Data", cells, bold=True))


def number_format(cells):
    return lambda workbook: answer(workbook.set_number_format("Data", cells, "0.00"))


def undo(workbook):
    return answer(workbook.undo())


def redo(workbook):
    return answer(workbook.redo())


def propose(cell, text, force=False):
    def call(workbook):
        proposal = workbook.propose("agent", [("Data", cell, text)])
        return [(e.address, e.before, e.after) for e in proposal.edits], answer(
            workbook.accept_proposal(proposal.id, force=force))
    return call


# Calls a plain workbook and a replica under its client id answer alike, with the same values and changed lists.
SEQUENCES = {
    "value typed into the spill area, undone": [set_("F2", "9"), undo, redo, undo],
    # F2 shows 2 once calculated: the same value typed there is still a value in the spill's way.
    "the spilled value typed into its cell, undone": [set_("F2", "2"), undo, redo, undo, redo],
    "restyle of the legacy array, undone and redone": [style("B2:B4"), undo, redo, undo],
    "restyle of the dynamic array, undone and redone": [style("F1:F3"), undo, redo],
    "number format of the array cells, undone": [number_format("B3:F3"), undo, redo],
    "dynamic anchor set, undone, redone, undone": [set_("F1", "5"), undo, redo, undo],
    "legacy anchor set, undone, redone, undone": [set_("B2", "5"), undo, redo, undo],
    "anchor restyled after its array went": [set_("F1", "5"), style("F1:F2"), undo, undo, redo],
    "proposal on the dynamic anchor": [propose("F1", "4"), undo, redo],
    "proposal on the legacy anchor, forced": [propose("B2", "=A2*3", True), undo],
    "proposal into the spill area": [propose("F3", "8"), undo],
}


@pytest.mark.parametrize("recalculate", [False, True], ids=["cached", "recalculated"])
@pytest.mark.parametrize("name", list(SEQUENCES))
def test_plain_workbook_and_replica_answer_alike(name, recalculate):
    plain = cx.Workbook.open_recalculated(BOOK) if recalculate else cx.Workbook.open(BOOK)
    replica = cx.Workbook.open_collaborative(BOOK, client_id=plain.client_id, recalculate=recalculate)
    for step, call in enumerate(SEQUENCES[name]):
        assert call(plain) == call(replica), step
        assert values(plain) == values(replica), step
        assert plain.state_as_update() == replica.state_as_update(), step
        # The replica's values are those of its document: a join reads them back. (Over the file's stale results a
        # join calculates, which a format step alone does not: compared once both calculated, below.)
        if recalculate:
            assert values(joined(replica, plain.client_id + 1)) == values(replica), step
    join = joined(replica, plain.client_id + 1)
    for workbook in (plain, replica, join):
        workbook.recalculate()
    assert values(plain) == values(replica) == values(join)
    # The arrays stand whole once their anchors hold their formulas again.
    if replica.formula("Data", "F1") == "SEQUENCE(3)" and replica.value("Data", "F2") != 9:
        replica.recalculate()
        assert [replica.value("Data", c) for c in ("F1", "F2", "F3")] == [1, 2, 3]


def test_a_proposal_on_an_anchor_does_what_set_does():
    by_set = cx.Workbook.open_collaborative(BOOK, client_id=31, recalculate=True)
    by_proposal = cx.Workbook.open_collaborative(BOOK, client_id=31, recalculate=True)
    expected = answer(by_set.set("Data", "F1", "4"))
    proposal = by_proposal.propose("agent", [("Data", "F1", "4")])
    assert [(e.address, e.after) for e in proposal.edits] == [("F1", "4")]
    assert answer(by_proposal.accept_proposal(proposal.id)) == expected
    assert values(by_proposal) == values(by_set)
    assert by_proposal.state_as_update() == by_set.state_as_update()
    # A legacy array's other cells stay refused, as set refuses them.
    with pytest.raises(cx.XlsxError, match="is filled by an array formula"):
        by_proposal.propose("agent", [("Data", "B3", "1")])


def var_uint(value):
    out = bytearray()
    while value > 0x7F:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def deletion_of(client, first, count):
    """A Yjs v1 update holding no structs and one deletion range of `client`."""
    return bytes([0, 1, client, 1, first, count])


def test_a_deletion_of_clocks_nobody_has_seen_takes_them_on_every_replica_as_on_pycrdt():
    named = cx.Workbook.open_collaborative(BOOK, client_id=101, recalculate=True)
    other = cx.Workbook.open_collaborative(BOOK, client_id=102, recalculate=True)
    reference = pycrdt.Doc(client_id=103)
    reference.apply_update(named.state_as_update())
    hostile = deletion_of(101, 0, 10)
    for target in (named, other):
        target.apply_update(hostile)
    reference.apply_update(hostile)
    vector = named.state_vector()
    named.set("Data", "A3", "20")
    edit = named.diff(vector)
    other.apply_update(edit)
    reference.apply_update(edit)
    # The named replica takes its own edit's deletion with the next update it is given, as a Yjs peer does.
    later = peer_write(peer_of(other, 104), {"6:0": [0, [1, 1.0]]})
    for target in (named, other):
        target.apply_update(later)
    reference.apply_update(later)
    expected = reference.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py()
    for target in (named, other, joined(other, 105)):
        doc = pycrdt.Doc()
        doc.apply_update(target.state_as_update())
        assert doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py() == expected
        assert target.value("Data", "A3") is None and "2:0" not in expected
    assert values(named) == values(other)
    # Honest replicas take each other's diffs.
    for a, b in ((named, other), (other, named)):
        a.apply_update(b.diff(a.state_vector()))
    assert named.state_vector() == other.state_vector() and values(named) == values(other)


@pytest.mark.parametrize("order", ["in order", "reversed"])
def test_a_bad_write_on_a_waiting_entry_is_refused_where_it_arrives(order):
    replica = cx.Workbook.open_collaborative(BOOK, client_id=61)
    peer = peer_of(replica, 62)
    missing = peer_write(peer, {"0:3": [0, [1, 1.0]]})  # delivered only at the end
    good = peer_write(peer, {"4:3": [0, [1, 2.0]]})
    bad = peer_write(peer, {"4:3": "not a cell"})
    if order == "in order":
        # The bad write's place is known from the waiting good one: refused on arrival.
        assert not replica.apply_update(good).applied
        with pytest.raises(cx.CollaborativeStateError):
            replica.apply_update(bad)
    else:
        # Nobody can tell where the bad write lands until the good one comes, which is taken: the bad one is
        # its own update's to answer for, and stays here rather than travel to peers that could tell.
        assert not replica.apply_update(bad).applied
        assert not replica.apply_update(good).applied
    # What waits is what a fresh replica takes, and a peer that holds the predecessor too.
    informed = cx.Workbook.open_collaborative(BOOK, client_id=65)
    informed.apply_update(missing)
    informed.apply_update(good)
    for hand_out in (replica.state_as_update(), replica.diff(cx.Workbook.open_collaborative(BOOK, client_id=63)
                                                                 .state_vector())):
        fresh = cx.Workbook.open_collaborative(BOOK, client_id=64)
        fresh.apply_update(hand_out)
    informed.apply_update(replica.diff(informed.state_vector()))
    # Once the predecessor comes, the good write shows and the bad one is gone.
    assert replica.apply_update(missing).applied
    assert replica.value("Data", "D5") == informed.value("Data", "D5") == 2
    assert replica.state_vector() == informed.state_vector()


GRID = [f"{col}{row}" for col in "ABCDEFGHI" for row in range(1, 8)]


def grid(workbook):
    return [workbook.value("Data", cell) for cell in GRID]


def random_edit(rng, workbook):
    cell = rng.choice(["F1", "F2", "F3", "B2", "B3", "A2", "A3", "C1", "G1", "E2", "D1"])
    roll = rng.random()
    if roll < 0.45:
        text = rng.choice(["7", "", "=SEQUENCE(3)", "=A2:A4*2", "=A2+1", "x", "=SUM(F1:F3)"])
        return lambda: workbook.set("Data", cell, text)
    if roll < 0.55:
        bold = rng.random() < 0.5
        return lambda: workbook.set_style("Data", cell, bold=bold)
    if roll < 0.6:
        return lambda: workbook.set_number_format("Data", cell, "0.00")
    if roll < 0.85:
        return workbook.undo
    return workbook.redo


@pytest.mark.parametrize("seed", range(1, 31))
def test_random_sessions_over_arrays_agree_with_every_join(seed):
    """Three replicas and a pycrdt peer writing anchors, spill cells and array cells, and now and then a hostile
    deletion of clocks a replica has not written yet; updates delivered in a random order, some twice, some only at
    the end. After every delivery the replica shows what a fresh replica joining from its whole state shows; at the
    end all take each other's diffs, agree in state vectors and values, and hold pycrdt's document."""
    rng = random.Random(seed)
    replicas = [cx.Workbook.open_collaborative(BOOK, client_id=100 * seed + i + 1, recalculate=True)
                for i in range(3)]
    peer = peer_of(replicas[0], 100 * seed + 50)
    inboxes = [[] for _ in replicas]
    sent = []

    def send(update, sender):
        sent.append(update)
        for i, inbox in enumerate(inboxes):
            if i != sender:
                inbox.append(update)

    def check(i, where):
        assert grid(replicas[i]) == grid(joined(replicas[i], 100 * seed + 70)), (seed, where, i)

    for step in range(30):
        if rng.random() < 0.08:
            named = rng.randrange(len(replicas))
            first = rng.randrange(6)
            send(bytes([0, 1]) + var_uint(100 * seed + named + 1) + bytes([1, first, rng.randrange(1, 6)]), None)
            continue
        who = rng.randrange(len(replicas) + 1)
        if who == len(replicas):
            for update in rng.sample(sent, min(2, len(sent))):
                peer.apply_update(update)
            contents = peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]
            key = rng.choice(["0:5", "1:5", "1:1", "2:1", "0:2", "3:0"])
            removal = rng.random() < 0.3 and key in contents
            send(peer_write(peer, {key: None if removal else [0, [1, float(rng.randrange(9))]]}), None)
            continue
        replica, inbox = replicas[who], inboxes[who]
        if inbox and rng.random() < 0.5:
            replica.apply_update(inbox.pop(rng.randrange(len(inbox)) if rng.random() < 0.5 else -1))
            check(who, f"step {step}")
            continue
        vector = replica.state_vector()
        try:
            random_edit(rng, replica)()
        except cx.XlsxError:
            assert replica.state_vector() == vector
            continue
        send(replica.diff(vector), who)
    for update in sent:
        peer.apply_update(update)
    expected = peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py()
    for i, replica in enumerate(replicas):
        for update in inboxes[i] + rng.sample(sent, len(sent)):
            replica.apply_update(update)
        check(i, "end")
    for replica in replicas:
        for other in replicas:
            replica.apply_update(other.diff(replica.state_vector()))
    assert all(replica.state_vector() == replicas[0].state_vector() for replica in replicas), seed
    for replica in replicas:
        doc = pycrdt.Doc()
        doc.apply_update(replica.state_as_update())
        assert doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py() == expected, seed
    assert all(grid(replica) == grid(replicas[0]) for replica in replicas), seed
