"""A loop of references closed through a lookup that finds nothing (so reads none of its range's cells) decides
the same cells on a cycle, and the same values, whatever order its cells were typed or arrived in: E1 =SUM(E1:E6)
reads itself, E3 looks up a key column A lacks in a range over column B, and B2 =SUM(E1:E6) reads E1 and E3 while
E3's range holds B2. An edit of B2 that the lookup's sought key cannot meet once left the lookup unreached and
listed B2 as a reader of the cycle (#N/A) where recalculate() put it on the cycle (0).

An array formula stands on a cycle wherever a loop runs through it: B4 {=SUM(A1:A3*2)} reads A3, whose lookup of 4
finds it in A1 and answers from B1, and whose range holds B4. Typed last, B4 once took A3's answer (#VALUE!) where
recalculate() put it on the cycle (0), on replicas too."""

import io
import itertools

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

LOOKUPS = ["=VLOOKUP(4,A1:B8,2,FALSE)", "=INDEX(B1:B8,MATCH(4,A1:A8,0))", "=XLOOKUP(4,A1:A8,B1:B8)"]
CELLS = ["B2", "E1", "E3"]


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for row in range(1, 9):
        if row != 4:
            data[f"A{row}"] = row
        data[f"B{row}"] = f"k{row}"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def shown(workbook, cells=CELLS):
    return [str(workbook.value("Data", a1)) for a1 in cells]


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_every_typing_order_settles_as_recalculate(book, lookup):
    steps = [("E1", "=SUM(E1:E6)"), ("E3", lookup), ("B2", "=SUM(E1:E6)")]
    answers = set()
    for order in itertools.permutations(steps):
        for collaborative in (False, True):
            workbook = cx.Workbook.open_collaborative(book, client_id=3) if collaborative else cx.Workbook.open(book)
            for a1, text in order:
                workbook.set("Data", a1, text)
            typed = shown(workbook)
            calculation = workbook.recalculate()
            assert (typed, calculation.changed) == (shown(workbook), 0), (order, collaborative)
            answers.add((tuple(typed), calculation.cycles))
    # E1 and B2 stand on the cycle; E3 keeps the lookup's #N/A.
    assert answers == {(("0.0", "0.0", "#N/A"), 2)}


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_a_replica_taking_the_cells_one_by_one_in_any_order_settles_alike(book, lookup):
    author = cx.Workbook.open_collaborative(book, client_id=3)
    updates = []
    for a1, text in [("E1", "=SUM(E1:E6)"), ("E3", lookup), ("B2", "=SUM(E1:E6)")]:
        vector = author.state_vector()
        author.set("Data", a1, text)
        updates.append(author.diff(vector))
    for order in itertools.permutations(range(3)):
        replica = cx.Workbook.open_collaborative(book, client_id=4)
        for at in order:
            replica.apply_update(updates[at])
        assert shown(replica) == ["0.0", "0.0", "#N/A"], order
        assert replica.recalculate().cycles == 2, order


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_an_array_on_a_loop_through_a_lookup_settles_on_the_cycle_in_every_order(book, lookup):
    steps = [("A1", "4"), ("A3", lookup), ("B4", "=SUM(A1:A3*2)")]
    cells = ["A3", "B4"]
    author = cx.Workbook.open_collaborative(book, client_id=3)
    updates = []
    for a1, text in steps:
        vector = author.state_vector()
        author.set("Data", a1, text)
        updates.append(author.diff(vector))
    answers = set()
    for order in itertools.permutations(range(3)):
        plain = cx.Workbook.open(book)
        replica = cx.Workbook.open_collaborative(book, client_id=4)
        for at in order:
            plain.set("Data", *steps[at])
            replica.apply_update(updates[at])
        for workbook in (plain, replica):
            typed = shown(workbook, cells)
            calculation = workbook.recalculate()
            assert (typed, calculation.changed) == (shown(workbook, cells), 0), order
            answers.add((tuple(typed), calculation.cycles))
    assert answers == {(("k1", "0.0"), 1)}
