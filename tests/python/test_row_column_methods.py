"""insert_rows, delete_rows, insert_columns and delete_columns through the Python API, read back by openpyxl from
our save: cells move, formulas grow, shrink or turn #REF!, and defined names, merges, hyperlinks, chart ranges and
anchors, widths and heights follow; one undo step restores every part of the save, and a redo makes it again."""

import io
import re
import zipfile

import pytest
from structure_book import parts, snapshot, structure_book

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("openpyxl")

CORPUS = "/work/shared/corpus"


def chart_state(data):
    """The chart's series references and its anchor's first row and column, 0-based, from the saved parts."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        chart = archive.read("xl/charts/chart1.xml").decode()
        drawing = archive.read("xl/drawings/drawing1.xml").decode()
    refs = re.findall(r"<(?:\w+:)?f>([^<]*)</(?:\w+:)?f>", chart)
    row = re.search(r"<(?:\w+:)?row>(\d+)<", drawing).group(1)
    col = re.search(r"<(?:\w+:)?col>(\d+)<", drawing).group(1)
    return refs, int(row), int(col)


# (call, cells of Data that must read so, Report's formulas, merges of Data, width and height of Data, the
# hyperlink's location, the defined name Total, the chart's (references, anchor row, anchor column))
CASES = [
    pytest.param(
        ("insert_rows", "Data", 3, 2),
        {"A2": 20, "A3": None, "A5": 30, "A12": 100, "B1": "=SUM(A1:A12)*2", "B2": "=A7+$A$8", "B5": "=A1",
         "C10": "=SUM(A2:A11)"},
        {"A1": "=Data!A7", "A2": "=SUM(Data!A1:A6)", "A3": "=SUM(Data!$A$2:$A$12)+A1"},
        ["E5:F6"], ({"B": 17.0}, {8: 33.0}), "Data!A9", "Data!$A$1:$A$12", (["Data!$A$1:$A$12"], 1, 7),
        id="insert-rows-inside-the-ranges"),
    pytest.param(
        ("insert_rows", "Data", 1),
        {"A1": None, "A2": 10, "B2": "=SUM(A2:A11)*2", "B4": "=A2"},
        {"A1": "=Data!A6", "A2": "=SUM(Data!A2:A5)", "A3": "=SUM(Data!$A$3:$A$11)+A1"},
        ["E4:F5"], ({"B": 17.0}, {7: 33.0}), "Data!A8", "Data!$A$2:$A$11", (["Data!$A$2:$A$11"], 2, 7),
        id="insert-a-row-at-the-top"),
    pytest.param(
        ("delete_rows", "Data", 5, 2),
        {"A4": 40, "A5": 70, "B1": "=SUM(A1:A8)*2", "B2": "=#REF!+#REF!", "C6": "=SUM(A2:A7)"},
        {"A1": "=#REF!", "A2": "=SUM(Data!A1:A4)", "A3": "=SUM(Data!$A$2:$A$8)+A1"},
        ["E3:F4"], ({"B": 17.0}, {}), "Data!A5", "Data!$A$1:$A$8", (["Data!$A$1:$A$8"], 1, 7),
        id="delete-rows-a-formula-read"),
    pytest.param(
        ("delete_rows", "Data", 3, 2),
        {"A3": 50, "B1": "=SUM(A1:A8)*2", "B2": "=A3+$A$4", "C6": "=SUM(A2:A7)"},
        {"A1": "=Data!A3"},
        [], ({"B": 17.0}, {4: 33.0}), "Data!A5", "Data!$A$1:$A$8", (["Data!$A$1:$A$8"], 1, 7),
        id="delete-rows-through-a-merge"),
    pytest.param(
        ("insert_columns", "Data", "a", 2),
        {"A1": None, "C1": 10, "D1": "=SUM(C1:C10)*2", "D3": "=C1", "F1": "r1"},
        {"A1": "=Data!C5", "A3": "=SUM(Data!$C$2:$C$10)+A1"},
        ["G3:H4"], ({"D": 17.0}, {6: 33.0}), "Data!C7", "Data!$C$1:$C$10", (["Data!$C$1:$C$10"], 1, 9),
        id="insert-columns-by-letter"),
    pytest.param(
        ("delete_columns", "Data", 2),
        {"A1": 10, "B1": None, "B8": "=SUM(A2:A9)", "C1": "r1"},
        {"A1": "=Data!A5"},
        ["D3:E4"], ({}, {6: 33.0}), "Data!A7", "Data!$A$1:$A$10", (["'Data'!$A$1:$A$10"], 1, 6),
        id="delete-a-column-by-number"),
    pytest.param(
        ("delete_columns", "Data", "A"),
        {"A1": "=SUM(#REF!)*2", "A2": "=#REF!+#REF!", "A3": "=#REF!", "B8": "=SUM(#REF!)"},
        {"A1": "=#REF!", "A2": "=SUM(#REF!)"},
        ["D3:E4"], ({"A": 17.0}, {6: 33.0}), "#REF!", "#REF!", (["#REF!"], 1, 6),
        id="delete-the-column-everything-reads"),
]


@pytest.mark.parametrize("call, data, report, merges, sizes, link, total, chart", CASES)
def test_edit_as_openpyxl_reads_it_then_undo_and_redo(call, data, report, merges, sizes, link, total, chart):
    book = cx.Workbook.open_recalculated(structure_book())
    before = book.save()
    method, *args = call
    mutation = getattr(book, method)(*args)
    assert mutation.applied and book.history().undo_depth == 1
    edited = book.save()
    seen = snapshot(edited)
    cells = seen["sheets"]["Data"]["cells"]
    for coordinate, value in data.items():
        assert cells.get(coordinate) == value, coordinate
    for coordinate, value in report.items():
        assert seen["sheets"]["Report"]["cells"][coordinate] == value, coordinate
    assert seen["sheets"]["Data"]["merges"] == merges
    assert (seen["sheets"]["Data"]["widths"], seen["sheets"]["Data"]["heights"]) == sizes
    assert seen["sheets"]["Report"]["links"] == [("B1", link)]
    assert seen["names"]["Total"] == total
    assert chart_state(edited) == chart
    assert book.undo().applied
    assert parts(book.save()) == parts(before)
    assert book.redo().applied
    assert parts(book.save()) == parts(edited)


def test_values_follow_the_cells_and_a_deleted_reference_reads_ref():
    book = cx.Workbook.open_recalculated(structure_book())
    assert book.value("Report", "A1") == 50
    book.insert_rows("Data", 1, 3)
    assert book.formula("Report", "A1") == "Data!A8"
    assert book.value("Report", "A1") == 50 and book.value("Data", "B4") == 1100
    book.delete_rows("Data", 8)
    assert str(book.value("Report", "A1")) == "#REF!"
    assert book.value("Data", "B4") == 1000


def test_insert_near_the_last_row_moves_up_to_the_edge_and_refuses_past_it():
    book = cx.Workbook.new()
    book.set(0, "A1048575", "x")
    assert not book.insert_rows(0, 1048576).applied  # only the empty last row went
    assert book.insert_rows(0, 1048575).applied
    assert book.value(0, "A1048576") == "x"
    with pytest.raises(cx.XlsxError, match="row insertion would discard content at the sheet boundary"):
        book.insert_rows(0, 1048570, 2)
    assert book.value(0, "A1048576") == "x" and book.history().undo_depth == 2


@pytest.mark.parametrize(
    "path, sheet, message",
    [("calamine/pivots.xlsx", 0, "xl/pivotTables/pivotTable1.xml references cells this edit would move"),
     ("calamine/issue438.xlsx", 1, 'sheet "Chart1" is not an editable worksheet')],
    ids=["pivot-table", "chart-sheet"])
def test_a_part_that_cannot_follow_refuses_with_the_engines_message(path, sheet, message):
    import pathlib
    file = pathlib.Path(CORPUS) / path
    if not file.exists():
        pytest.skip("the corpus is absent")
    book = cx.Workbook.open_recalculated(file.read_bytes())
    before = book.save()
    for method in ("insert_rows", "delete_rows", "insert_columns", "delete_columns"):
        with pytest.raises(cx.XlsxError, match=re.escape(message)):
            getattr(book, method)(sheet, 1)
    assert parts(book.save()) == parts(before) and not book.can_undo


def array_book():
    import openpyxl
    from openpyxl.worksheet.formula import ArrayFormula
    book = openpyxl.Workbook()
    sheet = book.active
    sheet["B2"], sheet["B3"], sheet["B4"] = "ab", "abc", "x"
    sheet["C2"] = ArrayFormula("C2:C4", "=LEN(B2:B4)")
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


@pytest.mark.parametrize(
    "method, at, moved",
    [("insert_rows", 1, ("C3", "C4", "C5")), ("insert_rows", 2, ("C3", "C4", "C5")),
     ("delete_rows", 1, ("C1", "C2", "C3")), ("insert_columns", "A", ("D2", "D3", "D4")),
     ("delete_columns", "A", ("B2", "B3", "B4"))],
    ids=["rows-above", "rows-at-its-top", "delete-above", "columns-left", "delete-left"])
def test_an_array_formulas_results_survive_the_edit_its_undo_and_redo(method, at, moved):
    book = cx.Workbook.open_recalculated(array_book())
    before = [book.value(0, a) for a in ("C2", "C3", "C4")]
    assert before == [2, 3, 1]
    getattr(book, method)(0, at)
    edited = [book.value(0, a) for a in moved]
    assert book.undo().applied
    assert [book.value(0, a) for a in ("C2", "C3", "C4")] == before
    assert book.formula(0, "C2") == "LEN(B2:B4)"
    assert book.redo().applied
    assert [book.value(0, a) for a in moved] == edited
    assert edited == [2, 3, 1]


@pytest.mark.parametrize(
    "method, at, count, words",
    [("insert_rows", 3, 1, "insert_rows at row 3 would cut through the array formula at C2, which fills C2:C4: "
                           "insert the rows outside it, or clear the formula first"),
     ("insert_rows", 4, 2, "at row 4 would cut through"),
     ("delete_rows", 3, 1, "delete_rows at row 3 would cut through the array formula at C2, which fills C2:C4: "
                           "delete all of its rows or none"),
     ("delete_rows", 1, 2, "at row 1 would cut through"),
     ("delete_rows", 4, 3, "at row 4 would cut through")],
    ids=["insert-inside", "insert-at-the-last-row", "delete-inside", "delete-the-anchor", "delete-the-tail"])
def test_an_edit_through_an_array_formula_is_refused(method, at, count, words):
    book = cx.Workbook.open_recalculated(array_book())
    before = parts(book.save())
    with pytest.raises(cx.XlsxError) as raised:
        getattr(book, method)(0, at, count)
    assert words in str(raised.value)
    assert parts(book.save()) == before and not book.can_undo


def test_deleting_an_array_formula_whole_or_inserting_at_its_top_is_allowed():
    book = cx.Workbook.open_recalculated(array_book())
    assert book.insert_rows(0, 2, 2).applied
    assert [book.value(0, a) for a in ("C4", "C5", "C6")] == [2, 3, 1]
    assert book.delete_rows(0, 4, 3).applied
    assert book.value(0, "C4") is None and book.formula(0, "C4") is None
    book.undo()
    assert [book.value(0, a) for a in ("C4", "C5", "C6")] == [2, 3, 1]
