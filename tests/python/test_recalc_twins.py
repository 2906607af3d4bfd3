"""Recalculating after an edit gives what a fresh calculation of the result gives: after each edit, every formula
cell equals the same cell of `open_recalculated` over the saved bytes (the twin). Files written by libraries that
do not calculate (openpyxl leaves results out, xlsxwriter stores 0 and asks for a full calculation on load) are
calculated with their first edit; SUMIF and AVERAGEIF depend on the sum range they actually read; a formula the
engine cannot evaluate keeps its stored result but is listed as limited once its inputs change."""

import io
import json
import pathlib
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.workbook.defined_name import DefinedName  # noqa: E402
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402
from fresh_calculation import without_full_calculation  # noqa: E402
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


def products(book):
    """A table, readers of its bare name in cells and in a defined name, and a table column formula written
    without its table's name, as libraries write [@Qty]*[@Price]."""
    sheet = book.add_worksheet("Sheet")
    sheet.add_table("A1:E3", {"name": "Products", "columns": [
        {"header": "Code"}, {"header": "Name"}, {"header": "Qty"}, {"header": "Price"},
        {"header": "Total", "formula": "=[@Qty]*[@Price]"}], "data": [["P1", "a", 10, 5], ["P2", "b", 20, 9]]})
    book.define_name("Stock", "=Products")
    for address, formula in [("G1", '=VLOOKUP("P2",Products,4,FALSE)'), ("G2", "=ROWS(Products)"),
                             ("G3", "=SUM(INDEX(Products,0,3))"), ("G4", "=SUM(Products[#Data])"),
                             ("G5", "=SUM(INDEX(Stock,0,4))"), ("G6", "=SUM(Products[Total])"),
                             ("G7", "=COUNTA(Products)"), ("G8", '=SUMIF(INDEX(Products,0,1),"P1",INDEX(Stock,0,5))')]:
        sheet.write_formula(address, formula)


PRODUCTS_EXPECTED = {"G1": 9.0, "G2": 2.0, "G3": 30.0, "G4": 274.0, "G5": 14.0, "G6": 230.0, "G7": 10.0,
                     "G8": 50.0, "E2": 50.0, "E3": 180.0}


def workbook_bytes(fill, **options):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, **options})
    fill(wb)
    wb.close()
    return out.getvalue()


@pytest.mark.parametrize("opening", ["open_recalculated", "first edit", "typed"])
def test_a_tables_bare_name_is_its_data_rows(opening):
    data = workbook_bytes(products)
    if opening == "open_recalculated":
        book = cx.Workbook.open_recalculated(data)
    else:
        book = cx.Workbook.open(data)
        book.set("Sheet", "J1", "1")
        if opening == "typed":
            for address in PRODUCTS_EXPECTED:
                if address.startswith("G"):
                    book.set("Sheet", address, "=" + book.formula("Sheet", address))
    assert {a: book.value("Sheet", a) for a in PRODUCTS_EXPECTED} == PRODUCTS_EXPECTED
    assert book.recalculate().limited == 0


PRODUCT_EDITS = [("C2", "11"), ("D3", "10"), ("A3", "P1"), ("C3", ""), ("A2", "P2"), ("D2", "x"), ("C2", "=D2*2")]


def test_edits_in_a_tables_data_reach_the_readers_of_its_bare_name():
    data = workbook_bytes(products)
    title, cells = "Sheet", [a for a in PRODUCTS_EXPECTED] + ["E2", "E3"]
    book = cx.Workbook.open_recalculated(data)
    for address, text in PRODUCT_EDITS:
        mutation = book.set(title, address, text)
        assert mutation.limited == [], (address, mutation.limited)
        assert_twin(book, title, cells, (address, text))


def test_a_formula_the_engine_cannot_read_shows_name_error_where_results_are_placeholders():
    def fill(wb):
        sheet = wb.add_worksheet("Sheet")
        sheet.write_number("A1", 3)
        sheet.write_formula("B1", "=A1+", None, 0)  # no formula syntax reads this
        sheet.write_formula("C1", "=B1*2", None, 0)
        sheet.write_formula("D1", "=A1*2", None, 0)

    data = workbook_bytes(fill)
    calculation = cx.Workbook.open_recalculated(data)
    assert [plain(calculation.value("Sheet", a)) for a in ("B1", "C1", "D1")] == [
        ("error", "#NAME?"), ("error", "#NAME?"), 6.0]
    book = cx.Workbook.open(data)
    mutation = book.set("Sheet", "A1", "4")
    assert plain(book.value("Sheet", "B1")) == ("error", "#NAME?")
    assert sorted(mutation.limited) == ["B1", "C1"]
    assert book.recalculate().limited == 2
    # Where the file's results are real, the stored one is kept until an edit may have changed its inputs.
    kept = cx.Workbook.open(without_full_calculation(data))
    assert kept.recalculate().limited == 0 and kept.value("Sheet", "B1") == 0.0
    assert kept.set("Sheet", "A1", "4").limited == ["B1", "C1"]


def test_a_1904_workbook_agrees_with_its_twin_after_edits():
    def fill(wb):
        sheet = wb.add_worksheet("Sheet")
        import datetime
        sheet.write_datetime("A1", datetime.datetime(2024, 2, 29))
        sheet.write_datetime("A2", datetime.datetime(2023, 1, 31))
        for row, formula in enumerate(["=DATE(2024,2,29)-A1", "=YEAR(A1)", "=WEEKDAY(A1)", "=EOMONTH(A1,1)-A1",
                                       "=WORKDAY(A2,10)", "=NETWORKDAYS(A2,A1)", '=DATEDIF(A2,A1,"MD")',
                                       '=TEXT(A1,"ddd d mmm yyyy")', '=COUNTIF(A1:A2,">2023-06-01")',
                                       "=EDATE(A1,-1)", "=YEARFRAC(A2,A1,1)"]):
            sheet.write_formula(row, 2, formula)

    data = workbook_bytes(fill, date_1904=True)
    book = cx.Workbook.open_recalculated(data)
    assert [book.value("Sheet", a) for a in ("C1", "C2", "C3", "C4")] == [0.0, 2024.0, 5.0, 31.0]
    cells = [f"C{row}" for row in range(1, 12)]
    for address, text in [("A1", "44000"), ("A2", "40000.5"), ("A1", "2024-02-29"), ("A2", "=A1-400"),
                          ("A1", "")]:
        book.set("Sheet", address, text)
        assert_twin(book, "Sheet", cells, (address, text))


@pytest.mark.parametrize("address, text, expected", [
    ("E3", "=[@Qty]*[@Price]*2", 360.0),
    ("E2", "=SUM([[#This Row],[Qty]:[Price]])", 15.0),
    ("E3", "=[@Qty]+Products[@Qty]", 40.0),
    ("G9", "=[@Qty]", ("error", "#REF!")),
    ("E2", "=[@Missing]", ("error", "#REF!")),
], ids=["this row", "column span", "named and unnamed", "outside any table", "no such column"])
def test_a_typed_reference_without_a_table_name_names_the_table_around_it(address, text, expected):
    book = cx.Workbook.open_recalculated(workbook_bytes(products))
    book.set("Sheet", address, text)
    assert plain(book.value("Sheet", address)) == expected
    assert_twin(book, "Sheet", [address, "G6"], text)


# Formulas over ranges that grow with the row, one column each, down from row 2.
GROWING = ["=COUNTIF($A$2:A{r},A{r})", '=COUNTIF($A$1:A{r},">5")', "=SUMIFS($C$2:C{r},$A$2:A{r},A{r})",
           '=SUMIFS($C$1:C{r},$A$1:A{r},">5",$B$1:B{r},"<>x")', "=IFERROR(INDEX($C$1:C{p},MATCH(A{r},$A$1:A{p},0)),-1)",
           "=IFERROR(VLOOKUP(A{r},$A$1:C{p},3,FALSE),-1)", "=IFERROR(XLOOKUP(B{r},$B$1:B{p},$C$1:C{p},,0,-1),-1)",
           "=MEDIAN($C$1:C{r})", "=SUMPRODUCT(($A$2:A{r}=A{r})*$C$2:C{r})", '=COUNTIF($B$1:B{r},"n*")',
           "=SUMPRODUCT(--($A$2:A{r}=A{r}))", "=SUMPRODUCT(($A$2:A{r}=A{r})*($B$2:B{r}>5))",
           "=SUMPRODUCT($B$2:B{r},$C$2:C{r})", "=SUMPRODUCT(($A$2:A{r}=A{r})*$C$2:C{r})/COUNTIF($A$2:A{r},A{r})",
           "=SUMPRODUCT(--($B$2:B{r}=B{r}),$C$2:C{r})"]
GROWING_ROWS = 120


def growing_sheet(sheet):
    """A: keys with repeats, blanks, texts of either case, texts that read as numbers, an error; B: formulas of
    the same pass over A; C: amounts with blanks and an error; formulas over the rows above from column E."""
    sheet.title = "Sheet"
    odd = ["North", "north", "5", " 5 ", True]
    for r in range(1, GROWING_ROWS + 1):
        if r == 77:
            sheet[f"A{r}"] = "=1/0"
        elif r % 13 == 0:
            pass
        elif r % 11 == 0:
            sheet[f"A{r}"] = odd[(r // 11) % 5]
        else:
            sheet[f"A{r}"] = (r * 7) % 23
        sheet[f"B{r}"] = f'=IF(ISNUMBER(A{r}),A{r}*2,"n"&A{r})' if r % 5 else f'=A{r}&""'
        if r == 91:
            sheet[f"C{r}"] = "=NA()"
        elif r % 19:
            sheet[f"C{r}"] = (r * 13) % 10 * 0.5
        for k, formula in enumerate(GROWING):
            if r > 1:
                sheet.cell(r, 5 + k, formula.format(r=r, p=r - 1))


# Keys changed in the middle of the column, a blank and an error made there, a number typed as text, an amount,
# a formula of B, and the key at the top.
GROWING_EDITS = [("A40", "3"), ("A60", ""), ("A61", "=1/0"), ("A62", "'3"), ("C100", "99"), ("B70", "=A5"),
                 ("A2", "6"), ("A2", "north")]


def test_edits_under_growing_ranges_agree_with_the_twin():
    data = openpyxl_bytes(growing_sheet)
    title, cells = formula_cells(data)
    book = cx.Workbook.open_recalculated(data)
    assert book.last_calculation().limited == 0
    # The running count of duplicates at a row whose key (14) came twice before it.
    assert book.value(title, "E72") == 3.0
    for address, value in GROWING_EDITS:
        book.set(title, address, value)
        assert_twin(book, title, cells, address)


TYPED_PROBES = ["SUM(A1:A3*2)", "CONCAT(A1:A3)", "AND(A1:A3>0)", "MAX(IF(A1:A3<3,A1:A3))", "A1:A3*2",
                "CONCATENATE(B1:B3)", "SUM(IF(A1:A3>1,1,0))", "AVERAGE(A1:A3^2)", 'TEXTJOIN("-",TRUE,B1:B3)',
                "LEN(B1:B3)", "SUM(LEN(B1:B3))", "A2*2", "SEQUENCE(3)"]


def arrays_sheet(sheet):
    sheet.title = "Sheet"
    for row, (number, text) in enumerate([(1, "a"), (2, "bb"), (3, "ccc"), (4, "d"), (5, "e")], start=1):
        sheet[f"A{row}"] = number
        sheet[f"B{row}"] = text
    sheet["C1"] = ArrayFormula("C1:C5", "=A1:A5*2")  # a legacy array over its whole range
    sheet["E1"] = ArrayFormula("E1", "=A1:A5*10")  # one cell as written, five once spilled
    sheet["F1"] = "=SUM(C1:C5)+SUM(E1:E5)"
    sheet["F2"] = '=CONCAT(B1:B3)&CONCATENATE(B1:B3)'


@pytest.mark.parametrize("seed", range(4))
def test_random_edits_around_typed_formulas_and_arrays_agree_with_the_twin(seed):
    """Typed formulas (plain or one-cell array formulas), a legacy array and a spill through random edits: what
    the session shows equals a fresh calculation of its save, and a write into an array's range is refused."""
    data = openpyxl_bytes(arrays_sheet)
    book = cx.Workbook.open_recalculated(data)
    title = "Sheet"
    rng = random.Random(300 + seed)
    typed_cells = [f"{letter}{row}" for letter in "HIJK" for row in (2, 9)]
    for cell in typed_cells:
        book.set(title, cell, "=" + rng.choice(TYPED_PROBES))
    cells = typed_cells + [f"{letter}{row}" for letter in "CE" for row in range(1, 7)] + ["F1", "F2"]
    assert_twin(book, title, cells, (seed, "typed"))
    for step in range(20):
        kind = rng.choice(["data", "data", "retype", "array", "undo"])
        if kind == "data":
            book.set(title, f"{rng.choice('AB')}{rng.randint(1, 5)}", rng.choice(["1", "7", "x", "", "-2"]))
        elif kind == "retype":
            book.set_many(title, [(rng.choice(typed_cells), "=" + rng.choice(TYPED_PROBES)),
                                  (rng.choice(typed_cells), rng.choice(["", "5", "=A1"]))])
        elif kind == "array":
            cell = rng.choice(["C2", "C5", "E3"])
            before = book.value(title, cell)
            with pytest.raises(cx.XlsxError):
                book.set(title, cell, "42")
            assert book.value(title, cell) == before
        else:
            book.undo()
        assert_twin(book, title, cells, (seed, step, kind))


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


def chain_reading_a_base(sheet):
    """A chain down column B whose every link also reads A1: an edit of A1 reaches every formula."""
    sheet.write_number(0, 0, 1)
    sheet.write_formula(0, 1, "=A1")
    for row in range(2, 1_201):
        sheet.write_formula(row - 1, 1, f"=B{row - 1}+$A$1")
    sheet.write_formula(0, 2, "=SUM(B1:B1200)")


# Whole runs between edits that turn the chain around: B300 comes to read B1100 below it, which B600 cuts loose.
CHAIN_EDITS = [("A1", "2"), ("B600", "=A1*3"), ("A1", "3"), ("B300", "=B1100+1"), ("A1", "4"), ("B300", "=B299"),
               ("A1", "5")]


def test_whole_runs_after_formulas_reorder_the_chain_agree_with_the_twin():
    data = without_full_calculation(xlsxwriter_bytes(chain_reading_a_base))
    title, cells = formula_cells(data)
    book = cx.Workbook.open_recalculated(data)
    for address, text in CHAIN_EDITS:
        book.set(title, address, text)
        assert_twin(book, title, cells + ["B300", "B600"], address)


@pytest.mark.parametrize("date_1904", [False, True], ids=["1900", "1904"])
def test_criteria_texts_read_the_same_through_edits_and_date_systems(date_1904):
    """A criterion typed again and again counts what it names each time, read in its workbook's date system: a text
    met before, in the other system too, is not taken as it read there."""
    import datetime

    def fill(wb):
        sheet = wb.add_worksheet("Sheet")
        for row, value in enumerate([5, 2.5, "c1", "c2"]):
            sheet.write(row, 0, value)
        sheet.write_datetime(4, 0, datetime.datetime(2023, 7, 1))
        sheet.write_boolean(5, 0, True)
        sheet.write_string(0, 1, ">2023-06-01")
        sheet.write_formula(0, 2, "=COUNTIF(A1:A6,B1)")
        sheet.write_formula(1, 2, '=SUMIFS(A1:A6,A1:A6,B1,A1:A6,"<100000")')

    book = cx.Workbook.open_recalculated(workbook_bytes(fill, date_1904=date_1904))
    serial = book.value("Sheet", "A5")
    cases = [(">2023-06-01", 1, serial), ("<=2.5", 1, 2.5), ("c*", 2, 0), ("C1", 1, 0), ("<>c1", 5, 7.5 + serial),
             ("TRUE", 1, 0), ("5", 1, 5), (">2023-06-01", 1, serial), ("<2023-07-02", 3, 7.5 + serial)]
    for text, count, total in cases:
        book.set("Sheet", "B1", text)
        assert (book.value("Sheet", "C1"), book.value("Sheet", "C2")) == (count, total), text
