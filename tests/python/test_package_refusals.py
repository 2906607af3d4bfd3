"""Packages that could only be read by trusting what they lie about are refused when opened, with a ParseError
naming the part: directory entries whose data overlap another entry's or the directory (tests/fixtures/
package_refusals, made by the script there). A sheet whose relationship names the workbook part itself opens,
takes no edit and saves. A large file that is no package, or a package whose end or directory refuses it, is refused
from its end, as its bytes are, without reading the rest."""

import io
import pathlib
import random
import sys
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "package_refusals"
MIB = 1 << 20

REFUSED = [
    ("overlapping_entries.xlsx",
     "bad zip entry: data of xl/worksheets/sheet2.xml overlaps another entry or the central directory"),
    ("entry_into_directory.xlsx",
     "bad zip entry: data of xl/worksheets/sheet1.xml overlaps another entry or the central directory"),
]


@pytest.mark.parametrize("name, message", REFUSED, ids=[name for name, _ in REFUSED])
def test_a_package_read_two_ways_is_refused(name, message):
    data = (FIXTURES / name).read_bytes()
    for opening in (cx.Workbook.open, cx.Workbook.open_recalculated,
                    lambda data: cx.Workbook.open_collaborative(data, client_id=5),
                    lambda data: cx.export_xlsx_structured_json(data, "{}")):
        with pytest.raises(cx.ParseError) as raised:
            opening(data)
        assert str(raised.value) == message


def test_the_overlapping_package_reads_as_one_sheet_three_times_elsewhere():
    # What the fixture would show if the directory were trusted: each sheet entry is a sound copy of sheet1.
    archive = zipfile.ZipFile(FIXTURES / "overlapping_entries.xlsx")
    offsets = {info.filename: info.header_offset for info in archive.infolist()}
    sheets = [f"xl/worksheets/sheet{k}.xml" for k in (1, 2, 3)]
    assert len({offsets[name] for name in sheets}) == 1
    # The untouched entries read as they were written.
    assert b"<sheets>" in archive.read("xl/workbook.xml")


def test_a_sheet_whose_part_is_the_workbook_part_takes_no_edit_and_saves():
    data = (FIXTURES / "workbook_as_sheet.xlsx").read_bytes()
    wb = cx.Workbook.open(data)
    for edit in (lambda: wb.set(0, "A1", "5"), lambda: wb.set_many(0, [("A1", "5")]),
                 lambda: wb.set_number_format(0, "A1", "0.0")):
        with pytest.raises(cx.XlsxError, match="^sheet 0 is not an editable worksheet$"):
            edit()
    assert wb.save() == data
    assert cx.Workbook.open(wb.save()).sheet_names == ["S1"]


def read_bytes_so_far():
    with open("/proc/self/io") as io_stats:
        for line in io_stats:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar")


def bytes_of(make, size):
    rng = random.Random(size)
    return make(rng, size)


def damaged_package(rng, size, damage, entries=0):
    """A one-cell package beside a stored part that fills it to about `size` bytes, with `entries` tiny parts more,
    its bytes then changed by `damage`."""
    book = openpyxl.Workbook()
    book.active["A1"] = 7
    out = io.BytesIO()
    book.save(out)
    source = zipfile.ZipFile(io.BytesIO(out.getvalue()))
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as archive:
        for info in source.infolist():
            archive.writestr(info.filename, source.read(info.filename))
        for index in range(entries):
            archive.writestr(f"xl/extra/p{index}.xml", "<p/>")
        archive.writestr(zipfile.ZipInfo("xl/media/blob.bin"), rng.randbytes(size - len(out.getvalue())))
    data = bytearray(packed.getvalue())
    damage(data)
    return bytes(data)


def directory_at_start(data):
    data[-6:-2] = bytes(4)  # the end record's directory offset


def directory_entry_unsigned(data):
    data[data.rfind(b"PK\x01\x02")] = ord("Q")


# Large files that are no package, or whose end refuses them: refused as their bytes are, from their last bytes
# and the directory they name, wherever it points.
LARGE = [
    ("zeros", lambda rng, size: bytes(size)),
    ("random bytes", lambda rng, size: rng.randbytes(size)),
    ("text", lambda rng, size: (b"name,amount\n" + b"tea,2.5\n" * (size // 8))[:size]),
    ("an end record whose directory lies outside",
     lambda rng, size: bytes(size - 22) + b"PK\x05\x06" + bytes(4) + b"\x01\x00\x01\x00" + (46).to_bytes(4, "little")
     + (size).to_bytes(4, "little") + bytes(2)),
    ("a package whose directory is said to start at its first byte",
     lambda rng, size: damaged_package(rng, size, directory_at_start)),
    ("a package with a damaged directory entry", lambda rng, size: damaged_package(rng, size, directory_entry_unsigned)),
    ("a package of more entries than a package holds",
     lambda rng, size: damaged_package(rng, size, lambda data: None, entries=5000)),
]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/io")
@pytest.mark.parametrize("label, make", LARGE, ids=[label for label, _ in LARGE])
def test_a_large_file_that_is_no_package_is_refused_from_its_end(tmp_path, label, make):
    size = 24 * MIB
    data = bytes_of(make, size)
    path = tmp_path / "large.xlsx"
    path.write_bytes(data)
    with pytest.raises(cx.ParseError) as from_bytes:
        cx.Workbook.open(data)
    del data
    before = read_bytes_so_far()
    with pytest.raises(cx.ParseError) as from_path:
        cx.Workbook.open_path(path)
    read = read_bytes_so_far() - before
    assert str(from_path.value) == str(from_bytes.value)
    assert read < MIB, read


def test_a_large_package_opens_from_its_path_as_from_its_bytes(tmp_path):
    # Past the size from which the end is checked first: a stored media entry of 3 MiB, and a ZIP64 archive.
    book = openpyxl.Workbook()
    book.active["A1"] = 7
    book.active["A2"] = "=A1*3"
    out = io.BytesIO()
    book.save(out)
    source = zipfile.ZipFile(io.BytesIO(out.getvalue()))
    for zip64 in (False, True):
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as archive:
            for info in source.infolist():
                with archive.open(info.filename, "w", force_zip64=zip64) as entry:
                    entry.write(source.read(info.filename))
            archive.writestr(zipfile.ZipInfo("xl/media/blob.bin"), random.Random(3).randbytes(3 * MIB))
        path = tmp_path / f"big{int(zip64)}.xlsx"
        path.write_bytes(packed.getvalue())
        from_path = cx.Workbook.open_path(path)
        assert from_path.value(0, "A1") == 7
        assert from_path.save() == cx.Workbook.open(packed.getvalue()).save()
