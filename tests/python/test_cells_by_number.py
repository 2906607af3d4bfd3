"""Cells and ranges given by number: a (row, column) pair of ints from 1 reads and writes the same cell as its A1
text in every method that takes a cell or a range, and a pair that names no cell is refused naming the argument,
with nothing changed."""

import pytest

from refusals import refused_unchanged

cx = pytest.importorskip("cindermantle_xlsx")


def filled():
    book = cx.Workbook.new(["Data"])
    book.set_values("Data", "A1", [[r * 10 + c for c in range(1, 5)] for r in range(1, 6)])
    book.set("Data", "E2", "=SUM(A2:D2)")
    return book


# Each call twice: once with A1 texts, once with numbers; both must answer alike on like workbooks.
CALLS = [
    ("value", lambda b, a: b.value("Data", a("B3")), None),
    ("formula", lambda b, a: b.formula("Data", a("E2")), None),
    ("values", lambda b, a: b.values("Data", a("B2:C4")), None),
    ("values-corners-reversed", lambda b, a: b.values("Data", a("C4:B2")), None),
    ("formulas", lambda b, a: b.formulas("Data", a("D1:E3")), None),
    ("style", lambda b, a: b.style("Data", a("A1")), None),
    ("number_format", lambda b, a: b.number_format("Data", a("A1")), None),
    ("merged_ranges", lambda b, a: (b.merge("Data", a("A1:B2")), b.merged_ranges("Data", a("A1:C3")))[1], None),
    ("set", lambda b, a: b.set("Data", a("C5"), "=A1*2").changed, lambda b: b.values("Data")),
    ("set_many", lambda b, a: b.set_many("Data", [(a("A6"), "7"), (a("B6"), "x")]).applied,
     lambda b: b.values("Data")),
    ("set_values", lambda b, a: b.set_values("Data", a("D6"), [[1, 2]]).applied, lambda b: b.values("Data")),
    ("set_value", lambda b, a: b.set_value("Data", a("A2"), 99).changed, lambda b: b.values("Data")),
    ("set_style", lambda b, a: b.set_style("Data", a("A1:B2"), bold=True).applied,
     lambda b: [b.style("Data", c)["bold"] for c in ("A1", "B2", "C3")]),
    ("set_number_format", lambda b, a: b.set_number_format("Data", a("B2:B3"), "percent").applied,
     lambda b: [b.number_format("Data", c) for c in ("B2", "B3", "B4")]),
    ("merge-unmerge", lambda b, a: (b.merge("Data", a("B2:C3")), b.unmerge("Data", a("B2:C3")).applied)[1],
     lambda b: b.merged_ranges("Data", "A1:XFD1048576")),
    ("freeze_panes", lambda b, a: b.freeze_panes("Data", a("B3")).applied, lambda b: b.frozen_cell("Data")),
    ("propose", lambda b, a: [e.address for e in b.propose("bot", [("Data", a("D4"), "5")]).edits], None),
    ("render_png", lambda b, a: b.render_png("Data", a("A1:C3")).width, None),
    ("iter_rows", lambda b, a: list(b.iter_rows("Data", a("A2:B3"))), None),
]

NUMBERS = {"B3": (3, 2), "E2": (2, 5), "A1": (1, 1), "C5": (5, 3), "A6": (6, 1), "B6": (6, 2), "D6": (6, 4),
           "A2": (2, 1), "B2": (2, 2), "B4": (4, 2), "D4": (4, 4)}


def by_number(text):
    if ":" in text:
        first, last = text.split(":")
        return (by_number(first), by_number(last))
    if text in NUMBERS:
        return NUMBERS[text]
    letters = text.rstrip("0123456789")
    column = 0
    for letter in letters:
        column = column * 26 + ord(letter) - 64
    return (int(text[len(letters):]), column)


@pytest.mark.parametrize("name, call, after", CALLS, ids=[c[0] for c in CALLS])
def test_a_pair_of_numbers_is_the_cell_its_a1_text_names(name, call, after):
    by_text, by_numbers = filled(), filled()
    assert call(by_numbers, by_number) == call(by_text, lambda t: t)
    if after is not None:
        assert after(by_numbers) == after(by_text)


BAD = [
    ("row-zero", "value", lambda b: b.value("Data", (0, 1)), cx.RangeError, "rows run from 1 to 1048576"),
    ("column-past-xfd", "value", lambda b: b.value("Data", (1, 16385)), cx.RangeError,
     "columns run from 1 to 16384"),
    ("row-past-the-grid", "set_value", lambda b: b.set_value("Data", (1048577, 1), 5), cx.RangeError,
     "rows run from 1 to 1048576"),
    ("negative", "set", lambda b: b.set("Data", (-1, 2), "5"), cx.RangeError, "rows run from 1"),
    ("float-member", "set", lambda b: b.set("Data", (1.0, 2), "5"), TypeError, "its row is not an int"),
    ("bool-member", "set", lambda b: b.set("Data", (True, 2), "5"), TypeError, "its row is not an int"),
    ("three-members", "set_values", lambda b: b.set_values("Data", (1, 2, 3), [[1]]), ValueError,
     "(row, column) pair of ints from 1"),
    ("a-list", "set", lambda b: b.set("Data", [1, 2], "5"), TypeError, "(row, column) from 1"),
    ("range-of-one-pair", "set_style", lambda b: b.set_style("Data", (1, 2), bold=True), TypeError,
     "two (row, column) pairs"),
    ("range-corner-bad", "values", lambda b: b.values("Data", ((1, 1), (0, 3))), cx.RangeError,
     "rows run from 1"),
    ("set_many-item", "set_many", lambda b: b.set_many("Data", [((1, 0), "5")]), cx.RangeError,
     "columns run from 1"),
]


@pytest.mark.parametrize("name, argument, call, error, words", BAD, ids=[b[0] for b in BAD])
def test_a_pair_that_names_no_cell_is_refused_naming_it_and_changes_nothing(name, argument, call, error, words):
    assert words in refused_unchanged(filled(), call, error)
