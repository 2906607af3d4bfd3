"""Lookups and conditional aggregates over tables, enough of them that four threads evaluate them side by side
(looking into the ranges the calculation indexed and the answers it kept, which the formulas' turns then check and
take in order): the open and every edit give on four threads the values, changed cells, cycles and limited cells
that one thread gives, and each edit ends where `open_recalculated` over the saved bytes starts. Beside products that
run the calculation's budget out partway, the cut is the same on both; so it is where the products read the
criteria's results, and so are calculated after them with what their work left of the budget: an answer a helper
found but its turn did not keep would be found again at a greater cost, and the cut would move."""
import io
import random

import pytest
from test_recalc_budget import write_products

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

# Five looking formulas a row: with the products, past the formulas from which batches go side by side, in slices.
ROWS = {False: 4_200, True: 1_500, "after": 4_200}
TABLE = 60
TLAST = TABLE + 1
FORMULAS = {
    "D": '=XLOOKUP(MOD(A{r}*7,{rows})+1,$A$2:$A${last},$C$2:$C${last},"none")',
    "E": '=COUNTIFS(Table!$A$2:$A${tlast},B{r},Table!$B$2:$B${tlast},"<"&C{r})',
    "F": '=SUMIFS(Table!$B$2:$B${tlast},Table!$A$2:$A${tlast},B{r},Table!$C$2:$C${tlast},"<="&C{r})',
    "G": "=XLOOKUP(C{r},Table!$C$2:$C${tlast},Table!$B$2:$B${tlast},0,-1)",
    "H": "=IFERROR(INDEX($C$2:$C${last},MATCH(C{r}+1,$A$2:$A${last},0)),-1)",
    "I": "=IF(E{r}>F{r},D{r},E{r}+H{r})",
}

REPEATED = '=SUMIFS($C$2:$C${last},$B$2:$B${last},"="&B{r})'


def write_products_after(sheet, data_rows, products, rows):
    """Products of two columns like write_products', each shifted by a SUMIFS result of Sheet1, which it follows."""
    for row in range(1, data_rows + 1):
        sheet.write_number(f"A{row}", row % 7)
        sheet.write_number(f"B{row}", (row * 3) % 11)
    for row in range(1, products + 1):
        sheet.write_formula(f"E{row}", f"=SUMPRODUCT($A$1:$A${data_rows},$B$1:$B${data_rows}+Sheet1!J{row % rows + 2})",
                            None, 0)


def book_bytes(over_budget):
    rows = ROWS[over_budget]
    last = rows + 1
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("Sheet1")
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, r - 1)
        ws.write_string(r - 1, 1, f"c{r % 13}")
        ws.write_number(r - 1, 2, (r * 37) % 97)
        for col, form in FORMULAS.items():
            ws.write_formula(f"{col}{r}", form.format(r=r, rows=rows, last=last, tlast=TLAST), None, 0)
        if over_budget == "after":
            # 13 questions asked again and again over the rows: each answered once, then recalled.
            ws.write_formula(f"J{r}", REPEATED.format(r=r, last=last), None, 0)
    ws.write_formula("K2", "=K3+COUNTIFS(Table!$A$2:$A$61,\"c1\")", None, 0)  # a cycle through a criteria answer
    ws.write_formula("K3", "=K2+1", None, 0)
    table = wb.add_worksheet("Table")
    for k in range(2, TLAST + 1):
        table.write_string(k - 1, 0, f"c{k % 11}")
        table.write_number(k - 1, 1, (k * 53) % 250)
        table.write_number(k - 1, 2, k * 1.5)
    if over_budget == "after":
        # 7,000 products of 6,000 rows after the lookups: 84 million cells, past the budget of 84 million.
        write_products_after(wb.add_worksheet("Products"), data_rows=6000, products=7000, rows=rows)
    elif over_budget:
        # 9,000 products of 3,000 rows: 54 million cells, past the budget of the book's 18,000 formulas.
        write_products(wb.add_worksheet("Products"), data_rows=3000, products=9000)
    wb.close()
    return out.getvalue()


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def state(book):
    return [[[plain(v) for v in row] for row in book.values(sheet)] for sheet in ("Sheet1", "Table")]


def random_edits(book, rows, seed, steps, twin_check):
    """Amounts, categories and keys of rows, and cells of the table the criteria and the lookups read."""
    rng = random.Random(seed)
    last = rows + 1
    seen = []
    for step in range(steps):
        edits = []
        for _ in range(1 + step % 3):
            roll = rng.random()
            if roll < 0.3:
                edits.append(("Sheet1", f"C{rng.randint(2, last)}", str(rng.randint(0, 120))))
            elif roll < 0.5:
                edits.append(("Sheet1", f"B{rng.randint(2, last)}", f"c{rng.randint(0, 14)}"))
            elif roll < 0.65:
                edits.append(("Sheet1", f"A{rng.randint(2, last)}", str(rng.randint(1, rows + 9))))
            elif roll < 0.85:
                edits.append(("Table", f"C{rng.randint(2, TLAST)}", str(rng.randint(0, 150))))
            else:
                edits.append(("Table", f"A{rng.randint(2, TLAST)}", rng.choice(["c1", "c3", "zz", ""])))
        for sheet, address, text in edits:
            m = book.set(sheet, address, text)
            seen.append((m.applied, m.changed, m.cycles, m.limited))
        seen.append(state(book))
        if twin_check:
            twin = cx.Workbook.open_recalculated(book.save())
            assert state(twin) == state(book), (seed, step, edits)
    return seen


@pytest.mark.parametrize("over_budget", [False, True, "after"])
def test_lookups_and_criteria_on_four_and_seven_threads_give_what_one_gives(over_budget, monkeypatch):
    data = book_bytes(over_budget)
    runs = {}
    for threads in ("1", "4", "7"):
        monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
        book = cx.Workbook.open_recalculated(data)
        calc = book.last_calculation()
        assert calc.cycles == 2, threads
        if over_budget:
            # The budget runs out partway: some formulas are cut, most are not.
            assert 0 < calc.limited < 9000, threads
        else:
            assert calc.limited == 0, threads
        opened = (state(book), calc.changed, calc.cycles, calc.limited)
        # Past the budget every edit calculates the products again: two steps.
        edits = random_edits(book, ROWS[over_budget], f"edits-{over_budget}", 2 if over_budget else 5,
                             twin_check=not over_budget)
        runs[threads] = (opened, edits)
    for threads in ("4", "7"):
        assert runs[threads][0] == runs["1"][0], ("opened", threads)
        assert runs[threads][1] == runs["1"][1], ("edits", threads)
