"""Saving keeps every cell's formatting, and a style patch starts from what the cell has.

The fixture tests/fixtures/styles/format_kinds.xlsx (made by make_format_kinds.py beside it) holds one cell per kind
of format attribute that the model does not hold (protection, the text prefix mark, rotation, indent, outline and
shadow fonts, superscript, a font's scheme, a cell-format extension). Opening reads each such cell's format alike to a
plainer one; saves, unchanged, after edits and after an undone style edit, must still give each cell its own format,
as openpyxl reads it. Style patches, read back by openpyxl and by us, keep the font's typeface, size, colour and
scheme and change only what they name.
"""

import io
import re
import warnings
import zipfile
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.styles import Alignment, Font, PatternFill  # noqa: E402

FIXTURE = Path(__file__).resolve().parents[1] / "fixtures" / "styles" / "format_kinds.xlsx"
KINDS = ["unlocked", "hidden formula", "text prefix", "rotation", "indent", "outline font", "shadow font",
         "superscript", "theme scheme", "extension"]
EXTENSION_ROW = KINDS.index("extension") + 1

OPENERS = {
    "plain": lambda data: cx.Workbook.open(data),
    "collaborative": lambda data: cx.Workbook.open_collaborative(data, client_id=77),
}


def load(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data))


def color_form(color):
    return None if color is None else (color.type, str(color.value))


def format_form(cell):
    """Everything openpyxl reads of a cell's format."""
    f, a, p = cell.font, cell.alignment, cell.protection
    return (
        cell.number_format, cell.quotePrefix,
        (f.name, f.sz, f.b, f.i, f.u, f.strike, color_form(f.color), f.vertAlign, f.scheme, f.family, f.outline,
         f.shadow),
        (cell.fill.fill_type, color_form(cell.fill.fgColor)),
        tuple((s.style, color_form(s.color)) for s in (cell.border.left, cell.border.right, cell.border.top,
                                                        cell.border.bottom)),
        (a.horizontal, a.vertical, a.wrap_text, a.shrink_to_fit, a.indent, a.text_rotation),
        (p.locked, p.hidden),
    )


def extension_kept(data, address):
    """The cell-format extension openpyxl does not read: the cell's format entry still carries it."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        sheet = archive.read("xl/worksheets/sheet1.xml").decode()
        styles = archive.read("xl/styles.xml").decode()
    index = int(re.search(rf'<c r="{address}"[^>]*\bs="(\d+)"', sheet).group(1))
    xfs = re.findall(r"<xf\b.*?(?:/>|</xf>)", re.search(r"<cellXfs.*?</cellXfs>", styles, re.S).group(0), re.S)
    return "xfComplement" in xfs[index]


@pytest.fixture(scope="module")
def source():
    return FIXTURE.read_bytes()


@pytest.mark.parametrize("opener", OPENERS, ids=str)
def test_unchanged_save_is_the_source(source, opener):
    assert OPENERS[opener](source).save() == source


EDITS = {
    "value elsewhere": lambda book: book.set(0, "D20", "elsewhere"),
    "value of each formatted cell": lambda book: [book.set(0, f"A{row}", f"new {row}") for row in
                                                  range(1, len(KINDS) + 1)],
    "style of the twins": lambda book: book.set_style(0, f"B1:B{len(KINDS)}", fill_color="#ffee00"),
}


@pytest.mark.parametrize("opener", OPENERS, ids=str)
@pytest.mark.parametrize("edit", EDITS, ids=str)
def test_edited_saves_keep_each_cells_format(source, opener, edit):
    book = OPENERS[opener](source)
    EDITS[edit](book)
    saved = book.save()
    before, after = load(source).active, load(saved).active
    for row, kind in enumerate(KINDS, start=1):
        assert format_form(after.cell(row, 1)) == format_form(before.cell(row, 1)), kind
    assert extension_kept(saved, f"A{EXTENSION_ROW}")


@pytest.mark.parametrize("opener", OPENERS, ids=str)
def test_an_undone_style_edit_saves_as_the_source(source, opener):
    """Every part is the source's: the workbook part asks for no calculation that the source did not."""
    book = OPENERS[opener](source)
    book.set_style(0, "A1:B3", bold=True)
    book.undo()
    saved = book.save()
    with zipfile.ZipFile(io.BytesIO(source)) as old, zipfile.ZipFile(io.BytesIO(saved)) as new:
        assert new.namelist() == old.namelist()
        assert [name for name in old.namelist() if old.read(name) != new.read(name)] == []


# ---- style patches start from the cell's own format -------------------------------------------------------

@pytest.fixture(scope="module")
def styled():
    """A1 plain; B1 in a scheme font with a colour, a fill and an alignment; C1 plain in a styled column."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "plain"
    ws["B1"] = "styled"
    ws["B1"].font = Font(name="Cambria", sz=14, color="FF1F497D", family=1, scheme="major", i=False)
    ws["B1"].fill = PatternFill("solid", fgColor="FFDDEEFF")
    ws["B1"].alignment = Alignment(horizontal="center")
    ws.column_dimensions["C"].font = Font(name="Georgia", sz=12)
    buffer = io.BytesIO()
    wb.save(buffer)
    return buffer.getvalue()


PATCHES = {
    "bold": ({"bold": True}, lambda f: f.b),
    "italic": ({"italic": True}, lambda f: f.i),
    "strikethrough": ({"strikethrough": True}, lambda f: f.strike),
    "size": ({"font_size": 20}, lambda f: f.sz == 20),
    "fill": ({"fill_color": "#ff0000"}, lambda f: True),
    "alignment": ({"horizontal_alignment": "right"}, lambda f: True),
}


def font_form(font):
    return (font.name, font.sz, color_form(font.color), font.scheme, font.family)


@pytest.mark.parametrize("opener", OPENERS, ids=str)
@pytest.mark.parametrize("address", ["A1", "B1"])
@pytest.mark.parametrize("word", PATCHES, ids=str)
def test_a_patch_changes_only_what_it_names(styled, opener, address, word):
    patch, applied = PATCHES[word]
    book = OPENERS[opener](styled)
    book.set_style(0, address, **patch)
    saved = book.save()
    before, after = load(styled).active[address], load(saved).active[address]
    assert applied(after.font)
    expected = font_form(before.font)
    if word == "size":
        expected = (expected[0], 20.0, *expected[2:])
    assert font_form(after.font) == expected
    if word != "fill":
        assert (after.fill.fill_type, color_form(after.fill.fgColor)) == (before.fill.fill_type,
                                                                          color_form(before.fill.fgColor))
    if word != "alignment":
        assert after.alignment.horizontal == before.alignment.horizontal
    # Our own reader reads the same format back: the cell draws as it did before the save.
    assert cx.Workbook.open(saved).render_png(0, range=address).bytes == book.render_png(0, range=address).bytes


def test_a_patch_on_a_plain_cell_of_a_styled_column_starts_from_the_column(styled):
    book = cx.Workbook.open(styled)
    book.set_style(0, "C1", bold=True)
    font = load(book.save()).active["C1"].font
    assert (font.name, font.sz, font.b) == ("Georgia", 12.0, True)


def test_a_patch_that_changes_nothing_leaves_a_plain_cell_plain(styled):
    book = cx.Workbook.open(styled)
    book.set_style(0, "A5", bold=False)
    assert book.save() == styled
