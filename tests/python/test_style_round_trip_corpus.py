"""set_style(**style(...)) over the corpus: every distinct look the corpus's cells have, read with style(), makes a
blank cell of a new workbook and the cell itself (restyled in place) read back the same: None (the automatic
colour, no fill) means the same on both sides. A font family or size None (a file's font that names none) resets
the target to its workbook's default font, which a new workbook names."""

import re

import pytest

from conftest import find_corpus

cx = pytest.importorskip("cindermantle_xlsx")

CORPUS = find_corpus()
FILES = sorted(CORPUS.rglob("*.xlsx")) if CORPUS is not None else []
# Cells read per sheet: the corpus's sheets repeat a handful of looks, and a cap keeps the few huge ones quick.
CELLS_PER_SHEET = 20_000
# What None may read back as on a new workbook's cell: its normal font's family and size.
DEFAULT_FONT = ("font_family", "font_size")


def column_number(letters):
    number = 0
    for letter in letters:
        number = number * 26 + ord(letter) - 64
    return number


def cells(used):
    first, _, last = used.partition(":")
    (c1, r1), (c2, r2) = (re.fullmatch(r"([A-Z]+)(\d+)", corner).groups() for corner in (first, last or first))
    read = 0
    for row in range(int(r1), int(r2) + 1):
        for column in range(column_number(c1), column_number(c2) + 1):
            if read == CELLS_PER_SHEET:
                return
            read += 1
            yield (row, column)


def a1(row, column):
    letters = ""
    while column:
        column, rest = divmod(column - 1, 26)
        letters = chr(65 + rest) + letters
    return f"{letters}{row}"


def distinct_looks(book):
    """(sheet, address, style) for the first cell of each distinct style of the book."""
    seen = set()
    for sheet in range(book.sheet_count):
        used = book.used_range(sheet)
        if used is None:
            continue
        for row, column in cells(used):
            address = a1(row, column)
            style = book.style(sheet, address)
            key = repr(sorted(style.items()))
            if key not in seen:
                seen.add(key)
                yield sheet, address, style


@pytest.mark.skipif(not FILES, reason="the corpus is absent")
def test_every_look_of_the_corpus_restyles_a_cell_alike():
    checked, mismatches = 0, []
    for path in FILES:
        try:
            book = cx.Workbook.open(path.read_bytes())
        except (cx.ParseError, cx.XlsxError):
            continue
        for sheet, address, style in list(distinct_looks(book)):
            blank = cx.Workbook.new(["T"])
            normal = blank.style("T", "B1")
            blank.set_style("T", "A1", **style)
            book.set_style(sheet, address, **style)
            for where, got in (("blank", blank.style("T", "A1")), ("in place", book.style(sheet, address))):
                if where == "blank":
                    got = {k: None if style[k] is None and k in DEFAULT_FONT and v == normal[k] else v
                           for k, v in got.items()}
                if got != style:
                    mismatches.append((path.name, sheet, address, where,
                                       {k: (v, got[k]) for k, v in style.items() if got[k] != v}))
            checked += 1
    assert checked > 500
    assert mismatches == []
