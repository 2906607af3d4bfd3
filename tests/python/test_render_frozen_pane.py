"""A pane a file freezes past what a render shows (up to the whole grid) draws the part the image reaches, as a
pane frozen at the image's edge does, and never refuses the render for the cells it does not show."""

import io
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
Image = pytest.importorskip("PIL.Image")

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def frozen_book(pane):
    cells = "".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}" t="inlineStr"><is><t>row {r}</t></is></c>'
                    f"</row>" for r in range(1, 6))
    parts = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>',
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{NS}" xmlns:r="{REL}"><sheets><sheet name="Data" sheetId="1" '
        'r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
        f'Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{NS}"><sheetViews><sheetView workbookViewId="0">'
        f'<pane {pane} state="frozen"/></sheetView></sheetViews><sheetData>{cells}</sheetData></worksheet>',
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, text in parts.items():
            archive.writestr(name, text)
    return cx.Workbook.open(out.getvalue())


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
