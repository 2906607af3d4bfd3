"""An edited cell whose tag carries attributes the engine does not model keeps every one of them on save, in
their order, once each; the values it models are written fresh."""

import io
import re
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def wide_tag_book(count):
    extra = " ".join(f'x{i}="v{i}"' for i in range(count))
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
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{NS}"><sheetData><row r="1"><c r="A1" {extra} t="n">'
        '<v>1</v></c><c r="B1"><f>A1*2</f><v>2</v></c></row></sheetData></worksheet>',
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in parts.items():
            archive.writestr(name, text)
    return out.getvalue()


@pytest.mark.parametrize("count", [1, 3, 20000], ids=["one", "three", "twenty thousand"])
def test_an_edited_cell_keeps_every_attribute_it_carries(count):
    book = cx.Workbook.open(wide_tag_book(count))
    book.set("Data", "A1", "text now")
    saved = book.save()
    sheet = zipfile.ZipFile(io.BytesIO(saved)).read("xl/worksheets/sheet1.xml").decode()
    tag = re.search(r'<c r="A1"[^>]*>', sheet).group(0)
    assert re.findall(r' x(\d+)="v(\d+)"', tag) == [(str(i), str(i)) for i in range(count)]
    assert len(re.findall(r' t="', tag)) == 1
    peer = openpyxl.load_workbook(io.BytesIO(saved))["Data"]
    assert peer["A1"].value == "text now" and peer["B1"].value == "=A1*2"
