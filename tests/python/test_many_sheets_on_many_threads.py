"""A workbook of many middling sheets, whose cells are checked, planned and settled side by side on several threads,
opens and calculates as on one thread: every value, formula and style read back, the calculation's changed cells,
cycles and limited cells, and an edit's report. Each sheet holds shared strings, inline strings, numbers, formulas
reading the sheets beside it, errors, arrays that spill and a cycle. Damaged at any sheet (a deflate stream cut short,
markup broken midway, a style index past the table, an over-long formula), it is refused with the same error on one thread as on four:
the first damaged sheet's."""

import io
import json
import re
import struct
import zipfile
import zlib

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEETS = 9
ROWS = 1_300  # about 6 cells a row on each sheet: together past the 65,536 cells from which they go in runs
INLINE = 0.125  # a number written where an inline string goes in
EXPORT = json.dumps({"includeHiddenSheets": True, "includeHiddenRows": True, "includeHiddenColumns": True,
                     "includeHiddenNames": True, "maxCells": 1000000})


def sheet_name(index):
    return f"S{index}"


def xlsx_parts():
    """The package's parts by name, as xlsxwriter writes them, with inline strings put in."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    bold = wb.add_format({"bold": True, "num_format": "0.00"})
    for index in range(SHEETS):
        ws = wb.add_worksheet(sheet_name(index))
        before, after = sheet_name((index - 1) % SHEETS), sheet_name((index + 1) % SHEETS)
        for r in range(1, ROWS + 1):
            ws.write_number(r - 1, 0, (r * 31 + index) % 997, bold if r % 7 == 0 else None)
            ws.write_string(r - 1, 1, f"key {r % 53}")
            ws.write_number(r - 1, 2, INLINE)
            ws.write_formula(r - 1, 3, f"=A{r}*2+'{before}'!A{r}-'{after}'!A{r}", None, 0)
            ws.write_formula(r - 1, 4, f'=IF(MOD(A{r},11)=0,1/0,LEN(B{r})&"/"&C{r})', None, 0)
            if r % 50 == 1:
                ws.write_dynamic_array_formula(r - 1, 5, r - 1, 5, f"=SEQUENCE(3,2,A{r})", None, 0)
            ws.write_formula(r - 1, 7, f"=SUM(D{max(r - 4, 1)}:D{r})+IFERROR(E{r},0)*0", None, 0)
        ws.write_formula(ROWS, 0, f"=A{ROWS + 2}+1", None, 0)  # a cycle of two cells
        ws.write_formula(ROWS + 1, 0, f"=A{ROWS + 1}*2", None, 0)
    wb.close()
    with zipfile.ZipFile(io.BytesIO(out.getvalue())) as archive:
        parts = {info.filename: archive.read(info.filename) for info in archive.infolist()}
    inline = re.compile(rb'<c r="C(\d+)"( s="\d+")?><v>' + str(INLINE).encode() + rb"</v></c>")
    for index in range(SHEETS):
        name = f"xl/worksheets/sheet{index + 1}.xml"
        parts[name] = inline.sub(rb'<c r="C\1" t="inlineStr"><is><t>inline \1</t></is></c>', parts[name])
        assert b"inlineStr" in parts[name]
    return parts


def package(parts, cut=None):
    """A ZIP package of `parts`, every one deflated; the deflate stream of the part named `cut` ends halfway, its
    sizes and checksum those of the whole."""
    body, directory = io.BytesIO(), io.BytesIO()
    for name, data in parts.items():
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        deflated = packer.compress(data) + packer.flush()
        if name == cut:
            deflated = deflated[: len(deflated) // 2]
        crc, raw = zlib.crc32(data), name.encode()
        offset = body.tell()
        body.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(deflated), len(data),
                               len(raw), 0) + raw + deflated)
        directory.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(deflated),
                                    len(data), len(raw), 0, 0, 0, 0, 0, offset) + raw)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(parts), len(parts), directory.tell(), body.tell(), 0)
    return body.getvalue() + directory.getvalue() + end


def broken_markup(data):
    """The sheet's markup broken at a row end halfway down."""
    at = data.index(b"</row>", len(data) // 2)
    return data[:at] + b"</rwo>" + data[at + 6:]


def bad_style(data):
    """A cell halfway down given a style index far past the style table."""
    at = data.index(b'<c r="A', len(data) // 2)
    return data[:at] + b'<c s="4000" ' + data[at + 3:]


def long_formula(data):
    """A formula halfway down made longer than a formula may be."""
    at = data.index(b"<f>", len(data) // 2) + 3
    return data[:at] + b"1+" * 17_000 + data[at:]


def opened(data, threads, monkeypatch):
    """What opening and calculating `data` on `threads` threads gives: the error, or everything read back."""
    monkeypatch.setenv("CINDERMANTLE_THREADS", str(threads))
    try:
        book = cx.Workbook.open_recalculated(data)
    except Exception as error:  # noqa: BLE001 - the refusal itself is compared
        return ("refused", type(error).__name__, str(error))
    export = json.loads(book.export_structured_json(EXPORT))
    export.pop("version")  # new for every session
    calc = book.last_calculation()
    styles = [book.style(sheet_name(i), f"A{r}") for i in range(SHEETS) for r in (6, 7, 14, ROWS)]
    formulas = [book.formula(sheet_name(i), address) for i in range(SHEETS) for address in ("D9", "F51", "H400")]
    edit = book.set(sheet_name(4), "A10", "5")
    report = (edit.applied, edit.changed, edit.cycles, edit.limited)
    values = [book.values(sheet_name(i)) for i in range(SHEETS)]
    return ("opened", export, calc.changed, calc.cycles, calc.limited, styles, formulas, report, values)


@pytest.fixture(scope="module")
def parts():
    return xlsx_parts()


def test_many_sheets_open_and_calculate_as_on_one_thread(parts, monkeypatch):
    data = package(parts)
    one = opened(data, 1, monkeypatch)
    assert one[0] == "opened", one
    assert one[3] == 2 * SHEETS and one[2] > 3 * ROWS * SHEETS
    values = one[-1]
    assert values[0][0][2] == "inline 1" and values[3][0][1] == "key 1"
    assert all(any(row[4] == "#DIV/0!" for row in sheet) for sheet in values)
    assert one[6][1].startswith("SEQUENCE(") or one[6][1].startswith("_xlfn")
    many = opened(data, 4, monkeypatch)
    for part in range(1, len(one)):
        assert many[part] == one[part], part


DAMAGES = {
    "deflate stream cut short": (3, None),
    "markup broken midway": (5, broken_markup),
    "a style past the table": (2, bad_style),
    "a formula past the length limit": (7, long_formula),
}


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_a_damaged_sheet_is_refused_as_on_one_thread(parts, damage, monkeypatch):
    index, spoil = DAMAGES[damage]
    name = f"xl/worksheets/sheet{index + 1}.xml"
    damaged = dict(parts)
    if spoil:
        damaged[name] = spoil(parts[name])
    data = package(damaged, cut=None if spoil else name)
    one = opened(data, 1, monkeypatch)
    assert one[0] == "refused", one[:1]
    assert opened(data, 4, monkeypatch) == one


def test_the_first_damaged_sheet_gives_the_error(parts, monkeypatch):
    # Two sheets each refused by its own rule: the earlier in the workbook's order decides, on any count of threads.
    refusals = {}
    for first, later in ((2, 6), (6, 2)):
        damaged = dict(parts)
        damaged[f"xl/worksheets/sheet{first + 1}.xml"] = bad_style(parts[f"xl/worksheets/sheet{first + 1}.xml"])
        damaged[f"xl/worksheets/sheet{later + 1}.xml"] = long_formula(parts[f"xl/worksheets/sheet{later + 1}.xml"])
        data = package(damaged)
        one = opened(data, 1, monkeypatch)
        assert one[0] == "refused"
        assert opened(data, 4, monkeypatch) == one
        refusals[first] = one[2]
    assert "style index" in refusals[2] and "length limit" in refusals[6]
