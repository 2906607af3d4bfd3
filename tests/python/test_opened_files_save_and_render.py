"""What a file opens with, its edits save and its renders draw: a document type declaration in a relationships part,
a sheet whose relationship names a part that holds no worksheet, and columns or rows of no width or height (hidden,
or a width read as 0: NaN, negative). Each case opens, takes an edit, saves a package that reopens and that openpyxl
reads, and renders every range."""

import io
import json
import warnings
import zipfile

import pytest
from tiny_package import REL, package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
Image = pytest.importorskip("PIL.Image")

SHEET = worksheet('<row r="1"><c r="A1"><v>1</v></c><c r="B1"><f>A1*2</f><v>2</v></c></row>')


def rewritten(data, changes):
    """The package with some parts rewritten by functions of their bytes."""
    source = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for info in source.infolist():
            body = source.read(info.filename)
            archive.writestr(info.filename, changes.get(info.filename, lambda b: b)(body))
    return out.getvalue()


def declared_doctype(body):
    at = body.index(b"?>") + 2 if body.startswith(b"<?") else 0
    return body[:at] + b'<!DOCTYPE Relationships [<!ELEMENT Relationships ANY>]>' + body[at:]


def read_back(saved):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(saved))


def doctype_in_each_part():
    """A workbook with a chart, a hyperlink, styles and shared strings, then the same with a document type
    declaration at the head of each of its XML parts in turn."""
    xlsxwriter = pytest.importorskip("xlsxwriter")
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out)
    sheet = book.add_worksheet("Data")
    sheet.write_column("A1", [1, 2, 3], book.add_format({"bold": True}))
    sheet.write_formula("B1", "=A1*2", None, 2)
    sheet.write_string("C1", "text")
    sheet.write_url("D1", "https://example.com")
    chart = book.add_chart({"type": "column"})
    chart.add_series({"values": "=Data!$A$1:$A$3"})
    sheet.insert_chart("F2", chart)
    book.close()
    data = out.getvalue()
    names = [n for n in zipfile.ZipFile(io.BytesIO(data)).namelist() if n.endswith((".xml", ".rels"))]
    return [(name, rewritten(data, {name: declared_doctype})) for name in names]


@pytest.mark.parametrize("name,data", doctype_in_each_part(), ids=lambda v: v if isinstance(v, str) else "")
def test_a_doctype_in_any_part_is_refused_on_opening_or_saved(name, data):
    try:
        wb = cx.Workbook.open(data)
    except cx.ParseError as error:
        assert "doctype is not accepted" in str(error), name
        return
    wb.set(0, "A1", "21")
    wb.set_style(0, "A2", bold=True)
    saved = wb.save()
    again = cx.Workbook.open(saved)
    assert (again.value(0, "A1"), again.value(0, "B1")) == (21, 42), name
    assert read_back(saved)["Data"]["A1"].value == 21


@pytest.mark.parametrize("part", ["_rels/.rels", "xl/_rels/workbook.xml.rels"])
def test_a_doctype_in_a_package_relationships_part_opens_and_saves(part):
    data = rewritten(package(SHEET), {part: declared_doctype})
    wb = cx.Workbook.open(data)
    wb.set(0, "A1", "21")
    saved = wb.save()
    again = cx.Workbook.open(saved)
    assert (again.value(0, "A1"), again.value(0, "B1")) == (21, 42)
    assert read_back(saved)["Sheet1"]["A1"].value == 21


def sheet_named_at(target):
    """A second sheet whose worksheet relationship names `target`, a part that is no worksheet."""
    rels = (f'<Relationship Id="rId9" Type="{REL}/worksheet" Target="{target}"/></Relationships>').encode()
    return rewritten(package(SHEET), {
        "xl/_rels/workbook.xml.rels": lambda b: b.replace(b"</Relationships>", rels),
        "xl/workbook.xml": lambda b: b.replace(b"</sheets>", b'<sheet name="Odd" sheetId="2" r:id="rId9"/></sheets>'),
    })


EDITS = {
    "set": lambda wb: wb.set(1, "A1", "5"),
    "set_many": lambda wb: wb.set_many(1, [("A1", "5")]),
    "set_style": lambda wb: wb.set_style(1, "A1", bold=True),
    "set_number_format": lambda wb: wb.set_number_format(1, "A1", "0.00"),
}


@pytest.mark.parametrize("target", ["/xl/workbook.xml", "/[Content_Types].xml", "../xl/workbook.xml",
                                    "/_rels/.rels"])
def test_a_sheet_whose_part_holds_no_worksheet_takes_no_edit(target):
    data = sheet_named_at(target)
    wb = cx.Workbook.open(data)
    assert wb.sheet_names == ["Sheet1", "Odd"]
    version = json.loads(wb.find_text_json('{"text": "?"}'))["version"]
    for name, edit in EDITS.items():
        with pytest.raises(cx.XlsxError, match='^sheet "Odd" is not an editable worksheet$'):
            edit(wb)
    step = {"op": "setCellInputs", "target": {"sheetId": "sheet:1", "range": {"kind": "a1", "a1": "A1"}},
            "inputs": [["5"]]}
    answer = json.loads(wb.apply_edits_json(json.dumps({"expectVersion": version, "steps": [step]})))
    assert answer["ok"] is False and answer["failure"]["code"] == "unsupported", answer
    assert answer["version"] == version
    # The other sheet takes edits, and the package saves.
    wb.set(0, "A1", "4")
    saved = wb.save()
    again = cx.Workbook.open(saved)
    assert (again.sheet_names, again.value(0, "B1")) == (["Sheet1", "Odd"], 8)
    assert read_back(saved)["Sheet1"]["A1"].value == 4


def cols(spec):
    return lambda body: body.replace(b"<sheetData>", f"<cols>{spec}</cols><sheetData>".encode())


ZERO_EXTENTS = {
    "NaN width on A": cols('<col min="1" max="1" width="NaN" customWidth="1"/>'),
    "negative width on A": cols('<col min="1" max="1" width="-1" customWidth="1"/>'),
    "NaN width on every column": cols('<col min="1" max="16384" width="NaN"/>'),
    "-1 width on every column": cols('<col min="1" max="16384" width="-1"/>'),
    "hidden A": cols('<col min="1" max="1" width="9" hidden="1"/>'),
    "hidden row 1": lambda body: body.replace(b'<row r="1">', b'<row r="1" hidden="1">'),
    "zero height row 1": lambda body: body.replace(b'<row r="1">', b'<row r="1" ht="0" customHeight="1">'),
}


@pytest.mark.parametrize("change", ZERO_EXTENTS.values(), ids=ZERO_EXTENTS.keys())
def test_columns_and_rows_of_no_extent_render_and_save(change):
    wb = cx.Workbook.open(rewritten(package(SHEET), {"xl/worksheets/sheet1.xml": change}))
    for options in [{}, {"range": "A1"}, {"range": "A1:C3"}, {"range": "A1", "scale": 0.01}, {"range": "A1:B1"},
                    {"range": "A1", "max_width": 1}]:
        png = wb.render_png(0, **options)
        with Image.open(io.BytesIO(png.bytes)) as image:
            assert image.size == (png.width, png.height), options
            assert image.size[0] >= 1 and image.size[1] >= 1, options
    wb.set(0, "A1", "3")
    saved = wb.save()
    assert cx.Workbook.open(saved).value(0, "B1") == 6
    assert read_back(saved)["Sheet1"]["A1"].value == 3

