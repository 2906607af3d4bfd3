"""Opening and calculating a workbook whose sheets are big enough to be checked, laid out and sorted in runs on
several threads gives what one thread gives: every value of every sheet, the calculation's counts, and what an
edit then changes, reaches and reports (through the lookups' answered cells). Each sheet holds shared strings,
numbers, formulas that fail, legacy one-cell arrays, lookups into the other sheet and a cycle."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 9_500  # about 9 cells a row: past the 65,536 cells a sheet from which its steps go in runs


def workbook_bytes():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    for name, other in (("Data", "Keys"), ("Keys", "Data")):
        ws = wb.add_worksheet(name)
        for r in range(1, ROWS + 1):
            ws.write_number(r - 1, 0, (r * 37) % 1009)
            ws.write_string(r - 1, 1, f"k{r % 41}")
            ws.write_formula(r - 1, 2, f"=A{r}*2-{other}!A{r}", None, 0)
            ws.write_formula(r - 1, 3, f"=IF(MOD(A{r},13)=0,1/0,C{r}+IFERROR(D{r - 1},1)*0)" if r > 1 else "=1/0",
                             None, 0)
            ws.write_formula(r - 1, 4, f'=XLOOKUP(B{r},{other}!$B$1:$B${ROWS},{other}!$C$1:$C${ROWS},"none")',
                             None, 0)
            ws.write_formula(r - 1, 5, f"=MATCH(A{r}+1,$A$1:$A${ROWS},0)", None, 0)
            ws.write_formula(r - 1, 6, f'=IFERROR(D{r},"bad")&"-"&B{r}', None, 0)
            if r % 5 == 0:
                ws.write_array_formula(r - 1, 7, r - 1, 7, f"{{=SUM(A{r}:C{r})}}", None, 0)
            ws.write_formula(r - 1, 8, f"=COUNTIF($B$1:$B${ROWS},B{r})+E{r}*0" if r % 3 else f"=E{r}", None, 0)
        ws.write_formula(ROWS, 0, f"=A{ROWS + 2}+1", None, 0)  # a cycle of two cells
        ws.write_formula(ROWS + 1, 0, f"=A{ROWS + 1}*2", None, 0)
    wb.close()
    return out.getvalue()


def state(book):
    return [book.values(sheet) for sheet in ("Data", "Keys")]


def test_big_open_and_edit_alike_on_one_thread_and_many(monkeypatch):
    data = workbook_bytes()
    seen = {}
    for threads in ("1", "4"):
        monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
        book = cx.Workbook.open_recalculated(data)
        calc = book.last_calculation()
        assert calc.changed > 65_536 and calc.cycles == 4, threads
        opened = (state(book), calc.changed, calc.cycles, calc.limited)
        # A key read by lookups on both sheets, and an amount read down a chain of formulas.
        edits = []
        for sheet, address, value in (("Keys", "B7", "k3"), ("Data", "A11", "5"), ("Keys", "C2", "=1/0")):
            m = book.set(sheet, address, value)
            edits.append((m.applied, m.changed, m.cycles, m.limited))
        seen[threads] = (opened, edits, state(book))
    assert seen["1"][1][0][1], "the key's edit changed no lookup"
    for part, label in ((0, "opened"), (1, "edits"), (2, "after the edits")):
        assert seen["4"][part] == seen["1"][part], label
