"""A row edit rewrites each of many formulas filled down a sheet exactly as it rewrites that formula alone on its
sheet: the texts that differ only in their rows share one rewrite, which must give every one of them what the
parser and printer give it, references on both sides of the edit, deleted or absolute, names that look like
references, lower-case references and ranges written bottom up among them."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

ROWS = 12
# Formula texts of row n in columns B onward.
SHAPES = [
    lambda n: f"=A{n}*2",
    lambda n: f"=SUM(A$1:A{n})",
    lambda n: f"=a{n}+$A$3",
    lambda n: f"=LOG10(A{n}) + ATAN2(A{n},1)",
    lambda n: f"=IF(A{n}>0,A{n + 2},A{max(n - 3, 1)})",
    lambda n: f"=SUM(A{n}:A{n + 1}) * a{n + 1}",
    lambda n: f"=XFD{n}+AB{n}*A{n}%",
    lambda n: f"=A{n}&\"A{n}\"",
    lambda n: f"=SUM(A:A)-A{n}+ROWS(1:{n})",
    lambda n: f"=SUM(A{n}:$A$6)+SUM($A$6:A{n})",
    lambda n: f"=SUM(A{n} : $A$6)",
]
COLUMNS = "BCDEFGHIJKL"
# (method, first row, count)
EDITS = [("insert_rows", 1, 2), ("insert_rows", 6, 1), ("delete_rows", 4, 2), ("delete_rows", 1, 1),
         ("delete_rows", 12, 1)]


def book_of(cells):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    for n in range(1, ROWS + 1):
        sheet[f"A{n}"] = n
    for address, text in cells.items():
        sheet[address] = text
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def moved(method, at, count, row):
    if method == "insert_rows":
        return row + count if row >= at else row
    if row < at:
        return row
    return row - count if row >= at + count else None


@pytest.mark.parametrize("method,at,count", EDITS)
def test_filled_formulas_rewrite_as_each_alone(method, at, count):
    cells = {f"{column}{n}": shape(n) for column, shape in zip(COLUMNS, SHAPES) for n in range(1, ROWS + 1)}
    book = cx.Workbook.open(book_of(cells))
    assert getattr(book, method)("Data", at, count).applied
    for address, text in cells.items():
        column, row = address[0], int(address[1:])
        target = moved(method, at, count, row)
        if target is None:
            continue
        alone = cx.Workbook.open(book_of({address: text}))
        getattr(alone, method)("Data", at, count)
        assert book.formula("Data", f"{column}{target}") == alone.formula("Data", f"{column}{target}"), address
    # And the undo gives every text back as written.
    assert book.undo().applied
    for address, text in cells.items():
        assert "=" + book.formula("Data", address) == text, address
