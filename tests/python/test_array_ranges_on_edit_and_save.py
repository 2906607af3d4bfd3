"""Array formulas through edits and saves. A value typed into a cell of a legacy array formula's range (one written
without dynamic-array metadata) is refused as a write into a merged cell is, with nothing changed; a value typed into
a dynamic array's spill area stays, and the anchor shows #SPILL! until the cell is cleared, in the session, in the
save and after reopening. A spill is saved with the range it fills now, whatever range the file gave it: reopened
and recalculated, it shows the same values, not #SPILL!; a spill that shrank leaves nothing behind."""

import io
import re
import zipfile
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

METADATA = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            b'<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            b'xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray">'
            b'<metadataTypes count="1"><metadataType name="XLDAPR" minSupportedVersion="120000" copy="1" '
            b'pasteAll="1" pasteValues="1" merge="1" splitFirst="1" rowColShift="1" clearFormats="1" '
            b'clearComments="1" assign="1" coerce="1" cellMeta="1"/></metadataTypes>'
            b'<futureMetadata name="XLDAPR" count="1"><bk><extLst><ext uri="{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}">'
            b'<xda:dynamicArrayProperties fDynamic="1" fCollapsed="0"/></ext></extLst></bk></futureMetadata>'
            b'<cellMetadata count="1"><bk><rc t="1" v="0"/></bk></cellMetadata></metadata>')


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def book_bytes(fill, dynamic=()):
    """The sheet as openpyxl writes it; the anchors named in `dynamic` marked as dynamic arrays (cell metadata)."""
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Sheet"
    fill(sheet)
    out = io.BytesIO()
    wb.save(out)
    if not dynamic:
        return out.getvalue()
    marked = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(out.getvalue())) as source, zipfile.ZipFile(marked, "w") as target:
        for info in source.infolist():
            part = source.read(info)
            if info.filename == "xl/worksheets/sheet1.xml":
                for anchor in dynamic:
                    part = re.sub(rb'<c r="%s"' % anchor.encode(), rb'<c r="%s" cm="1"' % anchor.encode(), part)
            elif info.filename == "[Content_Types].xml":
                part = part.replace(b"</Types>", b'<Override PartName="/xl/metadata.xml" ContentType="application/'
                                    b'vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml"/></Types>')
            elif info.filename == "xl/_rels/workbook.xml.rels":
                part = part.replace(b"</Relationships>", b'<Relationship Id="rIdMeta" Type="http://schemas.'
                                    b'openxmlformats.org/officeDocument/2006/relationships/sheetMetadata" '
                                    b'Target="metadata.xml"/></Relationships>')
            target.writestr(info, part)
        target.writestr("xl/metadata.xml", METADATA)
    return marked.getvalue()


def legacy_array(sheet):
    for row in range(1, 6):
        sheet[f"A{row}"] = row
    sheet["C1"] = ArrayFormula("C1:C5", "=A1:A5*2")


def spill_of_one_cell_ref(sheet):
    for row in range(1, 6):
        sheet[f"A{row}"] = row
    sheet["E1"] = ArrayFormula("E1", "=A1:A5*2")


def filtered(sheet):
    for row, value in enumerate([5, 0, 7, 0, 9], start=1):
        sheet[f"A{row}"] = value
    sheet["B1"] = ArrayFormula("B1", "=_xlfn._xlws.FILTER(A1:A5,A1:A5>0)")


def column(book, letter, rows):
    return [plain(book.value("Sheet", f"{letter}{row}")) for row in rows]


def assert_twin(book, cells):
    twin = cx.Workbook.open_recalculated(book.save())
    for cell in cells:
        assert plain(book.value("Sheet", cell)) == plain(twin.value("Sheet", cell)), cell


WRITES = {
    "set": lambda book, cell: book.set("Sheet", cell, "42"),
    "set_many": lambda book, cell: book.set_many("Sheet", [("G1", "9"), (cell, "42")]),
    "proposal": lambda book, cell: book.accept_proposal(book.propose("agent", [("Sheet", cell, "42")]).id),
}


@pytest.mark.parametrize("cell", ["C4", "C2", "C5"])
@pytest.mark.parametrize("write", sorted(WRITES))
def test_a_write_into_a_legacy_array_range_is_refused(write, cell):
    book = cx.Workbook.open_recalculated(book_bytes(legacy_array))
    before = book.save()
    with pytest.raises(cx.XlsxError) as raised:
        WRITES[write](book, cell)
    assert cell in str(raised.value) and "C1:C5" in str(raised.value)
    assert column(book, "C", range(1, 6)) == [2.0, 4.0, 6.0, 8.0, 10.0]
    assert book.value("Sheet", "G1") is None
    assert book.save() == before


def test_the_legacy_array_anchor_and_cells_outside_stay_writable():
    book = cx.Workbook.open_recalculated(book_bytes(legacy_array))
    assert book.set("Sheet", "C6", "1").applied
    assert book.set("Sheet", "A4", "40").applied
    assert column(book, "C", range(1, 6)) == [2.0, 4.0, 6.0, 80.0, 10.0]
    assert_twin(book, [f"C{row}" for row in range(1, 7)])


@pytest.mark.parametrize("write", ["set", "set_many"])
def test_a_value_typed_into_a_spill_area_blocks_the_spill_until_cleared(write):
    book = cx.Workbook.open_recalculated(book_bytes(spill_of_one_cell_ref, dynamic=["E1"]))
    assert column(book, "E", range(1, 6)) == [2.0, 4.0, 6.0, 8.0, 10.0]
    WRITES[write](book, "E4")
    spill = ("error", "#SPILL!")
    assert column(book, "E", range(1, 6)) == [spill, None, None, 42.0, None]
    saved = book.save()
    assert_twin(book, [f"E{row}" for row in range(1, 6)])
    reopened = cx.Workbook.open(saved)
    assert column(reopened, "E", range(1, 6)) == [spill, None, None, 42.0, None]
    book.set("Sheet", "E4", "")
    assert column(book, "E", range(1, 6)) == [2.0, 4.0, 6.0, 8.0, 10.0]
    assert_twin(book, [f"E{row}" for row in range(1, 6)])


OPENERS = {
    "plain": cx.Workbook.open_recalculated,
    "replica": lambda data: cx.Workbook.open_collaborative(data, client_id=5, recalculate=True),
}


@pytest.mark.parametrize("opener", sorted(OPENERS))
@pytest.mark.parametrize("cell", ["E4", "E2", "E5"])
@pytest.mark.parametrize("write", ["set", "set_many"])
def test_undoing_a_value_typed_into_a_spill_area_brings_the_spill_back_whole(write, cell, opener):
    book = OPENERS[opener](book_bytes(spill_of_one_cell_ref, dynamic=["E1"]))
    whole = [2.0, 4.0, 6.0, 8.0, 10.0]
    WRITES[write](book, cell)
    assert book.undo().applied
    assert column(book, "E", range(1, 6)) == whole
    assert book.formula("Sheet", cell) is None
    assert_twin(book, [f"E{row}" for row in range(1, 6)])
    assert column(cx.Workbook.open(book.save()), "E", range(1, 6)) == whole
    assert book.redo().applied
    blocked = [None if f"E{row}" != cell else 42.0 for row in range(1, 6)]
    blocked[0] = ("error", "#SPILL!")
    assert column(book, "E", range(1, 6)) == blocked
    assert_twin(book, [f"E{row}" for row in range(1, 6)])
    assert book.undo().applied
    assert column(book, "E", range(1, 6)) == whole


CLEARS = {
    "set": lambda book: book.set("Sheet", "E3", ""),
    "set_many": lambda book: book.set_many("Sheet", [("E3", ""), ("G1", "9")]),
}


@pytest.mark.parametrize("opener", sorted(OPENERS))
@pytest.mark.parametrize("write", sorted(CLEARS))
def test_clearing_a_spilled_cell_leaves_the_spill_whole(write, opener):
    book = OPENERS[opener](book_bytes(spill_of_one_cell_ref, dynamic=["E1"]))
    CLEARS[write](book)
    assert column(book, "E", range(1, 6)) == [2.0, 4.0, 6.0, 8.0, 10.0]
    assert_twin(book, [f"E{row}" for row in range(1, 6)])


@pytest.mark.parametrize("dynamic", [[], ["E1"]], ids=["no metadata", "dynamic"])
def test_a_spill_is_saved_with_the_range_it_fills(dynamic):
    book = cx.Workbook.open_recalculated(book_bytes(spill_of_one_cell_ref, dynamic=dynamic))
    saved = book.save()
    stored = openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]["E1"].value
    assert isinstance(stored, ArrayFormula) and stored.ref == "E1:E5"
    # The anchor keeps the dynamic-array metadata it had, and only that.
    with zipfile.ZipFile(io.BytesIO(saved)) as package:
        anchor = re.search(rb'<c r="E1"[^>]*>', package.read("xl/worksheets/sheet1.xml")).group(0)
        assert (b' cm="1"' in anchor) == bool(dynamic)
        assert ("xl/metadata.xml" in package.namelist()) == bool(dynamic)
    again = cx.Workbook.open_recalculated(saved)
    assert column(again, "E", range(1, 6)) == [2.0, 4.0, 6.0, 8.0, 10.0]


def test_a_spill_that_grows_and_shrinks_saves_its_range_and_nothing_else():
    book = cx.Workbook.open_recalculated(book_bytes(filtered, dynamic=["B1"]))
    assert column(book, "B", range(1, 6)) == [5.0, 7.0, 9.0, None, None]
    cells = [f"B{row}" for row in range(1, 7)]
    for address, value, filled in [("A2", "3", 4), ("A4", "4", 5), ("A1", "0", 4), ("A3", "0", 3)]:
        book.set("Sheet", address, value)
        saved = book.save()
        stored = openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]
        assert stored["B1"].value.ref == f"B1:B{filled}"
        assert all(stored[f"B{row}"].value is None for row in range(filled + 1, 7))
        assert_twin(book, cells)
    assert column(book, "B", range(1, 6)) == [3.0, 4.0, 9.0, None, None]


PEER_STEPS = {
    "write": [lambda a: a.set("Sheet", "E4", "42")],
    "write then clear": [lambda a: a.set("Sheet", "E4", "42"), lambda a: a.set("Sheet", "E4", "")],
    "write then undo": [lambda a: a.set("Sheet", "E4", "42"), lambda a: a.undo()],
    "undo then redo": [lambda a: a.set("Sheet", "E4", "42"), lambda a: a.undo(), lambda a: a.redo()],
    "set_many then undo": [lambda a: a.set_many("Sheet", [("G1", "9"), ("E2", "42")]), lambda a: a.undo()],
}


@pytest.mark.parametrize("steps", sorted(PEER_STEPS))
def test_a_peers_write_into_a_spill_area_blocks_and_frees_the_spill_as_it_did_there(steps):
    data = book_bytes(spill_of_one_cell_ref, dynamic=["E1"])
    a = cx.Workbook.open_collaborative(data, client_id=5, recalculate=True)
    b = cx.Workbook.open_collaborative(data, client_id=6, recalculate=True)
    b.apply_update(a.state_as_update())
    cells = [f"E{row}" for row in range(1, 6)]
    for step in PEER_STEPS[steps]:
        assert step(a).applied
        b.apply_update(a.diff(b.state_vector()))
        assert column(b, "E", range(1, 6)) == column(a, "E", range(1, 6))
        assert_twin(b, cells)


@pytest.mark.parametrize("steps", sorted(PEER_STEPS))
def test_a_replica_that_joins_after_a_write_into_a_spill_area_shows_what_its_peer_shows(steps):
    data = book_bytes(spill_of_one_cell_ref, dynamic=["E1"])
    a = cx.Workbook.open_collaborative(data, client_id=5, recalculate=True)
    for step in PEER_STEPS[steps]:
        assert step(a).applied
    b = cx.Workbook.open_collaborative(data, client_id=6, recalculate=True)
    b.apply_update(a.state_as_update())
    assert column(b, "E", range(1, 6)) == column(a, "E", range(1, 6))
    assert_twin(b, [f"E{row}" for row in range(1, 6)])


def xlsxwriter_legacy_array():
    """A file xlsxwriter writes: the legacy array B1:B3 = A1:A3*2 with 0 cached in every cell of its range, and C1
    reading A4."""
    xlsxwriter = pytest.importorskip("xlsxwriter")
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    sheet = wb.add_worksheet("Sheet")
    for row in range(4):
        sheet.write_number(row, 0, row + 1)
    sheet.write_array_formula("B1:B3", "{=A1:A3*2}", None, 0)
    sheet.write_formula("C1", "=A4+1", None, 0)
    wb.close()
    return out.getvalue()


def by_request(book, edits):
    import json

    version = book.version()
    steps = [{"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}},
              "inputs": [[text]]} for a1, text in edits]
    answer = json.loads(book.apply_edits_json(json.dumps({"expectVersion": version, "steps": steps})))
    return [cell["a1"] for cell in answer["calculation"]["changed"]]


ROADS = {
    "set": lambda book, edits: [str(c) for c in book.set("Sheet", *edits[0]).changed],
    "set_many": lambda book, edits: [str(c) for c in book.set_many("Sheet", edits).changed],
    "accept": lambda book, edits: [str(c) for c in book.accept_proposal(
        book.propose("agent", [("Sheet", a1, text) for a1, text in edits]).id).changed],
    "batch": by_request,
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("kind", ["plain", "replica"])
def test_a_legacy_arrays_cells_are_changed_only_when_their_values_change(kind, road):
    # The first edit calculates the array over the cached zeros (B1 to B3 change); the second changes A1, so
    # only B1's value changes: the array's other cells keep theirs on every road, though the document still
    # holds the zeros the file cached.
    data = xlsxwriter_legacy_array()
    book = cx.Workbook.open(data) if kind == "plain" else cx.Workbook.open_collaborative(data, client_id=9)
    assert ROADS[road](book, [("A4", "7")]) == ["B1", "C1", "B2", "B3"]
    assert ROADS[road](book, [("A1", "7")]) == ["B1"]
    assert [book.value("Sheet", f"B{row}") for row in (1, 2, 3)] == [14.0, 4.0, 6.0]
    saved = openpyxl.load_workbook(io.BytesIO(book.save()), data_only=True)["Sheet"]
    assert [saved[f"B{row}"].value for row in (1, 2, 3)] == [14, 4, 6]
    # Undoing and redoing the second edit changes B1 alone as well.
    assert [str(cell) for cell in book.undo().changed] == ["B1"]
    assert [book.value("Sheet", f"B{row}") for row in (1, 2, 3)] == [2.0, 4.0, 6.0]
    assert [str(cell) for cell in book.redo().changed] == ["B1"]



CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus" / "excel"


@pytest.mark.parametrize("kind", ["plain", "replica"])
def test_undoing_a_restyle_of_a_legacy_arrays_cells_keeps_the_array(kind):
    # A1:A3 of this file is one legacy array (=SUM(B1:C1*B2:C2), 0 cached in every cell). An undone restyle
    # rewrites A2 and A3 only in their style: the array still fills its range, so a value typed into A2 is still
    # refused.
    path = CORPUS / "array_formula01.xlsx"
    if not path.exists():
        pytest.skip("corpus not present")
    data = path.read_bytes()
    book = cx.Workbook.open(data) if kind == "plain" else cx.Workbook.open_collaborative(data, client_id=9)
    assert book.set_style(0, "A2:B3", bold=True).applied
    assert book.undo().applied
    with pytest.raises(cx.XlsxError, match="A2 is filled by an array formula"):
        book.set(0, "A2", "7")
    assert book.set(0, "B1", "2").applied and book.set(0, "B2", "3").applied
    assert [book.value(0, f"A{row}") for row in (1, 2, 3)] == [6.0, 6.0, 6.0]
