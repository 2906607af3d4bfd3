"""Cell texts aligned `justify` and `distributed`, read from the pixels of a render decoded by Pillow: the lines of a
justified wrapping text reach both edges of the cell but its last, which stays at the left; a distributed text is
spread across the whole cell, line by line, and a single word of one stands in the middle."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
Image = pytest.importorskip("PIL.Image")
from openpyxl.styles import Alignment  # noqa: E402

WIDTH = 215  # pixels of column A at width 30; the render adds its closing gridline
INSET = 2
SENTENCE = "The quick brown fox jumps over the lazy dog and keeps running far away"


def ink_rows(text, horizontal, wrap):
    """The render of one cell of text: for each line of ink, top to bottom, its leftmost and rightmost inked x."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.column_dimensions["A"].width = 30
    ws.row_dimensions[1].height = 80
    ws["A1"] = text
    ws["A1"].alignment = Alignment(horizontal=horizontal, wrap_text=wrap, vertical="top")
    stream = io.BytesIO()
    wb.save(stream)
    png = cx.Workbook.open(stream.getvalue()).render_png(0, range="A1")
    image = Image.open(io.BytesIO(png.bytes)).convert("L")
    assert image.width == WIDTH + 1
    inked = [[x for x in range(WIDTH) if image.getpixel((x, y)) < 110] for y in range(image.height - 1)]
    lines, current = [], None
    for xs in inked:
        if xs and current is None:
            current = [min(xs), max(xs)]
        elif xs:
            current = [min(current[0], min(xs)), max(current[1], max(xs))]
        elif current is not None:
            lines.append(tuple(current))
            current = None
    if current is not None:
        lines.append(tuple(current))
    return lines


# Ink reaches an edge when it comes within the inset and a glyph's side bearing of it.
def at_left(x):
    return x <= INSET + 3


def at_right(x):
    return x >= WIDTH - 1 - INSET - 3


@pytest.mark.parametrize("text, horizontal, wrap, expected", [
    (SENTENCE, "justify", True, ["both", "both", "left"]),
    (SENTENCE, "distributed", True, ["both", "both", "middle"]),
    ("one two three", "distributed", False, ["both"]),
    ("one", "distributed", False, ["middle"]),
    ("one two three", "justify", True, ["left"]),
], ids=["justify-wrapped", "distributed-wrapped", "distributed-line", "distributed-word", "justify-one-line"])
def test_spread_alignments(text, horizontal, wrap, expected):
    lines = ink_rows(text, horizontal, wrap)
    assert len(lines) == len(expected), lines
    for (left, right), where in zip(lines, expected):
        if where == "both":
            assert at_left(left) and at_right(right), (left, right)
        elif where == "left":
            assert at_left(left) and not at_right(right), (left, right)
        else:
            assert not at_left(left) and not at_right(right) and abs((left + right) / 2 - WIDTH / 2) <= 2, (left, right)
