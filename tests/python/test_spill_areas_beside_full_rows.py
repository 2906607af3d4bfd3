"""A spill down several rows lands, is blocked and shrinks the same whether the rows hold few cells or many beside its
area (its landing steps from row to row, or searches again past a full row). The file declares the array at its
anchor alone; an edit then grows, shrinks or blocks it."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 8


def book(beside, rows=5, block=None):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("S")
    ws.write_number(0, 0, rows)
    ws.write_dynamic_array_formula(0, 2, 0, 2, "=SEQUENCE(A1,2)", None, 0)
    for r in range(ROWS):
        ws.write_number(r, 1, r)
        for c in range(beside):
            ws.write_number(r, 5 + c, c)
    if block:
        ws.write_string(*block, "x")
    wb.close()
    return cx.Workbook.open_recalculated(out.getvalue())


def area(wb):
    return wb.values("S", f"C1:D{ROWS}")


def filled(rows):
    return [[2 * r + 1, 2 * r + 2] if r < rows else [None, None] for r in range(ROWS)]


@pytest.mark.parametrize("beside", [0, 3, 40])
def test_spill_lands_is_blocked_and_shrinks_beside_full_rows(beside):
    wb = book(beside)
    assert area(wb) == filled(5)
    assert wb.values("S", "F1:F8") == ([[0]] * ROWS if beside else [[None]] * ROWS)

    # Content in its last row, at the area's last column, blocks it; clearing the content lets it land again.
    wb = book(beside, block=(4, 3))
    assert wb.value("S", "C1").code == "#SPILL!"
    assert area(wb)[1:] == [[None, "x" if r == 4 else None] for r in range(1, ROWS)]
    wb.set("S", "D5", "")
    assert area(wb) == filled(5)

    # Shrunk, the cells it leaves are emptied; grown, it fills past where it stood.
    wb.set("S", "A1", "2")
    assert area(wb) == filled(2)
    wb.set("S", "A1", "7")
    assert area(wb) == filled(7)
    wb.set("S", "D8", "y")
    assert area(wb) == filled(7)[:-1] + [[None, "y"]]
    wb.set("S", "A1", "8")
    assert wb.value("S", "C1").code == "#SPILL!"
    assert area(wb)[1:] == [[None, "y" if r == 7 else None] for r in range(1, ROWS)]
    assert wb.values("S", "B1:B8") == [[r] for r in range(ROWS)]
