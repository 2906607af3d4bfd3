"""A pane a file freezes past what a render shows (up to the whole grid) draws the part the image reaches, as a
pane frozen at the image's edge does, and never refuses the render for the cells it does not show."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
Image = pytest.importorskip("PIL.Image")

from tiny_package import MAIN, package  # noqa: E402


def frozen_book(pane):
    cells = "".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}" t="inlineStr"><is><t>row {r}</t></is></c>'
                    f"</row>" for r in range(1, 6))
    sheet = (f'<worksheet xmlns="{MAIN}"><sheetViews><sheetView workbookViewId="0">'
             f'<pane {pane} state="frozen"/></sheetView></sheetViews><sheetData>{cells}</sheetData></worksheet>')
    return cx.Workbook.open(package(sheet, sheet_name="Data"))


PANES = {
    "whole grid": 'xSplit="99999999" ySplit="99999999"',
    "all columns": 'xSplit="16384" ySplit="2"',
    "all rows": 'xSplit="2" ySplit="1048576"',
}


@pytest.mark.parametrize("pane", PANES.values(), ids=PANES.keys())
def test_a_pane_frozen_past_the_image_draws_what_the_image_reaches(pane):
    # At the range's own edge (two rows, two columns) the band ends where the image does: the same pixels.
    edge = frozen_book('xSplit="2" ySplit="2"').render_png(0, range="A1:B2")
    shown = frozen_book(pane).render_png(0, range="A1:B2")
    assert (shown.width, shown.height) == (edge.width, edge.height)
    assert Image.open(io.BytesIO(shown.bytes)).tobytes() == Image.open(io.BytesIO(edge.bytes)).tobytes()
    # Without a range the render shows the used cells, all inside the band.
    whole = frozen_book(pane).render_png(0)
    assert whole.width > 0 and whole.height > 0


# "What do rows 10 to 12 say?": a range render draws every cell it asks for; the frozen rows and columns that lie
# outside it are not laid over its start. The render's own display list names the texts drawn, and the decoded PNG
# shows no frozen-pane divider.
RANGES = {
    # Column A, frozen, starts the range: it stays in place with its divider.
    "rows below the frozen band": ("A10:B12", ["row 10", "row 11", "row 12", "10", "11", "12"], (False, True)),
    "columns right of the frozen one": ("B4:C5", ["row 4", "row 5", "x4", "x5"], (False, False)),
    # From the sheet's corner the frozen rows lie in place, part of the range, their dividers drawn.
    "from the corner": ("A1:B4", ["row 1", "row 2", "row 3", "row 4", "1", "2", "3", "4"], (True, True)),
}


@pytest.mark.parametrize("name", RANGES, ids=list(RANGES))
def test_a_range_render_draws_every_requested_cell_under_frozen_panes(tmp_path, name):
    import json
    import subprocess

    from drivers import driver

    a1_range, texts, dividers = RANGES[name]
    book = cx.Workbook.new(("S",))
    book.set_values("S", "A1", [[r, f"row {r}", f"x{r}"] for r in range(1, 21)])
    book.freeze_panes("S", "B3")
    path = tmp_path / "frozen.xlsx"
    path.write_bytes(book.save())
    out = tmp_path / "frozen.png"
    answer = json.loads(subprocess.run([str(driver("render", "render_png")), str(path), "0", a1_range, "1", str(out),
                                        "--commands"], capture_output=True, text=True, check=True).stdout)
    image = Image.open(out).convert("RGB")
    # The list also holds the texts of the row and column that begin at the image's far edges, drawn outside it.
    drawn = [t["text"] for t in answer["texts"] if t["x"] < image.width and t["y"] < image.height]
    assert sorted(drawn) == sorted(texts)
    assert (image.width, image.height) == (book.render_png("S", range=a1_range).width,
                                           book.render_png("S", range=a1_range).height)
    px = image.load()

    def divider(points):  # the #8a8a8a pane line, bar the image's last, partly covered, pixel
        return sum(max(abs(c - 0x8a) for c in px[p]) <= 1 for p in points) >= len(points) - 1

    row_of_divider = any(divider([(x, y) for x in range(image.width)]) for y in range(image.height))
    column_of_divider = any(divider([(x, y) for y in range(image.height)]) for x in range(image.width))
    assert (row_of_divider, column_of_divider) == dividers
    # The Python call paints the same pixels as the driver.
    assert Image.open(io.BytesIO(book.render_png("S", range=a1_range).bytes)).tobytes() == Image.open(out).tobytes()
