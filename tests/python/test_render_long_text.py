"""A render of a cell holding a long text shows exactly the pixels of the same cell holding only the part of the
text that shows: aligned left, right and centre, wrapped to the top, bottom and centre, in scripts shaped in chunks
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
# The stand-in holds as many periods as fit these bytes: few enough for the renderer to shape it whole at once,
# while its 900 pixels or more overflow the eight 70-pixel columns drawn. The long text is shaped in chunks.
SHOWN_BYTES = 256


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


def placed(cell, stop=None, merge=None, font=None, **alignment):
    """A layout: the text in `cell`, aligned, a filled cell `stop` beside it, merged over `merge`."""
    def layout(text):
        def build(ws):
            ws[cell] = text
            if alignment:
                ws[cell].alignment = Alignment(**alignment)
            if font:
                ws[cell].font = font
            if stop:
                ws[stop] = "stop"
            if merge:
                ws.merge_cells(merge)
            if alignment.get("wrap_text"):
                ws.row_dimensions[2].height = 60
        return build
    return layout


left = placed("A2")
right = placed("H2", horizontal="right")
centre = placed("D2", horizontal="center")


HEBREW = "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd "
MIXED = "abc \u0434\u043e\u043c \u03b1\u03b2 AV "


# Each case: how the sheet is built, its period (repeated to the cell limit, and as a stand-in), the range
# drawn. A right-to-left text right aligned shows the start of its run.
CASES = {
    "left overflow": (left, PERIOD, "A1:H3"),
    "left stopped by a neighbour": (placed("B2", stop="F2"), PERIOD, "A1:H3"),
    "right overflow": (right, PERIOD, "A1:H3"),
    "right stopped by a neighbour": (placed("H2", stop="D2", horizontal="right"), PERIOD, "A1:H3"),
    "right, right to left": (right, HEBREW, "A1:H3"),
    "right, mixed scripts": (right, MIXED, "A1:H3"),
    "centre overflow": (centre, PERIOD, "A1:H3"),
    "centre across selection": (placed("D2", horizontal="centerContinuous"), PERIOD, "A1:H3"),
    "centre, right to left": (centre, HEBREW, "A1:H3"),
    "centre stopped by a neighbour": (placed("D2", stop="F2", horizontal="center"), PERIOD, "A1:H3"),
    "centre, kerning and ligatures": (centre, "AVATAR office fjord Wy. ", "A1:H3"),
    "centre, capitals and accents": (centre, "CAF\u00c9 \u00c5ngstr\u00f6m Na\u00efve ", "A1:H3"),
    "centre, combining marks": (centre, "Ae\u0301 Wa\u0308 To\u0323 ", "A1:H3"),
    "centre, mixed scripts": (centre, MIXED, "A1:H3"),
    "centre, digits": (centre, "1234567 1\u20442 ", "A1:H3"),
    "centre, 9 pt": (placed("D2", font=Font(size=9), horizontal="center"), PERIOD, "A1:H3"),
    "centre, 20 pt": (placed("D2", font=Font(size=20), horizontal="center"), PERIOD, "A1:H3"),
    "centre, bold italic decorated": (placed("D2", horizontal="center", font=Font(bold=True, italic=True,
                                      underline="single", strike=True, size=14)), PERIOD, "A1:H3"),
    "bold italic decorated": (placed("A2", font=Font(bold=True, italic=True, underline="single", strike=True, size=14)),
                              PERIOD, "A1:H3"),
    "wrapped, top aligned": (placed("B2", wrap_text=True, vertical="top"), PERIOD, "A1:H3"),
    "wrapped, bottom aligned": (placed("B2", wrap_text=True, vertical="bottom"), PERIOD, "A1:H3"),
    "wrapped, centred": (placed("B2", wrap_text=True, vertical="center"), PERIOD, "A1:H3"),
    "wrapped, bottom aligned, kerning and ligatures": (placed("B2", wrap_text=True, vertical="bottom"),
                                                       "AVATAR office fjord Wy. ", "A1:H3"),
    "wrapped, top aligned, capitals and accents": (placed("B2", wrap_text=True, vertical="top"),
                                                   "CAF\u00c9 \u00c5ngstr\u00f6m Na\u00efve ", "A1:H3"),
    "wrapped, bottom aligned, mixed scripts": (placed("B2", wrap_text=True, vertical="bottom"), MIXED, "A1:H3"),
    "merged": (placed("B2", merge="B2:D3"), PERIOD, "A1:H4"),
    "merged, centred": (placed("B2", merge="B2:E4", horizontal="center", vertical="center"), PERIOD, "A1:H5"),
}


@pytest.mark.parametrize("case", CASES)
def test_long_text_shows_the_pixels_of_its_shown_part(tmp_path, case):
    build, period, rng = CASES[case]
    size, long_pixels = render(tmp_path, build(period * (32760 // len(period) // 2 * 2)), rng, "long")
    # An even count, as the long text's, so that a centred stand-in shows the same middle.
    shown = period * (SHOWN_BYTES // len(period.encode()) // 2 * 2)
    short_size, short_pixels = render(tmp_path, build(shown), rng, "short")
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
