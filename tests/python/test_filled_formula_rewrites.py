"""A row or column edit rewrites each of many formulas filled down a sheet exactly as it rewrites that formula alone
on its sheet: the texts that differ only in their rows share one rewrite, which must give every one of them what the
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
# (method, first row or column, count)
EDITS = [("insert_rows", 1, 2), ("insert_rows", 6, 1), ("delete_rows", 4, 2), ("delete_rows", 1, 1),
         ("delete_rows", 12, 1), ("insert_columns", 1, 1), ("insert_columns", 3, 2), ("delete_columns", 1, 1),
         ("delete_columns", 4, 1)]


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


def moved(method, at, count, column, row):
    """Where the cell at (column, row), both from 1, lands; None when deleted."""
    line = row if method.endswith("rows") else column
    if method.startswith("insert"):
        line = line + count if line >= at else line
    elif line >= at + count:
        line -= count
    elif line >= at:
        return None
    column, row = (column, line) if method.endswith("rows") else (line, row)
    return f"{chr(64 + column)}{row}"


@pytest.mark.parametrize("method,at,count", EDITS)
def test_filled_formulas_rewrite_as_each_alone(method, at, count):
    cells = {f"{column}{n}": shape(n) for column, shape in zip(COLUMNS, SHAPES) for n in range(1, ROWS + 1)}
    book = cx.Workbook.open(book_of(cells))
    assert getattr(book, method)("Data", at, count).applied
    for address, text in cells.items():
        target = moved(method, at, count, ord(address[0]) - 64, int(address[1:]))
        if target is None:
            continue
        alone = cx.Workbook.open(book_of({address: text}))
        getattr(alone, method)("Data", at, count)
        assert book.formula("Data", target) == alone.formula("Data", target), address
    # And the undo gives every text back as written.
    assert book.undo().applied
    for address, text in cells.items():
        assert "=" + book.formula("Data", address) == text, address
