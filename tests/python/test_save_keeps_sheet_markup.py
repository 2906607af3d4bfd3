"""Markup of an edited worksheet that the model does not hold survives the save: a sheet with form controls (whose
anchors hold xdr:row and xdr:col elements) saves after any edit with its controls block byte for byte, and a
restyled cell holding an inline rich string keeps its runs. Fixtures and their script: tests/fixtures/kept_markup."""

import io
import json
import pathlib
import re
import warnings
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "kept_markup"
CONTROLS = FIXTURES / "form_controls.xlsx"
RICH = FIXTURES / "inline_rich.xlsx"
SHEET = "xl/worksheets/sheet1.xml"


def parts(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def peer(data, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data), **options)


def after_sheet_data(part):
    """Everything after the sheet's cells: page setup, legacy drawing, the controls block."""
    return part[part.index(b"</sheetData>"):]


def cell_markup(part, a1):
    return re.search(rb'<c r="' + a1.encode() + rb'"[^>]*>.*?</c>', part).group(0)


# --- a sheet with form controls ------------------------------------------------------------------------------------

CONTROL_EDITS = [
    ("set a number", lambda b: b.set("Sheet1", "A1", "5"), "A2", 10),
    ("set a new cell", lambda b: b.set("Sheet1", "C7", "x"), "C7", "x"),
    ("set a formula", lambda b: b.set("Sheet1", "B3", "=A2+1"), "B3", 3),
    ("bold", lambda b: b.set_style("Sheet1", "A1:B2", bold=True), "A2", 2),
    ("number format", lambda b: b.set_number_format("Sheet1", "A2", "0.00"), "A2", 2),
    ("clear a cell", lambda b: b.set("Sheet1", "B1", ""), "B1", None),
]


@pytest.mark.parametrize("edit, a1, value", [c[1:] for c in CONTROL_EDITS], ids=[c[0] for c in CONTROL_EDITS])
def test_a_sheet_with_form_controls_saves_after_an_edit(edit, a1, value):
    source = CONTROLS.read_bytes()
    before = parts(source)
    book = cx.Workbook.open(source)
    assert book.save() == source
    edit(book)
    saved = book.save()
    after = parts(saved)
    # The controls, their anchors and what they point at stay as written.
    assert after_sheet_data(after[SHEET]) == after_sheet_data(before[SHEET])
    for name in ("xl/drawings/vmlDrawing1.vml", "xl/ctrlProps/ctrlProp1.xml", "xl/ctrlProps/ctrlProp2.xml",
                 "xl/worksheets/_rels/sheet1.xml.rels"):
        assert after[name] == before[name], name
    again = cx.Workbook.open(saved)
    assert again.value("Sheet1", a1) == value
    assert again.save() == saved
    assert peer(saved)["Sheet1"][a1].value == (book.formula("Sheet1", a1) and "=" + book.formula("Sheet1", a1)
                                                or value)


def with_sheet(xml):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(CONTROLS.read_bytes())) as book, zipfile.ZipFile(out, "w") as patched:
        for info in book.infolist():
            patched.writestr(info, xml.encode() if info.filename == SHEET else book.read(info))
    return out.getvalue()


FOREIGN_ROWS = [
    # A row or cell the reader would take again over what the save wrote, in whatever vocabulary.
    ("cell of another namespace", '<y:row xmlns:y="urn:y"><y:c r="A1"><y:v>1</y:v></y:c></y:row>', True),
    ("row of another namespace with a height", '<y:row xmlns:y="urn:y" r="1" ht="30"/>', True),
    ("row of the sheet's namespace", '<row r="1"/>', True),
    # An anchor's row number is no row.
    ("anchor row", '<xdr:row>1</xdr:row>', False),
    ("anchor row declared here", '<a:row xmlns:a="urn:anchor">4</a:row>', False),
]


@pytest.mark.parametrize("markup, refused", [c[1:] for c in FOREIGN_ROWS], ids=[c[0] for c in FOREIGN_ROWS])
def test_rows_outside_sheet_data_are_told_by_namespace(markup, refused):
    xml = parts(CONTROLS.read_bytes())[SHEET].decode()
    xml = xml.replace("</worksheet>", f'<extLst><ext uri="urn:test">{markup}</ext></extLst></worksheet>')
    data = with_sheet(xml)
    book = cx.Workbook.open(data)
    assert book.value("Sheet1", "A1") == 1
    book.set("Sheet1", "A1", "42")
    if refused:
        with pytest.raises(cx.ParseError, match="holds cells outside its sheetData"):
            book.save()
        return
    saved = book.save()
    assert markup.encode() in parts(saved)[SHEET]
    assert cx.Workbook.open(saved).value("Sheet1", "A1") == 42


# --- inline rich strings -------------------------------------------------------------------------------------------

RESTYLES = [
    ("italic", lambda b, r: b.set_style("Sheet1", r, italic=True)),
    ("number format", lambda b, r: b.set_number_format("Sheet1", r, "0.00")),
    ("text format", lambda b, r: b.set_number_format("Sheet1", r, "text")),
    ("fill and font", lambda b, r: b.set_style("Sheet1", r, fill_color="#ffeeaa", font_family="Arial", bold=True)),
]


@pytest.mark.parametrize("restyle", [c[1] for c in RESTYLES], ids=[c[0] for c in RESTYLES])
@pytest.mark.parametrize("a1", ["A1", "B1", "C1", "D1"])
def test_a_restyled_inline_rich_string_keeps_its_runs(restyle, a1):
    source = RICH.read_bytes()
    before = parts(source)[SHEET]
    book = cx.Workbook.open(source)
    value = book.value("Sheet1", a1)
    restyle(book, a1)
    saved = book.save()
    after = parts(saved)[SHEET]
    old, new = cell_markup(before, a1), cell_markup(after, a1)
    # Only the style index differs: runs, phonetic text and the number as written stay.
    assert re.sub(rb' s="\d+"', b"", new) == old
    assert re.search(rb' s="[1-9]\d*"', new)
    for other in {"A1", "B1", "C1", "D1"} - {a1}:
        assert cell_markup(after, other) == cell_markup(before, other)
    assert cx.Workbook.open(saved).value("Sheet1", a1) == value
    rich = peer(saved, rich_text=True)["Sheet1"][a1].value
    expected = peer(source, rich_text=True)["Sheet1"][a1].value
    assert str(rich) == str(expected) and repr(rich) == repr(expected)


def test_a_rich_string_restyled_and_then_edited_is_written_plain():
    book = cx.Workbook.open(RICH.read_bytes())
    book.set_style("Sheet1", "A1", italic=True)
    book.set("Sheet1", "A1", "new text")
    saved = book.save()
    assert b"<r>" not in cell_markup(parts(saved)[SHEET], "A1")
    assert peer(saved)["Sheet1"]["A1"].value == "new text"
    assert peer(saved)["Sheet1"]["A1"].font.i


def test_a_replica_and_an_agent_batch_save_the_controls_sheet():
    source = CONTROLS.read_bytes()
    before = after_sheet_data(parts(source)[SHEET])
    replica = cx.Workbook.open_collaborative(source, client_id=7)
    replica.set("Sheet1", "A1", "3")
    book = cx.Workbook.open(source)
    version = json.loads(book.find_text_json(json.dumps({"text": "Done"})))["version"]
    target = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "B1"}}
    answer = json.loads(book.apply_edits_json(json.dumps({"expectVersion": version, "steps": [
        {"op": "setCellInputs", "target": target, "inputs": [["Open"]]},
        {"op": "patchStyle", "target": target, "patch": {"italic": True}}]})))
    assert answer["applied"], answer
    for workbook, a1, value in ((replica, "A2", 6), (book, "B1", "Open")):
        saved = workbook.save()
        assert after_sheet_data(parts(saved)[SHEET]) == before
        assert cx.Workbook.open(saved).value("Sheet1", a1) == value
