"""A clock that is no day (NaN, or infinite either way) is refused by every call that takes `now_serial`, with a
ValueError naming it and what it takes, before anything changes; a finite clock, negative ones included, is
taken as it comes."""

import math

import pytest
from conftest import xlsxwriter_bytes

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")


def clock_sheet(ws):
    ws.write_number("A1", 1)
    ws.write_formula("B1", "=NOW()+A1", None, 45000)


def book_bytes():
    return xlsxwriter_bytes(clock_sheet)


CALLS = {
    "open_recalculated": lambda wb, now: cx.Workbook.open_recalculated(book_bytes(), now_serial=now),
    "open_collaborative": lambda wb, now: cx.Workbook.open_collaborative(book_bytes(), recalculate=True,
                                                                         now_serial=now),
    "recalculate": lambda wb, now: wb.recalculate(now_serial=now),
    "set": lambda wb, now: wb.set("S", "A1", "5", now_serial=now),
    "set_many": lambda wb, now: wb.set_many("S", [("A1", "5")], now_serial=now),
    "propose": lambda wb, now: wb.propose("agent", [("S", "A1", "5")], now_serial=now),
    "undo": lambda wb, now: wb.undo(now_serial=now),
}
CLOCKS = [("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf)]
CASES = [(call, word, clock) for call in CALLS for word, clock in CLOCKS]


def state(wb):
    return wb.version(), wb.value("S", "A1"), wb.value("S", "B1"), len(wb.proposals()), wb.save()


@pytest.mark.parametrize("call,word,clock", CASES, ids=[f"{c}-{w}" for c, w, _ in CASES])
def test_a_clock_that_is_no_day_is_refused_and_changes_nothing(call, word, clock):
    wb = cx.Workbook.open(book_bytes())
    wb.set("S", "A1", "2", now_serial=45000.5)  # something to undo
    before = state(wb)
    with pytest.raises(ValueError) as refused:
        CALLS[call](wb, clock)
    message = str(refused.value)
    assert message.startswith(f"now_serial must be a finite number, not {word}: now_serial is the current date")
    assert state(wb) == before


def test_a_finite_clock_is_taken_as_it_comes():
    wb = cx.Workbook.open_recalculated(book_bytes(), now_serial=-0.5)
    assert wb.value("S", "B1") == 0.5
    wb.recalculate(now_serial=46000.25)
    assert wb.value("S", "B1") == 46001.25
