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
