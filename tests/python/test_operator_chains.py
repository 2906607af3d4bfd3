"""Formulas every spreadsheet evaluates however long their chains of operators: typed or stored in a file, a sum of
150 cells is a formula that follows its inputs, and so are 120 nested parentheses and 64 nested calls. What is
deeper than any stored workbook nests, or longer than the token limit, is no formula: typed, it is text; stored, it
keeps its text and the result its file stored, and every edit lists it as limited, since nothing says what it reads."""

import io

import pytest
from tiny_package import package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

SUM_150 = "+".join(f"A{r}" for r in range(1, 151))


def one_sheet(cells):
    """A package of one worksheet holding `cells`: (address, formula or None, cached value) in row order."""
    rows = {}
    for address, formula, value in cells:
        row = int(address.lstrip("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
        f = f"<f>{formula}</f>" if formula is not None else ""
        rows.setdefault(row, []).append(f'<c r="{address}">{f}<v>{value}</v></c>')
    return package(worksheet("".join(f'<row r="{r}">{"".join(cs)}</row>' for r, cs in sorted(rows.items()))))


def summed_book():
    """A1:A150 hold 1; B1 sums them in one chain, C1 doubles B1; the file caches 150 and 300."""
    cells = [(f"A{r}", None, 1) for r in range(1, 151)]
    cells[0:1] = [("A1", None, 1), ("B1", SUM_150, 150), ("C1", "B1*2", 300)]
    return one_sheet(cells)


def test_a_stored_chain_follows_its_inputs():
    book = cx.Workbook.open(summed_book())
    assert (book.value(0, "B1"), book.value(0, "C1")) == (150, 300)
    edit = book.set(0, "A1", "2")
    assert (book.value(0, "B1"), book.value(0, "C1")) == (151, 302)
    assert sorted(edit.changed) == ["B1", "C1"] and edit.limited == [] and edit.cycles == []
    # openpyxl reads the chain back as it was written.
    sheet = openpyxl.load_workbook(io.BytesIO(book.save())).active
    assert sheet["B1"].value == "=" + SUM_150


NESTED = [
    # (typed text, value); parentheses and calls far deeper than any stored workbook nests
    ("=" + SUM_150, 151),
    ("=" + "(" * 120 + "A1+A2" + ")" * 120, 3),
    ("=" + "1+(" * 120 + "1" + ")" * 120, 121),
    ("=" + "IF(TRUE," * 64 + "7" + ")" * 64, 7),
    ("=" + "ABS(" * 120 + "A1" + ")" * 120, 2),
    ("=A1" + "*A2" * 4999, 2),
]


@pytest.mark.parametrize("text,want", NESTED, ids=["sum150", "parens120", "sums120", "if64", "calls120", "chain5000"])
def test_typed_chains_and_nesting_are_formulas(text, want):
    book = cx.Workbook.open(summed_book())
    book.set(0, "A1", "2")
    edit = book.set(0, "D1", text)
    assert book.formula(0, "D1") == text[1:]
    assert book.value(0, "D1") == want and edit.limited == []


@pytest.mark.parametrize("text", ["=" + "(" * 600 + "1" + ")" * 600, "=A1" + "+A1" * 5000],
                         ids=["nesting", "tokens"])
def test_beyond_the_caps_is_text(text):
    book = cx.Workbook.open(summed_book())
    book.set(0, "D1", text)
    assert book.formula(0, "D1") is None and book.value(0, "D1") == text


BEYOND_THE_CAPS = [
    # (stored formula, the result its file caches, whether its tokens say what it reads)
    ("(" * 600 + "A1" + ")" * 600, 1, True),
    ("A1" + "+A1" * 5000, 5001, False),
]


@pytest.mark.parametrize("formula,cached,reads_known", BEYOND_THE_CAPS, ids=["nesting", "tokens"])
def test_stored_beyond_the_caps_is_listed_after_every_edit_that_may_reach_it(formula, cached, reads_known):
    data = one_sheet([("A1", None, 1), ("B1", formula, cached), ("C1", "B1+1", cached + 1), ("E1", None, 5)])
    # Calculated afresh, the stored result stands, as a function's outside the library does.
    assert cx.Workbook.open_recalculated(data).value(0, "B1") == cached
    book = cx.Workbook.open(data)
    assert book.formula(0, "B1") == formula and book.value(0, "B1") == cached
    for address in ("A1", "E1"):
        edit = book.set(0, address, "2")
        # Not calculated from the new inputs, and said so, as is the formula that reads it; an edit of a cell its
        # tokens do not name, where they name all it reads, reaches neither.
        reached = address == "A1" or not reads_known
        assert edit.limited == (["B1", "C1"] if reached else []) and book.value(0, "B1") == cached
        assert book.value(0, "C1") == cached + 1
    # The formula goes back to the file as it came, marked to be calculated in a workbook that asks for a full
    # calculation. Where nothing says what it reads, with the result the file stored (the best there is), which a
    # later session keeps; where the edit of A1 reached it, without one, as a stale result.
    saved = book.save()
    assert openpyxl.load_workbook(io.BytesIO(saved)).active["B1"].value == "=" + formula
    kept = None if reads_known else cached
    assert openpyxl.load_workbook(io.BytesIO(saved), data_only=True).active["B1"].value == kept
    assert cx.Workbook.open(saved).value(0, "B1") == kept
    if not reads_known:
        assert cx.Workbook.open_recalculated(saved).value(0, "B1") == cached
