"""set_style(**style(...)) over the corpus: every distinct look the corpus's cells have, read with style(), makes a
blank cell of a new workbook and the cell itself (restyled in place) read back the same: None (the automatic
colour, no fill) means the same on both sides. A font family or size None (a file's font that names none) resets
the target to its workbook's default font, which a new workbook names. The corpus draws no dashed-and-dotted
edge and no double or accounting underline, so a workbook openpyxl writes with every line and underline a file
may give is walked the same way, and openpyxl reads each look back from our save of the restyled cells."""

import io
import re

import pytest

from conftest import find_corpus

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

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


def restyle_alike(book, mismatches, name):
    """Restyles a blank cell and each look's own cell with set_style(**style(...)); the new workbooks, with each
    look at A1 of its sheet, and the number of looks."""
    blanks, checked = [], 0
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
                mismatches.append((name, sheet, address, where,
                                   {k: (v, got[k]) for k, v in style.items() if got[k] != v}))
        blanks.append((blank, style))
        checked += 1
    return blanks, checked


@pytest.mark.skipif(not FILES, reason="the corpus is absent")
def test_every_look_of_the_corpus_restyles_a_cell_alike():
    checked, mismatches = 0, []
    for path in FILES:
        try:
            book = cx.Workbook.open(path.read_bytes())
        except (cx.ParseError, cx.XlsxError):
            continue
        checked += restyle_alike(book, mismatches, path.name)[1]
    assert checked > 500
    assert mismatches == []


# Every line a file may give an edge and every underline a font may have, as a file names them.
FILE_LINES = ["thin", "medium", "thick", "dashed", "dotted", "double", "hair", "mediumDashed", "dashDot",
              "mediumDashDot", "dashDotDot", "mediumDashDotDot", "slantDashDot"]
FILE_UNDERLINES = ["single", "double", "singleAccounting", "doubleAccounting"]


def file_word(word):
    """A set_style word as a file names it: "solid" is the thin line, the rest camelCase."""
    if word == "solid":
        return "thin"
    head, *rest = word.split("_")
    return head + "".join(part.title() for part in rest)


def every_line_and_underline():
    """A workbook openpyxl writes: one cell per line on its left and bottom edges in red, and one per underline
    (each kind also bold, or italic, to tell the looks apart)."""
    from openpyxl.styles import Border, Font, Side
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Looks"
    for row, line in enumerate(FILE_LINES, start=1):
        side = Side(style=line, color="FFFF0000")
        ws.cell(row, 1, line).border = Border(left=side, bottom=side)
    for row, underline in enumerate(FILE_UNDERLINES, start=1):
        ws.cell(row, 2, underline).font = Font(underline=underline)
        ws.cell(row, 3, underline).font = Font(underline=underline, bold=True, name="Arial", size=14)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def test_every_line_and_underline_a_file_may_give_restyles_a_cell_alike_and_saves_as_itself():
    book = cx.Workbook.open(every_line_and_underline())
    mismatches = []
    blanks, checked = restyle_alike(book, mismatches, "every line and underline")
    assert mismatches == []
    # Each look was read in the set_style words and reaches a blank cell; openpyxl reads our save of it as the
    # line and underline the file gave.
    looks = {(style["border_style"], style["underline"]) for _, style in blanks}
    assert {file_word(line) for line, _ in looks if line} == set(FILE_LINES)
    assert {file_word(underline) for _, underline in looks if underline} == set(FILE_UNDERLINES)
    assert checked == len(blanks) >= len(FILE_LINES) + len(FILE_UNDERLINES)
    for blank, style in blanks:
        cell = openpyxl.load_workbook(io.BytesIO(blank.save()))["T"]["A1"]
        line = file_word(style["border_style"]) if style["border_style"] else None
        assert (cell.border.left.style, cell.border.bottom.style, cell.border.top.style) == (
            (line, line, None) if line else (None, None, None)), style
        assert cell.font.u == (file_word(style["underline"]) if style["underline"] else None), style
    # The restyled file itself saves every look as openpyxl wrote it.
    again = openpyxl.load_workbook(io.BytesIO(book.save()))["Looks"]
    assert [again.cell(row, 1).border.left.style for row in range(1, len(FILE_LINES) + 1)] == FILE_LINES
    assert [again.cell(row, column).font.u for column in (2, 3)
            for row in range(1, len(FILE_UNDERLINES) + 1)] == FILE_UNDERLINES * 2
