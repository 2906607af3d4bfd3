"""Random steps an analyst and an agent take on one workbook (set, propose, accept, reject, undo, redo) over a
running total longer than the engine's thresholds, lookups into it and arrays, on one, two and four threads: after
every step each value is what `open_recalculated` of the save gives, a proposal changes nothing until it is
accepted, and a step's report lists only cells whose values changed."""

import io
import random

import pytest
from fresh_calculation import plain, random_steps
from test_proposals_over_long_chains import write_running_total

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEET = "S"
ROWS = 1_100  # past the lengths from which formulas go ahead of their turn and an edit runs every formula
LAST = ROWS + 1
PROBED = [f"{c}{r}" for r in list(range(1, 12)) + list(range(LAST - 5, LAST + 1)) for c in "ABCDEFGHIJ"]
PROBED += [f"B{r}" for r in range(12, LAST - 5, 37)]


def ledger():
    """A2:A{LAST} amounts, B a running total, C keys, D doubled amounts; lookups, a spill and a legacy array."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    write_running_total(ws, ROWS, "A", "B")
    for r in range(2, LAST + 1):
        ws.write_string(r - 1, 2, f"k{r}")
        ws.write_formula(r - 1, 3, f"=A{r}*2")
    ws.write_formula("E1", f'=VLOOKUP("k50",C2:D{LAST},2,FALSE)')
    ws.write_string("G1", "k10")
    ws.write_formula("F1", f'=_xlfn.XLOOKUP(G1,C2:C{LAST},B2:B{LAST},"nf")')
    ws.write_dynamic_array_formula("H1:H1", "=_xlfn.SEQUENCE(A2)")
    ws.write_formula("I1", "=SUM(H1:H10)")
    ws.write_array_formula("J1:J3", "{=A2:A4*2}")
    wb.close()
    return out.getvalue()


def edit(rng):
    row = rng.choice([2, 3, 4, 10, 50, rng.randint(2, LAST), LAST])
    return rng.choice([
        ("A", row, str(rng.randint(-3, 9))),
        ("A", row, ""),
        ("A", 2, str(rng.randint(1, 6))),  # the spill's length
        ("B", max(row, 3), f"=B{max(row, 3) - 1}+A{max(row, 3)}*2"),
        ("B", max(row, 3), f"=B{max(row, 3) - 1}+A{max(row, 3)}"),
        ("C", row, f"k{rng.choice([10, 50, row])}"),
        ("G", 1, f"k{rng.choice([3, 10, 50, LAST, LAST + 5])}"),
        ("H", 3, "7"),
        ("H", 3, ""),
    ])


def values(book):
    return {a: plain(book.value(SHEET, a)) for a in PROBED}


CASES = [(threads, seed) for threads in ("1", "2", "4") for seed in range(3)]


@pytest.mark.parametrize("threads,seed", CASES, ids=[f"{t}-threads-seed-{s}" for t, s in CASES])
def test_random_steps_leave_what_a_fresh_calculation_of_the_save_gives(threads, seed, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(ledger())

    def edits(rng):
        return [(SHEET, f"{c}{r}", t) for c, r, t in (edit(rng) for _ in range(rng.randint(1, 2)))]

    def check(step, kind, batch):
        fresh = cx.Workbook.open_recalculated(book.save())
        assert values(book) == values(fresh), (step, kind, batch)

    # An agent may not write inside an array: such a proposal is refused whole.
    random_steps(book, random.Random(f"{threads}-{seed}"), 20,
                 ["set", "propose", "propose", "accept", "reject", "undo", "redo"], edits, values, check,
                 refused=cx.XlsxError)
