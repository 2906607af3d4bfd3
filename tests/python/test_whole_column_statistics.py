"""Statistics over whole columns (C:C) in every row of another sheet: a z-score and each dispersion function, shared
as the same call over the used rows is. Nothing is cut where reading the column in every row would pass the budget;
the values equal Python's own statistics of the column; after edits that move the column's last used row up and down
(and edits beside it on the sheet) every formula equals a fresh calculation of the save, on one thread and on four,
from open_recalculated and from a plain open."""
import io
import random
import statistics

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")
from fresh_calculation import plain  # noqa: E402

# Read cell by cell, the formulas would read 2 x 5,000 x 5,000 cells a column: past the workbook's budget.
ROWS = 5_000
END = ROWS + 1

# (column, formula of row r, the statistic of the values and the row's own value x)
COLUMNS = [
    ("A", "(Data!C{r}-AVERAGE(Data!C:C))/STDEV.S(Data!C:C)", lambda xs, x: (x - statistics.fmean(xs)) / statistics.stdev(xs)),
    ("B", "Data!C{r}-VAR.S(Data!C:C)", lambda xs, x: x - statistics.variance(xs)),
    ("C", "Data!C{r}-VAR.P(Data!C:C)", lambda xs, x: x - statistics.pvariance(xs)),
    ("D", "Data!C{r}/STDEV(Data!C:C)", lambda xs, x: x / statistics.stdev(xs)),
    ("E", "Data!C{r}/STDEV.P(Data!C:C)", lambda xs, x: x / statistics.pstdev(xs)),
    ("F", "Data!C{r}/DEVSQ(Data!C:C)", lambda xs, x: x / sum((v - statistics.fmean(xs)) ** 2 for v in xs)),
    ("G", "Data!C{r}-MODE(Data!C:C)", lambda xs, x: x - statistics.multimode(xs)[0]),
]


def data_values(seed):
    rng = random.Random(seed)
    # Whole numbers of a narrow spread, so that MODE has repeats to find.
    return [float(rng.randint(50, 150)) for _ in range(ROWS)]


def workbook(values):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    data = wb.add_worksheet("Data")
    calc = wb.add_worksheet("Calc")
    data.write_string(0, 2, "value")
    for r, x in enumerate(values, start=2):
        data.write_number(r - 1, 2, x)
        for col, formula, _ in COLUMNS:
            calc.write_formula(f"{col}{r}", "=" + formula.format(r=r), None, 0)
    wb.close()
    return out.getvalue()


def formula_cells(rows):
    return [f"{col}{r}" for r in rows for col, _, _ in COLUMNS]


def column_values(book):
    out = []
    for r in range(2, book_end(book) + 1):
        v = book.value("Data", f"C{r}")
        if isinstance(v, float):
            out.append(v)
    return out


def book_end(book):
    r = END
    while book.value("Data", f"C{r + 1}") is not None:
        r += 1
    return r


@pytest.mark.parametrize("column", [c for c, _, _ in COLUMNS], ids=[f.split("(")[-2] for _, f, _ in COLUMNS])
def test_no_whole_column_statistic_is_cut(column):
    values = data_values(1)
    book = cx.Workbook.open_recalculated(workbook(values))
    assert book.last_calculation().limited == 0
    _, _, expected = next(c for c in COLUMNS if c[0] == column)
    for r in [2, 3, 1_234, END]:
        assert book.value("Calc", f"{column}{r}") == pytest.approx(expected(values, values[r - 2]), rel=1e-9), r
    # An edit reaches every row, and cuts none either.
    mutation = book.set("Data", "C7", "1000")
    assert not mutation.limited
    values[5] = 1000.0
    assert book.value("Calc", f"{column}{END}") == pytest.approx(expected(values, values[-1]), rel=1e-9)


# A number, a text, a blank and an error inside the column; a value below its last row (the used rows grow) and that
# value cleared again (they shrink back); a cell beside the column on the same sheet, far below it.
EDITS = [("C9", "77"), ("C10", "n/a"), ("C11", ""), ("C12", "=NA()"), ("C12", "90"), (f"C{END + 3}", "5000"),
         (f"C{END + 3}", ""), (f"F{END + 40}", "1"), (f"C{END + 1}", "64"), (f"F{END + 40}", "")]


@pytest.mark.parametrize("opened", ["open", "open_recalculated"])
@pytest.mark.parametrize("threads", ["1", "4"])
def test_edits_moving_the_used_rows_equal_a_fresh_calculation(threads, opened, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    values = data_values(2)
    book = getattr(cx.Workbook, opened)(workbook(values))
    if opened == "open":
        # Cached values 0 from the writer: the first edit brings what it reaches up to date.
        assert book.value("Calc", "B2") == 0
    cells = formula_cells([2, 3, 500, END - 1, END])
    for step, (address, text) in enumerate(EDITS):
        mutation = book.set("Data", address, text)
        assert not mutation.limited, (step, address)
        twin = cx.Workbook.open_recalculated(book.save())
        assert twin.last_calculation().limited == 0
        for cell in cells:
            assert plain(book.value("Calc", cell)) == plain(twin.value("Calc", cell)), (step, address, text, cell)
    xs = column_values(book)
    for col, _, expected in COLUMNS:
        assert book.value("Calc", f"{col}{END}") == pytest.approx(expected(xs, values[-1]), rel=1e-9), col


def twin_forms(values, whole):
    """The formulas of COLUMNS over the column Data!C:C, or over the bounded rows from the first value to past the
    last (blanks and a text among them, a header text above)."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    data = wb.add_worksheet("Data")
    calc = wb.add_worksheet("Calc")
    data.write_string(0, 2, "value")
    bounded = f"Data!$C$2:$C${len(values) + 41}"
    for r, x in enumerate(values, start=2):
        if x is not None:
            data.write(r - 1, 2, x)
        for col, formula, _ in COLUMNS:
            text = formula.format(r=r)
            calc.write_formula(f"{col}{r}", "=" + (text if whole else text.replace("Data!C:C", bounded)), None, 0)
    wb.close()
    return out.getvalue()


@pytest.mark.parametrize("threads", ["1", "4"])
def test_whole_and_bounded_columns_give_the_same_values_and_cuts(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(5)
    values = [float(rng.randint(50, 150)) for _ in range(800)]
    for r in (3, 40, 41, 300):
        values[r] = None
    values[77] = "n/a"
    whole = cx.Workbook.open_recalculated(twin_forms(values, True))
    bounded = cx.Workbook.open_recalculated(twin_forms(values, False))
    cells = formula_cells(range(2, len(values) + 2, 7))

    def same(step):
        for cell in cells:
            assert plain(whole.value("Calc", cell)) == plain(bounded.value("Calc", cell)), (step, cell)

    assert whole.last_calculation().limited == bounded.last_calculation().limited
    same("open")
    # Inside the data, on its blanks and past its last value (still inside the bounded rows).
    for step, (address, text) in enumerate([("C9", "77"), ("C5", "12.5"), ("C42", "n/a"), ("C42", ""),
                                            (f"C{len(values) + 20}", "400"), ("C80", "=NA()"), ("C80", "81")]):
        cut = whole.set("Data", address, text).limited
        assert list(cut) == list(bounded.set("Data", address, text).limited), (step, address)
        same(step)
    whole.recalculate()
    bounded.recalculate()
    assert whole.last_calculation().limited == bounded.last_calculation().limited
    same("recalculate")
