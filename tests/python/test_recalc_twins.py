"""Recalculating after an edit gives what a fresh calculation of the result gives: after each edit, every formula
cell equals the same cell of `open_recalculated` over the saved bytes (the twin). Files written by libraries that
do not calculate (openpyxl leaves results out, xlsxwriter stores 0 and asks for a full calculation on load) are
calculated with their first edit; SUMIF and AVERAGEIF depend on the sum range they actually read; a formula the
engine cannot evaluate keeps its stored result but is listed as limited once its inputs change."""

import io
import json
import pathlib
import random
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.workbook.defined_name import DefinedName  # noqa: E402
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


def agent_set(book, address, text):
    """Types the text into one cell of the first sheet through an agent batch; answers the batch's answer."""
    version = json.loads(book.find_text_json(json.dumps({"text": "?"})))["version"]
    answer = json.loads(book.apply_edits_json(json.dumps({"expectVersion": version, "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": address}},
         "inputs": [[text]]}]})))
    assert answer["ok"] is True, answer
    return answer


FIRST_EDITS = {
    "agent batch": lambda book: agent_set(book, "A1", "10"),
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


# Names that supply criteria and sum ranges of the shapes written out below.
RANGE_NAMES = {"Crit": "Sheet!$A$1:$A$5", "CritWide": "Sheet!$A$1:$B$3", "SumOne": "Sheet!$B$1",
               "SumBlock": "Sheet!$C$1:$D$2", "SumOneAgain": "SumOne"}


def conditional_sheet(seed, names=False):
    rng = random.Random(seed)

    def fill(sheet):
        sheet.title = "Sheet"
        for row in range(1, 9):
            sheet.cell(row, 1, rng.choice(["x", "y", 42, "42", None]))
            for col in range(2, 5):
                sheet.cell(row, col, rng.randint(1, 9))
        shapes = ["A1:A5", "A2:A6", "A1:B3", "A1:A8"]
        sums = ["B1", "C2:C3", "B1:C1", "D1:D8", "C1:D2"]
        if names:
            for name, text in RANGE_NAMES.items():
                sheet.parent.defined_names[name] = DefinedName(name, attr_text=text)
            shapes += ["Crit", "CritWide"]
            sums += ["SumOne", "SumBlock", "SumOneAgain"]
        for row in range(1, 9):
            function = rng.choice(["SUMIF", "AVERAGEIF"])
            criterion = rng.choice(['"x"', '"42"', '"<>y"', "42"])
            sheet.cell(row, 6, f"={function}({rng.choice(shapes)},{criterion},{rng.choice(sums)})")
        sheet["G1"] = "=SUM(F1:F8)"

    return fill


@pytest.mark.parametrize("names", [False, True], ids=["ranges", "names"])
@pytest.mark.parametrize("seed", range(6))
def test_random_edits_under_widened_sum_ranges_agree_with_the_twin(seed, names):
    data = openpyxl_bytes(conditional_sheet(seed, names))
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


def test_a_widened_sum_range_a_name_supplies_is_a_dependency():
    def fill(sheet):
        sheet.title = "Sheet"
        for address, value in [("A1", "x"), ("A2", "x"), ("A4", "x"), ("B1", 1), ("B2", 7),
                               ("C1", '=SUMIF(Crit,"x",B1)'), ("C2", '=SUMIF(A1:A5,"x",SumR)'), ("C3", "=C2*2"),
                               ("C4", '=AVERAGEIF(Crit,"x",SumR)'), ("C5", '=SUMIF(CritAgain,"x",B1)')]:
            sheet[address] = value
        for name, text in [("Crit", "Sheet!$A$1:$A$5"), ("SumR", "Sheet!$B$1"), ("CritAgain", "Crit")]:
            sheet.parent.defined_names[name] = DefinedName(name, attr_text=text)

    data = openpyxl_bytes(fill)
    book = cx.Workbook.open_recalculated(data)
    assert [book.value("Sheet", c) for c in ("C1", "C2", "C3", "C4", "C5")] == [8.0, 8.0, 16.0, 4.0, 8.0]
    mutation = book.set("Sheet", "B4", "40")
    assert [book.value("Sheet", c) for c in ("C1", "C2", "C3", "C4", "C5")] == [48.0, 48.0, 96.0, 16.0, 48.0]
    assert set(mutation.changed) >= {"C1", "C2", "C3", "C4", "C5"}
    title, cells = formula_cells(data)
    assert_twin(book, title, cells)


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


def smaller_rules(sheet):
    """Totals with nothing left once errors are ignored, a total reached through a name, and the smaller rules,
    each over cells the edits below change."""
    sheet.title = "Sheet"
    for address, value in [("A1", 1), ("A2", 2), ("A3", 3), ("A4", 4), ("A5", 5), ("B1", "a"), ("B2", "b"),
                           ("B3", "c"), ("D1", 42), ("D2", "42"), ("D3", 7), ("E1", 0.1), ("E2", 3),
                           ("E3", "1,5"), ("E4", "strasse"), ("E5", 2)]:
        sheet[address] = value
    formulas = {
        "G1": "=IF(A1>0,NA(),A1)",
        "G2": "=_xlfn.AGGREGATE(9,6,G1)",
        "G3": "=_xlfn.AGGREGATE(4,6,G1)",
        "G4": "=_xlfn.AGGREGATE(1,6,G1)",
        "G5": "=SubTot",
        "G6": "=SUBTOTAL(9,G5,A1)",
        "G7": "=_xlfn.AGGREGATE(9,3,G5:G5,A2)",
        "H1": "=CONCATENATE(B1:B3)",
        "H2": "=CONCATENATE(B1:B3)",
        "H4": "=CONCATENATE(B1:B3)",
        "H5": '=_xlfn.TEXTJOIN({",",";"},TRUE,B1:B3)',
        "I1": '=COUNTIF(D1:D3,"42")',
        "I2": '=COUNTIF(D1:D3,"=42")',
        "I3": '=COUNTIF(D1:D3,"<>42")',
        "I4": "=COUNTIF(D1:D3,42)",
        "I5": "=SUMIF(D1:D3,D1,A1:A3)",
        "J1": "=CEILING(E1*E2,0.1)",
        "J2": "=FLOOR(E1*E2,0.1)",
        "J3": "=_xlfn.CEILING.MATH(-E1*E2,0.1,A1)",
        "J4": "=_xlfn.FLOOR.PRECISE(E1*E2,-0.1)",
        "J5": "=FLOOR(E2,A1-1)",
        "K1": '=_xlfn.NUMBERVALUE(E3,",",".")',
        "K2": '=_xlfn.NUMBERVALUE(E3,",",",")',
        "K3": '=CONVERT(E5,"kmi","m")',
        "K4": '=CONVERT(E5,"km","m")',
        "K5": "=UPPER(E4)",
        "L1": "=_xlfn.SEQUENCE(A1-1)",
        "L2": "=_xlfn.TAKE(A1:A5,A1-1)",
        "L3": "=_xlfn.LET(f,_xlfn.LAMBDA(n,IF(n<1,0,f(n-1))),f(A1))",
    }
    for address, formula in formulas.items():
        sheet[address] = formula
    sheet.parent.defined_names["SubTot"] = DefinedName("SubTot", attr_text="SUBTOTAL(9,Sheet!$A$4:$A$5)")


# Each edit flips one of the rules above: errors ignored or not, the name's total, texts that read as numbers,
# sums of tenths, separators and units, sizes of 0.
SMALLER_RULE_EDITS = [("A1", "0"), ("A1", "-2"), ("A4", "40"), ("B2", ""), ("B2", "bb"), ("D2", "42"),
                      ("D3", "42"), ("D1", "x"), ("E1", "0.7"), ("E2", "1"), ("E2", "0.3"), ("E3", "2.5"),
                      ("E4", "straße"), ("E5", "3"), ("A1", "1"), ("A1", "4")]


def test_edits_under_the_smaller_rules_agree_with_the_twin():
    data = openpyxl_bytes(smaller_rules)
    title, cells = formula_cells(data)
    book = cx.Workbook.open_recalculated(data)
    assert book.value(title, "G2") == 0.0
    assert book.value(title, "H5") == "a,b;c"
    assert book.value(title, "I1") == 2.0
    assert [plain(book.value(title, c)) for c in ("H4", "K2", "K3", "L1", "L3")] == [
        ("error", "#VALUE!"), ("error", "#VALUE!"), ("error", "#N/A"), ("error", "#CALC!"), ("error", "#NAME?")]
    for address, value in SMALLER_RULE_EDITS:
        book.set(title, address, value)
        assert_twin(book, title, cells, address)


sys_path = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "project_plans"
__import__("sys").path.insert(0, str(sys_path))
import make_plans  # noqa: E402

# (cell, text): durations at the top and in the middle, a predecessor moved below, one that closes a cycle
# and the edit that opens it again, a predecessor cleared, a lookup column cut short.
PLAN_EDITS = [("C2", "9"), ("C700", "30"), ("F300", "900"), ("F900", "300"), ("F900", "2"), ("F20", ""),
              ("C1500", "1"), ("A700", "7000"), ("A700", "699")]


@pytest.mark.parametrize("order", ["above", "mixed"])
def test_edits_of_a_plan_that_looks_up_its_own_column_agree_with_the_twin(order):
    out = io.BytesIO()
    make_plans.write_plan(out, make_plans.plan_rows(1500, order))
    data = out.getvalue()
    title, cells = formula_cells(data)
    book = cx.Workbook.open_recalculated(data)
    assert book.last_calculation().cycles == 0
    for address, text in PLAN_EDITS:
        edit = book.set(title, address, text)
        assert list(edit.limited) == [], address
        assert_twin(book, title, cells, address)


def shares_of_the_formulas(sheet):
    """A1 reaches 801 of the 1,203 formulas (past the share at which an edit recalculates every formula), A2
    reaches 10 and A3 one; a formula the engine cannot evaluate keeps its stored result below A1."""
    for row in range(1, 401):
        sheet.write_number(row - 1, 5, row)
        sheet.write_formula(row - 1, 1, f"=$A$1*F{row}+IF(MOD(F{row},3)=0,$A$1,0)", None, 0)
        sheet.write_formula(row - 1, 2, f"=B{row}*2", None, 0)
        sheet.write_formula(row - 1, 3, f"=IF(F{row}<5,$A$2+F{row},F{row})" if row < 10 else f"=F{row}", None, 0)
    sheet.write_formula(0, 6, "=SUM(D1:D9)+$A$2", None, 0)
    sheet.write_formula(0, 7, "=NOSUCHFUNCTION(B1)", None, 6)
    sheet.write_formula(1, 6, "=$A$3*3", None, 0)
    sheet.write_number(0, 0, 1)
    sheet.write_number(1, 0, 2)
    sheet.write_number(2, 0, 3)


# Edits reaching most formulas, few, one, and none, back and forth: each changes some of the cells it reaches and
# keeps others as they were.
SHARE_EDITS = [("A1", "2"), ("A2", "5"), ("A3", "4"), ("A1", "3"), ("A2", "6"), ("A1", "0"), ("I1", "1"),
               ("A1", "-3"), ("A3", ""), ("A2", "-1")]


def test_edits_on_either_side_of_the_whole_run_share_report_what_changed_and_agree_with_the_twin():
    data = without_full_calculation(xlsxwriter_bytes(shares_of_the_formulas))
    title, cells = formula_cells(data)
    book = cx.Workbook.open_recalculated(data)
    before = {cell: plain(book.value(title, cell)) for cell in cells}
    for address, text in SHARE_EDITS:
        edit = book.set(title, address, text)
        after = {cell: plain(book.value(title, cell)) for cell in cells}
        assert sorted(edit.changed) == sorted(c for c in cells if after[c] != before[c]), address
        assert list(edit.limited) == (["H1"] if address == "A1" else []), address
        # A stale kept result is saved as no result: the twin shows what it evaluates to.
        assert_twin(book, title, [c for c in cells if c != "H1"], address)
        before = after


def formed_readers(wb):
    """Readers on a sheet before the one they read, through references formed while evaluating: Data!A2 ends a
    chain, Data!D2 reads it, and Calc!D1 reads a reader."""
    calc = wb.active
    calc.title = "Calc"
    data = wb.create_sheet("Data")
    calc["A1"] = '=SUM(INDIRECT("Data!A1:A2"))'
    calc["B1"] = '=INDIRECT("Data!D2")*10'
    calc["C1"] = '=SUM(OFFSET(INDIRECT("Data!A1"),0,0,Data!E1,1))'
    calc["D1"] = '=INDIRECT("Calc!"&"B1")+INDIRECT("A1")'
    calc["E1"] = '=IFERROR(INDEX(INDIRECT("Data!B1:B"&Data!E1),Data!E1),-1)'
    for address, value in [("A1", 1), ("B1", 1), ("E1", 2), ("B2", "=B1+1"), ("C2", "=B2"), ("A2", "=C2+1"),
                           ("D2", "=A2*2"), ("A3", "=D2+100")]:
        data[address] = value


# (sheet, cell, text, Calc!A1:E1 after it)
FORMED_EDITS = [
    ("Data", "B1", "11", [14, 260, 14, 274, 12]),
    ("Data", "E1", "3", [14, 260, 140, 274, 0]),
    ("Data", "C2", "5", [7, 120, 119, 127, 0]),
    ("Data", "A1", "=B2*0", [6, 120, 118, 126, 0]),
    ("Data", "E1", "2", [6, 120, 6, 126, 12]),
]


def test_readers_of_formed_references_read_what_the_same_calculation_computes():
    wb = openpyxl.Workbook()
    formed_readers(wb)
    out = io.BytesIO()
    wb.save(out)
    data = out.getvalue()
    book = cx.Workbook.open_recalculated(data)
    cells = ["A1", "B1", "C1", "D1", "E1"]
    assert [book.value("Calc", c) for c in cells] == [4, 60, 4, 64, 2]
    assert book.last_calculation().limited == 0
    for sheet, address, text, want in FORMED_EDITS:
        edit = book.set(sheet, address, text)
        assert [book.value("Calc", c) for c in cells] == want, address
        assert list(edit.limited) == [], address
        assert_twin(book, "Calc", cells, address)
        assert_twin(book, "Data", ["A1", "A2", "A3", "B2", "C2", "D2"], address)


# (sheet, cell, text): the base rate every schedule row reads (past the whole-run share), one loan's spread and
# a loan id that the wide SUMIF and INDEX/MATCH ranges read (below it), and the base rate again.
LOAN_EDITS = [("Rates", "B1", "0.05"), ("Schedule", "C2", "0.02"), ("Schedule", "A26", "7"),
              ("Schedule", "C50", "x"), ("Rates", "B1", "0.03"), ("Schedule", "A26", "2")]


def test_edits_through_wide_ranges_either_side_of_the_whole_run_share_agree_with_the_twin():
    out = io.BytesIO()
    make_plans.write_loan_book(out, loans=30, months=24)
    data = out.getvalue()
    source = openpyxl.load_workbook(io.BytesIO(data))
    cells = [(ws.title, c.coordinate) for ws in source.worksheets for row in ws.iter_rows() for c in row
             if isinstance(c.value, str) and c.value.startswith("=")]
    assert len(cells) >= 1_024
    book = cx.Workbook.open_recalculated(data)
    before = {cell: plain(book.value(*cell)) for cell in cells}
    for sheet, address, text in LOAN_EDITS:
        edit = book.set(sheet, address, text)
        after = {cell: plain(book.value(*cell)) for cell in cells}
        listed = sorted(c if "!" in c else f"{sheet}!{c}" for c in edit.changed)
        assert listed == sorted(f"{s}!{a}" for s, a in cells if after[(s, a)] != before[(s, a)]), address
        assert list(edit.limited) == [] and list(edit.cycles) == [], address
        twin = cx.Workbook.open_recalculated(book.save())
        for cell in cells:
            assert after[cell] == plain(twin.value(*cell)), (address, cell)
        before = after
