"""Formulas that read cells spilled by arrays the order did not know the areas of (the file declares each anchor
alone) are found as readers of those cells, on one thread and in pieces on several: those that read a cell before
its spill landed are evaluated again, the others are not, and every value, area, count and list is the same on 1, 4
and 7 threads, at the open and after edits that grow and shrink the spills. Without a budget running out, the
values after the edits equal `open_recalculated` of the save; with one running out partway, the cut cells are the
same on every thread count."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

from test_dynamic_arrays_on_many_threads import assert_alike, on_threads  # noqa: E402

# About 26,000 spilled cells: past the 16,384 stores from which the readers are searched in pieces. With products
# running the budget out, fewer.
ROWS = {False: 9_000, True: 600}
BLOCK = 10
DATA = 10_000
PRODUCTS = 1_000


def book_bytes(seed, over_budget):
    rows = ROWS[over_budget]
    rng = random.Random(seed)
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("S")
    for r in range(1, rows + 1):
        ws.write_number(r - 1, 0, rng.randint(0, 40))
        # Spills across B:D or B:E; F reads two of its cells without its anchor, G reads the anchor too, H a cell of
        # the row below. Now and then content in E blocks the wider spills.
        ws.write_dynamic_array_formula(r - 1, 1, r - 1, 1, f"=SEQUENCE(1,2+MOD(A{r},3),A{r},2)", None, 0)
        if rng.random() < 0.02:
            ws.write_number(r - 1, 4, -1)
        ws.write_formula(r - 1, 5, f"=N(C{r})+N(D{r})*2", None, 0)
        ws.write_formula(r - 1, 6, f"=B{r}+COUNT(B{r}:E{r})", None, 0)
        ws.write_formula(r - 1, 7, f'=C{r + 1}&"/"&I{r}', None, 0)
        if r % BLOCK == 1:
            # Spills down I beside its block, read a few rows down.
            ws.write_dynamic_array_formula(r - 1, 8, r - 1, 8, f"=SEQUENCE(1+MOD(A{r},{BLOCK}),1,A{r})", None, 0)
        if r % BLOCK == 4:
            ws.write_formula(r - 1, 9, f"=SUM(I{r - 3}:I{r + 2})+F{r}", None, 0)
    if over_budget:
        # 1,000 products of two 10,000-row columns, the second shifted by each one's input: 20 million cells, past
        # the budget of the book's 3,500 formulas (17 million); those of the first rows read G as well.
        for r in range(1, DATA + 1):
            ws.write_number(r - 1, 23, r % 7)
            ws.write_number(r - 1, 24, (r * 3) % 11)
        for r in range(1, PRODUCTS + 1):
            ws.write_number(r - 1, 25, r)
            reader = f"+LEN(H{r})" if r <= rows else ""
            ws.write_formula(r - 1, 10, f"=SUMPRODUCT($X$1:$X${DATA},$Y$1:$Y${DATA}+Z{r}){reader}", None, 0)
    wb.close()
    return out.getvalue()


def edits(seed, rows):
    rng = random.Random(seed * 5 + 3)
    steps = [[(f"A{rng.randint(1, rows)}", str(rng.randint(0, 40)))] for _ in range(2)]
    steps.append([(f"A{r}", str(rng.randint(0, 40))) for r in range(1, rows + 1)])
    steps.append([(f"A{r}", "1") for r in range(1, rows + 1, 3)])
    return steps


@pytest.mark.parametrize("seed, over_budget", [(5, False), (9, True)])
def test_readers_of_spilled_cells_alike_on_one_thread_and_many(seed, over_budget, monkeypatch):
    rows = ROWS[over_budget]
    seen = on_threads(book_bytes(seed, over_budget), edits(seed, rows), monkeypatch, twin=not over_budget)
    opened = seen["1"][0]
    values = opened[0]
    # The readers that read before the spills landed show the spilled values (where no budget cut them).
    checked = 0
    for r in () if over_budget else range(1, rows, 97):
        row = values[r - 1]
        if row[4] == -1:
            continue
        spilled = [v for v in row[1:5] if v is not None]
        assert spilled == [row[0] + 2 * k for k in range(2 + int(row[0]) % 3)], r
        assert row[5] == spilled[1] + 2 * sum(spilled[2:3]), r
        assert row[6] == row[1] + len(spilled), r
        checked += 1
    assert over_budget or checked > 80
    assert any(str(row[1]) == "#SPILL!" for row in values), "no spill was blocked"
    if over_budget:
        assert 0 < opened[3] < 4 * rows + PRODUCTS, "the budget did not run out partway"
    else:
        assert opened[1] > 30_000 and opened[3] == 0
    assert any(len(step[1]) > rows // 2 for step in seen["1"][1]), "no edit moved the spills"
    assert_alike(seen)
