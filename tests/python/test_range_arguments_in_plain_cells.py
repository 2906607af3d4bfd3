"""A stored plain formula reads a range whole where its function takes ranges or arrays (SUM, CONCAT,
TEXTJOIN, the lookups' tables ...) and one value of it, by implicit intersection, where its function
takes a single value (CONCATENATE, LEN, ABS, an operator ...): the value in the formula's own row, or
#VALUE! in a row the range does not cross. The same formula in row 2 and in row 9 shows which."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

VALUE = ("error", "#VALUE!")

# (formula, its value in row 2, its value in row 9); A1:A3 = 1, 2, 3 and B1:B3 = a, b, c.
CASES = [
    # Ranges whole, in every row.
    ("CONCAT(B1:B3)", "abc", "abc"),
    ("_xlfn.CONCAT(B1:B3)", "abc", "abc"),
    ("CONCAT(A1:C1)", "1a", "1a"),
    ("CONCAT(B1:B3,A1)", "abc1", "abc1"),
    ('TEXTJOIN("-",TRUE,B1:B3)', "a-b-c", "a-b-c"),
    ("SUM(A1:A3)", 6.0, 6.0),
    ("COUNT(A1:A3)", 3.0, 3.0),
    ("COUNTA(B1:B3)", 3.0, 3.0),
    ("MAX(A1:A3)", 3.0, 3.0),
    ("MIN(A1:A3)", 1.0, 1.0),
    ("AVERAGE(A1:A3)", 2.0, 2.0),
    ("PRODUCT(A1:A3)", 6.0, 6.0),
    ("MEDIAN(A1:A3)", 2.0, 2.0),
    ("LARGE(A1:A3,1)", 3.0, 3.0),
    ("SUMSQ(A1:A3)", 14.0, 14.0),
    ("NPV(0,A1:A3)", 6.0, 6.0),
    ("SUMPRODUCT(A1:A3,A1:A3)", 14.0, 14.0),
    ("SUMPRODUCT(A1:A3*2)", 12.0, 12.0),
    ("ROWS(A1:A3)", 3.0, 3.0),
    ("MATCH(2,A1:A3,0)", 2.0, 2.0),
    ("VLOOKUP(2,A1:B3,2,FALSE)", "b", "b"),
    ("LOOKUP(2,A1:A3,B1:B3)", "b", "b"),
    ("INDEX(B1:B3,3)", "c", "c"),
    ('COUNTIF(A1:A3,">1")', 2.0, 2.0),
    ('SUMIF(B1:B3,"b",A1:A3)', 2.0, 2.0),
    ("AND(A1:A3)", True, True),
    ("OR(A1:A3)", True, True),
    # One value of a range, by the formula's row.
    ("CONCATENATE(B1:B3)", "b", VALUE),
    ("CONCATENATE(B1:B3,A1)", "b1", VALUE),
    ("LEN(B1:B3)", 1.0, VALUE),
    ("UPPER(B1:B3)", "B", VALUE),
    ("LEFT(B1:B3,1)", "b", VALUE),
    ('EXACT(B1:B3,"b")', True, VALUE),
    ("ABS(A1:A3)", 2.0, VALUE),
    ("ROUND(A1:A3,0)", 2.0, VALUE),
    ("MOD(A1:A3,2)", 0.0, VALUE),
    ("SQRT(A1:A3*8)", 4.0, VALUE),
    ('TEXT(A1:A3,"0")', "2", VALUE),
    ("DATE(2024,A1:A3,1)", 45323.0, VALUE),
    ("NOT(A1:A3)", False, VALUE),
    ('IF(A1:A3>1,"y","n")', "y", VALUE),
    ("A1:A3*2", 4.0, VALUE),
    ("SUM(A1:A3*2)", 4.0, VALUE),
    ("VLOOKUP(B1:B3,B1:B3,1,FALSE)", "b", VALUE),
    ("MATCH(B1:B3,B1:B3,0)", 2.0, VALUE),
]


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def stored_book():
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Sheet"
    for row, (number, text) in enumerate([(1, "a"), (2, "b"), (3, "c")], start=1):
        sheet.cell(row, 1, number)
        sheet.cell(row, 2, text)
    for i, (formula, _, _) in enumerate(CASES):
        sheet.cell(2, 5 + i, "=" + formula)
        sheet.cell(9, 5 + i, "=" + formula)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


@pytest.fixture(scope="module")
def book():
    return cx.Workbook.open_recalculated(stored_book())


def column_of(index):
    return openpyxl.utils.get_column_letter(5 + index)


@pytest.mark.parametrize("index", range(len(CASES)), ids=[c[0] for c in CASES])
def test_a_stored_plain_formula_reads_a_range_as_its_function_takes_it(book, index):
    formula, in_row_2, in_row_9 = CASES[index]
    column = column_of(index)
    assert plain(book.value("Sheet", f"{column}2")) == in_row_2
    assert plain(book.value("Sheet", f"{column}9")) == in_row_9


def test_after_an_edit_every_case_equals_a_fresh_calculation_of_the_save():
    book = cx.Workbook.open_recalculated(stored_book())
    for address, text in [("A2", "5"), ("B3", "z"), ("B1", "")]:
        book.set("Sheet", address, text)
        twin = cx.Workbook.open_recalculated(book.save())
        for index in range(len(CASES)):
            for row in (2, 9):
                cell = f"{column_of(index)}{row}"
                assert plain(book.value("Sheet", cell)) == plain(twin.value("Sheet", cell)), (address, cell)
