"""Which files Workbook.open takes: packages that other readers open though they stray from the usual layout (ISO
8601 date cells, a workbook part outside xl/, backslash-separated entry names), read and saved back; a package
whose data is damaged, refused; and files of other formats (OLE compound files, OpenDocument), refused with a
message that names them."""

import datetime
import io
import json
import pathlib
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = ROOT.parent / "shared" / "corpus" / "calamine"
FOREIGN = ROOT / "tests" / "fixtures" / "foreign"
EPOCH = datetime.datetime(1899, 12, 30)
needs_corpus = pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")


def display(book, a1, sheet="sheet:0"):
    answer = json.loads(book.read_cells_json(json.dumps({"ranges": [{"sheetId": sheet, "range": {
        "kind": "a1", "a1": a1}}]})))
    return [[cell["displayText"] for cell in row] for row in answer["ranges"][0]["cells"]]


def serial(value):
    if isinstance(value, datetime.time):
        return (value.hour * 3600 + value.minute * 60 + value.second) / 86400
    if not isinstance(value, datetime.datetime):
        value = datetime.datetime.combine(value, datetime.time())
    return (value - EPOCH) / datetime.timedelta(days=1)


@needs_corpus
def test_date_cells_read_as_the_serials_openpyxl_reads():
    data = (CORPUS / "date_iso.xlsx").read_bytes()
    book = cx.Workbook.open(data)
    peer = openpyxl.load_workbook(io.BytesIO(data)).active
    for a1 in ("A1", "A2", "A3"):
        assert book.value(0, a1) == pytest.approx(serial(peer[a1].value), abs=1e-9), a1
    assert display(book, "A1:A3") == [["2021-01-01"], ["2021-01-01 10:10:10"], ["10:10:10"]]
    # Saved after an edit elsewhere, the date cells keep what they held.
    book.set(0, "B1", "5")
    saved = openpyxl.load_workbook(io.BytesIO(book.save())).active
    assert [saved[a1].value for a1 in ("A1", "A2", "A3", "B1")] == [peer["A1"].value, peer["A2"].value,
                                                                     peer["A3"].value, 5]


# File, the first sheet's name, A1's text, a cell outside any merge to write.
LAYOUTS = [
    ("minimal_package.xlsx", "Sheet1", "ARREST BOOKINGS for 01/30/17", "AZ2"),
    ("issue_530.xlsx", "出勤分类组织汇总表", "报表导出人：", "Z40"),
]


@needs_corpus
@pytest.mark.parametrize("name, sheet, a1, free", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_packages_of_another_layout_open_and_save_back(name, sheet, a1, free):
    data = (CORPUS / name).read_bytes()
    book = cx.Workbook.open(data)
    assert book.sheet_names[0] == sheet and book.value(0, "A1") == a1
    cells = display(book, "A1:J30")
    assert book.set(0, free, "=1+1").applied
    saved = book.save()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(io.BytesIO(saved)) as out:
        # Parts stay where the source keeps them; nothing is added beside them.
        assert sorted(out.namelist()) == sorted(source.namelist())
    again = cx.Workbook.open(saved)
    assert again.formula(0, free) == "1+1" and display(again, "A1:J30") == cells


@needs_corpus
def test_a_package_whose_data_is_damaged_stays_refused():
    # Its workbook relationships inflate to two bytes more than declared, as garbled text that fails its CRC-32:
    # the data itself is damaged, not only a size field.
    with pytest.raises(cx.ParseError, match="^read failed for xl/_rels/workbook.xml.rels: content length differs "
                                            "from the declared size$"):
        cx.Workbook.open((CORPUS / "issue252.xlsx").read_bytes())


def open_document(media_type, with_content_types=False):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), media_type)
        z.writestr("content.xml", "<office:document-content/>")
        if with_content_types:
            z.writestr("[Content_Types].xml", "<Types/>")
    return out.getvalue()


NO_END = "bad zip: no end of central directory record"
PLAIN_TEXT = "; the data is plain text such as CSV, not an .xlsx package; read it as text, or save it as .xlsx first"


def image_bytes(kind):
    from PIL import Image  # noqa: PLC0415 - only these cases need it
    out = io.BytesIO()
    Image.new("RGB", (3, 2), (200, 30, 30)).save(out, format=kind)
    return out.getvalue()


def small_workbook():
    out = io.BytesIO()
    book = openpyxl.Workbook()
    book.active["A1"] = "kept"
    book.save(out)
    return out.getvalue()


def office_package(kind):
    """A package of another document kind as its own applications lay it out: the main part's content type
    comes after the defaults and after the overrides of its other parts."""
    family = kind.split(".")[0]
    folder = "word/document.xml" if family == "wordprocessingml" else "ppt/presentation.xml"
    types = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Default Extension="xml" ContentType="application/xml"/>'
             f'<Override PartName="/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.{family}'
             '.styles+xml"/>'
             f'<Override PartName="/{folder}" ContentType="application/vnd.openxmlformats-officedocument.{kind}'
             '.main+xml"/></Types>')
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("[Content_Types].xml", types)
        z.writestr("_rels/.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                   'relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/'
                   f'2006/relationships/officeDocument" Target="{folder}"/></Relationships>')
        z.writestr(folder, "<document/>")
    return out.getvalue()


COMPOUND = "not an xlsx package: the data is an OLE compound file, as a legacy .xls workbook or an encrypted " \
           "(password-protected) .xlsx is"
FOREIGN_FILES = [
    ("legacy xls", lambda: (FOREIGN / "legacy.xls").read_bytes(), COMPOUND),
    ("compound file header", lambda: bytes.fromhex("d0cf11e0a1b11ae1") + bytes(504), COMPOUND),
    ("ods", lambda: (FOREIGN / "sheet.ods").read_bytes(),
     "not an xlsx package: the data is an OpenDocument spreadsheet (.ods)"),
    ("odt", lambda: open_document("application/vnd.oasis.opendocument.text"),
     "not an xlsx package: the data is an OpenDocument file (application/vnd.oasis.opendocument.text)"),
    ("zip of neither", lambda: open_document("application/vnd.oasis.opendocument.spreadsheet", True),
     "missing part: xl/workbook.xml"),
    ("empty", lambda: b"", NO_END + "; the data is empty (0 bytes); pass the bytes of an .xlsx file"),
    ("csv", lambda: "name,amount\r\nTea,2.5\r\nCafé,3\r\n".encode(), NO_END + PLAIN_TEXT),
    ("text with a bom", lambda: b"\xef\xbb\xbfhello", NO_END + PLAIN_TEXT),
    ("utf-16 text", lambda: "name\tamount\r\nCafé\t3\r\n".encode("utf-16"),
     NO_END + "; the data is UTF-16 plain text such as CSV, not an .xlsx package; read it as text, or save it as "
     ".xlsx first"),
    ("html", lambda: b"\n<html><body><table><tr><td>1</td></tr></table></body></html>",
     NO_END + "; the data is markup text such as HTML or XML, not an .xlsx package; read it as text, or save it as "
     ".xlsx first"),
    ("truncated package", lambda: small_workbook()[:600],
     NO_END + "; the data begins as a ZIP package but its end is missing, as a truncated or partly downloaded "
     "file's is; obtain the whole file again"),
    ("binary", lambda: bytes(range(256)), NO_END + "; the data is not an .xlsx package, nor text or another kind of "
     "file recognised here; pass the bytes of an .xlsx file"),
    ("png", lambda: image_bytes("PNG"),
     NO_END + "; the data is a PNG image, not an .xlsx package; pass the bytes of an .xlsx file"),
    ("jpeg", lambda: image_bytes("JPEG"),
     NO_END + "; the data is a JPEG image, not an .xlsx package; pass the bytes of an .xlsx file"),
    ("gif", lambda: image_bytes("GIF"),
     NO_END + "; the data is a GIF image, not an .xlsx package; pass the bytes of an .xlsx file"),
    ("pdf", lambda: b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n%%EOF\n",
     NO_END + "; the data is a PDF document, not an .xlsx package; pass the bytes of an .xlsx file"),
    ("word-processing document", lambda: office_package("wordprocessingml.document"),
     "not an xlsx package: the data is a word-processing document (.docx), whose main part has the content type "
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml; open it with an "
     "application for that kind of document, or pass an .xlsx workbook"),
    ("presentation", lambda: office_package("presentationml.presentation"),
     "not an xlsx package: the data is a presentation (.pptx), whose main part has the content type "
     "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml; open it with an "
     "application for that kind of document, or pass an .xlsx workbook"),
]


@pytest.mark.parametrize("name, data, message", FOREIGN_FILES, ids=[c[0] for c in FOREIGN_FILES])
def test_files_of_other_formats_are_named(name, data, message):
    for opening in (cx.Workbook.open, lambda bytes_: cx.export_xlsx_structured_json(bytes_, "{}")):
        with pytest.raises(cx.ParseError) as raised:
            opening(data())
        assert str(raised.value) == message
