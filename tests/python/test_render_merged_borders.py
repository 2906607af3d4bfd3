"""A merged range's box is drawn whole: each side comes from the cells along that side, as a spreadsheet stores it
(the right edge on the right-hand cells, the bottom edge on the bottom ones), whether `set_style` put it there or a
file written elsewhere did. Pillow decodes the render; the darkness along each edge of B2:C4 is measured."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
Image = pytest.importorskip("PIL.Image")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.styles import Border, Side  # noqa: E402

DARK = 160  # gridlines are light grey, borders black (a thin one at a fractional place half black)


def _styled_by_set_style(style):
    book = cx.Workbook.new(("S",))
    book.set_values("S", "B2", [["box"]])
    book.merge("S", "B2:C4")
    book.set_style("S", "B2:C4", border="outer", border_style=style)
    return book


def _openpyxl_book(merge_first):
    """openpyxl merging after styling the top-left cell copies its edges onto the cells along each side, as
    spreadsheets write merged boxes; styling after the merge leaves them on the top-left cell alone."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    ws["B2"] = "box"
    thin = Side(style="medium", color="000000")
    if merge_first:
        ws.merge_cells("B2:C4")
        ws["B2"].border = Border(left=thin, right=thin, top=thin, bottom=thin)
    else:
        ws["B2"].border = Border(left=thin, right=thin, top=thin, bottom=thin)
        ws.merge_cells("B2:C4")
    out = io.BytesIO()
    wb.save(out)
    return cx.Workbook.open(out.getvalue())


def boundaries(values):
    """The centres of the runs of non-white pixels along a line through empty cells: the gridlines."""
    runs, start = [], None
    for i, v in enumerate(values + [255]):
        if v < 250 and start is None:
            start = i
        elif v >= 250 and start is not None:
            runs.append((start + i - 1) / 2)
            start = None
    return runs


def edge_cover(book):
    """The share of each side of B2:C4 (top, left, right, bottom) along which a dark pixel lies within two pixels
    of the edge; the edges are found from the gridlines of the empty row 1 and column A."""
    image = Image.open(io.BytesIO(book.render_png("S", range="A1:D5").bytes)).convert("L")
    px = image.load()
    # The image's own first pixel row and column carry a gridline too: skip it.
    cols = [c for c in boundaries([px[x, 5] for x in range(image.width)]) if c > 2]  # A|B, B|C, C|D, D|E
    rows = [r for r in boundaries([px[5, y] for y in range(image.height)]) if r > 2]  # 1|2, ..., 5|6
    left, right = round(cols[0]), round(cols[2])
    top, bottom = round(rows[0]), round(rows[3])

    def dark_across(x, y, horizontal):
        near = [(x, y + d) if horizontal else (x + d, y) for d in range(-2, 3)]
        return any(px[a, b] < DARK for a, b in near if 0 <= a < image.width and 0 <= b < image.height)

    def share(points, horizontal):
        points = list(points)
        return sum(dark_across(x, y, horizontal) for x, y in points) / len(points)

    inset = 4  # away from the corners, where the other sides' strokes lie
    return {
        "top": share(((x, top) for x in range(left + inset, right - inset)), True),
        "left": share(((left, y) for y in range(top + inset, bottom - inset)), False),
        "right": share(((right, y) for y in range(top + inset, bottom - inset)), False),
        "bottom": share(((x, bottom) for x in range(left + inset, right - inset)), True),
    }


WHOLE = {"top": 1, "left": 1, "right": 1, "bottom": 1}
CASES = {
    "set_style outer, double": (lambda: _styled_by_set_style("double"), WHOLE),
    "set_style outer, dashed": (lambda: _styled_by_set_style("dashed"), WHOLE),
    "file with the edges on the cells along each side": (lambda: _openpyxl_book(False), WHOLE),
    # Only B2 holds edges: its own part of the top and left sides, nothing on the right or bottom.
    "file with the edges on the top-left cell alone": (lambda: _openpyxl_book(True),
                                                        {"top": 0.5, "left": 1 / 3, "right": 0, "bottom": 0}),
}


@pytest.mark.parametrize("name", CASES, ids=list(CASES))
def test_a_merged_box_takes_each_side_from_the_cells_along_it(name):
    make, expected = CASES[name]
    cover = edge_cover(make())
    for side, share in expected.items():
        # Dashes leave gaps: a dashed side is dark along at least half its length.
        low = share * (0.5 if "dashed" in name else 0.9)
        high = share + 0.1 if share < 1 else 1
        assert low <= cover[side] <= high, (side, cover)


def test_the_box_outline_is_what_the_save_carries():
    # The edges the render draws are the edges a reader of the saved file finds on the cells along each side.
    data = _styled_by_set_style("double").save()
    sheet = openpyxl.load_workbook(io.BytesIO(data))["S"]
    assert [sheet[a].border.right.style for a in ("C2", "C3", "C4")] == ["double"] * 3
    assert [sheet[a].border.bottom.style for a in ("B4", "C4")] == ["double"] * 2
