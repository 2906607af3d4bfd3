"""A sound file past a reading cap is refused with the cap named, never called malformed."""

import io
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def one_sheet_book(sheet_data):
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
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{NS}"><sheetData>{sheet_data}</sheetData></worksheet>',
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in parts.items():
            archive.writestr(name, text)
    return out.getvalue()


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
