"""Packages whose parts inflate far past their stored size. One past the inflated-size limit is refused with the
documented ParseError before it costs the limit in memory, so the refusal is the same under an address-space limit
well below it; parts within the limit that a reader passes over (white space, comments) are held no more than once
while they are read."""

import struct
import sys
import zlib

import pytest
from test_memory_pressure import MIB, run_child
from tiny_package import MAIN, package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")

LIMIT_MESSAGE = "inflated size exceeds 536870912 bytes"


def repeated_deflate(head, unit, count, tail):
    """A raw deflate stream of head + unit * count + tail, made without deflating the whole: after a full flush the
    compressor starts afresh, so every unit compresses to the same bytes."""
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = comp.compress(head) + comp.flush(zlib.Z_FULL_FLUSH)
    block = comp.compress(unit) + comp.flush(zlib.Z_FULL_FLUSH)
    again = comp.compress(unit) + comp.flush(zlib.Z_FULL_FLUSH)
    assert block == again
    data = first + block * count + comp.compress(tail) + comp.flush()
    crc = zlib.crc32(head)
    for _ in range(count):
        crc = zlib.crc32(unit, crc)
    return data, zlib.crc32(tail, crc), len(head) + len(unit) * count + len(tail)


def zip_of(entries):
    """A ZIP archive of (name, raw deflate data, crc, size, listed size) entries."""
    out, central = bytearray(), bytearray()
    for name, data, crc, size, listed in entries:
        name = name.encode()
        offset = len(out)
        fields = struct.pack("<HHHHHIII", 20, 0, 8, 0, 0x21, crc, len(data), listed)
        out += b"PK\x03\x04" + fields + struct.pack("<HH", len(name), 0) + name + data
        central += (b"PK\x01\x02" + struct.pack("<H", 20) + fields
                    + struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0, offset) + name)
    end = struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return bytes(out + central + b"PK\x05\x06" + end)


def with_parts(parts, base=None):
    """The tiny package with some of its parts replaced by (raw deflate data, crc, size, listed size)."""
    import io
    import zipfile

    source = zipfile.ZipFile(io.BytesIO(base or package(worksheet('<row r="1"><c r="A1"><v>1</v></c></row>'))))
    entries = []
    for info in source.infolist():
        if info.filename in parts:
            entries.append((info.filename, *parts[info.filename]))
        else:
            body = source.read(info.filename)
            comp = zlib.compressobj(6, zlib.DEFLATED, -15)
            entries.append((info.filename, comp.compress(body) + comp.flush(), zlib.crc32(body), len(body), len(body)))
    return zip_of(entries)


def blank_sheet(mib):
    head = f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1"><v>1</v></c></row>'.encode()
    return repeated_deflate(head, b" " * MIB, mib, b"</sheetData></worksheet>")


OPEN_CHILD = """
    data = open(sys.argv[1], "rb").read()
    give_back_free_memory()
    limit_to(vm() + int(sys.argv[2]))
    try:
        book = cx.Workbook.open(data)
        outcome = book.value(0, "A1")
    except cx.ParseError as error:
        outcome = "ParseError: " + str(error)
    except MemoryError:
        outcome = "MemoryError"
    print(json.dumps(outcome))
"""


def open_under_limit(tmp_path, data, headroom):
    path = tmp_path / "book.xlsx"
    path.write_bytes(data)
    return run_child(OPEN_CHILD, path, headroom)


def sheet_bomb(listed=None):
    """A 600 KB package whose worksheet inflates to 600 MiB of white space, past the limit; listed in the directory
    at its true size, or at `listed` bytes."""
    data, crc, size = blank_sheet(600)
    return with_parts({"xl/worksheets/sheet1.xml": (data, crc, size, size if listed is None else listed)})


def two_halves():
    """Two parts of 300 MiB each, honest and sound, together past the limit."""
    data, crc, size = blank_sheet(300)
    strings = repeated_deflate(f'<sst xmlns="{MAIN}">'.encode(), b" " * MIB, 300, b"<si><t>x</t></si></sst>")
    base = package(worksheet('<row r="1"><c r="A1"><v>1</v></c></row>'), shared_strings=["x"])
    return with_parts({"xl/sharedStrings.xml": (*strings, strings[2]), "xl/worksheets/sheet1.xml": (data, crc, size,
                                                                                                      size)}, base)


@pytest.mark.parametrize("make", [sheet_bomb, lambda: sheet_bomb(listed=1000), two_halves],
                         ids=["listed-true", "listed-small", "two-halves"])
def test_a_package_past_the_limit_is_refused_within_little_memory(tmp_path, make):
    data = make()
    assert len(data) < 2 * MIB
    assert open_under_limit(tmp_path, data, 64 * MIB) == "ParseError: " + LIMIT_MESSAGE


def blank_strings(mib):
    strings = repeated_deflate(f'<sst xmlns="{MAIN}">'.encode(), b" " * MIB, mib, b"<si><t>x</t></si></sst>")
    base = package(worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'), shared_strings=["x"])
    return with_parts({"xl/sharedStrings.xml": (*strings, strings[2])}, base)


def commented_styles(mib):
    import io
    import zipfile

    source = zipfile.ZipFile(io.BytesIO(package(worksheet('<row r="1"><c r="A1" s="1"><v>1</v></c></row>'))))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in source.namelist():
            body = source.read(name)
            if name == "xl/_rels/workbook.xml.rels":
                body = body.replace(b"</Relationships>", b'<Relationship Id="rId7" Type="http://schemas.openxmlformats'
                                    b'.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>'
                                    b"</Relationships>")
            archive.writestr(name, body)
        archive.writestr("xl/styles.xml", b"")
    styles = repeated_deflate(
        f'<styleSheet xmlns="{MAIN}">'.encode(), b"<!--" + b"c" * (MIB - 7) + b"-->", mib,
        b'<fonts count="1"><font><sz val="11"/></font></fonts><fills count="1"><fill/></fills><borders count="1">'
        b'<border/></borders><cellXfs count="2"><xf/><xf numFmtId="10"/></cellXfs></styleSheet>')
    return with_parts({"xl/styles.xml": (*styles, styles[2])}, out.getvalue())


@pytest.mark.parametrize("make, headroom, value", [(lambda: blank_strings(150), 225 * MIB, "x"),
                                                   (lambda: commented_styles(100), 250 * MIB, 1)],
                         ids=["150MiB-blank-shared-strings", "100MiB-commented-styles"])
def test_a_part_of_what_readers_pass_over_is_held_once(tmp_path, make, headroom, value):
    assert open_under_limit(tmp_path, make(), headroom) == value
