"""Tables follow row and column edits as a spreadsheet makes them: tests/fixtures/table_edits holds a workbook with
two tables (Sales B2:D6, Scores G10:H13 with a totals row) and, made once by make_table_edits.py, the tables'
areas, columns, filters and totals rows after LibreOffice made each edit through its own scripting. Ours must read
the same through openpyxl, compute what a fresh recalculation of our save computes, and take the edit back byte for
byte. An edit taking what a table cannot be without (its header row, every row or column, its sheet) takes the
table out of the package and breaks the references to it. Refusals of other parts narrow to the sheets and cells
that cannot follow."""

import io
import json
import re
import warnings
import zipfile
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "table_edits"
SOURCE = (FIXTURES / "table_source.xlsx").read_bytes()
LIBREOFFICE = json.loads((FIXTURES / "table_edits.json").read_text())

# Where ours differs from LibreOffice on purpose. A table whose data rows all go keeps its header and one empty
# data row (a table part needs one; LibreOffice keeps the header alone); a new column takes the first free
# "ColumnN" name (LibreOffice numbers it by its position). A deleted header row takes the table, as a spreadsheet
# does (LibreOffice makes the first data row the header), and a deleted totals row leaves the table without one
# (LibreOffice keeps the count, making the last data row the totals row). None: the table is gone.
OURS = {
    ("delete_rows", 3, 4): {"Sales": {"ref": "B2:D3", "autofilter": "B2:D3"}},
    ("insert_columns", "C", 1): {"Sales": {"columns": ["Item", "Column1", "Qty", "Price"]}},
    ("delete_rows", 2, 1): {"Sales": None},
    ("delete_rows", 13, 1): {"Scores": {"totals": 0}},
}


def tables(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sheet = openpyxl.load_workbook(io.BytesIO(data))["Data"]
    return {t.displayName: {"ref": t.ref, "columns": [c.name for c in t.tableColumns],
                            "autofilter": t.autoFilter.ref if t.autoFilter is not None else None,
                            "totals": t.totalsRowCount or 0}
            for t in sheet.tables.values()}


def expected(case):
    want = {name: dict(table, totals=table["totals"][0] or 0) for name, table in case["tables"].items()}
    for name, fields in OURS.get((case["method"], case["at"], case["count"]), {}).items():
        if fields is None:
            want.pop(name)
        else:
            want[name].update(fields)
    return want


def package(data):
    """The table parts a save holds, the content types it declares for tables, and the table relationships."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        names = archive.namelist()
        types = archive.read("[Content_Types].xml").decode()
        rels = "".join(archive.read(n).decode() for n in names if n.startswith("xl/worksheets/_rels/"))
        sheets = "".join(archive.read(n).decode() for n in names if re.fullmatch(r"xl/worksheets/[^/]+\.xml", n))
    return {"parts": sorted(n for n in names if n.startswith("xl/tables/")),
            "types": len(re.findall(r"table\+xml", types)),
            "relationships": len(re.findall(r"/relationships/table\"", rels)),
            "tablePart": len(re.findall(r"<(?:\w+:)?tablePart\b", sheets))}


def formulas(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        book = openpyxl.load_workbook(io.BytesIO(data))
    return [cell.value for sheet in book.worksheets for row in sheet.iter_rows() for cell in row
            if isinstance(cell.value, str) and cell.value.startswith("=")]


@pytest.mark.parametrize("case", LIBREOFFICE, ids=lambda c: f"{c['method']}-{c['at']}-{c['count']}")
def test_tables_follow_an_edit_as_libreoffice_moves_them(case):
    book = cx.Workbook.open_recalculated(SOURCE)
    before = book.save()
    getattr(book, case["method"])("Data", case["at"], case["count"])
    saved = book.save()
    assert tables(saved) == expected(case)
    fresh = cx.Workbook.open_recalculated(saved)
    assert book.values("Data") == fresh.values("Data")
    book.undo()
    assert book.save() == before
    # The history is never stuck: a header cell the edit took comes and goes with its table.
    book.redo()
    assert book.save() == saved


def test_structured_references_read_the_moved_tables():
    book = cx.Workbook.open_recalculated(SOURCE)
    assert [book.value("Data", a) for a in ("B16", "D16", "E3", "F16")] == [17, 10, 6, 4]
    book.insert_rows("Data", 4, 2)
    book.set("Data", "C4", "10")
    assert book.formula("Data", "B18") == "SUM(Sales[Qty])"
    assert [book.value("Data", a) for a in ("B18", "D18", "F18")] == [27, 10, 4]
    book.delete_rows("Data", 13)  # the first data row of Scores, now G12:H15: 4 of its 4 and 6
    assert book.value("Data", "D17") == 6 and book.value("Data", "H14") == 6


def test_a_deleted_column_breaks_the_references_to_it_and_undo_mends_them():
    book = cx.Workbook.open_recalculated(SOURCE)
    before = book.save()
    book.delete_columns("Data", "C")
    assert book.formula("Data", "B16") == "SUM(#REF!)"
    assert str(book.value("Data", "B16")) == "#REF!"
    assert book.formula("Data", "E16") == "COUNTA(Sales[Item])" and book.value("Data", "E16") == 4
    assert tables(book.save())["Sales"]["columns"] == ["Item", "Price"]
    book.undo()
    assert book.save() == before and book.value("Data", "B16") == 17


def test_a_new_column_is_named_in_its_header_cell():
    book = cx.Workbook.open_recalculated(SOURCE)
    book.insert_columns("Data", "C", 2)
    assert [book.value("Data", a) for a in ("B2", "C2", "D2", "E2")] == ["Item", "Column1", "Column2", "Qty"]
    assert tables(book.save())["Sales"]["columns"] == ["Item", "Column1", "Column2", "Qty", "Price"]
    book.set("Data", "C3", "1")
    assert book.value("Data", "B16") == 17


# (edit, the table it takes). The rest of the workbook follows as ever.
TAKEN = [(("delete_rows", 2, 1), "Sales"), (("delete_rows", 2, 5), "Sales"), (("delete_columns", "A", 5), "Sales"),
         (("delete_rows", 10, 4), "Scores"), (("delete_columns", "G", 2), "Scores")]


@pytest.mark.parametrize("edit, gone", TAKEN, ids=[f"{e[0]}-{e[1]}-{e[2]}" for e, _ in TAKEN])
def test_an_edit_taking_what_a_table_cannot_be_without_takes_the_table(edit, gone):
    book = cx.Workbook.open_recalculated(SOURCE)
    before = book.save()
    method, at, count = edit
    getattr(book, method)("Data", at, count)
    saved = book.save()
    assert list(tables(saved)) == [name for name in ("Sales", "Scores") if name != gone]
    assert package(saved) == {"parts": ["xl/tables/table2.xml" if gone == "Sales" else "xl/tables/table1.xml"],
                              "types": 1, "relationships": 1, "tablePart": 1}
    # Its cells stay as plain cells; what read it through its name reads #REF!.
    assert not [f for f in formulas(saved) if gone + "[" in f]
    assert any("#REF!" in f for f in formulas(saved))
    fresh = cx.Workbook.open_recalculated(saved)
    assert book.values("Data") == fresh.values("Data")
    if edit == ("delete_rows", 2, 1):
        assert [book.value("Data", a) for a in ("B2", "C2")] == ["pen", 3]
        assert book.formula("Data", "B15") == "SUM(#REF!)" and str(book.value("Data", "B15")) == "#REF!"
    book.undo()
    assert book.save() == before
    book.redo()
    assert book.save() == saved


def test_a_deleted_totals_row_leaves_the_table_without_one():
    book = cx.Workbook.open_recalculated(SOURCE)
    before = book.save()
    book.delete_rows("Data", 13)
    saved = book.save()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scores = openpyxl.load_workbook(io.BytesIO(saved))["Data"].tables["Scores"]
    assert (scores.ref, scores.totalsRowCount, scores.totalsRowShown) == ("G10:H12", None, False)
    assert [c.totalsRowFunction for c in scores.tableColumns] == [None, "sum"]
    # The totals a formula read are gone with their row.
    assert book.formula("Data", "D15") == "Scores[[#Totals],[Score]]" and str(book.value("Data", "D15")) == "#REF!"
    fresh = cx.Workbook.open_recalculated(saved)
    assert book.values("Data") == fresh.values("Data")
    book.undo()
    assert book.save() == before
    book.redo()
    assert book.save() == saved


def empty_table(book):
    from openpyxl.worksheet.table import Table, TableColumn

    sheet = book.active
    sheet.title = "S"
    sheet.append(["a", "b"])
    table = Table(displayName="T", ref="A1:B3")
    table.tableColumns = [TableColumn(id=1, name="a"), TableColumn(id=2, name="b")]
    sheet.add_table(table)


def test_a_table_pushed_off_the_sheet_is_refused_by_name():
    book = cx.Workbook.open_recalculated(book_of(empty_table))
    before = book.save()
    # Its header row would still fit; its empty data rows would not.
    with pytest.raises(cx.XlsxError, match="table T cannot follow this edit: it would be pushed off the sheet"):
        book.insert_rows("S", 1, 1048574)
    assert book.save() == before and not book.can_undo


def two_sheets(book):
    from openpyxl.worksheet.table import Table, TableColumn

    main = book.active
    main.title = "Main"
    data = book.create_sheet("Data")
    for row in (("Item", "Qty"), ("pen", 3), ("ink", 5)):
        data.append(row)
    table = Table(displayName="Sales", ref="A1:B3")
    table.tableColumns = [TableColumn(id=1, name="Item"), TableColumn(id=2, name="Qty")]
    data.add_table(table)
    main["A1"] = "=SUM(Sales[Qty])"
    main["A2"] = "=Data!B2*10"
    main["A3"] = "=A1+1"
    book.create_sheet("Last")["A1"] = "=COUNTA(Sales[Item])"


def test_a_removed_sheet_takes_its_tables_and_undo_gives_them_back():
    book = cx.Workbook.open_recalculated(book_of(two_sheets))
    before = book.save()
    assert book.value("Main", "A1") == 8
    book.remove_sheet("Data")
    saved = book.save()
    assert package(saved) == {"parts": [], "types": 0, "relationships": 0, "tablePart": 0}
    assert book.formula("Main", "A1") == "SUM(#REF!)" and str(book.value("Main", "A3")) == "#REF!"
    assert book.formula("Last", "A1") == "COUNTA(#REF!)"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert openpyxl.load_workbook(io.BytesIO(saved)).sheetnames == ["Main", "Last"]
    fresh = cx.Workbook.open_recalculated(saved)
    for name in book.sheet_names:
        assert book.values(name) == fresh.values(name), name
    book.undo()
    assert book.save() == before
    assert [book.value("Main", "A1"), book.value("Last", "A1")] == [8, 2]
    book.redo()
    assert book.save() == saved


def sorted_table(book):
    from openpyxl.worksheet.filters import SortCondition, SortState
    from openpyxl.worksheet.table import Table, TableColumn

    sheet = book.active
    sheet.title = "S"
    for row in (("a", "b", "c"), (3, 1, 2), (1, 2, 3), (2, 3, 1)):
        sheet.append(row)
    table = Table(displayName="T", ref="A1:C4")
    table.tableColumns = [TableColumn(id=i, name=n) for i, n in enumerate("abc", start=1)]
    table.sortState = SortState(ref="A2:C4", sortCondition=[SortCondition(ref="B2:B4")])
    sheet.add_table(table)


# (edit, the sort's area, its conditions' areas): the sort follows its table as the filter does.
SORTS = [(("insert_rows", 3), "A2:C5", ["B2:B5"]), (("insert_rows", 1), "A3:C5", ["B3:B5"]),
         (("delete_rows", 2), "A2:C3", ["B2:B3"]), (("insert_columns", "A"), "B2:D4", ["C2:C4"]),
         (("insert_columns", "B"), "A2:D4", ["C2:C4"]), (("delete_columns", "A"), "A2:B4", ["A2:A4"]),
         (("delete_columns", "B"), "A2:B4", [])]


@pytest.mark.parametrize("edit, ref, conditions", SORTS, ids=[f"{e[0]}-{e[1]}" for e, _, _ in SORTS])
def test_a_table_sort_follows_its_table(edit, ref, conditions):
    book = cx.Workbook.open_recalculated(book_of(sorted_table))
    before = book.save()
    getattr(book, edit[0])("S", edit[1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = openpyxl.load_workbook(io.BytesIO(book.save()))["S"].tables["T"]
    assert (table.sortState.ref, [c.ref for c in table.sortState.sortCondition]) == (ref, conditions)
    book.undo()
    assert book.save() == before


def named_total(book):
    from openpyxl.workbook.defined_name import DefinedName
    from openpyxl.worksheet.table import Table, TableColumn

    sheet = book.active
    sheet.title = "S"
    for row in (("a", "b"), (1, 10), (2, 20), (3, 30)):
        sheet.append(row)
    table = Table(displayName="T", ref="A1:B4")
    table.tableColumns = [TableColumn(id=1, name="a"), TableColumn(id=2, name="b")]
    sheet.add_table(table)
    sheet.defined_names["Total"] = DefinedName("Total", attr_text="SUM(T[b])")
    book.defined_names["Ratio"] = DefinedName("Ratio", attr_text="SUM(T[b])/S!$B$2")
    sheet["D1"] = "=Total"
    book.create_sheet("Other")["A1"] = "=Ratio*2"


# (edit, the names' texts after it, Other!A1 after it): a name reading a table, local to its sheet or naming
# cells there, follows as a formula does (a rewritten text prints its column reference in full).
NAMED = [(("insert_rows", 3), ["SUM(T[b])/S!$B$2", "SUM(T[b])"], 12),
         (("insert_rows", 1), ["SUM(T[[b]])/S!$B$3", "SUM(T[b])"], 12),
         (("insert_columns", "B"), ["SUM(T[[b]])/S!$C$2", "SUM(T[b])"], 12),
         (("delete_columns", "B"), ["SUM(#REF!)/#REF!", "SUM(#REF!)"], "#REF!")]


@pytest.mark.parametrize("edit, texts, other", NAMED, ids=[f"{e[0]}-{e[1]}" for e, _, _ in NAMED])
def test_a_name_holding_a_structured_reference_follows_the_edit(edit, texts, other):
    book = cx.Workbook.open_recalculated(book_of(named_total))
    before = book.save()
    getattr(book, edit[0])("S", edit[1])
    assert [n["refers_to"] for n in book.defined_names()] == texts
    got = book.value("Other", "A1")
    assert (str(got) if isinstance(other, str) else got) == other
    fresh = cx.Workbook.open_recalculated(book.save())
    for name in ("S", "Other"):
        assert book.values(name) == fresh.values(name)
    book.undo()
    assert book.save() == before


def book_of(build):
    book = openpyxl.Workbook()
    build(book)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def three_d(book):
    one = book.active
    one.title = "One"
    for name in ("Two", "Three", "Four"):
        book.create_sheet(name)
    one["A1"] = "=SUM(Two:Three!A1)"
    book["Two"]["A1"], book["Three"]["A1"] = 1, 2


def broken_reference(book):
    book.active.title = "One"
    book.create_sheet("Two")["A1"] = 1
    book["One"]["A1"] = "=Two!#REF!+1"
    book["One"]["A2"] = "=Two!A1"


def unreadable(book):
    book.active.title = "One"
    book.create_sheet("Two")["A1"] = 1
    book["One"]["A1"] = "=SUM(A2:A3"


def column_run(book):
    book.active.title = "One"
    book["One"]["A1"] = 1
    book["One"]["C1"] = "=A1*2"
    dimension = book["One"].column_dimensions["A"]
    dimension.min, dimension.max, dimension.width = 1, 16384, 12


# (workbook, edit, the refusal or None). A formula the engine cannot rewrite holds back only the edits that would
# move what it reads; a reference already broken, and a width run to the last column, hold back nothing.
NARROWED = [
    (three_d, ("insert_rows", "Four", 1), None),
    (three_d, ("insert_rows", "One", 1), None),
    (three_d, ("insert_rows", "Three", 5), None),
    (three_d, ("insert_rows", "Three", 1), "formula at One!A1 cannot be safely rewritten"),
    (broken_reference, ("insert_columns", "Two", "A"), None),
    (broken_reference, ("delete_columns", "Two", "B"), None),
    (unreadable, ("insert_rows", "Two", 1), None),
    (unreadable, ("insert_rows", "One", 5), None),
    (unreadable, ("insert_rows", "One", 1), "formula at One!A1 cannot be safely rewritten"),
    (column_run, ("insert_columns", "One", "B"), None),
]


@pytest.mark.parametrize("build, edit, refusal", NARROWED,
                         ids=[f"{b.__name__}-{e[0]}-{e[1]}-{e[2]}" for b, e, _ in NARROWED])
def test_refusals_narrow_to_what_cannot_follow(build, edit, refusal):
    book = cx.Workbook.open_recalculated(book_of(build))
    before = book.save()
    method, sheet, at = edit
    if refusal:
        with pytest.raises(cx.XlsxError, match=refusal):
            getattr(book, method)(sheet, at)
        assert book.save() == before and not book.can_undo
        return
    getattr(book, method)(sheet, at)
    saved = book.save()
    fresh = cx.Workbook.open_recalculated(saved)
    for name in book.sheet_names:
        assert book.values(name) == fresh.values(name), name
    book.undo()
    assert book.save() == before


def test_a_width_run_to_the_last_column_widens_and_clips():
    book = cx.Workbook.open_recalculated(book_of(column_run))
    book.insert_columns("One", "B", 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sheet = openpyxl.load_workbook(io.BytesIO(book.save()))["One"]
    covered = [column for d in sheet.column_dimensions.values() if d.width == 12
               for column in range(d.min, d.max + 1)]
    assert covered == list(range(1, 16385))
    assert book.formula("One", "E1") == "A1*2"


CORPUS_TABLES = Path("/work/shared/corpus/calamine/table-multiple.xlsx")


@pytest.mark.skipif(not CORPUS_TABLES.exists(), reason="the corpus is absent")
@pytest.mark.parametrize("method, inventory",
                         [("insert_rows", "A2:C6"), ("insert_columns", "B1:D5"), ("delete_columns", "A1:B5"),
                          ("delete_rows", None)])
def test_a_corpus_table_at_the_top_left_follows_or_goes_with_its_header(method, inventory):
    data = CORPUS_TABLES.read_bytes()
    book = cx.Workbook.open_recalculated(data)
    before = book.save()
    getattr(book, method)(0, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        read = openpyxl.load_workbook(io.BytesIO(book.save()))
    if inventory is None:
        assert "Inventory" not in read.worksheets[0].tables
    else:
        table = read.worksheets[0].tables["Inventory"]
        assert table.ref == table.autoFilter.ref == inventory
    book.undo()
    assert book.save() == before


def calculated_column(book):
    from openpyxl.worksheet.table import Table, TableColumn, TableFormula

    sheet = book.active
    sheet.title = "S"
    sheet.append(["a", "b", "c", None, 10])
    for a in (1, 2, 3):
        sheet.append([a, a * 2, "=T[[#This Row],[a]]*$E$1"])
    table = Table(displayName="T", ref="A1:C4")
    table.tableColumns = [TableColumn(id=1, name="a"), TableColumn(id=2, name="b"),
                          TableColumn(id=3, name="c", calculatedColumnFormula=TableFormula(
                              attr_text="T[[#This Row],[a]]*$E$1"))]
    sheet.add_table(table)


@pytest.mark.parametrize("method, at, reads",
                         [("insert_columns", "D", "$F$1"), ("insert_rows", 1, "$E$2"), ("insert_columns", "B", "$F$1")])
def test_a_calculated_column_formula_follows_its_cells(method, at, reads):
    book = cx.Workbook.open_recalculated(book_of(calculated_column))
    before = book.save()
    getattr(book, method)("S", at)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sheet = openpyxl.load_workbook(io.BytesIO(book.save()))["S"]
    table = sheet.tables["T"]
    column = next(c for c in table.tableColumns if c.name == "c")
    first = openpyxl.utils.cell.range_boundaries(table.ref)
    cell = sheet.cell(first[1] + 1, first[0] + [c.name for c in table.tableColumns].index("c"))
    assert cell.value.endswith("*" + reads)
    assert column.calculatedColumnFormula.attr_text == cell.value.lstrip("=")
    book.undo()
    assert book.save() == before


def commented(book):
    from openpyxl.comments import Comment

    sheet = book.active
    sheet.title = "S"
    for row in range(1, 7):
        sheet.cell(row, 1, row)
    for address in ("A2", "A3", "A5"):
        sheet[address].comment = Comment("note " + address, "me")


# (edit, the comments the sheet holds after it): the export counts the comments as they stand.
COMMENTED = [(None, 3), (("delete_rows", 2, 1), 2), (("delete_rows", 2, 2), 1), (("insert_rows", 1, 1), 3),
             (("delete_columns", "A", 1), 0)]


@pytest.mark.parametrize("edit, count", COMMENTED, ids=[str(e) for e, _ in COMMENTED])
def test_the_export_counts_the_comments_an_edit_left(edit, count):
    book = cx.Workbook.open_recalculated(book_of(commented))
    if edit:
        getattr(book, edit[0])("S", edit[1], edit[2])
    text = json.dumps(json.loads(book.export_structured_json("{}")))
    found = re.findall(r"Comments on this sheet are not exported \((\d+)\)", text)
    assert found == ([str(count)] if count else [])
