"""Circular references give one answer whichever way a document is calculated: a local edit, a peer's update,
recalculate(), a fresh open and a fresh replica show the same values and list the same cells on cycles. A cycle's
own cells hold 0; a cell that only reads a cycle is calculated from those values."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def base(constants):
    book = openpyxl.Workbook()
    for address, value in constants.items():
        book.active[address] = value
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


COLUMN = [(f"B{r}", "=SUM(B:B)") for r in range(1, 51)]

# (name, constants, typed edits in order, values after them, cells on cycles)
CASES = [
    ("reads itself under IFERROR", {"A1": 5}, [("A2", "=IFERROR(A2,0)"), ("B1", "=SUM(A1:A3)")],
     {"A2": 0, "B1": 5}, ["A2"]),
    ("a cycle typed before a value beside it", {"A1": 1, "A2": 2},
     [("C1", "=SUM(A1:A6)"), ("D6", "=COUNT(A1:C5)"), ("A4", "=A4+1"), ("A3", "5")],
     {"A4": 0, "C1": 8, "D6": 5}, ["A4"]),
    ("two cells and a reader", {}, [("A1", "=B1"), ("B1", "=A1"), ("C1", "=A1+1")],
     {"A1": 0, "B1": 0, "C1": 1}, ["A1", "B1"]),
    ("a column summed inside itself", {}, COLUMN + [("C1", "=B1+1")],
     {"B1": 0, "B50": 0, "C1": 1}, [a for a, _ in COLUMN]),
]


def values(book, want):
    return {address: book.value(0, address) for address in want}


@pytest.mark.parametrize("name,constants,edits,want,cycles", CASES, ids=[c[0] for c in CASES])
def test_every_path_gives_one_answer(name, constants, edits, want, cycles):
    data = base(constants)
    local = cx.Workbook.open(data)
    for address, text in edits:
        edit = local.set(0, address, text)
    assert values(local, want) == want
    assert sorted(edit.cycles) == sorted(cycles)

    src = cx.Workbook.open_collaborative(data, client_id=1)
    dst = cx.Workbook.open_collaborative(data, client_id=2)
    for address, text in edits:
        mine = src.set(0, address, text)
        theirs = dst.apply_update(src.diff(dst.state_vector()))
        assert sorted(theirs.cycles) == sorted(mine.cycles), address
    assert values(src, want) == want and values(dst, want) == want
    assert sorted(theirs.cycles) == sorted(cycles)

    fresh = cx.Workbook.open_collaborative(data, client_id=3)
    fresh.apply_update(src.state_as_update())
    assert values(fresh, want) == want

    assert local.recalculate().cycles == len(cycles)
    assert values(local, want) == want
    reopened = cx.Workbook.open_recalculated(local.save())
    assert values(reopened, want) == want and reopened.last_calculation().cycles == len(cycles)
