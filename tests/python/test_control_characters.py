"""Cell text that a file holds with characters XML 1.0 forbids (raw, or as `_xHHHH_` escapes) is saved escaped, so
openpyxl parses every save and, decoding the escapes as spreadsheets do, reads the text we read; a part declaring
an encoding no reader supports is refused on open with the reader's error naming it."""

import io
import zipfile

import pytest
from tiny_package import package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.utils.escape import unescape  # noqa: E402

FORBIDDEN = {"nul": "\x00", "soh": "\x01", "vt": "\x0b", "esc": "\x1b", "us": "\x1f"}


def inline(text):
    return package(worksheet(f'<row r="1"><c r="A1" t="inlineStr"><is><t>{text}</t></is></c></row>'))


def shared(text):
    return package(worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'), shared_strings=[text])


def formula_text(text):
    return package(worksheet(f'<row r="1"><c r="A1" t="str"><f>"x"</f><v>{text}</v></c></row>'))


def rich_shared(text):
    data = package(worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'), shared_strings=["@"])
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w") as archive:
        for name in source.namelist():
            part = source.read(name)
            if name == "xl/sharedStrings.xml":
                part = part.replace(b"<si><t>@</t></si>", f"<si><r><t>x</t></r><r><t>{text}</t></r></si>".encode())
            archive.writestr(name, part)
    return out.getvalue()


def big_shared(text):
    """A shared-string part past the size a save leaves sealed in the archive when it does not rewrite it."""
    return package(worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'),
                   shared_strings=[text] + [f"filler {n}" for n in range(5000)])


def with_second_sheet(data):
    """The package with an empty second worksheet, so that an edit there leaves the first sheet's part unread."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in source.namelist():
            part = source.read(name).decode()
            if name == "[Content_Types].xml":
                part = part.replace("</Types>", '<Override PartName="/xl/worksheets/sheet2.xml" ContentType="'
                                    'application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
                                    "</Types>")
            elif name == "xl/workbook.xml":
                part = part.replace("</sheets>", '<sheet name="Other" sheetId="2" r:id="rId9"/></sheets>')
            elif name == "xl/_rels/workbook.xml.rels":
                part = part.replace("</Relationships>", '<Relationship Id="rId9" Type="http://schemas.openxmlformats'
                                    '.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>'
                                    "</Relationships>")
            archive.writestr(name, part.encode())
        archive.writestr("xl/worksheets/sheet2.xml", worksheet(""))
    return out.getvalue()


def big_sheet(text):
    """A worksheet of more than a mebibyte, which an open leaves sealed in the archive, beside a second sheet."""
    padding = " " * (1 << 20)
    return with_second_sheet(package(worksheet(f'{padding}<row r="1"><c r="A1" t="inlineStr"><is><t>{text}</t></is>'
                                               "</c></row>")))


CARRIERS = {"inline": inline, "shared": shared, "rich shared": rich_shared, "big shared": big_shared,
            "big sheet": big_sheet}


def edit_elsewhere(book):
    book.set(book.sheet_count - 1, "C3", "5")


def edit_that_cell(book):
    book.set_style(0, "A1", bold=True)


EDITS = {"elsewhere": edit_elsewhere, "that cell": edit_that_cell}


def peer_value(saved, data_only=False):
    return peer_value_at(saved, "A1", data_only)


def peer_value_at(saved, ref, data_only=True):
    cell = openpyxl.load_workbook(io.BytesIO(saved), data_only=data_only).worksheets[0][ref].value
    return unescape(str(cell))


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("carrier", CARRIERS)
@pytest.mark.parametrize("name", FORBIDDEN)
def test_raw_forbidden_characters_are_saved_escaped(name, carrier, edit):
    text = f"a{FORBIDDEN[name]}b_x0041_c"
    book = cx.Workbook.open(CARRIERS[carrier](text))
    ours = book.value(0, "A1")
    assert FORBIDDEN[name] in ours
    EDITS[edit](book)
    saved = book.save()
    assert peer_value(saved) == ours
    assert cx.Workbook.open(saved).value(0, "A1") == ours


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("name", FORBIDDEN)
def test_a_cached_formula_text_is_saved_escaped(name, edit):
    book = cx.Workbook.open(formula_text(f"a{FORBIDDEN[name]}b"))
    ours = book.value(0, "A1")
    EDITS[edit](book)
    assert peer_value(book.save(), data_only=True) == ours


@pytest.mark.parametrize("carrier", ["inline", "shared", "formula result"])
@pytest.mark.parametrize("escape, char", [("_x0000_", "\x00"), ("_x001b_", "\x1b"), ("_xFFFF_", "\uffff"),
                                          ("_x005F_x0041_", "_x0041_"), ("_X0001_", "_X0001_")])
def test_escaped_forbidden_characters_round_trip(carrier, escape, char):
    make = formula_text if carrier == "formula result" else CARRIERS[carrier]
    book = cx.Workbook.open(make(f"p{escape}q"))
    assert book.value(0, "A1") == f"p{char}q"
    for edit in EDITS.values():
        edit(book)
        saved = book.save()
        # openpyxl drops every "x005F_" from shared strings as it reads them, so the guard is undone twice there.
        if not (carrier == "shared" and escape.startswith("_x005F_")):
            assert peer_value(saved, data_only=carrier == "formula result") == f"p{char}q"
        assert cx.Workbook.open(saved).value(0, "A1") == f"p{char}q"


@pytest.mark.parametrize("literal", ["a_x0041_b", "_x0001_", "a_x005F_b", "_x00e9__x0042_"],
                         ids=["escape", "control escape", "guard", "two escapes"])
def test_a_calculated_text_holding_an_escape_sequence_is_saved_guarded(literal):
    book = cx.Workbook.open(inline("plain"))
    book.set(0, "B1", f'="{literal}"')
    assert book.value(0, "B1") == literal
    saved = book.save()
    assert peer_value_at(saved, "B1") == literal
    assert cx.Workbook.open(saved).value(0, "B1") == literal


@pytest.mark.parametrize("name", FORBIDDEN)
def test_a_typed_forbidden_character_is_saved_escaped(name):
    book = cx.Workbook.open(inline("plain"))
    book.set(0, "A1", f"t{FORBIDDEN[name]}u")
    assert peer_value(book.save()) == book.value(0, "A1") == f"t{FORBIDDEN[name]}u"


def test_unchanged_save_of_clean_parts_keeps_its_bytes():
    data = shared("clean\ttext")
    assert cx.Workbook.open(data).save() == data


@pytest.mark.parametrize("carrier, part", [("big sheet", "xl/worksheets/sheet1.xml"),
                                           ("big shared", "xl/sharedStrings.xml")])
def test_clean_parts_left_in_the_archive_are_copied_as_stored(carrier, part):
    data = CARRIERS[carrier]("clean\ttext")
    book = cx.Workbook.open(data)
    edit_elsewhere(book)
    saved = book.save()

    def stored(package):
        with zipfile.ZipFile(io.BytesIO(package)) as archive:
            info = archive.getinfo(part)
            return info.CRC, info.compress_size, archive.read(part)

    assert stored(saved) == stored(data)


@pytest.mark.parametrize("part", ["sheet", "strings", "workbook"])
@pytest.mark.parametrize("encoding", ["iso-8859-5", "koi8-r", "utf_8", "UTF-32"])
def test_an_unknown_declared_encoding_is_refused_on_open(part, encoding):
    marker = {"sheet": "<worksheet", "strings": "<sst", "workbook": "<workbook "}[part]

    def encode(text):
        head = f'<?xml version="1.0" encoding="{encoding}"?>' if text.startswith(marker) else ""
        return (head + text).encode()

    data = package(worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'), shared_strings=["x"], encode=encode)
    with pytest.raises(cx.ParseError, match=f"part declares the unsupported encoding {encoding}$"):
        cx.Workbook.open(data)


@pytest.mark.parametrize("encoding", ["UTF-8", "utf-16", "Utf-16LE"])
def test_accepted_declared_encodings_open(encoding):
    encode = lambda text: (f'<?xml version="1.0" encoding="{encoding}"?>' + text).encode()  # noqa: E731
    data = package(worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'), shared_strings=["x"], encode=encode)
    assert cx.Workbook.open(data).value(0, "A1") == "x"
