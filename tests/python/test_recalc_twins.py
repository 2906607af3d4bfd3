"""Recalculating after an edit gives what a fresh calculation of the result gives: after each edit, every formula
cell equals the same cell of `open_recalculated` over the saved bytes (the twin). Files written by libraries that
do not calculate (openpyxl leaves results out, xlsxwriter stores 0 and asks for a full calculation on load) are
calculated with their first edit; SUMIF and AVERAGEIF depend on the sum range they actually read; a formula the
engine cannot evaluate keeps its stored result but is listed as limited once its inputs change."""

import io
import pathlib
import random
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def formula_cells(data):
    sheet = openpyxl.load_workbook(io.BytesIO(data)).active
    return sheet.title, [c.coordinate for row in sheet.iter_rows() for c in row
                         if isinstance(c.value, str) and c.value.startswith("=")]


def assert_twin(book, title, cells, note=""):
    twin = cx.Workbook.open_recalculated(book.save())
    for cell in cells:
        assert plain(book.value(title, cell)) == plain(twin.value(title, cell)), (note, cell)


def openpyxl_bytes(fill):
    wb = openpyxl.Workbook()
    fill(wb.active)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def xlsxwriter_bytes(fill):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    fill(wb.add_worksheet("Sheet"))
    wb.close()
    return out.getvalue()


def without_full_calculation(data):
    """The package as a spreadsheet that calculated it saves it: no full calculation asked for on load."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w") as target:
        for info in source.infolist():
            part = source.read(info)
            if info.filename == "xl/workbook.xml":
                part = part.replace(b' fullCalcOnLoad="1"', b"")
            target.writestr(info, part)
    return out.getvalue()


def doubles_openpyxl(sheet):
    sheet.title = "Sheet"
    for row in range(1, 6):
        sheet[f"A{row}"] = row
        sheet[f"B{row}"] = f"=A{row}*2"
    sheet["C1"] = "=SUM(B1:B5)"


def doubles_xlsxwriter(sheet):
    for row in range(5):
        sheet.write_number(row, 0, row + 1)
        sheet.write_formula(row, 1, f"=A{row + 1}*2")
    sheet.write_formula(0, 2, "=SUM(B1:B5)")


FIRST_EDITS = {
    "set": lambda book: book.set("Sheet", "A1", "10"),
    "set_many": lambda book: book.set_many("Sheet", [("A1", "10")]),
    "proposal": lambda book: book.accept_proposal(book.propose("agent", [("Sheet", "A1", "10")]).id),
}


@pytest.mark.parametrize("writer", [doubles_openpyxl, doubles_xlsxwriter], ids=["openpyxl", "xlsxwriter"])
@pytest.mark.parametrize("edit", sorted(FIRST_EDITS))
def test_results_never_calculated_are_calculated_with_the_first_edit(writer, edit):
    data = openpyxl_bytes(writer) if writer is doubles_openpyxl else xlsxwriter_bytes(writer)
    book = cx.Workbook.open(data)
    FIRST_EDITS[edit](book)
    assert book.value("Sheet", "C1") == 48.0
    title, cells = formula_cells(data)
    assert_twin(book, title, cells)
    saved = openpyxl.load_workbook(io.BytesIO(book.save()), data_only=True)["Sheet"]
    assert saved["C1"].value == 48


def test_a_spreadsheet_result_is_read_before_any_edit():
    # A plain open shows the stored result, calculated or not, until an edit.
    book = cx.Workbook.open(xlsxwriter_bytes(doubles_xlsxwriter))
    assert book.value("Sheet", "C1") == 0.0


def conditional_sheet(seed):
    rng = random.Random(seed)

    def fill(sheet):
        sheet.title = "Sheet"
        for row in range(1, 9):
            sheet.cell(row, 1, rng.choice(["x", "y", 42, "42", None]))
            for col in range(2, 5):
                sheet.cell(row, col, rng.randint(1, 9))
        shapes = ["A1:A5", "A2:A6", "A1:B3", "A1:A8"]
        sums = ["B1", "C2:C3", "B1:C1", "D1:D8", "C1:D2"]
        for row in range(1, 9):
            function = rng.choice(["SUMIF", "AVERAGEIF"])
            criterion = rng.choice(['"x"', '"42"', '"<>y"', "42"])
            sheet.cell(row, 6, f"={function}({rng.choice(shapes)},{criterion},{rng.choice(sums)})")
        sheet["G1"] = "=SUM(F1:F8)"

    return fill


@pytest.mark.parametrize("seed", range(6))
def test_random_edits_under_widened_sum_ranges_agree_with_the_twin(seed):
    data = openpyxl_bytes(conditional_sheet(seed))
    book = cx.Workbook.open_recalculated(data)
    title, cells = formula_cells(data)
    rng = random.Random(100 + seed)
    for step in range(25):
        cell = f"{rng.choice('ABCD')}{rng.randint(1, 8)}"
        book.set(title, cell, rng.choice(["1", "7", "x", "y", "42", ""]))
        assert_twin(book, title, cells, (seed, step, cell))


def test_a_widened_sum_range_is_a_dependency():
    book = cx.Workbook.open_recalculated(openpyxl_bytes(lambda s: [
        s.__setitem__(k, v) for k, v in [("A1", "x"), ("A2", "x"), ("A4", "x"), ("B1", 1), ("B2", 7),
                                          ("C1", '=SUMIF(A1:A5,"x",B1)'),
                                          ("C2", '=AVERAGEIF(A1:A5,"x",B1:B2)')]]))
    assert book.value("Sheet", "C1") == 8.0
    mutation = book.set("Sheet", "B4", "40")
    assert book.value("Sheet", "C1") == 48.0
    assert book.value("Sheet", "C2") == 16.0
    assert set(mutation.changed) >= {"C1", "C2"}


def test_a_kept_result_of_an_unknown_function_is_limited_after_its_input_changes():
    def fill(sheet):
        sheet.write_number(0, 0, 3)
        sheet.write_formula(0, 1, "=NOSUCHFUNCTION(A1)", None, 6)
        sheet.write_formula(0, 2, "=A1+1", None, 4)

    data = without_full_calculation(xlsxwriter_bytes(fill))
    book = cx.Workbook.open(data)
    mutation = book.set("Sheet", "A1", "5")
    assert book.value("Sheet", "B1") == 6.0
    assert mutation.limited == ["B1"]
    unrelated = book.set("Sheet", "D1", "1")
    assert list(unrelated.limited) == []


@pytest.mark.parametrize("writer", [doubles_openpyxl, doubles_xlsxwriter], ids=["openpyxl", "xlsxwriter"])
def test_a_peers_edit_and_undo_calculate_results_never_calculated(writer):
    data = openpyxl_bytes(writer) if writer is doubles_openpyxl else xlsxwriter_bytes(writer)
    ours = cx.Workbook.open_collaborative(data, client_id=1)
    theirs = cx.Workbook.open_collaborative(data, client_id=2)
    theirs.set("Sheet", "A1", "10")
    ours.apply_update(theirs.diff(ours.state_vector()))
    assert ours.value("Sheet", "C1") == 48.0
    title, cells = formula_cells(data)
    assert_twin(ours, title, cells)
    book = cx.Workbook.open(data)
    book.set("Sheet", "A1", "10")
    book.undo()
    assert book.value("Sheet", "C1") == 30.0
    assert_twin(book, title, cells)


PEER_RESULTS = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "stored_results" / "peer_results.xlsx"

# Edits of a row a filter hid, of a shown row, and of a row hidden outside any filter.
FILTERED_EDITS = [("Filt", "B3", "25"), ("Tab", "B5", "45"), ("Filt", "B4", "35"), ("Tab", "B8", "7"),
                  ("Tab", "A3", "East")]


def test_totals_over_filtered_rows_agree_with_the_twin():
    data = PEER_RESULTS.read_bytes()
    title, cells = formula_cells(data)
    book = cx.Workbook.open_recalculated(data)
    for sheet, address, value in FILTERED_EDITS:
        book.set(sheet, address, value)
        assert_twin(book, title, cells, (sheet, address))
