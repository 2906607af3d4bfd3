"""An edit that reaches some kept results (stored values of unknown functions), some cells a budget stopped and
the formulas that read them, and passes others by: it lists as limited exactly the kept and stopped cells it
reached and their readers, including readers over ranges whose edges fall just inside or just outside the kept
cells, and every value equals a fresh calculation of the save, on one thread and on four."""
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

# Kept results in column B, at rows either side of multiples of 64 and far apart.
KEPT_ROWS = (1, 63, 64, 65, 128, 130, 5000)


def workbook_bytes():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    s = wb.add_worksheet("S")
    for row in range(1, 131):
        s.write_number(f"A{row}", row)
    s.write_number("A5000", 5000)
    for row in KEPT_ROWS:
        s.write_formula(f"B{row}", f"=NOSUCHFUNCTION(A{row})", None, 100 + row)
        s.write_formula(f"C{row}", f"=B{row}*2", None, 0)
    s.write_formula("D1", "=SUM(B60:B70)", None, 0)  # over the kept 63, 64 and 65
    s.write_formula("D2", "=SUM(B2:B62)", None, 0)  # between the kept 1 and 63
    s.write_formula("D3", "=SUM(B66:B127)+A64", None, 0)  # between 65 and 128, and an input
    s.write_formula("D4", "=SUM(B129:C129)+SUM(B131:B4999)+A1", None, 0)  # beside 128, 130 and 5000
    s.write_formula("D5", "=SUM(A1:C1)", None, 0)  # over the kept B1 and its reader
    s.write_formula("D6", "=D1+D2", None, 0)
    # Between 65 and 128 over two columns, the first with no kept cell: kept cells above the rows do not count.
    s.write_formula("D7", "=SUM(A66:B127)", None, 0)
    # A read the per-formula budget refuses, and its reader.
    s.write_formula("E1", "=SUM(Y1:Z600000)+A7", None, 0)
    s.write_formula("E2", "=E1+1", None, 0)
    s.write_formula("F1", "=A7*3", None, 0)
    wb.close()
    return out.getvalue()


EDITS = [
    ("A63", "5", {"B63", "C63", "D1", "D6"}),
    ("A2", "9", set()),
    ("A64", "7", {"B64", "C64", "D1", "D6"}),  # D3 reached, over no kept cell
    ("A1", "3", {"B1", "C1", "D5"}),  # D4 reached, beside the kept cells
    ("A7", "4", {"E1", "E2"}),
    ("A5000", "1", {"B5000", "C5000"}),
    ("A130", "2", {"B130", "C130"}),
    ("A66", "8", set()),  # D3 and D7 reached, over no kept cell
]


@pytest.mark.parametrize("threads", ["1", "4"])
def test_an_edit_lists_the_kept_and_stopped_cells_it_reaches_and_agrees_with_a_fresh_calculation(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(workbook_bytes())
    cells = [f"{c}{r}" for c in "BC" for r in KEPT_ROWS] + [f"D{r}" for r in range(1, 8)] + ["E1", "E2", "F1"]
    for address, text, limited in EDITS:
        mutation = book.set("S", address, text)
        assert set(mutation.limited) == limited, address
        fresh = cx.Workbook.open_recalculated(book.save())
        for cell in cells:
            assert book.value("S", cell) == fresh.value("S", cell), (address, cell)
        assert book.value("S", "E1").code == "#NUM!"
        assert book.value("S", "D2") == 0 and book.value("S", "F1") == 3 * book.value("S", "A7")
    # Undone, every edit lists again the kept results it reached (an undo may list the stopped cells besides).
    stopped = {"E1", "E2"}
    for address, _, limited in reversed(EDITS):
        mutation = book.undo()
        assert set(mutation.limited) - stopped == limited - stopped, address
        fresh = cx.Workbook.open_recalculated(book.save())
        for cell in cells:
            assert book.value("S", cell) == fresh.value("S", cell), (address, cell)
