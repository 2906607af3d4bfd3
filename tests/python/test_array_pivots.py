"""Array pivots: a 20 x 12 grid of array formulas {=SUM(IF((A=row key)*(B=column key),C))} and its kin (COUNT,
AVERAGE, MAX and MIN of IF, SUM of a product), and of SUMPRODUCT((A=key)*(MONTH(D)=month)*C), over 10,000 data rows,
equal sums written here from the rows; nothing is cut by the recalculation's budget. After edits of a key, an
amount, a date and a grid key every cell equals a fresh open_recalculated of the save. (The 50,000-row grid and the
100 x 50 one run in bench/array_pivots_peer.py.)"""
import datetime
import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")
from xlsxwriter.utility import xl_col_to_name  # noqa: E402

ROWS, SIDE_ROWS, SIDE_COLS = 10_000, 20, 12
END = ROWS + 1
EPOCH = datetime.date(1899, 12, 30)


def month_of(serial):
    return (EPOCH + datetime.timedelta(days=serial)).month


def data_rows(seed):
    """Region, product, amount (whole or not, some blank or text) and a day serial per row."""
    rng = random.Random(seed)
    rows = []
    for _ in range(ROWS):
        amount = rng.choice([rng.randint(1, 500), round(rng.random() * 100, 2), None, "n/a"])
        rows.append((f"r{rng.randrange(SIDE_ROWS)}", f"p{rng.randrange(SIDE_COLS + 2)}", amount,
                     45_000 + rng.randrange(730)))
    return rows


def if_values(rows, i, j):
    """What IF(matching row, amount) gives where the row matches: numbers, a blank as 0; texts are no numbers."""
    chosen = [0 if c is None else c for a, b, c, _ in rows if a == f"r{i}" and b == f"p{j}"]
    return [c for c in chosen if isinstance(c, (int, float))]


def number(c):
    return 0 if c is None or isinstance(c, str) else c


# Per shape: the formula of cell (i, j), whether it is an array formula, and its value from the rows.

SHAPES = {
    "sum-if": (f"SUM(IF((Data!$A$2:$A${END}=$A{{r}})*(Data!$B$2:$B${END}={{c}}$1),Data!$C$2:$C${END}))", True,
               lambda rows, i, j: sum(if_values(rows, i, j))),
    "count-if": (f"COUNT(IF((Data!$A$2:$A${END}=$A{{r}})*(Data!$B$2:$B${END}={{c}}$1),Data!$C$2:$C${END}))", True,
                 lambda rows, i, j: len(if_values(rows, i, j))),
    "average-if": (f"AVERAGE(IF((Data!$A$2:$A${END}=$A{{r}})*(Data!$B$2:$B${END}={{c}}$1),Data!$C$2:$C${END}))",
                   True, lambda rows, i, j: (sum(if_values(rows, i, j)) / len(if_values(rows, i, j))
                                             if if_values(rows, i, j) else "#DIV/0!")),
    "max-if": (f"MAX(IF((Data!$A$2:$A${END}=$A{{r}})*(Data!$B$2:$B${END}={{c}}$1),Data!$C$2:$C${END}))", True,
               lambda rows, i, j: max(if_values(rows, i, j), default=0)),
    "min-if": (f"MIN(IF(Data!$A$2:$A${END}=$A{{r}},IF(Data!$B$2:$B${END}={{c}}$1,Data!$C$2:$C${END})))", True,
               lambda rows, i, j: min(if_values(rows, i, j), default=0)),
    "sum-product": (f"SUM((Data!$A$2:$A${END}=$A{{r}})*(Data!$B$2:$B${END}={{c}}$1)*Data!$D$2:$D${END})", True,
                    lambda rows, i, j: sum(d for a, b, _, d in rows if a == f"r{i}" and b == f"p{j}")),
    # A text amount in a product is #VALUE!: the product form reads E, the amounts with no texts.
    "sumproduct-month": (f"SUMPRODUCT((Data!$A$2:$A${END}=$A{{r}})*(MONTH(Data!$D$2:$D${END})={{m}})"
                         f"*Data!$E$2:$E${END})", False,
                         lambda rows, i, j: sum(number(c) for a, _, c, d in rows if a == f"r{i}" and
                                                month_of(d) == j + 1)),
    "sumproduct-month-list": (f"SUMPRODUCT((Data!$A$2:$A${END}=$A{{r}})*(MONTH(Data!$D$2:$D${END})={{m}}),"
                              f"Data!$C$2:$C${END})", False,
                              lambda rows, i, j: sum(number(c) for a, _, c, d in rows if a == f"r{i}" and
                                                     month_of(d) == j + 1)),
}


def workbook(rows, shape):
    formula, array, _ = SHAPES[shape]
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    data = wb.add_worksheet("Data")
    for r, (a, b, c, d) in enumerate(rows, start=1):
        data.write_string(r, 0, a)
        data.write_string(r, 1, b)
        if isinstance(c, str):
            data.write_string(r, 2, c)
        elif c is not None:
            data.write_number(r, 2, c)
            data.write_number(r, 4, c)
        data.write_number(r, 3, d)
    grid = wb.add_worksheet("Grid")
    for j in range(SIDE_COLS):
        grid.write_string(0, 1 + j, f"p{j}")
    for i in range(SIDE_ROWS):
        grid.write_string(1 + i, 0, f"r{i}")
        for j in range(SIDE_COLS):
            text = "=" + formula.format(r=2 + i, c=xl_col_to_name(1 + j), m=j + 1)
            if array:
                grid.write_array_formula(1 + i, 1 + j, 1 + i, 1 + j, "{" + text + "}", None, 0)
            else:
                grid.write_formula(1 + i, 1 + j, text, None, 0)
    wb.close()
    return out.getvalue()


def plain(v):
    return ("error", v.code) if isinstance(v, cx.CellError) else v


def cells():
    return [(i, j, f"{xl_col_to_name(1 + j)}{2 + i}") for i in range(SIDE_ROWS) for j in range(SIDE_COLS)]


@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_pivot_cells_equal_the_rows_and_nothing_is_cut(shape):
    rows = data_rows(list(SHAPES).index(shape))
    book = cx.Workbook.open_recalculated(workbook(rows, shape))
    assert book.last_calculation().limited == 0
    assert book.last_calculation().cycles == 0
    want = SHAPES[shape][2]
    for i, j, address in cells():
        got = plain(book.value("Grid", address))
        expected = want(rows, i, j)
        if isinstance(expected, str):
            assert got == ("error", expected), address
        else:
            assert got == pytest.approx(expected, rel=1e-12, abs=1e-9), address


@pytest.mark.parametrize("shape", ["sum-if", "average-if", "sumproduct-month"])
def test_pivot_cells_follow_edits_and_equal_a_fresh_calculation(shape):
    rows = data_rows(7)
    book = cx.Workbook.open_recalculated(workbook(rows, shape))
    edits = [("Data", "A5", "r3"), ("Data", "C9", "125.5"), ("Data", "D11", "45500"), ("Grid", "A4", "r7"),
             ("Data", "C13", ""), ("Grid", "C1", "p0"), ("Data", "B17", "p4")]
    for step, (sheet, address, text) in enumerate(edits):
        mutation = book.set(sheet, address, text)
        assert not mutation.limited, step
        twin = cx.Workbook.open_recalculated(book.save())
        for _, _, cell in cells():
            assert plain(book.value("Grid", cell)) == plain(twin.value("Grid", cell)), (step, cell)
