"""Random references among many middling sheets, enough formulas that their order is found and their cells are
put in it on several threads, open and calculate as on one thread: every value, the changed cells, cycles and cut
cells, on 1, 4 and 7 threads. The formulas read inputs, columns to their left on any sheet (rows above and below
their own, so that the order is not the cells' own), running totals and whole columns (which the order follows
through nodes standing for runs of cells), and fail now and then; rings of cells across the sheets are cycles with
readers. Edits then give on every thread count what a fresh calculation of the saved workbook gives."""

import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

from ring_books import COLS, name, plain_values, ring_book_bytes  # noqa: E402

SHEETS = 12
ROWS = 1_100  # six formulas a row on each sheet: past the 65,536 formulas from which ordering goes on threads


def formula(rng, k, c, r):
    """Column c of sheet k reads columns before c on any sheet, or its own column above it: no cycle."""
    left = COLS[rng.randint(0, c - 1)]
    other = name(rng.randrange(SHEETS))
    below = min(ROWS, r + rng.randint(1, 40))
    kind = rng.randrange(6)
    if kind == 0:
        return f"={other}!{left}{below}*2+A{r}"
    if kind == 1:
        return f"=SUM({COLS[c]}$1:{COLS[c]}{r - 1})+{left}{r}" if r > 1 else f"={left}{r}"
    if kind == 2:
        return f"=SUM({left}{max(1, r - 3)}:{left}{below})/{rng.choice([1, 2, 0])}"
    if kind == 3:
        return f"=SUM({other}!{left}$1:{left}${ROWS})/1000+B{r}"
    if kind == 4:
        return f"=IFERROR({other}!{left}{rng.randint(1, ROWS)},-1)-{left}{r}"
    return f"=MAX({left}{r},{other}!{left}{below})"


@pytest.mark.parametrize("seed", [3])
def test_random_order_alike_on_any_thread_count_and_after_edits(seed, monkeypatch):
    data = ring_book_bytes(seed, SHEETS, ROWS, formula)
    rng = random.Random(seed + 1)
    edits = [(name(rng.randrange(SHEETS)), f"{rng.choice('AB')}{rng.randint(1, ROWS)}", str(rng.randint(0, 900)))
             for _ in range(2)]
    edits.append((name(rng.randrange(SHEETS)), f"E{rng.randint(2, ROWS)}", f"=SUM(C1:C{ROWS})/0"))
    seen = {}
    for threads in ("1", "4", "7"):
        monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
        book = cx.Workbook.open_recalculated(data)
        calc = book.last_calculation()
        opened = (plain_values(book, SHEETS), calc.changed, calc.cycles, calc.limited)
        steps = []
        for sheet, address, value in edits:
            m = book.set(sheet, address, value)
            steps.append((m.applied, m.changed, m.cycles, m.limited))
            if threads != "1":
                twin = cx.Workbook.open_recalculated(book.save())
                assert plain_values(book, SHEETS) == plain_values(twin, SHEETS), (threads, sheet, address)
        seen[threads] = (opened, steps, plain_values(book, SHEETS))
    opened = seen["1"][0]
    assert opened[1] > 65_536 and opened[2] == SHEETS, "the book calculated too little, or not its ring"
    assert all(step[1] for step in seen["1"][1]), "an edit changed no formula"
    for threads in ("4", "7"):
        for part, label in ((0, "opened"), (1, "edited"), (2, "after the edits")):
            assert seen[threads][part] == seen["1"][part], (threads, label)
