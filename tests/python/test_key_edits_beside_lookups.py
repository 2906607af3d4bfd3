"""An edit of a key reaches only the lookups and criteria over its column that seek its old or new value; whatever
keys it edits, every cell equals the same cell of `open_recalculated` over the saved bytes. Random key edits (to and
from values sought or not, duplicates before and after an answer, text against number keys, texts differing in case,
blanks, errors as keys), now and then with the sought cells or amounts, over exact VLOOKUP, INDEX/MATCH, XLOOKUP both
ways, COUNTIF, SUMIFS and criteria of their own; from `open` and `open_recalculated`, on one thread and on four, and
beside products that run the recalculation's budget out."""
import io
import random

import pytest
from test_recalc_budget import write_products

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEET = "S"
KEYS = 150  # past the size from which a range's values are indexed
LOOKUPS = 60
LAST = KEYS + 1
FORMULAS = [
    "=VLOOKUP(D{r},$A$2:$B${last},2,FALSE)",
    "=INDEX($B$2:$B${last},MATCH(D{r},$A$2:$A${last},0))",
    '=XLOOKUP(D{r},$A$2:$A${last},$B$2:$B${last},"none")',
    '=XLOOKUP(D{r},$A$2:$A${last},$B$2:$B${last},"none",0,-1)',
    "=COUNTIF($A$2:$A${last},D{r})",
    "=SUMIFS($B$2:$B${last},$A$2:$A${last},D{r})",
    '=COUNTIF($A$2:$A${last},"k*")+COUNTIF($A$2:$A${last},">40")',
    '=COUNTIF($A$2:$A${last},">"&D{r})',
]
COLUMNS = "EFGHIJKL"


def key_value(rng):
    roll = rng.random()
    if roll < 0.6:
        return rng.randint(1, 50)
    if roll < 0.85:
        return rng.choice(["k1", "K1", "k2", "Kay", "k30"])
    return None


def book_bytes(over_budget=False):
    rng = random.Random(7)
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    for r in range(2, LAST + 1):
        v = key_value(rng)
        if isinstance(v, int):
            ws.write_number(r - 1, 0, v)
        elif isinstance(v, str):
            ws.write_string(r - 1, 0, v)
        ws.write_number(r - 1, 1, r * 1.5)
    ws.write_formula(9, 0, "=NA()", None, 0)
    for r in range(2, LOOKUPS + 2):
        sought = key_value(rng) if r % 5 else rng.randint(60, 90)
        if isinstance(sought, int):
            ws.write_number(r - 1, 3, sought)
        elif isinstance(sought, str):
            ws.write_string(r - 1, 3, sought)
        for c, form in zip(COLUMNS, FORMULAS):
            ws.write_formula(f"{c}{r}", form.format(r=r, last=LAST), None, 0)
    if over_budget:
        write_products(wb.add_worksheet("Products"))
    wb.close()
    return out.getvalue()


@pytest.fixture(scope="module")
def plain_bytes():
    return book_bytes()


@pytest.fixture(scope="module")
def budget_bytes():
    return book_bytes(over_budget=True)


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def cells(book):
    return {f"{c}{r}": plain(book.value(SHEET, f"{c}{r}")) for r in range(2, LOOKUPS + 2) for c in "D" + COLUMNS}


def sought_now(book, rng):
    """A value some lookup seeks now, as written or in another case."""
    v = book.value(SHEET, f"D{rng.randint(2, LOOKUPS + 1)}")
    if isinstance(v, str) and rng.random() < 0.5:
        return v.swapcase()
    return "" if v is None else str(int(v)) if isinstance(v, float) and v.is_integer() else str(v)


def key_text(book, rng):
    roll = rng.random()
    if roll < 0.35:
        return sought_now(book, rng)
    if roll < 0.55:
        return str(rng.randint(100, 200))  # sought by none
    if roll < 0.7:
        return rng.choice(["k1", "KAY", "zz", "k7x"])
    if roll < 0.8:
        return ""
    if roll < 0.9:
        return rng.choice(["#N/A", "#DIV/0!"])
    return str(rng.randint(1, 50))


def random_key_edits(book, seed, steps, check_limited=False):
    rng = random.Random(seed)
    for step in range(steps):
        roll = rng.random()
        key = f"A{rng.randint(2, LAST)}"
        if roll < 0.75:
            text = key_text(book, rng)
            book.set(SHEET, key, text)
            note = ("set", key, text)
        elif roll < 0.9:
            # The key and a sought cell in one edit.
            pairs = [(key, key_text(book, rng)), (f"D{rng.randint(2, LOOKUPS + 1)}", key_text(book, rng))]
            book.set_many(SHEET, pairs)
            note = ("set_many", pairs)
        else:
            cell = rng.choice([f"B{rng.randint(2, LAST)}", f"D{rng.randint(2, LOOKUPS + 1)}"])
            text = key_text(book, rng)
            book.set(SHEET, cell, text)
            note = ("set", cell, text)
        twin = cx.Workbook.open_recalculated(book.save())
        assert cells(book) == cells(twin), (seed, step, note)
        if check_limited:
            assert book.last_calculation().limited == twin.last_calculation().limited, (seed, step, note)


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("opened", ["open_recalculated", "open"])
@pytest.mark.parametrize("seed", range(2))
def test_random_key_edits_agree_with_the_twin(plain_bytes, seed, opened, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = getattr(cx.Workbook, opened)(plain_bytes)
    random_key_edits(book, f"{seed}-{opened}-{threads}", 40)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_random_key_edits_beside_a_budget_that_runs_out_agree_with_the_twin(budget_bytes, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(budget_bytes)
    assert book.last_calculation().limited > 0
    random_key_edits(book, f"budget-{threads}", 6, check_limited=True)


def test_a_sum_range_written_as_one_cell_is_reached_by_a_key_edit():
    # SUMIF reads its one-cell sum range as wide as its criteria, over the keys MATCH seeks in: an edit of a key
    # MATCH does not seek (5 to 1000, MATCH seeks 1) still moves the sum.
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out)
    sheet = book.add_worksheet(SHEET)
    for r in range(100):
        sheet.write_number(r, 0, r + 1)
        sheet.write_string(r, 1, "x" if r % 2 == 0 else "o")
    sheet.write_formula("D1", '=SUMIF(B1:B100,"x",A1)+MATCH(1,A1:A100,0)', None, 0)
    book.close()
    book = cx.Workbook.open_recalculated(out.getvalue())
    assert book.value(SHEET, "D1") == 2501
    book.set(SHEET, "A5", "1000")
    assert book.value(SHEET, "D1") == 3496
    assert cx.Workbook.open_recalculated(book.save()).value(SHEET, "D1") == 3496
