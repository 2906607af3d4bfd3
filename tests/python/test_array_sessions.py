"""Random sessions over a workbook of array formulas (array_sessions.py says what each checks), with recorded
seeds. They found the faults the history tests pin down: spills that read by the order updates came in, cells
past an array on a cycle that kept what each replica had calculated, undo and redo that parted a plain
workbook's document from a replica's, peers' reports that left out the outputs they took away, and honest
replicas that refused each other's diffs over a hostile peer's waiting writes, and a peer's cells written straight
into the live document that a whole integration later in the same call left unsettled (the cases below, taken in
every delivery order). scripts/array_sessions.py runs the same sessions over many more seeds."""

import itertools

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
pytest.importorskip("xlsxwriter")

import array_sessions  # noqa: E402
from array_sessions import BOOK, grid, joined, parted, peer_write  # noqa: E402


@pytest.mark.parametrize("seed", range(1, 151))
def test_replicas_of_arrays_agree_with_their_joins_whatever_the_order(seed):
    assert array_sessions.honest_session(seed) is None


@pytest.mark.parametrize("recalculate", [False, True], ids=["cached", "recalculated"])
@pytest.mark.parametrize("seed", range(1, 101))
def test_a_plain_workbook_and_a_replica_answer_alike(seed, recalculate):
    assert array_sessions.twin_session(seed, recalculate) is None


# Twins that parted once (seeds of scripts/array_sessions.py): the plain workbook's undo of a removal brought back a
# later write of the same formula, which an undo had taken back, instead of the removed entry (20399); its redo found
# no entry to bring back where the one an undo deleted had merged with a later deleted one (14397); a proposal typed
# into a spill put on a cycle a sum that only read one, through a reader of another cycle its edit left aside (11286);
# the undo of a restyle whose format an undo had brought back took back the format that undo had deleted instead of
# the one the restyle replaced (61197, 61530); a replica's redo that copied the document left out of its changed
# list the outputs it took out with their array, which the plain workbook lists as the edit did (300686, 301252,
# 301275, 301533).
@pytest.mark.parametrize("recalculate", [False, True], ids=["cached", "recalculated"])
@pytest.mark.parametrize("seed", [11286, 14397, 20399, 61197, 61530, 300686, 301252, 301275, 301533])
def test_twins_that_once_parted_answer_alike(seed, recalculate):
    assert array_sessions.twin_session(seed, recalculate) is None


@pytest.mark.parametrize("seed", range(1, 151))
def test_honest_replicas_never_refuse_each_other_beside_a_hostile_peer(seed):
    assert array_sessions.hostile_session(seed) is None


# Sessions that parted once (seeds of scripts/array_sessions.py) while a peer's cells written straight into the live
# document went unsettled by a whole integration later in the same call.
@pytest.mark.parametrize("seed", [24851, 28140, 36441, 43016, 48556, 56839])
def test_replicas_of_arrays_that_once_parted_agree(seed):
    assert array_sessions.honest_session(seed) is None


def diff_since(workbook, step):
    vector = workbook.state_vector()
    step()
    return workbook.diff(vector)


def format_written_again(author, removed=None):
    """A peer's update writing the author's bold format again (a catalog entry replaced, which only the whole
    document takes) and removing the cell entry `removed`."""
    peer = pycrdt.Doc(client_id=author.client_id + 1)
    peer.apply_update(author.state_as_update())
    vector = peer.get_state()
    formats = peer.get("xlsx:cell-formats", type=pycrdt.Map)
    with peer.transaction():
        for key in [key for key in formats.keys() if '"bold":true' in formats[key]]:
            formats[key] = formats[key]
        if removed is not None:
            del peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"][removed]
    return peer.get_update(vector)


def formula_in_a_shrunk_filter():
    """X types G8, then H3 into the FILTER's area, then bolds D1; a peer writes X's new format again (which only the
    whole document takes) and removes A3, so the FILTER shrinks to H1:H3. H3's formula blocks it: #SPILL!."""
    x = cx.Workbook.open_collaborative(BOOK, client_id=31, recalculate=True)
    updates = [diff_since(x, lambda: x.set("Data", "G8", "1")),
               diff_since(x, lambda: x.set("Data", "H3", "=SUM(A1:A6*B1:B6)")),
               diff_since(x, lambda: x.set_style("Data", "D1", bold=True))]
    updates.append(format_written_again(x, removed="2:0"))
    return updates, [("A3", ""), ("H3", "=SUM(A1:A6*B1:B6)"), ("G8", "1")], lambda receiver: None


def plain_formula_over_a_typed_array():
    """The receiver types F3 as a one-cell array formula; a peer (whose write wins) types a plain F3 =E1:E3 and then
    restyles F3. The plain formula reads E3 alone: no area."""
    x = cx.Workbook.open_collaborative(BOOK, client_id=44, recalculate=True)
    updates = [diff_since(x, lambda: x.set("Data", "F3", "=E1:E3")),
               diff_since(x, lambda: x.set_style("Data", "E2:F4", bold=True))]
    return updates, [("F3", "=E1:E3")], lambda receiver: receiver.set("Data", "F3", "=INDEX(A1:A3*10,2)")


def plain_formula_over_a_typed_array_then_the_whole_document():
    """As above, the peer then bolding D1 and another peer writing that format again, which only the whole document
    takes: the plain formula, written into the live document first, still anchors no area."""
    x = cx.Workbook.open_collaborative(BOOK, client_id=44, recalculate=True)
    updates = [diff_since(x, lambda: x.set("Data", "F3", "=E1:E3")),
               diff_since(x, lambda: x.set_style("Data", "D1", bold=True))]
    updates.append(format_written_again(x))
    return updates, [("F3", "=E1:E3")], lambda receiver: receiver.set("Data", "F3", "=INDEX(A1:A3*10,2)")


CASES = {"a formula in a shrunk FILTER": formula_in_a_shrunk_filter,
         "a plain formula over a typed array": plain_formula_over_a_typed_array,
         "a plain formula over a typed array, then the whole document":
             plain_formula_over_a_typed_array_then_the_whole_document}


@pytest.mark.parametrize("name", CASES)
def test_a_peers_cells_settle_their_arrays_in_every_delivery_order(name):
    updates, typed, before = CASES[name]()
    plain = cx.Workbook.open_recalculated(BOOK)
    plain.set_many("Data", typed)
    for order in itertools.permutations(updates):
        receiver = cx.Workbook.open_collaborative(BOOK, client_id=41, recalculate=True)
        before(receiver)
        for update in order:
            receiver.apply_update(update)
        shown = grid(receiver)
        assert parted(shown, grid(plain)) == {}, order
        assert parted(shown, grid(joined(receiver, 42))) == {}, order
        assert receiver.recalculate().changed == 0 and grid(receiver) == shown
