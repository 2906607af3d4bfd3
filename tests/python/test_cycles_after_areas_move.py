"""A cell on a loop of references stays on the cycle list when an edit moves the area of an array that reads
another cycle: the edit's recalculation, recalculate(), the save opened again and replicas taking the edit as an
update all show the same values and the same cells on cycles.

The workbook is array_sessions.BOOK (FILTER(A1:A6,A1:A6>2) at H1, UNIQUE(A1:A6) at F1). In every case A4 holds
=SORT(A1:A6), a cycle of its own that the FILTER and the UNIQUE read; a cell summing their areas stands on a loop
with a cell that reads itself (E1 or E2 =SUM(E1:E6)) through H3 =E1:E3. The edit changes A1:A6, so the FILTER's
area is freed, shrinks, grows or is blocked, and the cells reading it are recalculated once more after the
spill, beside the FILTER, which reads A4's cycle and is not recalculated again."""

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("pycrdt")
pytest.importorskip("xlsxwriter")

from array_sessions import BOOK, grid  # noqa: E402

LOOP = [("A4", "=SORT(A1:A6)"), ("E1", "=SUM(E1:E6)"), ("E2", "=SUM(H1:H6)"), ("H3", "=E1:E3")]

# name: (cells typed first, the edit, a cell that must end on the cycle list, if any)
CASES = {
    # The FILTER was blocked by H3 (#SPILL!); A3 = 2 leaves two rows, which fit above H3.
    "blocked spill freed": (LOOP, [("A3", "2")], "E2"),
    "area shrinks": (LOOP + [("A3", "2")], [("A5", "1")], "E2"),
    "area grows": (LOOP + [("A3", "2"), ("A5", "1")], [("A5", "5")], "E2"),
    "spill blocked again": (LOOP + [("A3", "2")], [("A3", "3")], "E2"),
    # The reader of the area comes before the FILTER's anchor by key, and the cell reading itself after it: the
    # reader resolves before it reads a cell left unresolved, and stays off the cycle.
    "reader before the anchor": ([("A4", "=SORT(A1:A6)"), ("E2", "=SUM(E1:E6)"), ("E1", "=SUM(H1:H6)"),
                                  ("H3", "=E1:E3")], [("A3", "2")], None),
    # The loop's reader sums the areas of two arrays that read A4's cycle; both areas move.
    "areas of two anchors": (LOOP[:2] + [("E2", "=SUM(F1:F6)+SUM(H1:H6)"), ("H3", "=E1:E3")], [("A3", "2")],
                             "E2"),
}


def workbook_cycles(workbook):
    """Every cell on a cycle: an edit lists the workbook's, and one of a cell nothing reads changes nothing."""
    text = "2" if workbook.value("Data", "J20") == 1 else "1"
    return sorted(workbook.set("Data", "J20", text).cycles)


def as_recalculated(workbook):
    """Values and cells on cycles, which recalculate() and the save opened again must show as well."""
    shown = grid(workbook)
    calculation = workbook.recalculate()
    assert calculation.changed == 0
    assert grid(workbook) == shown
    cycles = workbook_cycles(workbook)
    assert calculation.cycles == len(cycles)
    reopened = cx.Workbook.open_recalculated(workbook.save())
    assert (grid(reopened), workbook_cycles(reopened)) == (shown, cycles)
    return shown, cycles


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_an_edit_moving_an_area_keeps_the_loops_cells_on_the_cycle(case):
    typed, edit, looped = case
    plain = cx.Workbook.open_recalculated(BOOK)
    for a1, text in typed:
        plain.set("Data", a1, text)
    mutation = plain.set_many("Data", edit)
    listed = sorted(mutation.cycles)
    # It reads an array whose own input is a cycle, and a cell that reads it: a loop of references.
    assert looped is None or looped in listed
    want = as_recalculated(plain)
    assert listed == want[1]


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_replicas_taking_the_edit_keep_the_loops_cells_on_the_cycle(case):
    typed, edit, _ = case
    plain = cx.Workbook.open_recalculated(BOOK)
    for a1, text in typed + edit:
        plain.set("Data", a1, text)
    want = as_recalculated(plain)
    writer = cx.Workbook.open_collaborative(BOOK, client_id=31, recalculate=True)
    reader = cx.Workbook.open_collaborative(BOOK, client_id=32, recalculate=True)
    for a1, text in typed:
        writer.set("Data", a1, text)
    reader.apply_update(writer.state_as_update())
    vector = writer.state_vector()
    writer.set_many("Data", edit)
    reader.apply_update(writer.diff(vector))
    for replica in (writer, reader):
        assert as_recalculated(replica) == want
    joined = cx.Workbook.open_collaborative(BOOK, client_id=33, recalculate=True)
    joined.apply_update(reader.state_as_update())
    assert as_recalculated(joined) == want
