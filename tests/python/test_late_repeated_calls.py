"""A table filled row by row whose every column calls STDEV.S and MEDIAN over one fixed column of 9,000 values with its
own header beside it: the first row makes 560 different calls, and each comes back only a row later. Read for each
of the 2,240 formulas, the calls would pass the recalculation's budget of cells and the later ones would be cut; shared,
nothing is, and the values equal Python's own statistics. After edits (values, texts, errors, headers) every formula
equals open_recalculated of the save, on one thread and on four. (The 20,000-row tables run in
bench/late_repeats_peer.py.)"""
import io
import random
import statistics

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")
from fresh_calculation import check_edits_against_fresh_calculation  # noqa: E402

ROWS, WIDTH, HEIGHT = 9_000, 280, 4
END = ROWS + 1
SHEET = "T"
FIRST = 3  # the table's first column, D (0-based)


def letters(col):
    return xlsxwriter.utility.xl_col_to_name(col)


def workbook(values):
    """Values in A2:A9001; headers in row 1 over the table's STDEV.S columns and then its MEDIAN columns."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    for r, value in enumerate(values, start=2):
        ws.write_number(r - 1, 0, value)
    for k in range(2 * WIDTH):
        ws.write_number(0, FIRST + k, k % WIDTH)
    for r in range(2, HEIGHT + 2):
        for k in range(2 * WIDTH):
            fn = "STDEV.S" if k < WIDTH else "MEDIAN"
            ws.write_formula(r - 1, FIRST + k, f"={fn}($A$2:$A${END},{letters(FIRST + k)}$1)*{r - 1}", None, 0)
    wb.close()
    return out.getvalue()


def table_cells():
    return [f"{letters(FIRST + k)}{r}" for r in range(2, HEIGHT + 2) for k in range(2 * WIDTH)]


def test_late_repeats_are_shared_and_nothing_is_cut():
    rng = random.Random(3)
    values = [round(rng.gauss(50, 12), 2) for _ in range(ROWS)]
    book = cx.Workbook.open_recalculated(workbook(values))
    assert book.last_calculation().limited == 0
    for k in (0, 7, WIDTH - 1):
        for r in (2, HEIGHT + 1):
            xs = values + [k]
            stdev = book.value(SHEET, f"{letters(FIRST + k)}{r}")
            assert stdev == pytest.approx(statistics.stdev(xs) * (r - 1), rel=1e-12), (k, r)
            median = book.value(SHEET, f"{letters(FIRST + WIDTH + k)}{r}")
            assert median == pytest.approx(statistics.median(xs) * (r - 1), rel=1e-15), (k, r)
    # An edit of a value reaches every formula of the table: shared again, nothing cut.
    mutation = book.set(SHEET, "A9", "1000")
    assert not mutation.limited
    values[7] = 1000
    assert book.value(SHEET, f"{letters(FIRST + WIDTH + 5)}5") == pytest.approx(
        statistics.median(values + [5]) * 4, rel=1e-15)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_edits_equal_a_fresh_calculation(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(int(threads))
    book = cx.Workbook.open_recalculated(workbook([round(rng.gauss(50, 12), 2) for _ in range(ROWS)]))
    edits = [("A5", "=NA()"), ("A5", "n/a"), (f"{letters(FIRST + 9)}1", "x"), (f"{letters(FIRST + WIDTH + 2)}1", "-0"),
             (f"A{rng.randint(2, END)}", "")]
    check_edits_against_fresh_calculation(book, SHEET, edits, table_cells())
