"""A plain workbook's document after structure edits. A row or column edit rewrites its sheet whole; when that would
leave a map holding deleted entries more than half as many as its live ones, the rewrite goes into a new map and the
old one is collected whole, its entries joined into runs of GC structs. So the state stays near the size of what the
workbook holds however many edits move its cells (it grew by some 37 bytes a moved cell an edit before), it encodes
as compactly as the reference Yjs re-encodes it, and peers that joined from its state before the edits converge
with it after them."""

import pytest

from yjs_node import JsDocs

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")

ROWS, COLS = 40, 10
EDITS = 12


def grid_book():
    """ROWS x COLS numbers on Sheet1, saved."""
    wb = cx.Workbook.new()
    wb.set_values("Sheet1", "A1", [[r * COLS + c for c in range(COLS)] for r in range(ROWS)])
    return wb.save()


def alternate(i, wb):
    if i % 2:
        wb.delete_rows("Sheet1", 2, 1)
    else:
        wb.insert_rows("Sheet1", 2, 1)


# Each edit, made EDITS times over: the cells it moves, and what it does.
CASES = {
    "rows at the top": lambda i, wb: wb.insert_rows("Sheet1", 1, 1),
    "columns at the left": lambda i, wb: wb.insert_columns("Sheet1", 1, 1),
    "rows near the end": lambda i, wb: wb.insert_rows("Sheet1", ROWS - 4, 1),
    "rows inserted and deleted": alternate,
    "rows after cell edits": lambda i, wb: (wb.set("Sheet1", "C3", str(i)), wb.insert_rows("Sheet1", 1, 1)),
}


@pytest.fixture(scope="module")
def js():
    docs = JsDocs()
    yield docs
    docs.close()


def reencoded(js, state):
    """The state as the reference Yjs encodes it once a fresh document has applied it."""
    js.new("fresh", 1)
    js.apply("fresh", state)
    out = js.state("fresh")
    js.drop("fresh")
    return out


def sheets(state):
    doc = pycrdt.Doc()
    doc.apply_update(state)
    return doc.get("xlsx:sheets", type=pycrdt.Map).to_py()


@pytest.mark.parametrize("case", CASES)
def test_structure_edits_keep_the_document_near_what_it_holds(js, case):
    wb = cx.Workbook.open(grid_book())
    first = len(wb.state_as_update())
    for i in range(EDITS):
        CASES[case](i, wb)
        state = wb.state_as_update()
        # Nothing a fresh document of the reference collects or joins is left: it re-encodes the state as long.
        assert len(state) == len(reencoded(js, state)), (case, i)
        # The deleted entries kept stay fewer than half the live ones; a state keeping every moved cell passes this
        # within a few edits (within one, where the edit moves every cell).
        assert len(state) < 1.5 * first, (case, i, first, len(state))
    assert sheets(state)["sheet:0"]["contents"] == sheets(cx.Workbook.open(wb.save()).state_as_update())[
        "sheet:0"]["contents"]


def test_peers_that_joined_before_the_edits_converge_with_the_workbook_after_them(js):
    book = grid_book()
    wb = cx.Workbook.open(book)
    wb.set("Sheet1", "B2", "5")
    early = wb.state_as_update()
    peer = pycrdt.Doc(client_id=901)
    peer.apply_update(early)
    js.new("peer", 902)
    js.apply("peer", early)
    for i in range(EDITS):
        CASES["rows inserted and deleted"](i, wb)
        if i % 3 == 0:
            wb.set("Sheet1", "A1", str(i))
        peer.apply_update(wb.diff(peer.get_state()))
        js.apply("peer", wb.diff(js.state_vector("peer")))
    state = wb.state_as_update()
    assert sheets(peer.get_update()) == sheets(state)
    assert reencoded(js, js.state("peer")) == reencoded(js, state)
    assert js.read("peer")["xlsx:sheets"] == js.decode(state)["xlsx:sheets"]
    # A replica joining from the state shows what the workbook shows.
    joined = cx.Workbook.open_collaborative(book, client_id=903)
    joined.apply_update(state)
    cells = [f"{chr(65 + c)}{r}" for r in range(1, ROWS + 3) for c in range(COLS)]
    assert [joined.value("Sheet1", cell) for cell in cells] == [wb.value("Sheet1", cell) for cell in cells]
    assert joined.state_as_update() == state
