"""A worksheet big enough to stay sealed in the archive after an open is patched while the save writes the archive:
for each edit its saved part reads exactly as the same edit saves it from a small sheet, openpyxl reads the save,
and the archive's checksums hold; the part is one deflate stream of blocks deflated side by side, the same bytes on
any number of threads."""

import io
import struct
import zipfile
import zlib

import pytest
from tiny_package import package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

SHEET = "xl/worksheets/sheet1.xml"
SMALL_PAD = " " * 1000
# Past the size an open leaves a worksheet sealed from; the odd lengths put the patch's tokens across the
# boundaries of the pieces it reads the part in.
BIG_PADS = {"a mebibyte": " " * (1 << 20), "a mebibyte and three": " " * ((1 << 20) + 3),
            "a mebibyte and 65533": " " * ((1 << 20) + 65533)}


def workbook(pad):
    rows = (f'{pad}<row r="1" spans="1:2"><c r="A1"><v>1</v></c>{pad}<c r="B1" t="s"><v>0</v></c></row>{pad}'
            '<row r="3"><c r="A3"><f>A1*2</f><v>2</v></c><c r="C3" t="inlineStr"><is><t>x</t></is></c></row>'
            f'<row r="5"><c r="A5" s="0"><v>5</v></c></row>{pad}')
    return package(worksheet(rows), shared_strings=["label"])


EDITS = {
    "a number, and the formula reading it": lambda book: book.set(0, "A1", "5"),
    "a new text": lambda book: book.set(0, "B1", "fresh"),
    "a cell in a new row": lambda book: book.set(0, "B2", "7"),
    "a cell past the last row": lambda book: book.set(0, "D9", "9"),
    "a bold cell": lambda book: book.set_style(0, "C3", bold=True),
    "a formula": lambda book: book.set(0, "A5", "=A1+1"),
}


def stored_bytes(saved, name):
    """An entry's bytes as the archive holds them, compressed."""
    with zipfile.ZipFile(io.BytesIO(saved)) as archive:
        info = archive.getinfo(name)
    name_length, extra_length = struct.unpack_from("<HH", saved, info.header_offset + 26)
    start = info.header_offset + 30 + name_length + extra_length
    return saved[start:start + info.compress_size]


def inflated_as_one_stream(stored):
    """The stored bytes inflated, and whether they are one deflate stream ending where they do."""
    inflater = zlib.decompressobj(-15)
    data = inflater.decompress(stored) + inflater.flush()
    return data, inflater.eof and not inflater.unused_data


def saved_parts(data, edit):
    book = cx.Workbook.open(data)
    EDITS[edit](book)
    saved = book.save()
    with zipfile.ZipFile(io.BytesIO(saved)) as archive:
        assert archive.testzip() is None
        assert archive.getinfo(SHEET).compress_type == zipfile.ZIP_DEFLATED
        return saved, {name: archive.read(name) for name in archive.namelist()}


@pytest.mark.parametrize("pad", BIG_PADS)
@pytest.mark.parametrize("edit", EDITS)
def test_a_sealed_sheet_saves_as_a_small_one_does(edit, pad):
    _, small = saved_parts(workbook(SMALL_PAD), edit)
    saved, big = saved_parts(workbook(BIG_PADS[pad]), edit)
    assert big.keys() == small.keys()
    expected = small[SHEET].replace(SMALL_PAD.encode(), BIG_PADS[pad].encode())
    assert expected != small[SHEET]
    assert big[SHEET] == expected
    for name in small:
        if name != SHEET:
            assert big[name] == small[name], name
    # Deflated in blocks side by side as it was written: one stream all the same.
    assert inflated_as_one_stream(stored_bytes(saved, SHEET)) == (big[SHEET], True)

    ours = cx.Workbook.open(saved)
    peer = openpyxl.load_workbook(io.BytesIO(saved)).worksheets[0]
    for ref in ("A1", "B1", "B2", "A3", "C3", "A5", "D9"):
        value = ours.value(0, ref)
        formula = ours.formula(0, ref)
        assert peer[ref].value == (f"={formula}" if formula is not None else value), ref


@pytest.mark.parametrize("pad", ["a mebibyte and 65533"])
def test_a_sealed_sheet_saves_the_same_bytes_whatever_the_threads(pad, monkeypatch):
    """The part is deflated in blocks on as many threads as a call may use; the blocks, and so the file, are the
    same for any number."""
    data = workbook(BIG_PADS[pad] * 3)
    saves = []
    for threads in ("1", "2", "7"):
        monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
        saves.append(saved_parts(data, "a new text")[0])
    assert saves[0] == saves[1] == saves[2]
    assert inflated_as_one_stream(stored_bytes(saves[0], SHEET))[1]


def rows_of_numbers(count):
    """Rows of two numbers and a shared formula group: some 2.9 MB of sheetData, read in several pieces."""
    rows = [f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}"><v>{r * 0.5}</v></c></row>' for r in range(1, count)]
    rows[99] = ('<row r="100"><c r="A100"><v>100</v></c><c r="C100"><f t="shared" ref="C100:C102" si="0">A100*2</f>'
                '<v>200</v></c></row>')
    for r in (101, 102):
        rows[r - 1] = f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="C{r}"><f t="shared" si="0"/><v>{r * 2}</v></c></row>'
    return package(worksheet("".join(rows)), shared_strings=["label"])


def test_rows_read_side_by_side_save_as_read_in_order():
    """A long sheetData's first read goes in pieces on several threads: the same file as on one, and openpyxl reads
    the edits, the formulas they reach and the rows between as they stood."""
    data = rows_of_numbers(36_000)
    saves = []
    for threads in ("1", "3"):
        with pytest.MonkeyPatch.context() as env:
            env.setenv("CINDERMANTLE_THREADS", threads)
            book = cx.Workbook.open(data)
            for ref, text in (("A1", "5"), ("A101", "7"), ("B20000", "x"), ("D35999", "9"), ("A36001", "1")):
                book.set(0, ref, text)
            saves.append(book.save())
    assert saves[0] == saves[1]
    peer = openpyxl.load_workbook(io.BytesIO(saves[0]), read_only=True).worksheets[0]
    wanted = ("A1", "C101", "A101", "B19999", "B20000", "D35999", "A36001", "A35999")
    got = {cell.coordinate: cell.value for row in peer.iter_rows() for cell in row
           if getattr(cell, "coordinate", None) in wanted}
    assert got == {"A1": 5, "A101": 7, "C101": "=A101*2", "B19999": 9999.5, "B20000": "x", "D35999": 9,
                   "A35999": 35999, "A36001": 1}
