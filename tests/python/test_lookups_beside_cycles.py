"""A cycle elsewhere in a workbook cuts no lookup: 10,000 lookups of each kind (approximate and exact MATCH,
INDEX/MATCH, exact VLOOKUP, XLOOKUP, COUNTIF) over column A, which holds 1 ... 10,000 and below them A10001 =SUM(C:C),
a cell after the two-cell cycle C1/C2. Only the cycle is listed, every lookup shows what the numbers give and nothing
is limited, on open, on recalculate() and after edits (each equal to a fresh open_recalculated of the save)."""
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

N = 10_000
NA = ("error", "#N/A")

# Per kind: the lookup in row k, and what it gives over column A (1 ... N, then A(N+1) = 0, which the
# approximate scan past N reads as not above the value, to the end).
KINDS = {
    "match-approximate": ("=MATCH({k}+0.5,$A:$A,1)", lambda k: float(k if k < N else N + 1)),
    "match-exact": ("=MATCH({k},$A:$A,0)", lambda k: float(k)),
    "index-match": ("=INDEX($B:$B,MATCH({k},$A:$A,0))", lambda k: float(2 * k)),
    "vlookup-exact": ("=VLOOKUP({k},$A:$B,2,FALSE)", lambda k: float(2 * k)),
    "xlookup": ("=XLOOKUP({k},$A:$A,$B:$B)", lambda k: float(2 * k)),
    "countif": ('=COUNTIF($A:$A,"<="&{k})', lambda k: float(k + 1)),
}


def workbook(kind, cycle=True):
    formula = KINDS[kind][0]
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = wb.add_worksheet("S")
    for r in range(N):
        sheet.write_number(r, 0, r + 1)
        sheet.write_number(r, 1, 2 * (r + 1))
        sheet.write_formula(r, 4, formula.format(k=r + 1), None, 0)
    sheet.write_formula(N, 0, "=SUM(C:C)", None, 0)
    if cycle:
        sheet.write_formula(0, 2, "=C2+1", None, 0)
        sheet.write_formula(1, 2, "=C1+1", None, 0)
    wb.close()
    return out.getvalue()


def plain(v):
    return ("error", v.code) if isinstance(v, cx.CellError) else v


def check(book, kind, step):
    want = KINDS[kind][1]
    for k in list(range(1, N + 1, 97)) + [N - 1, N]:
        assert plain(book.value("S", f"E{k}")) == want(k), (step, k)
    assert book.value("S", f"A{N + 1}") == 0, step
    assert book.value("S", "C1") == 0 and book.value("S", "C2") == 0, step


@pytest.mark.parametrize("kind", list(KINDS), ids=list(KINDS))
def test_only_the_cycle_is_listed_and_every_lookup_is_calculated(kind):
    book = cx.Workbook.open_recalculated(workbook(kind))
    calculation = book.last_calculation()
    assert (calculation.cycles, calculation.limited) == (2, 0)
    check(book, kind, "open")
    again = book.recalculate()
    assert (again.cycles, again.limited) == (2, 0)
    check(book, kind, "recalculate")
    # An edit of a looked-up number and one of the cycle: each equals a fresh calculation of the save.
    for step, (address, text) in enumerate([("A20", "20"), ("C1", "=C2+2"), ("B30", "7")]):
        mutation = book.set("S", address, text)
        assert not mutation.limited, step
        assert sorted(mutation.cycles) in ([], ["C1", "C2"]), step
        twin = cx.Workbook.open_recalculated(book.save())
        for k in list(range(1, N + 1, 211)) + [N]:
            assert plain(book.value("S", f"E{k}")) == plain(twin.value("S", f"E{k}")), (step, k)

