"""A value typed into a spill area is content, even when it is the value the spill shows there: it blocks the
spill (#SPILL!) and stays when the anchor later takes another formula, on a plain workbook and on a replica, by
set, set_many and an accepted proposal (seen in place or on a copy), as a fresh join of the replica's state and the
save opened again show it. The same cell typed twice in one call ends as two calls of set leave it."""

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("xlsxwriter")

from probe_module import load_probe  # noqa: E402
from relay_sessions import BOOK  # noqa: E402 (SORT(A1:A6) spills over E1:E6, 4 in E3)


def column(workbook):
    return [workbook.value("Data", f"E{row}") for row in range(1, 7)]


def shown(workbook):
    return [("error", v.code) if isinstance(v, cx.CellError) else v for v in column(workbook)]


@pytest.fixture(scope="module")
def probe():
    return load_probe()


def opened(collaborative):
    return (cx.Workbook.open_collaborative(BOOK, client_id=5, recalculate=True) if collaborative
            else cx.Workbook.open_recalculated(BOOK))


def typed(request, workbook, call, texts):
    """E3 typed with each of `texts` in turn by one call."""
    if call == "set":
        (text,) = texts
        return workbook.set("Data", "E3", text)
    if call == "set_many":
        return workbook.set_many("Data", [("E3", text) for text in texts])
    if call == "proposal on a copy":
        request.getfixturevalue("probe").proposal_roads(workbook, True)
    return workbook.accept_proposal(workbook.propose("agent", [("Data", "E3", text) for text in texts]).id)


@pytest.mark.parametrize("collaborative", [False, True], ids=["plain", "replica"])
@pytest.mark.parametrize("call", ["set", "set_many", "proposal", "proposal on a copy"])
def test_the_value_a_spill_shows_typed_into_its_cell_blocks_it(request, collaborative, call):
    workbook = opened(collaborative)
    first = shown(workbook)
    assert first[2] == 4
    mutation = typed(request, workbook, call, ["4"])
    assert mutation.applied
    assert shown(workbook) == [("error", "#SPILL!"), None, 4, None, None, None]
    workbook.set("Data", "E1", "=A4*2")
    assert shown(workbook) == [8, None, 4, None, None, None]
    again = cx.Workbook.open_recalculated(workbook.save())
    assert shown(again) == shown(workbook)
    if collaborative:
        join = cx.Workbook.open_collaborative(BOOK, client_id=6, recalculate=True)
        join.apply_update(workbook.state_as_update())
        assert shown(join) == shown(workbook)
    workbook.undo()
    workbook.undo()
    assert shown(workbook) == first


# The later write replaces the earlier one, as typing the cell again would: a value typed and then removed leaves
# the spill whole, where judging the second write by the staged first took the typed value for the spill's.
@pytest.mark.parametrize("texts", [("4", ""), ("5", ""), ("", "4"), ("4", "4")], ids="|".join)
@pytest.mark.parametrize("collaborative", [False, True], ids=["plain", "replica"])
@pytest.mark.parametrize("call", ["set_many", "proposal", "proposal on a copy"])
def test_a_spilled_cell_typed_twice_in_one_call_ends_as_two_sets_leave_it(request, call, collaborative, texts):
    one_by_one = opened(collaborative)
    for text in texts:
        one_by_one.set("Data", "E3", text)
    workbook = opened(collaborative)
    first = shown(workbook)
    mutation = typed(request, workbook, call, texts)
    assert shown(workbook) == shown(one_by_one)
    assert workbook.formulas("Data", "E1:E6") == one_by_one.formulas("Data", "E1:E6")
    assert shown(cx.Workbook.open_recalculated(workbook.save())) == shown(one_by_one)
    if collaborative:
        join = opened(True)
        join.apply_update(workbook.state_as_update())
        assert shown(join) == shown(one_by_one)
    if mutation.applied:
        workbook.undo()
    assert shown(workbook) == first
