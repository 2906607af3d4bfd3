"""A workbook whose order runs against its cells' (each row reads the rows below it on the next sheet), with more
formulas than the ordering searches in one block per thread, opens and calculates on 2, 4 and 7 threads as on one:
every value, the changed cells, the cycles and the formulas cut for their budget (a few that read too much, and
everything that reads them). Its order is kept and taken again by a recalculation and by edits, which give what a
fresh calculation of the saved workbook gives."""

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

from ring_books import COLS, name, plain_values, ring_book_bytes  # noqa: E402

SHEETS = 8
ROWS = 1_700  # six formulas a row on each sheet: about 80,000, searched in blocks of 8,192, past every window
# Looks each of ROWS keys up in a range too wide for an index, cell by cell: past one formula's budget.
HEAVY = f"SUMPRODUCT(COUNTIF($J$1:$CK$17,$A$1:$A${ROWS}))"
HEAVY_ROWS = (5, 900, ROWS - 3)


def formula(rng, k, c, r):
    """Column c of sheet k reads the rows just below it on the next sheet, the column to its left, a running
    total or a short window; the last sheet reads the first sheet's inputs alone, so only the ring is a cycle."""
    left = COLS[c - 1]
    below = min(ROWS, r + rng.randint(1, 6))
    ahead = name(k + 1) if k + 1 < SHEETS else None
    kind = rng.randrange(5)
    if k == SHEETS // 2 and c == 4 and r in HEAVY_ROWS:
        return f"={HEAVY}+{formula(rng, k, c - 1, r)[1:]}"
    if ahead is None:
        return f"={name(0)}!A{below}*{c}+{left}{r}" if c > 2 else f"={name(0)}!B{below}+A{r}"
    if kind == 0:
        return f"={ahead}!{COLS[c]}{below}+{left}{r}"
    if kind == 1:
        return f"=SUM({ahead}!{COLS[c]}{r}:{COLS[c]}{below})-B{r}"
    if kind == 2:
        return f"=SUM($A$1:A{r})/100+{ahead}!{COLS[c]}{below}" if c == 2 else f"={left}{r}*2+{ahead}!C{below}"
    if kind == 3:
        return f"=IFERROR({ahead}!{COLS[c]}{below}/(A{r}-{rng.randint(0, 9)}),-1)"
    return f"=MAX({left}{max(1, r - 3)}:{left}{r},{ahead}!{COLS[c]}{below})"


def test_cut_order_alike_on_any_thread_count_and_after_edits(monkeypatch):
    data = ring_book_bytes(11, SHEETS, ROWS, formula, inputs=(9, 50))
    edits = [(name(SHEETS - 1), "A40", "7"), (name(1), "C900", "=S2!C901*3"), (name(0), "B1200", "-4")]
    seen = {}
    for threads in ("1", "2", "4", "7"):
        monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
        book = cx.Workbook.open_recalculated(data)
        calc = book.last_calculation()
        opened = (plain_values(book, SHEETS), calc.changed, calc.cycles, calc.limited)
        again = book.recalculate()
        steps = [(again.changed, again.cycles, again.limited)]
        for sheet, address, value in edits:
            m = book.set(sheet, address, value)
            steps.append((m.applied, m.changed, m.cycles, m.limited))
        if threads == "4":
            twin = cx.Workbook.open_recalculated(book.save())
            assert plain_values(book, SHEETS) == plain_values(twin, SHEETS)
        seen[threads] = (opened, steps, plain_values(book, SHEETS))
    opened = seen["1"][0]
    assert opened[1] > 65_536 and opened[2] == SHEETS, "the book calculated too little, or not its ring"
    # The heavy formulas and their readers on the sheets before are cut; the rest are not.
    assert len(HEAVY_ROWS) <= opened[3] < 20_000, "the budget cut none, or everything"
    assert all(step[1] for step in seen["1"][1][1:]), "an edit changed no formula"
    for threads in ("2", "4", "7"):
        for part, label in ((0, "opened"), (1, "recalculated and edited"), (2, "after the edits")):
            assert seen[threads][part] == seen["1"][part], (threads, label)
