"""Conditional aggregates comparing a column with numbers, their positions picked by a label, keep what they sort
from one recalculation to the next: after random edits of the labels (to a label a criterion picks, to one none
picks, padded, emptied, a number), of the numbers compared and of the amounts summed, every formula equals a fresh
`open_recalculated` of the save, on one and four threads. So do sums whose criteria are cells, after an amount edited
where their criteria hold or fail, from a plain open and a calculated one, within the budget and past it."""
import io
import random

import pytest
from test_recalc_budget import write_products

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 400
LABELS = ["g0", "g1", "g2", "G1", " g1", "h1"]
# (formula with {r} for the data's last row): label criteria of each kind, the number comparisons after the label
# or before it, counts, sums, means and extremes.
FORMULAS = [
    'COUNTIFS($A$2:$A${r},"g1",$B$2:$B${r},">="&50)',
    'COUNTIFS($A$2:$A${r},"g1",$B$2:$B${r},"<"&30)',
    'SUMIFS($C$2:$C${r},$A$2:$A${r},"g1",$B$2:$B${r},">"&20,$B$2:$B${r},"<="&80)',
    'SUMIFS($C$2:$C${r},$B$2:$B${r},">="&40,$A$2:$A${r},"g2")',
    'SUMIFS($C$2:$C${r},$A$2:$A${r},"g*",$B$2:$B${r},">="&10)',
    'COUNTIFS($A$2:$A${r},"<>g0",$B$2:$B${r},"<"&60)',
    'SUMIFS($C$2:$C${r},$A$2:$A${r},"",$B$2:$B${r},">"&0)',
    'AVERAGEIFS($C$2:$C${r},$A$2:$A${r},"g0",$B$2:$B${r},">="&25)',
    'MAXIFS($C$2:$C${r},$A$2:$A${r},"g1",$B$2:$B${r},"<"&70)',
    'MINIFS($C$2:$C${r},$A$2:$A${r},"g2",$B$2:$B${r},">"&5)',
    'COUNTIFS($A$2:$A${r},"h?",$B$2:$B${r},">="&0)',
    'SUMIFS($C$2:$C${r},$A$2:$A${r},1,$B$2:$B${r},"<"&90)',
]


def written_book(write_row, formulas, column):
    """Rows 2 to ROWS + 1 of sheet S from write_row(sheet, row), and each formula twice down `column` from the top, so
    that the second asks for what the first sorted."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet("S")
    for r in range(1, ROWS + 1):
        write_row(ws, r)
    for k, form in enumerate(formulas + formulas):
        ws.write_formula(k, column, "=" + form.format(r=ROWS + 1), None, 0)
    wb.close()
    return out.getvalue()


def book_bytes(rng):
    def row(ws, r):
        ws.write_string(r, 0, rng.choice(LABELS))
        if rng.random() < 0.05:
            ws.write_string(r, 1, "n/a")
        else:
            ws.write_number(r, 1, rng.randint(0, 100))
        ws.write_number(r, 2, rng.randint(-50, 500) / 4)

    return written_book(row, FORMULAS, 5)


def label_input(rng):
    return rng.choice(LABELS + ["g3", "", "7", "1", "G2"])


def values(book):
    return [book.value("S", f"F{k + 1}") for k in range(2 * len(FORMULAS))]


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("seed", range(3))
def test_random_edits_under_criteria_orders_agree_with_the_twin(seed, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(seed)
    book = cx.Workbook.open_recalculated(book_bytes(rng))
    for step in range(30):
        roll = rng.random()
        row = rng.randint(2, ROWS + 1)
        if roll < 0.7:
            edits = [("S", f"A{row}", label_input(rng))]
        elif roll < 0.8:
            edits = [("S", f"B{row}", str(rng.randint(0, 100)))]
        elif roll < 0.9:
            edits = [("S", f"C{row}", str(rng.randint(0, 400)))]
        else:
            edits = [(f"A{rng.randint(2, ROWS + 1)}", label_input(rng)) for _ in range(3)]
        if roll < 0.9:
            book.set(*edits[0])
        else:
            book.set_many("S", edits)
        twin = cx.Workbook.open_recalculated(book.save())
        assert values(book) == values(twin), (seed, step, edits)
        assert book.last_calculation().limited == 0


# Keys of few values (long runs of equal numbers), amounts that are exact quarters, tenths that are not, and errors;
# criteria whose picking range is also the range summed or compared.
SHARED_FORMULAS = [
    'SUMIFS($C$2:$C${r},$A$2:$A${r},"g1",$B$2:$B${r},">="&2)',
    'COUNTIFS($A$2:$A${r},"g1",$B$2:$B${r},"<"&3)',
    'AVERAGEIFS($C$2:$C${r},$A$2:$A${r},"g2",$B$2:$B${r},">"&0)',
    'MAXIFS($C$2:$C${r},$A$2:$A${r},"g1",$B$2:$B${r},">="&0)',
    'SUMIFS($D$2:$D${r},$A$2:$A${r},"g2",$B$2:$B${r},"<="&4)',
    'SUMIFS($D$2:$D${r},$D$2:$D${r},"<>5",$B$2:$B${r},">="&1)',
    'COUNTIFS($B$2:$B${r},"<>3",$B$2:$B${r},">="&1)',
    'SUMIFS($C$2:$C${r},$E$2:$E${r},"<>0",$E$2:$E${r},"<"&4)',
]


def shared_book_bytes(rng):
    def row(ws, r):
        ws.write_string(r, 0, rng.choice(["g1", "g2", "g1 "]))
        ws.write_number(r, 1, rng.randint(0, 5))
        roll = rng.random()
        if roll < 0.03:
            ws.write_formula(r, 2, "=NA()", None, "#N/A")
        elif roll < 0.3:
            ws.write_number(r, 2, rng.randint(0, 90) / 10)
        else:
            ws.write_number(r, 2, rng.randint(-40, 400) / 4)
        ws.write_number(r, 3, rng.randint(0, 9))
        ws.write_number(r, 4, rng.randint(0, 6))

    return written_book(row, SHARED_FORMULAS, 6)


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("seed", range(3))
def test_label_edits_over_equal_keys_and_shared_ranges_agree_with_the_twin(seed, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(100 + seed)
    book = cx.Workbook.open_recalculated(shared_book_bytes(rng))
    cells = [f"G{k + 1}" for k in range(2 * len(SHARED_FORMULAS))]
    for step in range(40):
        row = rng.randint(2, ROWS + 1)
        column = rng.choice("AAAADDEE")
        if column == "A":
            text = rng.choice(["g1", "g2", "g1 ", "", "7"])
        else:
            text = str(rng.randint(0, 9))
        book.set("S", f"{column}{row}", text)
        twin = cx.Workbook.open_recalculated(book.save())
        assert [book.value("S", c) for c in cells] == [twin.value("S", c) for c in cells], (seed, step, column, row, text)


# A grid of sums on sheet G over the rows of S, each criterion a cell of the grid (its row's label, its column's
# criterion): whole columns and bounded ranges, sums, means and extremes, one criterion written as an expression,
# sums beside another read of the summed cells, and counts of two criteria over one column. An amount edited where
# the criteria fail changes none of them; nor does a key edited where the other criteria fail.
GRID_CRITERIA = ["g1", ">=50", "n/a", 7]
GRID_FORMULAS = [
    "SUMIFS(S!$C:$C,S!$A:$A,$A{r},S!$B:$B,{c}$1)",
    "AVERAGEIFS(S!$C$2:$C$401,S!$A$2:$A$401,$A{r},S!$B$2:$B$401,{c}$1)",
    "SUMIF(S!$A:$A,$A{r},S!$C:$C)+COUNTIFS(S!$A:$A,$A{r},S!$B:$B,{c}$1)",
    "MAXIFS(S!$C:$C,S!$A:$A,$A{r},S!$B:$B,\">=\"&{c}$2)",
    "MINIFS(S!$C$2:$C$401,S!$B$2:$B$401,{c}$1,S!$A$2:$A$401,$A{r})",
    "SUMIFS(S!$C:$C,S!$A:$A,$A{r})-SUM(S!$C$2:$C$9)",
    "COUNTIFS(S!$B:$B,\">=20\",S!$B:$B,\"<60\",S!$A:$A,$A{r})+COUNTIFS(S!$A:$A,{c}$1,S!$B:$B,\"<\"&{c}$2)",
]


def grid_book_bytes(rng, over_budget):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet("S")
    for r in range(1, ROWS + 1):
        ws.write_string(r, 0, rng.choice(LABELS))
        if rng.random() < 0.05:
            ws.write_string(r, 1, "n/a")
        else:
            ws.write_number(r, 1, rng.randint(0, 100))
        ws.write_number(r, 2, rng.randint(-50, 500) / 4)
    grid = wb.add_worksheet("G")
    for k, criterion in enumerate(GRID_CRITERIA):
        (grid.write_string if isinstance(criterion, str) else grid.write_number)(0, 1 + k, criterion)
        grid.write_number(1, 1 + k, 10 * k)
    for i, label in enumerate(LABELS):
        r = 3 + i * len(GRID_FORMULAS)
        for j, form in enumerate(GRID_FORMULAS):
            grid.write_string(r + j - 1, 0, label)
            for k in range(len(GRID_CRITERIA)):
                grid.write_formula(r + j - 1, 1 + k, "=" + form.format(r=r + j, c="BCDE"[k]), None, 0)
            grid.write_formula(r + j - 1, 5, f"=SUM(B{r + j}:E{r + j})", None, 0)
    if over_budget:
        write_products(wb.add_worksheet("P"), data_rows=5000, products=2000)
    wb.close()
    return out.getvalue()


def grid_values(book):
    return [[v.code if isinstance(v, cx.CellError) else v for v in row] for row in book.values("G")]


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("opening", ["open", "open_recalculated"])
@pytest.mark.parametrize("over_budget", [False, True])
def test_amount_and_key_edits_under_sums_of_criteria_cells_agree_with_the_twin(over_budget, opening, threads,
                                                                                monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(f"grid-{over_budget}-{opening}")
    book = getattr(cx.Workbook, opening)(grid_book_bytes(rng, over_budget))
    last_label = 2 + len(LABELS) * len(GRID_FORMULAS)
    for step in range(8 if over_budget else 40):
        roll = rng.random()
        row = rng.randint(2, ROWS + 1)
        if roll < 0.5:
            book.set("S", f"C{row}", rng.choice([str(rng.randint(-50, 500) / 4), "x", "", "=1/0"]))
        elif roll < 0.65:
            book.set("S", f"A{row}", label_input(rng))
        elif roll < 0.75:
            book.set("S", f"B{row}", rng.choice([str(rng.randint(0, 100)), "7", "n/a"]))
        elif roll < 0.85:
            # A row's label and amount at once: the amount's row leaves one sum and joins another.
            book.set_many("S", [(f"A{row}", label_input(rng)), (f"C{row}", str(rng.randint(0, 90)))])
        elif roll < 0.93:
            book.set("G", f"A{rng.randint(3, last_label)}", label_input(rng))
        else:
            book.set("G", f"{rng.choice('BCDE')}1", rng.choice(["<30", "g1", "7", "n/a", ">=50"]))
        twin = cx.Workbook.open_recalculated(book.save())
        assert grid_values(book) == grid_values(twin), (step, roll, row)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_proposed_label_edits_leave_the_orders_true(threads, monkeypatch):
    """A proposal calculates its label edits in place and puts the labels back: the orders they moved move back, so
    the edits after it, and its acceptance, equal a fresh open of the save."""
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(7)
    book = cx.Workbook.open_recalculated(shared_book_bytes(rng))
    cells = [f"G{k + 1}" for k in range(2 * len(SHARED_FORMULAS))]
    for step in range(12):
        rows = rng.sample(range(2, ROWS + 2), 2)
        edits = [("S", f"A{r}", rng.choice(["g1", "g2", "g1 "])) for r in rows]
        shown = [book.value("S", c) for c in cells]
        proposal = book.propose("agent", edits)
        assert [book.value("S", c) for c in cells] == shown, step
        if step % 3 == 0:
            book.accept_proposal(proposal.id)
        else:
            book.reject_proposal(proposal.id)
        book.set("S", f"A{rng.randint(2, ROWS + 1)}", rng.choice(["g1", "g2", "g1 "]))
        twin = cx.Workbook.open_recalculated(book.save())
        assert [book.value("S", c) for c in cells] == [twin.value("S", c) for c in cells], step
