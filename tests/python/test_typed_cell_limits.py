"""set_many and propose take at most 100,000 cells a call, as agent batches and style edits do: one more is refused
with RangeError before any item is read, and nothing changes."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

LIMIT = 100_000


def book():
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = 1
    out = io.BytesIO()
    wb.save(out)
    return cx.Workbook.open(out.getvalue())


class Items:
    """A sequence that tells its length and counts the items taken from it."""

    def __init__(self, length, make):
        self.length, self.make, self.taken = length, make, 0

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        if index >= self.length:
            raise IndexError(index)
        self.taken += 1
        return self.make(index)


CALLS = [
    ("set_many", lambda wb, edits: wb.set_many("Data", edits),
     lambda k: (f"B{k + 1}", str(k)), "set_many takes at most 100000 cells, edits holds {}; split them over several calls"),
    ("propose", lambda wb, edits: wb.propose("agent", edits),
     lambda k: ("Data", f"B{k + 1}", str(k)), "propose takes at most 100000 cells, edits holds {}; split them over "
     "several calls"),
]


@pytest.mark.parametrize("name, call, item, message", CALLS, ids=[c[0] for c in CALLS])
def test_one_cell_past_the_limit_is_refused_before_any_is_read(name, call, item, message):
    wb = book()
    version, saved = wb.version(), wb.save()
    edits = Items(LIMIT + 1, item)
    with pytest.raises(cx.RangeError) as raised:
        call(wb, edits)
    assert str(raised.value) == message.format(LIMIT + 1)
    assert edits.taken == 0
    assert (wb.version(), wb.save(), wb.can_undo, wb.proposals()) == (version, saved, False, [])


@pytest.mark.parametrize("name, call, item, message", CALLS, ids=[c[0] for c in CALLS])
def test_a_sequence_without_a_length_is_stopped_past_the_limit(name, call, item, message):
    wb = book()
    taken = []

    def edits():
        for k in range(LIMIT + 5):
            taken.append(k)
            yield item(k)

    class Unsized:
        def __getitem__(self, index):
            raise IndexError(index)

        def __iter__(self):
            return edits()

    with pytest.raises(cx.RangeError) as raised:
        call(wb, Unsized())
    assert str(raised.value) == message.format("more")
    assert len(taken) == LIMIT + 1
    assert not wb.can_undo and wb.proposals() == []


def test_the_limit_itself_is_written():
    wb = book()
    mutation = wb.set_many("Data", [(f"B{k + 1}", str(k)) for k in range(LIMIT)])
    assert mutation.applied
    assert wb.value("Data", f"B{LIMIT}") == LIMIT - 1
