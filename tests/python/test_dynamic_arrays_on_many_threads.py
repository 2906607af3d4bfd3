"""Opening and calculating random books of dynamic arrays big enough that their formulas go side by side on several
threads gives what one thread gives: every value, every area (grown, shrunk, blocked by content into #SPILL!,
feeding itself on a cycle), the calculation's counts, and what edits then change and report. The arrays are
declared at their anchors alone, as a file gives them, beside formulas that read the cells their spills reach
without reading the anchors, so that the order cannot know those cells are theirs. After the edits every cell
equals `open_recalculated` of the save."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 3_400  # five formulas a row and four more a block: past the 16,384 from which formulas go side by side
BLOCK = 10


def book_bytes(seed, cycle):
    rng = random.Random(seed)
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("S")
    for r in range(1, ROWS + 1):
        last = min(r + BLOCK - 1, ROWS)
        ws.write_number(r - 1, 0, rng.randint(0, 60))
        ws.write_string(r - 1, 1, f"c{rng.randint(0, 5)}")
        # Across: a schedule as wide as the input says, its sort, and readers of the cells it reaches.
        ws.write_dynamic_array_formula(r - 1, 2, r - 1, 2, f"=SEQUENCE(1,1+MOD(A{r},3),A{r},-2)", None, 0)
        ws.write_formula(r - 1, 5, f'=IF(ISNUMBER(D{r}),D{r}*2,"-")&"/"&E{r}', None, 0)
        ws.write_dynamic_array_formula(r - 1, 6, r - 1, 6, f"=SORT(C{r}:E{r},1,1,TRUE)", None, 0)
        ws.write_formula(r - 1, 9, f"=LET(s,SORT(A{r}:A{last},1,-1),INDEX(s,1,1)-SUM(s)/ROWS(s))", None, 0)
        ws.write_formula(r - 1, 10, f"=H{r}+I{r}*0", None, 0)
        if r % BLOCK == 1:
            # Down: a filter, the unique categories, a sequence; readers of their cells a few rows down.
            ws.write_dynamic_array_formula(r - 1, 11, r - 1, 11, f"=FILTER(A{r}:A{last},A{r}:A{last}>30,0)", None, 0)
            ws.write_dynamic_array_formula(r - 1, 12, r - 1, 12, f"=SORT(UNIQUE(B{r}:B{last}))", None, 0)
            ws.write_dynamic_array_formula(r - 1, 13, r - 1, 13, f"=SEQUENCE(A{r}/20+1,1,A{r})", None, 0)
        if r % BLOCK == 3:
            ws.write_formula(r - 1, 14, f'=L{r}+N{r}&"|"&M{r}', None, 0)
        if rng.random() < 0.01:
            # Content in the way of a schedule or a sequence.
            ws.write_number(r - 1, rng.choice([4, 13]) if r % BLOCK == 2 else 4, -1)
    if cycle:
        # An array whose spill feeds what it reads (the run goes again with the areas it found).
        ws.write_dynamic_array_formula(0, 16, 0, 16, "=SEQUENCE(1,2,S1,1)", None, 0)
        ws.write_formula(0, 18, "=R1*2", None, 0)
    wb.close()
    return out.getvalue()


def edits(seed):
    rng = random.Random(seed * 7 + 1)
    steps = [[(f"A{rng.randint(1, ROWS)}", str(rng.randint(0, 60)))] for _ in range(3)]
    steps.append([(f"A{r}", str(rng.randint(0, 60))) for r in range(1, ROWS + 1)])
    steps.append([(f"A{r}", "41") for r in range(1, ROWS + 1, BLOCK)])
    return steps


def on_threads(data, steps, monkeypatch, twin=True):
    """For each of 1, 4 and 7 threads: the open's values and counts of sheet S, what each edit step reports, and the
    values after the steps; on four threads, with `twin`, the values after the steps equal `open_recalculated` of the
    save."""
    seen = {}
    for threads in ("1", "4", "7"):
        monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
        book = cx.Workbook.open_recalculated(data)
        calc = book.last_calculation()
        opened = (book.values("S"), calc.changed, calc.cycles, calc.limited)
        reports = []
        for step in steps:
            m = book.set_many("S", step)
            reports.append((m.applied, m.changed, m.cycles, m.limited))
        seen[threads] = (opened, reports, book.values("S"))
        if threads == "4" and twin:
            other = cx.Workbook.open_recalculated(book.save())
            assert other.values("S") == book.values("S")
    return seen


def assert_alike(seen):
    for threads in ("4", "7"):
        for part, label in ((0, "opened"), (1, "edits"), (2, "after the edits")):
            assert seen[threads][part] == seen["1"][part], (threads, label)


@pytest.mark.parametrize("seed, cycle", [(3, False), (14, True)])
def test_dynamic_arrays_open_and_edit_alike_on_one_thread_and_many(seed, cycle, monkeypatch):
    seen = on_threads(book_bytes(seed, cycle), edits(seed), monkeypatch)
    opened = seen["1"][0]
    assert opened[1] > 20_000 and (opened[2] > 0) == cycle, "the book calculated too little, or the cycle is amiss"
    assert any(row[2] == "#SPILL!" or row[13] == "#SPILL!" for row in opened[0]), "no spill was blocked"
    assert any(len(step[1]) > 1000 for step in seen["1"][1]), "no edit moved the spills"
    assert_alike(seen)
