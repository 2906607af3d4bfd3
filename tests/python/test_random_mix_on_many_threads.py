"""Opening and calculating random mixes of formulas over three sheets, big enough that their formulas register,
their order is found and their cells are placed on several threads, gives what one thread gives: every value of
every sheet, the calculation's counts, and what a recalculation and edits then change, leave on cycles and report
as cut. Each sheet holds shared strings, numbers, formulas that fail, formulas reading the other sheets (before
and after them), running totals and short windows, fills broken now and then, and cycles."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEETS = ("Alpha", "Beta", "Gamma")
ROWS = 10_000  # seven cells a row: each sheet past the 65,536 cells from which its formulas register in runs


def mix_bytes(seed):
    rng = random.Random(seed)
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    for k, name in enumerate(SHEETS):
        ws = wb.add_worksheet(name)
        before, after = SHEETS[k - 1], SHEETS[(k + 1) % len(SHEETS)]
        # A cell reads the inputs, the column to its left, and that column or the inputs on the sheets
        # beside: no cycle but the one written below.
        fills = [
            lambda r, left: f"={left}{r}*2+{after}!A{r}",
            lambda r, left: f"=SUM({left}{max(r - 4, 1)}:{left}{r})/{rng.choice([1, 2, 0])}",
            lambda r, left: f'=IF(MOD(A{r},{rng.randint(3, 9)})=0,NA(),B{r}&"-"&{before}!B{r})',
            lambda r, left: f"=SUM({left}$1:{left}{r})-{before}!{left}{r}",
            lambda r, left: f"=LEN(B{r})+IFERROR(VALUE(MID(B{r},2,3)),-1)",
        ]
        for c in range(2, 7):
            fill = rng.choice(fills)
            for r in range(1, ROWS + 1):
                if c == 2:
                    ws.write_number(r - 1, 0, rng.randint(0, 500))
                    ws.write_string(r - 1, 1, f"k{rng.randint(0, 300)}")
                if rng.random() < 0.002:
                    fill = rng.choice(fills)
                if rng.random() < 0.01:
                    continue
                ws.write_formula(r - 1, c, fill(r, chr(ord('A') + c - 1)), None, 0)
        # A cycle through the sheet after this one.
        ws.write_formula(ROWS, 0, f"={after}!A{ROWS + 1}+1", None, 0)
    wb.close()
    return out.getvalue()


def values(book):
    return [book.values(sheet) for sheet in SHEETS]


@pytest.mark.parametrize("seed", [5, 17])
def test_random_mix_opens_and_edits_alike_on_one_thread_and_many(seed, monkeypatch):
    data = mix_bytes(seed)
    seen = {}
    for threads in ("1", "4"):
        monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
        book = cx.Workbook.open_recalculated(data)
        calc = book.last_calculation()
        opened = (values(book), calc.changed, calc.cycles, calc.limited)
        again = book.recalculate()
        steps = [(again.changed, again.cycles, again.limited)]
        for sheet, address, value in (("Alpha", "A17", "999"), ("Beta", "B9", "k7"), ("Gamma", "C3", "=1/0")):
            m = book.set(sheet, address, value)
            steps.append((m.applied, m.changed, m.cycles, m.limited))
        seen[threads] = (opened, steps, values(book))
    opened = seen["1"][0]
    assert opened[1] > 100_000 and opened[2] == len(SHEETS), "the mix calculated too little, or no cycle"
    assert any(step[1] for step in seen["1"][1][1:]), "no edit changed a formula"
    for part, label in ((0, "opened"), (1, "recalculated and edited"), (2, "after the edits")):
        assert seen["4"][part] == seen["1"][part], label
