"""On a collaborative replica the edits its shared document cannot carry (rows, columns, sheets, merges, panes) are
refused with a message that says so and what to do, changing nothing; column widths, row heights, styles and number
formats reach a peer through the usual update."""

import pytest
from structure_book import parts, read, structure_book

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("openpyxl")

REFUSED = [
    ("insert_rows", ("Data", 1)), ("delete_rows", ("Data", 2, 3)), ("insert_columns", ("Data", "B")),
    ("delete_columns", ("Data", 1)), ("add_sheet", ("More",)), ("rename_sheet", ("Data", "Renamed")),
    ("remove_sheet", ("Report",)), ("merge", ("Data", "A1:B2")), ("unmerge", ("Data", "E3:F4")),
    ("freeze_panes", ("Data", "B2")), ("freeze_panes", ("Data", None)),
]


@pytest.mark.parametrize("method, args", REFUSED, ids=[f"{m}-{i}" for i, (m, _) in enumerate(REFUSED)])
def test_structure_is_refused_saying_what_to_do(method, args):
    book = cx.Workbook.open_collaborative(structure_book(), client_id=7)
    before, state = parts(book.save()), book.state_vector()
    with pytest.raises(cx.XlsxError) as raised:
        getattr(book, method)(*args)
    message = str(raised.value)
    assert message.startswith("structural operations are unavailable in collaborative mode: " + method)
    assert "make the edit on a workbook opened with Workbook.open, save it, and open the saved file" in message
    assert parts(book.save()) == before and book.state_vector() == state and not book.can_undo


def test_sizes_styles_and_formats_reach_a_peer():
    data = structure_book()
    ours = cx.Workbook.open_collaborative(data, client_id=1)
    theirs = cx.Workbook.open_collaborative(data, client_id=2)
    ours.set_column_width("Data", "B", 30)
    ours.set_row_height("Data", 2, 50)
    ours.set_column_width("Data", "C", 12)
    ours.set_column_width("Data", "C", None)
    ours.set_style("Data", "A1", bold=True)
    ours.set_number_format("Data", "A2", "0.0%")
    assert theirs.apply_update(ours.diff(theirs.state_vector())).applied
    assert theirs.column_width("Data", "B") == 30 and theirs.row_height("Data", 2) == 50
    assert theirs.column_width("Data", "C") is None
    sheet = read(theirs.save())["Data"]
    assert sheet["A1"].font.b and sheet["A2"].number_format == "0.0%"
    assert sheet.column_dimensions["B"].width == 30 and sheet.row_dimensions[2].height == 50
    # Our undo of the format, the style and the cleared width reaches the peer too.
    for _ in range(3):
        assert ours.undo().applied
    theirs.apply_update(ours.diff(theirs.state_vector()))
    assert theirs.column_width("Data", "C") == 12 and theirs.row_height("Data", 2) == 50
    assert not read(theirs.save())["Data"]["A1"].font.b
