"""An array anchor on a cycle holds the value and the area its cells give it, not the ones an earlier state left:
plain workbooks typed in different orders, replicas taking the same updates in different orders, recalculate(), a
fresh join and the save opened again all show the same values, the same area (read back by openpyxl) and the same
cells on cycles. The workbook is array_sessions.BOOK: FILTER(A1:A6,A1:A6>2) at H1 spills over H1:H4."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
pytest.importorskip("pycrdt")
pytest.importorskip("xlsxwriter")

from array_sessions import BOOK, grid, honest_session, joined, parted  # noqa: E402

# A4 reads the FILTER's area, which reads A4: a cycle through the area. H3, in the area the file gave the FILTER,
# then takes a formula of its own (on the same cycle through SORT at E1).
FINAL = [("A4", "=SUM(H1:H6)"), ("H3", "=SUM(E1:E6)")]
# The same cells, reached after the FILTER had shrunk to H1:H2 when the cycle closed.
ROUNDABOUT = [("A5", "0"), ("A6", "0"), ("A4", "=SUM(H1:H6)"), ("A5", "5"), ("A6", "6"), ("H3", "=SUM(E1:E6)")]


def area_of(workbook, a1="H1"):
    """The range the save gives the array anchored at `a1`, as openpyxl reads it."""
    sheet = openpyxl.load_workbook(io.BytesIO(workbook.save()))["Data"]
    formula = sheet[a1].value
    return getattr(formula, "ref", None)


def typed(steps, kind="plain", client_id=7):
    if kind == "plain":
        workbook = cx.Workbook.open_recalculated(BOOK)
    else:
        workbook = cx.Workbook.open_collaborative(BOOK, client_id=client_id, recalculate=True)
    for a1, text in steps:
        workbook.set("Data", a1, text)
    return workbook


def settled(workbook):
    """Values, area and the count of cells on cycles, which recalculate() must leave as they are."""
    before = grid(workbook), area_of(workbook)
    calculation = workbook.recalculate()
    assert calculation.changed == 0
    assert (grid(workbook), area_of(workbook)) == before
    return before + (calculation.cycles,)


def diff_since(workbook, step):
    vector = workbook.state_vector()
    step()
    return workbook.diff(vector)


def test_the_cells_typed_decide_the_area_whatever_the_order():
    direct, roundabout = typed(FINAL), typed(ROUNDABOUT)
    want = settled(direct)
    # H3 lies in the FILTER's area as the file gave it: the anchor keeps its own cell, and holds 0.
    assert want[1] == "H1" and want[0][7 * 8] == 0
    assert settled(roundabout) == want
    for workbook in (direct, roundabout):
        assert settled(cx.Workbook.open_recalculated(workbook.save())) == want


# Who receives what, in which order: X writes A4 then H3; a peer Z shrinks the FILTER (u1) and grows it back (u3).
ORDERS = {
    "in order": ["u1", "u2", "u3", "u4"],
    "the cycle first": ["u2", "u1", "u3", "u4"],
    "growth waiting for its shrink": ["u3", "u2", "u1", "u4"],
    "growth before the cycle": ["u1", "u3", "u2", "u4"],
}


@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
def test_replicas_decide_a_cycles_array_area_by_their_document(order):
    x = cx.Workbook.open_collaborative(BOOK, client_id=21, recalculate=True)
    y = cx.Workbook.open_collaborative(BOOK, client_id=22, recalculate=True)
    z = cx.Workbook.open_collaborative(BOOK, client_id=23, recalculate=True)
    updates = {"u1": diff_since(z, lambda: z.set_many("Data", [("A5", "0"), ("A6", "0")]))}
    x.apply_update(updates["u1"])
    updates["u2"] = diff_since(x, lambda: x.set("Data", "A4", "=SUM(H1:H6)"))
    updates["u3"] = diff_since(z, lambda: z.set_many("Data", [("A5", "5"), ("A6", "6")]))
    x.apply_update(updates["u3"])
    updates["u4"] = diff_since(x, lambda: x.set("Data", "H3", "=SUM(E1:E6)"))
    for name in order:
        y.apply_update(updates[name])
    assert y.state_vector() == x.state_vector()
    want = settled(typed(FINAL))
    for workbook in (x, y, joined(y, 24)):
        assert settled(workbook) == want


# Random sessions of several replicas that once parted over a cycle's array (seeds of scripts/array_sessions.py).
@pytest.mark.parametrize("seed", [7784, 8949, 12327, 13576, 18824, 23537, 25790, 27365, 28856])
def test_random_array_sessions_that_parted_over_a_cycle(seed):
    assert honest_session(seed) is None
