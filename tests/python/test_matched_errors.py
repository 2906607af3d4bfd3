"""Conditional aggregates give the error a matching row's value holds, as
LibreOffice does; XLOOKUP's answer is a reference where a range is taken;
a formula the engine cannot evaluate shows #NAME? when the file said its
stored results were placeholders."""
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

# A1:A3 = N, S, N; B1:B3 = 5, 7, #N/A; the values LibreOffice gives.
AGGREGATES = [
    ('SUMIFS(B1:B3,A1:A3,"N")', "#N/A"),
    ('SUMIFS(B1:B3,A1:A3,"S")', 7),
    ('SUMIF(A1:A3,"N",B1:B3)', "#N/A"),
    ('SUMIF(A1:A3,"S",B1:B3)', 7),
    ('AVERAGEIF(A1:A3,"N",B1:B3)', "#N/A"),
    ('AVERAGEIFS(B1:B3,A1:A3,"S")', 7),
    ('AVERAGEIFS(B1:B3,A1:A3,"N")', "#N/A"),
    ('MAXIFS(B1:B3,A1:A3,"N")', "#N/A"),
    ('MINIFS(B1:B3,A1:A3,"S")', 7),
    ('COUNTIFS(A1:A3,"N")', 2),
    # XLOOKUP finds row 3 of B2:D3 (100, 200, 300 against 1, 2, 3 in row 1).
    ('SUMIFS(XLOOKUP("b",F2:F3,B2:D3),B1:D1,">=2")', 500),
    ('SUMIF(B1:D1,">=2",XLOOKUP("b",F2:F3,B2:D3))', 500),
    ('SUMIFS(INDEX(B2:D3,2,0),B1:D1,">=2")', 500),
    ('SUM(XLOOKUP("a",F2:F3,B2:D3))', 60),
]


def aggregate_book(rows):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    sheet = book.add_worksheet("Data")
    for row, text in enumerate(["N", "S", "N"]):
        sheet.write_string(row, 0, text)
    sheet.write_number("B1", 5)
    sheet.write_number("B2", 7)
    sheet.write_formula("B3", "=NA()")
    other = book.add_worksheet("Lookup")
    other.write_row("B1", [1, 2, 3])
    other.write_row("B2", [10, 20, 30])
    other.write_row("B3", [100, 200, 300])
    other.write_column("F2", ["a", "b"])
    for i, (formula, _) in enumerate(rows):
        target = other if "F2:F3" in formula or "B2:D3" in formula else sheet
        target.write_formula(f"H{i + 1}", "=" + formula)
    book.close()
    return out.getvalue()


def test_matched_errors_and_lookup_references():
    book = cx.Workbook.open_recalculated(aggregate_book(AGGREGATES))
    for i, (formula, want) in enumerate(AGGREGATES):
        sheet = "Lookup" if "F2:F3" in formula or "B2:D3" in formula else "Data"
        shown = book.value(sheet, f"H{i + 1}")
        if isinstance(want, str):
            assert isinstance(shown, cx.CellError) and shown.code == want, (formula, shown)
        else:
            assert shown == want, (formula, shown)


def test_an_unknown_function_shows_name_error_where_results_are_placeholders():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Data")
    sheet.write_column("A1", [3, 1, 2])
    sheet.write_formula("B1", "=PERCENTRANK(A1:A3,A1)")  # stored as 0, with fullCalcOnLoad
    sheet.write_formula("B2", "=IFERROR(PERCENTRANK(A1:A3,A2),-1)")
    sheet.write_formula("B3", "=SUM(A1:A3)")
    book.close()
    for opened in (cx.Workbook.open_recalculated(out.getvalue()), cx.Workbook.open(out.getvalue())):
        if opened.value("Data", "B3") == 0:  # opened without calculating
            opened.recalculate()
        shown = opened.value("Data", "B1")
        assert isinstance(shown, cx.CellError) and shown.code == "#NAME?", shown
        assert opened.value("Data", "B2") == -1
        assert opened.value("Data", "B3") == 6
