"""Packages that could only be read by trusting what they lie about are refused when opened, with a ParseError
naming the part: directory entries whose data overlap another entry's or the directory (tests/fixtures/
package_refusals, made by the script there). A sheet whose relationship names the workbook part itself opens,
takes no edit and saves. A large file that is no package, or a package whose end or directory refuses it, is refused
from its end, as its bytes are, without reading the rest."""

import io
import pathlib
import random
import subprocess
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
        with pytest.raises(cx.XlsxError, match='^sheet "S1" is not an editable worksheet$'):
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


BLOB = b"xl/media/blob.bin"


def records_of_blob(data):
    """The offsets of the stored blob's local header and of its directory record."""
    return data.rfind(b"PK\x03\x04", 0, data.find(BLOB) + 1), data.rfind(b"PK\x01\x02", 0, data.rfind(BLOB))


def blob_named(name):
    def rename(data):
        for at in (data.find(BLOB), data.rfind(BLOB)):
            data[at:at + len(BLOB)] = name
    return rename


def blob_sizes_differ(data):
    _, record = records_of_blob(data)
    data[record + 24:record + 28] = (1).to_bytes(4, "little")  # the uncompressed size only


def blob_said_to_inflate_past_the_budget(data):
    local, record = records_of_blob(data)
    for at, method, size in ((local, 8, 22), (record, 10, 24)):
        data[at + method:at + method + 2] = (8).to_bytes(2, "little")
        data[at + size:at + size + 4] = (0xFFFFFFF0).to_bytes(4, "little")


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
    # The directory alone refuses these, though the end records are sound.
    ("a package whose last part's name climbs out of it",
     lambda rng, size: damaged_package(rng, size, blob_named(b"../media/blob.bin"))),
    ("a package whose last part repeats another's name in capitals",
     lambda rng, size: damaged_package(rng, size, blob_named(b"DOCPROPS/CORE.XML"))),
    ("a package whose stored part gives two sizes", lambda rng, size: damaged_package(rng, size, blob_sizes_differ)),
    ("a package whose part is said to inflate past what a package may",
     lambda rng, size: damaged_package(rng, size, blob_said_to_inflate_past_the_budget)),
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


PEAK_PROBE = """
import sys
import cindermantle_xlsx as cx


def kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field))


path, call = sys.argv[1], sys.argv[2]
data = open(path, "rb").read() if call != "open_path" else None
calls = {
    "open": lambda: cx.Workbook.open(data),
    "open_path": lambda: cx.Workbook.open_path(path),
    "export_xlsx_structured_json": lambda: cx.export_xlsx_structured_json(data, "{}"),
    "export_xlsx_markdown_json": lambda: cx.export_xlsx_markdown_json(data, "{}", "{}"),
}
before = kib("VmRSS:")
try:
    calls[call]()
except cx.ParseError as error:
    print((kib("VmHWM:") - before) // 1024, error, sep="\\n")
"""

DIRECTORY_REFUSALS = [label for label, _ in LARGE if label.startswith("a package whose")][-2:]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.parametrize("call", ["open", "open_path", "export_xlsx_structured_json", "export_xlsx_markdown_json"])
@pytest.mark.parametrize("label", DIRECTORY_REFUSALS)
def test_a_large_package_its_directory_refuses_costs_no_copy_of_it(tmp_path, label, call):
    """Measured in a child process, whose peak memory is its own: the refusal holds nothing near the file's size,
    where reading (or copying) the whole 64 MiB first would."""
    path = tmp_path / "large.xlsx"
    data = bytes_of(dict(LARGE)[label], 64 * MIB)
    path.write_bytes(data)
    with pytest.raises(cx.ParseError) as expected:
        cx.Workbook.open(data)
    del data
    probe = subprocess.run([sys.executable, "-c", PEAK_PROBE, str(path), call], capture_output=True, text=True,
                           check=True)
    grown, message = probe.stdout.splitlines()
    assert message == str(expected.value)
    assert int(grown) < 16, f"{call} grew by {grown} MiB"
