"""An array formula that reads its own spill, directly or through another array's, is on a cycle: its anchor
shows "" and its area is emptied, the same after an edit, a recalculation, a save and `open_recalculated` of the
save, on one thread and on four; an array that reads another's spill, which reads nothing back, still follows it."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")


def book_bytes():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("S")
    # Spilled two rows, A2 makes it five, which A5 blocks, and blocked, A2 empties.
    ws.write_dynamic_array_formula(0, 0, 0, 0, "=SEQUENCE(A2+2,2)", None, 0)
    ws.write_formula("A5", "=1", None, 0)
    ws.write_number("D3", 1)
    # Each spills into what the other reads.
    ws.write_dynamic_array_formula(0, 5, 0, 5, '=SEQUENCE(IF(H2="",2,1))', None, 0)
    ws.write_dynamic_array_formula(0, 7, 0, 7, '=SEQUENCE(IF(F2="",1,2))', None, 0)
    # Reads another array's spill, which reads nothing back.
    ws.write_dynamic_array_formula(0, 9, 0, 9, "=SEQUENCE(D3+1)", None, 0)
    ws.write_dynamic_array_formula(0, 10, 0, 10, "=J1:J3*10", None, 0)
    wb.close()
    return out.getvalue()


GRID = [f"{col}{row}" for col in "ABCDEFGHIJK" for row in range(1, 7)]
CYCLES = ["A1", "F1", "H1"]


def grid(book):
    return {cell: book.value("S", cell) for cell in GRID}


def settled(book):
    values = grid(book)
    for anchor, area in (("A1", ["A2", "B1", "B2"]), ("F1", ["F2"]), ("H1", ["H2"])):
        assert values[anchor] == "", anchor
        assert all(values[cell] is None for cell in area), anchor
    assert values["A5"] == 1
    return values


@pytest.mark.parametrize("threads", ["1", "4"])
def test_arrays_reading_their_own_spills_settle_on_a_cycle_on_every_road(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(book_bytes())
    first = settled(book)
    assert [first[c] for c in ("J1", "J2", "K1", "K2", "K3")] == [1, 2, 10, 20, 0]
    again = book.recalculate()
    assert (again.changed, again.cycles) == (0, len(CYCLES))
    assert grid(book) == first
    # An edit that reaches none of the cycles reports none of their cells changed.
    mutation = book.set("S", "D3", "2")
    assert [str(c) for c in mutation.cycles] == CYCLES
    assert [str(c) for c in mutation.changed] == ["J3", "K3"]
    edited = settled(book)
    assert [edited[c] for c in ("J3", "K3")] == [3, 30]
    assert book.recalculate().changed == 0
    # Every save round stores the same values.
    saved = book.save()
    for _ in range(2):
        twin = cx.Workbook.open_recalculated(saved)
        assert grid(twin) == edited
        calc = twin.recalculate()
        assert (calc.changed, calc.cycles) == (0, len(CYCLES))
        saved = twin.save()
