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


CARRIERS = {"inline": inline, "shared": shared, "rich shared": rich_shared}


def edit_elsewhere(book):
    book.set(0, "C3", "5")


def edit_that_cell(book):
    book.set_style(0, "A1", bold=True)


EDITS = {"elsewhere": edit_elsewhere, "that cell": edit_that_cell}


def peer_value(saved, data_only=False):
    cell = openpyxl.load_workbook(io.BytesIO(saved), data_only=data_only).active["A1"].value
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


@pytest.mark.parametrize("carrier", ["inline", "shared"])
@pytest.mark.parametrize("escape, char", [("_x0000_", "\x00"), ("_x001b_", "\x1b"), ("_xFFFF_", "\uffff")])
def test_escaped_forbidden_characters_round_trip(carrier, escape, char):
    book = cx.Workbook.open(CARRIERS[carrier](f"p{escape}q"))
    assert book.value(0, "A1") == f"p{char}q"
    for edit in EDITS.values():
        edit(book)
        saved = book.save()
        assert peer_value(saved) == f"p{char}q"
        assert cx.Workbook.open(saved).value(0, "A1") == f"p{char}q"


@pytest.mark.parametrize("name", FORBIDDEN)
def test_a_typed_forbidden_character_is_saved_escaped(name):
    book = cx.Workbook.open(inline("plain"))
    book.set(0, "A1", f"t{FORBIDDEN[name]}u")
    assert peer_value(book.save()) == book.value(0, "A1") == f"t{FORBIDDEN[name]}u"


def test_unchanged_save_of_clean_parts_keeps_its_bytes():
    data = shared("clean\ttext")
    assert cx.Workbook.open(data).save() == data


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
