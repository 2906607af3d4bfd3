"""A column of lookups, criteria and lookups of the next smaller value, long enough for the helper threads to run
ahead of the calculation's turns through several windows of outcomes, gives on four and on seven threads what it
gives on one: every value, the calculation's counts and limited cells, and what edits of keys, amounts and the table
then change; after the edits every cell equals the same cell of `open_recalculated` over the saved bytes. (Budgets
running out while the helpers run ahead are tried in the C++ tests, on books small enough for them.)"""
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 6_000  # three looking formulas a row: several windows of 4,096 outcomes in one piping
TABLE = 300
LAST = ROWS + 1
COLUMNS = "DEFG"


def book_bytes():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("S")
    table = wb.add_worksheet("Table")
    for r in range(2, LAST + 1):
        ws.write_number(r - 1, 0, r - 1)
        ws.write_string(r - 1, 1, f"k{r % 37}")
        ws.write_number(r - 1, 2, (r * 37) % 1000 * 0.25)
        ws.write_formula(r - 1, 3, f'=XLOOKUP(MOD(A{r}*7,{ROWS})+1,$A$2:$A${LAST},$C$2:$C${LAST},"none")', None, 0)
        ws.write_formula(r - 1, 4, f'=COUNTIFS(Table!$A$2:$A${TABLE + 1},B{r},Table!$B$2:$B${TABLE + 1},"<"&C{r})',
                         None, 0)
        ws.write_formula(r - 1, 5, f"=XLOOKUP(C{r},Table!$C$2:$C${TABLE + 1},Table!$B$2:$B${TABLE + 1},0,-1)", None, 0)
        ws.write_formula(r - 1, 6, f"=IF(E{r}>F{r},D{r},E{r})", None, 0)
    for k in range(TABLE):
        table.write_string(k + 1, 0, f"k{k % 40}")
        table.write_number(k + 1, 1, (k * 53) % 250)
        table.write_number(k + 1, 2, k * 0.5)
    wb.close()
    return out.getvalue()


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def cells(book):
    return [[plain(v) for v in row] for row in book.values("S")]


EDITS = [
    ("S", [("A100", "17")]),  # a key another row seeks
    ("S", [("C2", "12.5"), ("B9", "k5")]),  # an amount and a category
    ("Table", [("A7", "k3"), ("B7", "3")]),  # a row of the table every criterion reads
    ("Table", [("C40", "1000")]),  # a step the smaller lookups search
    ("S", [("A3000", "=1/0")]),  # an error among the keys
]


def run(data, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(data)
    calc = book.last_calculation()
    seen = [(cells(book), calc.changed, calc.cycles, calc.limited)]
    for sheet, pairs in EDITS:
        m = book.set_many(sheet, pairs)
        seen.append((m.applied, m.changed, m.cycles, m.limited, cells(book)))
    return book, seen


def test_lookups_piped_on_many_threads_give_what_one_gives(monkeypatch):
    data = book_bytes()
    book, one = run(data, "1", monkeypatch)
    assert one[0][1] > 3 * ROWS
    # The edits reach the lookups: a table edit changes criteria down the column.
    assert len(one[3][1]) > 100
    twin = cx.Workbook.open_recalculated(book.save())
    assert cells(book) == cells(twin)
    for threads in ("4", "7"):
        _, many = run(data, threads, monkeypatch)
        for step, (a, b) in enumerate(zip(one, many)):
            assert a == b, (threads, step)
