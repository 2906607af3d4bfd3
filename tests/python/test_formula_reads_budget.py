"""One formula reads at most 1,100,000 cells, each range it names counted once, and computes its arrays beside
that: at the limit and one row past it, for SUMPRODUCT over two columns and over a block, for an array expression
typed with set() and for array formulas stored in the file; and the shapes that an earlier array evaluation
stopped at about half of it (SUMPRODUCT over 551,000 rows, a comparison over 560,000, MAX(A1:A600000+0) typed, a
stored SUMPRODUCT over two columns of 400,000 rows after recalculate()). Values are computed here from the cells:
A r holds r mod 7 (rows 1 to 600,000) and B r holds r mod 3 (rows 1 to 550,001)."""
import pytest

cx = pytest.importorskip("cindermantle_xlsx")
from tiny_package import package, worksheet  # noqa: E402

A_ROWS, B_ROWS = 600_000, 550_001
LIMIT_ROWS = 550_000  # two columns of this many rows are 1,100,000 cells
STORED = 12345.0


def a(r):
    return r % 7


def b(r):
    return r % 3


NUM = ("error", "#NUM!")

# Stored in the file: (cell, formula, array formula, value after recalculate()).
STORED_FORMULAS = [
    ("D1", "SUMPRODUCT(A1:A400000,B1:B400000)", False, sum(a(r) * b(r) for r in range(1, 400_001))),
    ("D2", f"SUM(A1:A{LIMIT_ROWS}*B1:B{LIMIT_ROWS})", True, sum(a(r) * b(r) for r in range(1, LIMIT_ROWS + 1))),
    ("D3", f"SUM(A1:A{LIMIT_ROWS + 1}*B1:B{LIMIT_ROWS + 1})", True, NUM),
    ("D4", f"SUMPRODUCT(A1:B{LIMIT_ROWS})", False, sum(a(r) + b(r) for r in range(1, LIMIT_ROWS + 1))),
]


def cell_xml(ref, formula, array):
    if array:
        return f'<c r="{ref}"><f t="array" ref="{ref}">{formula}</f><v>{STORED:g}</v></c>'
    return f'<c r="{ref}"><f>{formula}</f><v>{STORED:g}</v></c>'


@pytest.fixture(scope="module")
def data():
    stored = {int(ref[1:]): cell_xml(ref, formula, array) for ref, formula, array, _ in STORED_FORMULAS}
    rows = []
    for r in range(1, A_ROWS + 1):
        cells = f'<c r="A{r}"><v>{a(r)}</v></c>'
        if r <= B_ROWS:
            cells += f'<c r="B{r}"><v>{b(r)}</v></c>'
        rows.append(f'<row r="{r}">{cells}{stored.get(r, "")}</row>')
    return package(worksheet("".join(rows)))


def plain(v):
    return ("error", v.code) if isinstance(v, cx.CellError) else v


def test_stored_formulas_show_their_values_and_compute_within_the_limit(data):
    book = cx.Workbook.open(data)
    for ref, _, _, _ in STORED_FORMULAS:
        assert book.value("Sheet1", ref) == STORED, ref
    calculation = book.recalculate()
    for ref, _, _, want in STORED_FORMULAS:
        assert plain(book.value("Sheet1", ref)) == want, ref
    assert calculation.limited == 1  # D3, one row past the limit


TYPED = [
    ("two-columns-at-limit", f"=SUMPRODUCT(A1:A{LIMIT_ROWS},B1:B{LIMIT_ROWS})",
     sum(a(r) * b(r) for r in range(1, LIMIT_ROWS + 1))),
    ("two-columns-past", f"=SUMPRODUCT(A1:A{LIMIT_ROWS + 1},B1:B{LIMIT_ROWS + 1})", NUM),
    ("block-past", f"=SUMPRODUCT(A1:B{LIMIT_ROWS + 1})", NUM),
    ("one-column", "=SUMPRODUCT(A1:A551000)", sum(a(r) for r in range(1, 551_001))),
    ("comparison", "=SUMPRODUCT((A1:A560000=0)*1)", sum(1 for r in range(1, 560_001) if a(r) == 0)),
    ("array-expression-at-limit", f"=MAX(A1:A{LIMIT_ROWS}+B1:B{LIMIT_ROWS})",
     max(a(r) + b(r) for r in range(1, LIMIT_ROWS + 1))),
    ("array-expression-past", f"=MAX(A1:A{LIMIT_ROWS + 1}+B1:B{LIMIT_ROWS + 1})", NUM),
    ("array-expression-one-column", "=MAX(A1:A600000+0)", 6),
    ("array-comparison-at-limit", f"=SUM(--(A1:A{LIMIT_ROWS}=B1:B{LIMIT_ROWS}))",
     sum(1 for r in range(1, LIMIT_ROWS + 1) if a(r) == b(r))),
]


@pytest.fixture(scope="module")
def book(data):
    return cx.Workbook.open(data)


@pytest.mark.parametrize("at,formula,want", [(f"F{i + 1}", f, w) for i, (_, f, w) in enumerate(TYPED)],
                         ids=[name for name, _, _ in TYPED])
def test_typed_formulas_read_up_to_the_limit(book, at, formula, want):
    mutation = book.set("Sheet1", at, formula)
    assert mutation.applied
    assert plain(book.value("Sheet1", at)) == want
    assert mutation.limited == ([at] if want == NUM else [])
