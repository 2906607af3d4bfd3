"""A peer's update that rewrites a column's cells (overwriting some, adding some, clearing some, restyling others
with two formats in turn)
in ascending, descending or shuffled order leaves a replica with the values, formats and document the peer wrote,
whether it comes whole or split in two delivered out of order and twice, and a replica joining from the peer's
whole state agrees."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
pycrdt = pytest.importorskip("pycrdt")

from catalog_formats import added_format  # noqa: E402

ROWS = 600  # more than a few hundred blocks per update
KEEP = [r for r in range(1, ROWS + 1) if r % 4 != 0]


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for r in KEEP:
        data[f"A{r}"] = r
    data["B1"] = f"=SUM(A1:A{ROWS})"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def expected_value(r):
    if r % 3 == 0:
        return 1000.0 + r
    if r % 5 == 0:
        return None
    return float(r) if r % 4 != 0 else None


def sheet_maps(doc):
    sheet = doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    return sheet["contents"], sheet["styles"]


def rewrite(editor, formats, rows):
    """Writes the rows' cells in the given order in one transaction; returns the update."""
    bold, italic = formats
    before = editor.get_state()
    contents, styles = sheet_maps(editor)
    with editor.transaction():
        for r in rows:
            key = f"{r - 1}:0"
            if r % 5 == 0 and key in contents:
                del contents[key]
            if r % 3 == 0:
                contents[key] = [0, [1, 1000.0 + r]]
            if r % 7 == 0:
                styles[key] = italic
            elif r % 2 == 0:
                styles[key] = bold
    return editor.get_update(before)


def looks(workbook):
    sheet = openpyxl.load_workbook(io.BytesIO(workbook.save()))["Data"]
    return [(workbook.value("Data", f"A{r}"), bool(sheet[f"A{r}"].font.b), bool(sheet[f"A{r}"].font.i))
            for r in range(1, ROWS + 1)]


EXPECTED = [(expected_value(r), r % 2 == 0 and r % 7 != 0, r % 7 == 0) for r in range(1, ROWS + 1)]
EXPECTED_SUM = sum(value for value, _, _ in EXPECTED if value is not None)


def orders():
    rows = list(range(1, ROWS + 1))
    shuffled = rows[:]
    random.Random(7).shuffle(shuffled)
    return {"ascending": rows, "descending": rows[::-1], "shuffled": shuffled}


@pytest.mark.parametrize("order", ["ascending", "descending", "shuffled"])
@pytest.mark.parametrize("delivery", ["whole", "halves late first, twice"])
def test_a_peers_range_rewrite_reaches_the_replica_as_written(book, order, delivery):
    bold, bold_styler = added_format(book, bold=True)
    italic, italic_styler = added_format(book, cell="C2", client_id=13, italic=True)
    replica = cx.Workbook.open_collaborative(book, client_id=21, recalculate=True)
    assert replica.apply_update(bold_styler.state_as_update()).applied
    assert replica.apply_update(italic_styler.state_as_update()).applied
    editor = pycrdt.Doc(client_id=22)
    editor.apply_update(replica.state_as_update())
    rows = orders()[order]
    if delivery == "whole":
        updates = [rewrite(editor, (bold, italic), rows)]
    else:
        first = rewrite(editor, (bold, italic), rows[: ROWS // 2])
        second = rewrite(editor, (bold, italic), rows[ROWS // 2:])
        # The second waits for the first; each comes again once it is held.
        updates = [second, first, second, first]
    for update in updates:
        replica.apply_update(update)
    assert looks(replica) == EXPECTED
    assert replica.value("Data", "B1") == EXPECTED_SUM
    assert replica.recalculate().changed == 0

    # The replica's document is the peer's: the same entries as pycrdt holds.
    mirror = pycrdt.Doc()
    mirror.apply_update(replica.state_as_update())
    assert [m.to_py() for m in sheet_maps(mirror)] == [m.to_py() for m in sheet_maps(editor)]

    joined = cx.Workbook.open_collaborative(book, client_id=23, recalculate=True)
    joined.apply_update(editor.get_update())
    assert looks(joined) == EXPECTED
    assert joined.value("Data", "B1") == EXPECTED_SUM
