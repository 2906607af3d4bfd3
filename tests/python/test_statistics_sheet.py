"""A statistics sheet: z-scores over a fixed column (AVERAGE and STDEV.S of it in every row), LARGE of it, a running
MEDIAN and RANK down it, COUNTIF and STDEV.P of it, and group MEDIAN, PERCENTILE and LARGE of IF array formulas. The
values equal Python's own statistics of the rows and nothing is cut; after random edits (numbers, texts, blanks,
errors, group keys) every formula equals open_recalculated of the save, on one thread and on four; a formula whose own
reads pass its budget is cut as before though the calls it makes are shared with others. (The 20,000-row sheet runs
in bench/statistics_sheet_peer.py.)"""
import io
import random
import statistics

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")
from fresh_calculation import check_edits_against_fresh_calculation, plain  # noqa: E402

ROWS, GROUPS = 1_500, 12
END = ROWS + 1
SHEET = "S"


def data_rows(seed):
    rng = random.Random(seed)
    return [(f"g{rng.randrange(GROUPS)}", round(rng.gauss(100, 15), 3)) for _ in range(ROWS)]


def formula_columns(r):
    """The plain formulas of data row r (1-based sheet row), column by column from D."""
    return [f"(C{r}-AVERAGE($C$2:$C${END}))/STDEV.S($C$2:$C${END})",
            f"LARGE($C$2:$C${END},{(r * 7) % ROWS + 1})",
            f"MEDIAN($C$2:C{r})",
            f"RANK(C{r},$C$2:C{r})",
            f"COUNTIF($C$2:$C${END},\">\"&100)+STDEV.P($C$2:$C${END})"]


GROUP_FORMULAS = [f"MEDIAN(IF($B$2:$B${END}=$J{{r}},$C$2:$C${END}))",
                  f"PERCENTILE(IF($B$2:$B${END}=$J{{r}},$C$2:$C${END}),0.9)",
                  f"LARGE(IF($B$2:$B${END}=$J{{r}},$C$2:$C${END}),3)"]


def workbook(rows):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    for r, (group, value) in enumerate(rows, start=2):
        ws.write_string(r - 1, 1, group)
        ws.write_number(r - 1, 2, value)
        for k, formula in enumerate(formula_columns(r)):
            ws.write_formula(r - 1, 3 + k, "=" + formula, None, 0)
    for g in range(GROUPS):
        ws.write_string(g + 1, 9, f"g{g}")
        for k, formula in enumerate(GROUP_FORMULAS):
            ws.write_array_formula(g + 1, 10 + k, g + 1, 10 + k, "{=" + formula.format(r=g + 2) + "}", None, 0)
    wb.close()
    return out.getvalue()


def formula_cells():
    cells = [f"{c}{r}" for r in range(2, END + 1) for c in "DEFGH"]
    return cells + [f"{c}{g + 2}" for g in range(GROUPS) for c in "KLM"]



def percentile(sorted_xs, k):
    at = k * (len(sorted_xs) - 1)
    lo = int(at)
    hi = min(lo + 1, len(sorted_xs) - 1)
    return sorted_xs[lo] + (sorted_xs[hi] - sorted_xs[lo]) * (at - lo)


def test_statistics_equal_the_rows_and_nothing_is_cut():
    rows = data_rows(1)
    book = cx.Workbook.open_recalculated(workbook(rows))
    assert book.last_calculation().limited == 0
    values = [v for _, v in rows]
    mean, deviation = statistics.fmean(values), statistics.stdev(values)
    descending = sorted(values, reverse=True)
    for r in list(range(2, END + 1, 97)) + [END]:
        x = values[r - 2]
        assert book.value(SHEET, f"D{r}") == pytest.approx((x - mean) / deviation, rel=1e-9, abs=1e-12), r
        assert book.value(SHEET, f"E{r}") == descending[(r * 7) % ROWS], r
        assert book.value(SHEET, f"F{r}") == pytest.approx(statistics.median(values[:r - 1]), rel=1e-15), r
        assert book.value(SHEET, f"G{r}") == 1 + sum(1 for y in values[:r - 1] if y > x), r
    above = sum(1 for x in values if x > 100)
    assert book.value(SHEET, "H2") == pytest.approx(above + statistics.pstdev(values), rel=1e-12)
    for g in range(GROUPS):
        members = sorted(v for key, v in rows if key == f"g{g}")
        assert book.value(SHEET, f"K{g + 2}") == pytest.approx(statistics.median(members), rel=1e-15), g
        assert book.value(SHEET, f"L{g + 2}") == pytest.approx(percentile(members, 0.9), rel=1e-12), g
        assert book.value(SHEET, f"M{g + 2}") == members[-3], g
    # An error among a group's values is its statistics' answer, and the other groups' stay theirs.
    book.set(SHEET, "C2", "=NA()")
    for g in range(GROUPS):
        for column in "KLM":
            got = plain(book.value(SHEET, f"{column}{g + 2}"))
            assert (got == ("error", "#N/A")) == (rows[0][0] == f"g{g}"), (g, column)


def random_input(rng):
    kind = rng.random()
    if kind < 0.6:
        return repr(round(rng.gauss(100, 30), 2))
    if kind < 0.7:
        return "n/a"
    if kind < 0.8:
        return ""
    if kind < 0.85:
        return "=NA()"
    return "-0"


@pytest.mark.parametrize("threads", ["1", "4"])
def test_random_edits_equal_a_fresh_calculation(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(int(threads))
    book = cx.Workbook.open_recalculated(workbook(data_rows(2)))
    cells = formula_cells()
    # Each kind of input once, then random ones.
    edits = [("C5", "=NA()"), ("C40", "n/a"), ("C41", ""), ("B7", "g3"), ("C9", "-0"), ("C5", "12.5")]
    for _ in range(4):
        if rng.random() < 0.25:
            edits.append((f"B{rng.randint(2, END)}", f"g{rng.randrange(GROUPS + 1)}"))
        else:
            edits.append((f"C{rng.randint(2, END)}", random_input(rng)))
    check_edits_against_fresh_calculation(book, SHEET, edits, cells)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_a_formula_over_its_own_budget_is_still_cut(threads, monkeypatch):
    # Each SUM reads 600,000 cells: two of them pass the 1,100,000 cells one formula may read, though the value of
    # the one call is shared with the formulas that read it once.
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    for r in range(0, 600_000, 12_000):
        ws.write_number(r, 0, r / 12_000)
    for r in range(40):
        ws.write_formula(r, 2, "=SUM($A$1:$A$600000)*2" if r != 20 else "=SUM($A$1:$A$600000)+SUM($A$1:$A$600000)",
                         None, 0)
    wb.close()
    book = cx.Workbook.open_recalculated(out.getvalue())
    assert book.last_calculation().limited == 1
    assert plain(book.value(SHEET, "C21")) == ("error", "#NUM!")
    assert book.value(SHEET, "C1") == 2 * sum(range(50))
    mutation = book.set(SHEET, "A12001", "100")
    assert list(mutation.limited) == ["C21"]
    assert plain(book.value(SHEET, "C21")) == ("error", "#NUM!")
    assert book.value(SHEET, "C40") == 2 * (sum(range(50)) + 99)
