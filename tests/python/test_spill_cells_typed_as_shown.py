"""A value typed into a spill area is content, even when it is the value the spill shows there: it blocks the
spill (#SPILL!) and stays when the anchor later takes another formula, on a plain workbook and on a replica, by
set, set_many and an accepted proposal, as a fresh join of the replica's state and the save opened again show it."""

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("xlsxwriter")

from relay_sessions import BOOK  # noqa: E402 (SORT(A1:A6) spills over E1:E6, 4 in E3)


def column(workbook):
    return [workbook.value("Data", f"E{row}") for row in range(1, 7)]


def shown(workbook):
    return [("error", v.code) if isinstance(v, cx.CellError) else v for v in column(workbook)]


def typed(workbook, call):
    if call == "set":
        return workbook.set("Data", "E3", "4")
    if call == "set_many":
        return workbook.set_many("Data", [("E3", "4")])
    return workbook.accept_proposal(workbook.propose("agent", [("Data", "E3", "4")]).id)


@pytest.mark.parametrize("collaborative", [False, True], ids=["plain", "replica"])
@pytest.mark.parametrize("call", ["set", "set_many", "proposal"])
def test_the_value_a_spill_shows_typed_into_its_cell_blocks_it(collaborative, call):
    workbook = (cx.Workbook.open_collaborative(BOOK, client_id=5, recalculate=True) if collaborative
                else cx.Workbook.open_recalculated(BOOK))
    first = shown(workbook)
    assert first[2] == 4
    mutation = typed(workbook, call)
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
