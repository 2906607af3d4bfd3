"""A peer restyling every cell of a legacy array formula's area changes no value: the replica keeps the array's
range and results, on a live replica and on one that joins from the peer's whole document, and the peer's undo (the
reference Yjs UndoManager) or our own undo brings the old formats back, still with the array's values. A restyle that
also writes a value into the area blocks the array as a plain workbook's save recalculated shows."""

import io

import pytest

from yjs_node import js  # noqa: F401 (the fixture)

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
pycrdt = pytest.importorskip("pycrdt")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

from catalog_formats import added_format  # noqa: E402

ROWS = 30
AREA = f"A1:A{ROWS}"


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    data["A1"] = ArrayFormula(AREA, f"=ROW({AREA})*2")
    data["B1"] = f"=SUM({AREA})"
    data["C1"] = 1
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def looks(workbook):
    """Per cell of the area and B1: value and boldness as openpyxl reads the save; and the array's range."""
    sheet = openpyxl.load_workbook(io.BytesIO(workbook.save()))["Data"]
    anchor = sheet["A1"].value
    ref = anchor.ref if isinstance(anchor, ArrayFormula) else None
    cells = [(workbook.value("Data", f"A{r}"), bool(sheet[f"A{r}"].font.b)) for r in range(1, ROWS + 1)]
    return ref, cells, workbook.value("Data", "B1")


def bold_format(book):
    """The id of the format a bold cell adds to the catalog, and a state holding it."""
    return added_format(book, bold=True)


EXPECTED_VALUES = [2.0 * r for r in range(1, ROWS + 1)]


@pytest.mark.parametrize("road", ["live replica", "joining replica"])
def test_a_peers_restyle_of_an_array_area_keeps_its_values_and_is_undone(book, js, road):
    format_id, styler = bold_format(book)
    replica = cx.Workbook.open_collaborative(book, client_id=11)
    replica.recalculate()
    assert replica.apply_update(styler.state_as_update()).applied
    plain = looks(replica)
    assert plain == (AREA, [(v, False) for v in EXPECTED_VALUES], sum(EXPECTED_VALUES))

    js.new("peer", 13)
    js.apply("peer", replica.state_as_update())
    restyle = js.write("peer", "styles", [[f"{r}:0", format_id] for r in range(ROWS)])
    if road == "live replica":
        report = replica.apply_update(restyle)
    else:
        replica = cx.Workbook.open_collaborative(book, client_id=14, recalculate=True)
        report = replica.apply_update(js.state("peer"))
    assert sorted(report.changed) == sorted(f"A{r}" for r in range(1, ROWS + 1)) + (
        ["C1"] if road == "joining replica" else [])
    assert looks(replica) == (AREA, [(v, True) for v in EXPECTED_VALUES], sum(EXPECTED_VALUES))
    assert replica.recalculate().changed == 0

    assert replica.apply_update(js.undo("peer")).applied
    assert looks(replica) == plain
    assert replica.recalculate().changed == 0
    js.drop("peer")


def test_our_restyle_of_an_array_area_is_undone_on_the_replica_and_its_peer(book):
    replica = cx.Workbook.open_collaborative(book, client_id=21, recalculate=True)
    peer = cx.Workbook.open_collaborative(book, client_id=22, recalculate=True)
    plain = looks(replica)
    vector = peer.state_vector()
    assert replica.set_style("Data", AREA, bold=True).applied
    assert peer.apply_update(replica.diff(vector)).applied
    assert looks(replica) == looks(peer) == (AREA, [(v, True) for v in EXPECTED_VALUES], sum(EXPECTED_VALUES))
    vector = peer.state_vector()
    assert replica.undo().applied
    assert peer.apply_update(replica.diff(vector)).applied
    assert looks(replica) == looks(peer) == plain


def test_a_restyle_that_writes_a_value_into_the_area_blocks_the_array(book):
    format_id, styler = bold_format(book)
    replica = cx.Workbook.open_collaborative(book, client_id=31, recalculate=True)
    replica.apply_update(styler.state_as_update())
    editor = pycrdt.Doc(client_id=32)
    editor.apply_update(replica.state_as_update())
    before = editor.get_state()
    sheet = editor.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    with editor.transaction():
        for r in range(ROWS):
            sheet["styles"][f"{r}:0"] = format_id
        sheet["contents"]["9:0"] = [0, [1, -1.0]]
    assert replica.apply_update(editor.get_update(before)).applied
    recalculated = cx.Workbook.open_recalculated(replica.save())
    cells = [f"A{r}" for r in range(1, ROWS + 1)] + ["B1"]
    assert [replica.value("Data", at) for at in cells] == [recalculated.value("Data", at) for at in cells]
    assert replica.value("Data", "A10") == -1
    assert replica.recalculate().changed == 0
