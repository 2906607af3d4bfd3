"""A recalculation of many formulas finds cells by their places on a sheet until a cell comes or goes: arrays that
spill amid 2,000 formulas insert and remove cells between the formulas that read single cells, spilled and not,
on the same sheet and another. After edits that grow and shrink the spills, one at a time and all at once, every
cell equals `open_recalculated` of the save, and the plain columns equal what Python computes, on one thread and
on four."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 700
EVERY = 25  # an array every this many rows
COLUMNS = "ABCDEFGH"


def workbook_bytes(inputs, sizes):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("S")
    for r in range(1, ROWS + 1):
        ws.write_number(r - 1, 0, inputs[r - 1])
        ws.write_formula(r - 1, 1, f"=A{r}*2", None, 0)
        ws.write_formula(r - 1, 2, f"=B{r}+T!A{r}", None, 0)
        if r % EVERY == 1:
            ws.write_number(r - 1, 3, sizes[r // EVERY])
            ws.write_dynamic_array_formula(r - 1, 4, r - 1, 4, f"=SEQUENCE(D{r},1,C{r},1)", None, 0)
        # Single cells read inside and below the spills, beside cells the spills insert and remove.
        ws.write_formula(r - 1, 5, f'=IF(ISNUMBER(E{r}),E{r}-C{r},"-")', None, 0)
        ws.write_formula(r - 1, 6, f"=C{r}*3+B{r}", None, 0)
        if r % 3:
            ws.write_formula(r - 1, 7, f"=G{r}-A{r}+F{max(r - 1, 1)}*0", None, 0)
    other = wb.add_worksheet("T")
    for r in range(1, ROWS + 1):
        other.write_formula(r - 1, 0, f"=S!A{r}+1", None, 0)
        other.write_formula(r - 1, 1, f"=S!G{r}+S!E{r}", None, 0)
    wb.close()
    return out.getvalue()


def assert_plain(book, inputs, note):
    for r in range(1, ROWS + 1):
        a = inputs[r - 1]
        c = a * 2 + a + 1
        assert book.value("S", f"C{r}") == c, (note, r)
        assert book.value("S", f"G{r}") == c * 3 + a * 2, (note, r)


def assert_twin(book, note):
    twin = cx.Workbook.open_recalculated(book.save())
    for sheet, columns in (("S", COLUMNS), ("T", "AB")):
        for r in range(1, ROWS + 1):
            for c in columns:
                assert book.value(sheet, f"{c}{r}") == twin.value(sheet, f"{c}{r}"), (note, sheet, c, r)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_spills_amid_many_formulas_settle_as_a_fresh_calculation(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(11)
    inputs = [rng.randint(-40, 400) for _ in range(ROWS)]
    sizes = [rng.randint(1, 6) for _ in range(ROWS // EVERY + 1)]
    book = cx.Workbook.open_recalculated(workbook_bytes(inputs, sizes))
    assert_plain(book, inputs, "opened")
    assert_twin(book, "opened")
    for step in range(4):
        # Spills grow and shrink (cells inserted and removed), one of them alone or with every input at once.
        for k in rng.sample(range(len(sizes)), 6):
            sizes[k] = rng.randint(1, 12) if step % 2 else rng.randint(1, 3)
            book.set("S", f"D{k * EVERY + 1}", str(sizes[k]))
        if step % 2 == 0:
            inputs = [rng.randint(-40, 400) for _ in range(ROWS)]
            book.set_many("S", [(f"A{r}", str(a)) for r, a in enumerate(inputs, start=1)])
        else:
            r = rng.randint(1, ROWS)
            inputs[r - 1] = rng.randint(-40, 400)
            book.set("S", f"A{r}", str(inputs[r - 1]))
        assert_plain(book, inputs, step)
        assert_twin(book, step)
