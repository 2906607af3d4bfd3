"""A render of a cell holding a long text shows exactly the pixels of the same cell holding only the part of the
text that shows: aligned left, right and centre, wrapped to the top, bottom and centre, in scripts shaped in pieces
or whole, overflowing into empty neighbours or stopped by a filled one, and merged. Pillow decodes both images and
the pixels are compared whole."""

import io
import pathlib

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
Image = pytest.importorskip("PIL.Image")
from openpyxl.styles import Alignment, Font  # noqa: E402
from openpyxl.utils import get_column_letter  # noqa: E402

PERIOD = "lorem ipsum "
# Forty periods take some 2,000 pixels or more at 11 points: far more than the eight 70-pixel columns drawn.
SHOWN_PERIODS = 40


def render(tmp_path, build, rng, name):
    wb = openpyxl.Workbook()
    ws = wb.active
    for index in range(1, 9):
        ws.column_dimensions[get_column_letter(index)].width = 65 / 7
    build(ws)
    path = tmp_path / f"{name}.xlsx"
    wb.save(path)
    png = cx.Workbook.open(path.read_bytes()).render_png(0, range=rng)
    image = Image.open(io.BytesIO(png.bytes))
    image.load()
    return image.size, image.convert("RGBA").tobytes()


def left(text):
    return lambda ws: ws.__setitem__("A2", text)


def left_blocked(text):
    def build(ws):
        ws["B2"] = text
        ws["F2"] = "stop"
    return build


def right(text):
    def build(ws):
        ws["H2"] = text
        ws["H2"].alignment = Alignment(horizontal="right")
    return build


def centre(text):
    def build(ws):
        ws["D2"] = text
        ws["D2"].alignment = Alignment(horizontal="center")
    return build


def styled(text):
    def build(ws):
        ws["A2"] = text
        ws["A2"].font = Font(bold=True, italic=True, underline="single", strike=True, size=14)
    return build


def merged(text):
    def build(ws):
        ws["B2"] = text
        ws.merge_cells("B2:D3")
    return build


def merged_centre(text):
    def build(ws):
        ws["B2"] = text
        ws["B2"].alignment = Alignment(horizontal="center", vertical="center")
        ws.merge_cells("B2:E4")
    return build


def right_blocked(text):
    def build(ws):
        ws["D2"] = "stop"
        ws["H2"] = text
        ws["H2"].alignment = Alignment(horizontal="right")
    return build


def centre_across(text):
    def build(ws):
        ws["D2"] = text
        ws["D2"].alignment = Alignment(horizontal="centerContinuous")
    return build


def wrapped_to(vertical):
    def layout(text):
        def build(ws):
            ws["B2"] = text
            ws["B2"].alignment = Alignment(wrap_text=True, vertical=vertical)
            ws.row_dimensions[2].height = 60
        return build
    return layout


HEBREW = "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd "
MIXED = "abc \u0434\u043e\u043c \u03b1\u03b2 AV "


# Each case: how the sheet is built, its period (repeated to the cell limit, and the shown stand-in's few
# times), the range drawn. A right-to-left text right aligned shows the start of its run.
CASES = {
    "left overflow": (left, PERIOD, "A1:H3"),
    "left stopped by a neighbour": (left_blocked, PERIOD, "A1:H3"),
    "right overflow": (right, PERIOD, "A1:H3"),
    "right stopped by a neighbour": (right_blocked, PERIOD, "A1:H3"),
    "right, right to left": (right, HEBREW, "A1:H3"),
    "right, mixed scripts": (right, MIXED, "A1:H3"),
    "centre overflow": (centre, PERIOD, "A1:H3"),
    "centre across selection": (centre_across, PERIOD, "A1:H3"),
    "centre, right to left": (centre, HEBREW, "A1:H3"),
    "bold italic decorated": (styled, PERIOD, "A1:H3"),
    "wrapped, top aligned": (wrapped_to("top"), PERIOD, "A1:H3"),
    "wrapped, bottom aligned": (wrapped_to("bottom"), PERIOD, "A1:H3"),
    "wrapped, centred": (wrapped_to("center"), PERIOD, "A1:H3"),
    "merged": (merged, PERIOD, "A1:H4"),
    "merged, centred": (merged_centre, PERIOD, "A1:H5"),
}


@pytest.mark.parametrize("case", CASES)
def test_long_text_shows_the_pixels_of_its_shown_part(tmp_path, case):
    build, period, rng = CASES[case]
    size, long_pixels = render(tmp_path, build(period * (32760 // len(period))), rng, "long")
    short_size, short_pixels = render(tmp_path, build(period * SHOWN_PERIODS), rng, "short")
    assert size == short_size
    blank = render(tmp_path, lambda ws: None, rng, "blank")[1]
    assert long_pixels != blank, "the text draws something"
    assert long_pixels == short_pixels


def test_cells_sharing_a_long_text_render(tmp_path):
    """The small hostile file: 200 rows of 5 cells sharing one 32,767-character string."""
    def build(ws):
        text = ("x" * 99 + " ") * 327 + "x" * 67
        for row in range(1, 201):
            for col in range(1, 6):
                ws.cell(row, col, text)
    wb = openpyxl.Workbook()
    build(wb.active)
    path = tmp_path / "shared.xlsx"
    wb.save(path)
    png = cx.Workbook.open(path.read_bytes()).render_png(0, range="A1:E200")
    image = Image.open(io.BytesIO(png.bytes))
    image.load()
    assert image.size == (png.width, png.height)
    # The first cell's glyphs reach the fifth column: nothing to their right stops them.
    assert image.convert("L").getextrema()[0] < 128
