"""A cell stored without a style index has the workbook's first format, whatever its column's: the file format says
so and openpyxl reads it so. A style edit builds its new format on that one and keeps every attribute the edit does
not name, clearing the cell keeps that format, and a render draws the cell with it; a place where no cell is stored
shows its column's format."""

import io
import warnings

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
Image = pytest.importorskip("PIL.Image")
from openpyxl.styles import Font, PatternFill  # noqa: E402

from test_markdown_omissions import corpus_file  # noqa: E402

RED = (255, 0, 0)


def styled_column():
    """Column B has Verdana 20 on red; B1 and B3 hold texts stored without a style index, B2 holds nothing."""
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "S"
    sheet.column_dimensions["B"].fill = PatternFill("solid", fgColor="FF0000")
    sheet.column_dimensions["B"].font = Font(name="Verdana", size=20)
    sheet["A1"] = "x"
    sheet["B1"] = "plain"
    sheet["B3"] = "other"
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def read(data, sheet=0):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data)).worksheets[sheet]


def look(cell):
    """What openpyxl reads of a cell's format: font, fill colour (last six digits) and alignment."""
    font, fill, align = cell.font, cell.fill, cell.alignment
    colour = str(fill.fgColor.rgb)[-6:].upper() if fill.fill_type == "solid" else None
    return {"font": font.name, "size": font.sz, "bold": bool(font.b), "fill": colour,
            "horizontal": align.horizontal, "vertical": align.vertical}


# (id, set_style arguments, what changes of the format it starts from)
EDITS = [
    ("bold", {"bold": True}, {"bold": True}),
    ("font", {"font_family": "Georgia"}, {"font": "Georgia"}),
    ("fill", {"fill_color": "#00ff00"}, {"fill": "00FF00"}),
    ("alignment", {"horizontal_alignment": "center"}, {"horizontal": "center"}),
]


@pytest.mark.parametrize("kwargs, change", [e[1:] for e in EDITS], ids=[e[0] for e in EDITS])
def test_a_style_edit_builds_on_the_cells_own_format(kwargs, change):
    data = styled_column()
    before = read(data)
    assert look(before["B1"])["fill"] is None and look(before["B1"])["font"] == "Calibri"
    book = cx.Workbook.open(data)
    book.set_style("S", "B1:B2", **kwargs)
    after = read(book.save())
    # The stored cell starts from the first format, the empty place from its column's.
    assert look(after["B1"]) == {**look(before["B1"]), **change}
    assert look(after["B2"]) == {**look(before.column_dimensions["B"]), **change}


def test_the_corpus_cell_keeps_what_the_edit_does_not_name():
    data = corpus_file("issue_174.xlsx").read_bytes()
    before = read(data)
    book = cx.Workbook.open(data)
    sheet = book.sheet_names[0]
    book.set_style(sheet, "D2", font_family="Verdana")
    after = read(book.save())
    assert look(before["D2"])["font"] == "Sans" and look(before.column_dimensions["D"])["font"] == "Calibri"
    assert look(after["D2"]) == {**look(before["D2"]), "font": "Verdana"}


def test_clearing_keeps_the_cells_own_format():
    data = styled_column()
    before = read(data)
    book = cx.Workbook.open(data)
    book.set("S", "B1", "")
    saved = book.save()
    after = read(saved)
    assert after["B1"].value is None
    assert look(after["B1"]) == look(before["B1"])
    assert (2, 2) not in after._cells  # the empty place stays one: its column's format shows there
    # Undone, the text comes back as it was stored.
    book.undo()
    assert look(read(book.save())["B1"]) == look(before["B1"])


@pytest.mark.parametrize("edit", ["as read", "B1 cleared", "saved and opened again"])
def test_a_render_draws_a_stored_cell_with_the_first_format(edit):
    book = cx.Workbook.open(styled_column())
    if edit == "B1 cleared":
        book.set("S", "B1", "")
    elif edit == "saved and opened again":
        book = cx.Workbook.open(book.save())
    image = Image.open(io.BytesIO(book.render_png("S", range="A1:B3").bytes)).convert("RGB")
    width, height = image.size
    # The right edge of column B, away from any text, in the middle of each row.
    pixels = [image.getpixel((width - 4, height * (2 * row + 1) // 6)) for row in range(3)]
    assert [pixel == RED for pixel in pixels] == [False, True, False]
