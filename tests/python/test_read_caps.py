"""A sound file past a reading cap is refused with the cap named, never called malformed."""

import io
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

from tiny_package import MAIN as NS, PKG, REL, package, worksheet  # noqa: E402


def one_sheet_book(sheet_data):
    return package(worksheet(sheet_data), sheet_name="Data")


def filled_down(rows, terms):
    """B1 holds a sum of `terms` references to column A, shared down to row `rows`."""
    formula = "+".join(["A1"] * terms)
    cells = [f'<row r="1"><c r="B1"><f t="shared" ref="B1:B{rows}" si="0">{formula}</f><v>0</v></c></row>']
    cells += [f'<row r="{r}"><c r="B{r}"><f t="shared" si="0"/><v>0</v></c></row>' for r in range(2, rows + 1)]
    return one_sheet_book("".join(cells))


def test_a_shared_formula_past_the_expansion_cap_names_the_cap():
    # 246 references of 3 to 6 bytes filled down 40,000 rows expand to about 49 MB of formula text.
    with pytest.raises(cx.ParseError) as raised:
        cx.Workbook.open(filled_down(40000, 246))
    assert str(raised.value) == "shared formula expansion exceeded the formula byte cap"
    assert "malformed" not in str(raised.value)


def test_a_shared_formula_under_the_cap_opens_expanded():
    book = cx.Workbook.open(filled_down(2000, 246))
    assert book.formula("Data", "B2000") == "+".join(["A2000"] * 246)


XDR = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"


def drawing_book(anchors):
    """One sheet whose drawing holds `anchors` two-cell anchors of a plain shape each."""
    anchor = ('<xdr:twoCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>1</xdr:row>'
              '<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff>'
              '<xdr:row>4</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to><xdr:sp/><xdr:clientData/>'
              '</xdr:twoCellAnchor>')
    data = one_sheet_book('<row r="1"><c r="A1"><v>1</v></c></row>')
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for name in src.namelist():
            part = src.read(name).decode()
            if name == "xl/worksheets/sheet1.xml":
                part = part.replace(f'<worksheet xmlns="{NS}">', f'<worksheet xmlns="{NS}" xmlns:r="{REL}">')
                part = part.replace("</worksheet>", '<drawing r:id="rId1"/></worksheet>')
            if name == "[Content_Types].xml":
                part = part.replace("</Types>", '<Override PartName="/xl/drawings/drawing1.xml" ContentType='
                                    '"application/vnd.openxmlformats-officedocument.drawing+xml"/></Types>')
            dst.writestr(name, part)
        dst.writestr("xl/worksheets/_rels/sheet1.xml.rels",
                     f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/drawing" '
                     'Target="../drawings/drawing1.xml"/></Relationships>')
        dst.writestr("xl/drawings/drawing1.xml", f'<xdr:wsDr xmlns:xdr="{XDR}">{anchor * anchors}</xdr:wsDr>')
    return out.getvalue()


def test_a_drawing_past_the_anchor_cap_refuses_the_workbook():
    assert cx.Workbook.open(drawing_book(4096)).value("Data", "A1") == 1
    with pytest.raises(cx.ParseError) as raised:
        cx.Workbook.open(drawing_book(4097))
    assert str(raised.value) == "chart reference or anchor count exceeded cap"
