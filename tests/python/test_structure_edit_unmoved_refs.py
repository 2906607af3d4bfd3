"""A row or column edit leaves alone, unparsed, a formula on another sheet whose references into the edited sheet
the edit cannot move (whole columns under a row edit, whole rows under a column edit, cells before the edit), and
rewrites the others: after the edit and after its undo every formula reads as the case says and every value equals
`open_recalculated` of the save."""

import io

import pytest
import xlsxwriter

cx = pytest.importorskip("cindermantle_xlsx")

# Sum!A1.. as written; Tx holds keys in B, amounts in F, numbers in A and row 2 across.
FORMULAS = [
    "SUMIFS(Tx!$F:$F,Tx!$B:$B,$C1,Tx!$B:$B,\"<>x\")",
    "SUM(Tx!A1:A4)",
    "SUM( tx!$2:$2 )",
    "'Tx'!A7+Tx!$B$3",
    "COUNT(Tx!B:C)",
    "SUM(Tx!A1:A4,Tx!F9)",
]

CASES = [
    # A row between the SUMIFS data rows: the whole columns and the cells above stay, the rest move.
    ("insert_rows", 6, ["SUMIFS(Tx!$F:$F,Tx!$B:$B,$C1,Tx!$B:$B,\"<>x\")", "SUM(Tx!A1:A4)", "SUM( tx!$2:$2 )",
                        "Tx!A8+Tx!$B$3", "COUNT(Tx!B:C)", "SUM(Tx!A1:A4,Tx!F10)"]),
    ("insert_rows", 3, ["SUMIFS(Tx!$F:$F,Tx!$B:$B,$C1,Tx!$B:$B,\"<>x\")", "SUM(Tx!A1:A5)", "SUM( tx!$2:$2 )",
                        "Tx!A8+Tx!$B$4", "COUNT(Tx!B:C)", "SUM(Tx!A1:A5,Tx!F10)"]),
    # Deleting a row that holds an amount: the SUMIFS keeps its text and loses the amount.
    ("delete_rows", 5, ["SUMIFS(Tx!$F:$F,Tx!$B:$B,$C1,Tx!$B:$B,\"<>x\")", "SUM(Tx!A1:A4)", "SUM( tx!$2:$2 )",
                        "Tx!A6+Tx!$B$3", "COUNT(Tx!B:C)", "SUM(Tx!A1:A4,Tx!F8)"]),
    # A column edit moves whole columns at or after it and leaves whole rows.
    ("insert_columns", "C", ["SUMIFS(Tx!$G:$G,Tx!$B:$B,$C1,Tx!$B:$B,\"<>x\")", "SUM(Tx!A1:A4)",
                             "SUM( tx!$2:$2 )", "'Tx'!A7+Tx!$B$3", "COUNT(Tx!B:D)", "SUM(Tx!A1:A4,Tx!G9)"]),
    ("insert_columns", "H", FORMULAS),
    ("delete_columns", "A", ["SUMIFS(Tx!$E:$E,Tx!$A:$A,$C1,Tx!$A:$A,\"<>x\")", "SUM(#REF!)", "SUM( tx!$2:$2 )",
                             "#REF!+Tx!$A$3", "COUNT(Tx!A:B)", "SUM(#REF!,Tx!E9)"]),
]


def source():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    tx, total = book.add_worksheet("Tx"), book.add_worksheet("Sum")
    for row in range(12):
        tx.write_number(row, 0, row + 1)
        tx.write_string(row, 1, "k" if row % 2 else "j")
        tx.write_number(row, 2, 100 + row)
        tx.write_number(row, 5, 10 * (row + 1))
        tx.write_number(1, 3 + row, row)
    for row, text in enumerate(FORMULAS):
        total.write_formula(row, 0, "=" + text)
        total.write_string(row, 2, "k")
    book.close()
    return cx.Workbook.open_recalculated(out.getvalue()).save()


def assert_values_as_saved(book):
    fresh = cx.Workbook.open_recalculated(book.save())
    for name in book.sheet_names:
        assert book.values(name) == fresh.values(name), name


@pytest.mark.parametrize("edit, at, expected", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_unmoved_references_keep_their_text_and_values_follow(edit, at, expected):
    data = source()
    book = cx.Workbook.open(data)
    before = book.values("Sum")
    getattr(book, edit)("Tx", at)
    assert book.formulas("Sum", f"A1:A{len(FORMULAS)}") == [[text] for text in expected]
    assert_values_as_saved(book)
    book.undo()
    assert book.formulas("Sum", f"A1:A{len(FORMULAS)}") == [[text] for text in FORMULAS]
    assert book.values("Sum") == before
    assert_values_as_saved(book)


def test_whole_column_sum_follows_values_put_in_inserted_rows():
    book = cx.Workbook.open(source())
    was = book.value("Sum", "A1")
    book.insert_rows("Tx", 4, 2)
    assert book.value("Sum", "A1") == was
    book.set_values("Tx", "B4", [["k", None, None, None, 1000], ["k", None, None, None, 500]])
    assert book.value("Sum", "A1") == was + 1500
    assert_values_as_saved(book)
    book.undo()
    book.undo()
    assert book.value("Sum", "A1") == was
    assert_values_as_saved(book)


def shared_texts():
    """The same texts on the edited sheet S and on T, whose unqualified references stay on their own sheets, and
    a column on S reading T's table by position, as a schedule reads its loans."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    s, t = book.add_worksheet("S"), book.add_worksheet("T")
    for row in range(1, 13):
        s.write_number(f"A{row}", 13 - row)
        s.write_number(f"B{row}", row * 10)
        s.write_number(f"D{row}", row)
        s.write_formula(f"C{row}", f"=S!B{row}+D{row}")
        s.write_formula(f"E{row}", f"=INDEX(T!$B$1:$B$12,A{row})+T!B{row}")
        t.write_number(f"B{row}", row * 100)
        t.write_number(f"D{row}", row * 1000)
        t.write_formula(f"C{row}", f"=S!B{row}+D{row}")
    book.close()
    return cx.Workbook.open_recalculated(out.getvalue()).save()


def moved(row, at):
    return row + 1 if row >= at else row


SHARED_CASES = [
    ("insert_columns", "A", lambda r: {"S": {f"D{r}": f"S!C{r}+E{r}", f"F{r}": f"INDEX(T!$B$1:$B$12,B{r})+T!B{r}"},
                                       "T": {f"C{r}": f"S!C{r}+D{r}"}}),
    ("insert_rows", 5, lambda r: {"S": {f"C{moved(r, 5)}": f"S!B{moved(r, 5)}+D{moved(r, 5)}",
                                        f"E{moved(r, 5)}": f"INDEX(T!$B$1:$B$12,A{moved(r, 5)})+T!B{r}"},
                                  "T": {f"C{r}": f"S!B{moved(r, 5)}+D{r}"}}),
]


@pytest.mark.parametrize("edit, at, expected", SHARED_CASES, ids=[f"{c[0]}-{c[1]}" for c in SHARED_CASES])
def test_texts_alike_on_two_sheets_follow_their_own_sheet(edit, at, expected):
    book = cx.Workbook.open(shared_texts())
    getattr(book, edit)("S", at)
    for row in range(1, 13):
        for sheet, cells in expected(row).items():
            for cell, text in cells.items():
                assert book.formula(sheet, cell) == text, (sheet, cell)
    assert_values_as_saved(book)
    book.undo()
    assert [book.formula("T", f"C{row}") for row in range(1, 13)] == [f"S!B{row}+D{row}" for row in range(1, 13)]
    assert_values_as_saved(book)
