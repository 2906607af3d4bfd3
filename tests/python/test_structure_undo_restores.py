"""Undo and redo of row, column and sheet steps give back the whole workbook: array formulas (legacy and dynamic)
come back as arrays, sheets that change position keep their spills, a workbook with a table can take back a sheet
step after an agent's batch, a stored result nothing changed stays stored, a table header written over can be
taken back, and `changed` lists the cells whose values the step changed, as the edit itself lists them. After each
undo the save is byte for byte the save before the undone step."""

import io
import json
import re
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")


def made(fill):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    fill(book)
    book.close()
    return out.getvalue()


def keyed_arrays(book):
    sheet = book.add_worksheet("S")
    for row in range(5):
        sheet.write_string(row, 0, "k" if row % 2 == 0 else "m")
        sheet.write_number(row, 1, row + 1)
    sheet.write_string(6, 0, "k")
    sheet.write_array_formula("H7:H7", "{=SUM(IF($A$1:$A$5=A7,$B$1:$B$5))}", None, 0)
    sheet.write_array_formula("J10:J14", "{=B1:B5*2}", None, 0)
    sheet.write_dynamic_array_formula("K10:K14", "=SORT(B1:B5,1,-1)", None, 0)
    book.add_worksheet("R").write_formula(0, 0, "=SUM(S!J10:J14)+S!H7", None, 0)


def moving_sheets(book):
    book.add_worksheet("A").write_number(0, 0, 3)
    sheet = book.add_worksheet("D")
    sheet.write_number(3, 25, 2)
    sheet.write_dynamic_array_formula("G2:G3", "=SEQUENCE($Z$4)", None, 0)
    sheet.write_array_formula("H2:H3", "{=ROW(A1:A2)*10}", None, 0)
    book.add_worksheet("E").write_formula(0, 0, "=D!G3+A!A1+D!H3", None, 0)


def cell_xml(data, sheet_number, address):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        text = archive.read(f"xl/worksheets/sheet{sheet_number}.xml").decode()
    found = re.search(rf'<c r="{address}"[^>]*?(/>|>.*?</c>)', text)
    return found.group(0) if found else None


def saved(book):
    """The save with the first tab selected: which tab is selected after an undo follows the selection, not the
    history."""
    book.set_active_sheet(0)
    return book.save()


def all_values(book):
    return {name: book.values(name) for name in book.sheet_names}


def twin_values(book):
    return all_values(cx.Workbook.open_recalculated(book.save()))


# --- merges a step took out go back in their places -------------------------------------------------------------


def three_merges(book):
    sheet = book.add_worksheet("S")
    for area in ("A1:B1", "A4:B5", "D7:E7"):
        sheet.merge_range(area, "", None)


@pytest.mark.parametrize("edit", [("delete_rows", ("S", 4)), ("delete_columns", ("S", "B")), ("merge", ("S", "A1:A4")),
                                  ("merge", ("S", "A2:A5")), ("unmerge", ("S", "A1:B1")), ("remove_sheet", ("S",))],
                         ids=["row-deletion", "column-deletion", "merge-over-two", "merge-over-the-middle",
                              "unmerge-the-first", "sheet-removal"])
def test_undo_puts_the_merges_a_step_took_out_back_in_their_places(edit):
    book = cx.Workbook.open(made(three_merges))
    book.add_sheet("Other")
    before = saved(book)
    assert getattr(book, edit[0])(*edit[1]).applied
    after = saved(book)
    book.undo()
    assert saved(book) == before
    book.redo()
    assert saved(book) == after


def blocked_spill(book):
    book.add_worksheet("Data").write_column(0, 0, [1, 2, 3])
    sheet = book.add_worksheet("Calc")
    sheet.write_dynamic_array_formula("C1:C3", "=Data!A1:A3+1", None, 0)
    sheet.write_formula("A6", "=SUM(C1:C3)", None, 0)


@pytest.mark.parametrize("row", [2, 3], ids=["inside-the-area", "at-the-blocking-value"])
def test_undo_of_a_row_insertion_that_freed_a_blocked_spill_blocks_it_again(row):
    book = cx.Workbook.open_recalculated(made(blocked_spill))
    book.set_values("Calc", "C3", [[-3]])
    before, values = saved(book), all_values(book)
    assert book.value("Calc", "C1").code == "#SPILL!"
    book.insert_rows("Calc", row)
    assert book.values("Calc", "C1:C4") == [[2], [3], [4], [-3]]
    undone = book.undo()
    # The value the insertion moved out of the way comes back and blocks the spill again.
    assert book.value("Calc", "C1").code == "#SPILL!" and book.values("Calc", "C2:C3") == [[None], [-3]]
    assert saved(book) == before and all_values(book) == values == twin_values(book)
    assert {"Calc!C1", "Calc!C2"} <= {str(cell) for cell in undone.changed}


# --- arrays a row edit moved, then deleted, come back as arrays --------------------------------------------------


@pytest.mark.parametrize("rows", [(8, 1), (8, 9), (1, 16)], ids=["one-cell-array", "every-array", "from-the-top"])
def test_undo_of_a_row_deletion_gives_back_the_arrays_an_earlier_insert_moved(rows):
    book = cx.Workbook.open_recalculated(made(keyed_arrays))
    assert book.value("S", "H7") == 9
    book.insert_rows("S", 3)
    before, values = book.save(), all_values(book)
    book.delete_rows("S", *rows)
    undone = book.undo()
    assert all_values(book) == values and twin_values(book) == values
    assert book.save() == before
    # Every value stands as before the deletion; the other sheet's reader was #REF! and is back.
    assert book.value("S", "H8") == 9 and '<f t="array" ref="H8">' in cell_xml(book.save(), 1, "H8")
    assert '<f t="array" ref="J11:' in cell_xml(book.save(), 1, "J11")
    assert 't="array"' in cell_xml(book.save(), 1, "K11") and 'cm="1"' in cell_xml(book.save(), 1, "K11")
    assert "R!A1" in [str(cell) for cell in undone.changed]
    redone = book.redo()
    assert "R!A1" in [str(cell) for cell in redone.changed]
    assert all_values(book) == twin_values(book)


def test_undo_of_a_column_deletion_gives_back_a_legacy_array_and_lists_its_readers():
    book = cx.Workbook.open_recalculated(made(keyed_arrays))
    book.insert_columns("S", "C")
    before, values = book.save(), all_values(book)
    assert book.delete_columns("S", "I", 3).applied
    undone = book.undo()
    assert all_values(book) == values and book.save() == before
    assert sorted(str(cell) for cell in undone.changed) == ["R!A1"]


@pytest.mark.parametrize("edit", [("insert_rows", ("S", 3)), ("delete_columns", ("S", "B")), ("add_sheet", ("X",))],
                         ids=["moved", "rewritten", "sheet-added"])
def test_a_write_over_an_array_a_structural_edit_moved_is_taken_back_as_an_array(edit):
    book = cx.Workbook.open_recalculated(made(keyed_arrays))
    method, args = edit
    getattr(book, method)(*args)
    anchor = {"insert_rows": "J11", "delete_columns": "I10", "add_sheet": "J10"}[method]
    before, values = book.save(), all_values(book)
    book.set_values("S", anchor, [[5]])
    assert book.undo().applied
    assert all_values(book) == values and book.save() == before


@pytest.mark.parametrize("anchor", ["H7", "J10", "K10"], ids=["one-cell-legacy", "legacy", "dynamic"])
def test_a_write_over_an_anchor_is_taken_back_as_an_array_after_its_column_was_deleted_and_restored(anchor):
    book = cx.Workbook.open_recalculated(made(keyed_arrays))
    before, values = book.save(), all_values(book)
    book.set_values("S", anchor, [[5]])
    written, written_values = book.save(), all_values(book)
    # The same write taken back at once lists what its undo must list after the column's round trip too.
    plain = cx.Workbook.open_recalculated(made(keyed_arrays))
    plain.set_values("S", anchor, [[5]])
    expected = sorted(str(cell) for cell in plain.undo().changed)
    book.delete_columns("S", anchor.rstrip("0123456789"))
    assert book.undo().applied
    assert all_values(book) == written_values and book.save() == written
    undone = book.undo()
    assert all_values(book) == values and twin_values(book) == values
    assert book.save() == before
    assert sorted(str(cell) for cell in undone.changed) == expected


# --- sheet steps that shift the positions of the sheets ----------------------------------------------------------


@pytest.mark.parametrize("step", [
    ("add_sheet", ("X",), {"index": 0}), ("remove_sheet", ("A",), {}), ("remove_sheet", ("D",), {}),
    ("rename_sheet", ("D", "Dee"), {}), ("add_sheet", ("X",), {"index": 2}),
], ids=["add-first", "remove-earlier", "remove-itself", "rename", "add-after"])
def test_undo_and_redo_of_a_sheet_step_keep_the_arrays_and_list_what_they_change(step):
    book = cx.Workbook.open_recalculated(made(moving_sheets))
    method, args, kwargs = step
    before, values = saved(book), all_values(book)
    done = getattr(book, method)(*args, **kwargs)
    after, after_values = saved(book), all_values(book)
    undone = book.undo()
    assert all_values(book) == values and twin_values(book) == values
    assert book.values("D", "G2:H3") == [[1, 10], [2, 20]]
    assert saved(book) == before
    # E!A1 reads both sheets: it is listed exactly when its value changed, as the edit lists it.
    reads_changed = values["E"] != after_values["E"]
    assert [str(cell) for cell in done.changed] == (["E!A1"] if reads_changed else [])
    assert [str(cell) for cell in undone.changed] == (["E!A1"] if reads_changed else [])
    redone = book.redo()
    assert all_values(book) == after_values and saved(book) == after
    assert [str(cell) for cell in redone.changed] == (["E!A1"] if reads_changed else [])


def test_a_cross_sheet_reader_is_listed_when_undo_brings_its_sheet_back():
    book = cx.Workbook.open_recalculated(made(moving_sheets))
    book.set("E", "B1", "=A!A1*10")
    assert book.remove_sheet("A").changed
    assert book.value("E", "B1").code == "#REF!"
    undone = book.undo()
    assert book.value("E", "B1") == 30
    assert sorted(str(cell) for cell in undone.changed) == ["E!A1", "E!B1"]


# --- tables ------------------------------------------------------------------------------------------------------


def headed_table(book):
    sheet = book.add_worksheet("S")
    sheet.write_number(0, 0, 4)
    sheet.add_table("B1:C3", {"name": "Sales", "columns": [{"header": "x"}, {"header": "y"}],
                              "data": [[1, 2], [3, 4]]})
    sheet.write_formula(0, 1, "=A1*2", None, 8)
    book.add_worksheet("T").write_formula(0, 0, "=SUM(S!B2:C3)", None, 0)


def test_a_sheet_step_after_an_agent_batch_on_a_workbook_with_a_table_can_be_taken_back():
    book = cx.Workbook.open_recalculated(made(headed_table))
    version = json.loads(book.export_structured_json("{}"))["version"]
    answer = json.loads(book.apply_edits_json(json.dumps({"expectVersion": version, "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:1", "range": {"kind": "a1", "a1": "B2"}},
         "inputs": [["5"]]}]})))
    assert answer["ok"], answer
    before = book.save()
    book.add_sheet("X", index=0)
    assert book.undo().applied
    assert book.sheet_names == ["S", "T"] and book.save() == before
    assert book.redo().applied and book.sheet_names == ["X", "S", "T"]
    while book.can_undo:
        assert book.undo().applied


def test_a_table_header_written_over_is_taken_back_or_refused_and_never_stuck():
    book = cx.Workbook.open_recalculated(made(headed_table))
    before = book.save()
    try:
        book.set_values("S", "B1", [["x"]])
    except cx.XlsxError as refused:
        assert "B1" in str(refused)
        assert book.save() == before
        return
    assert book.undo().applied
    assert book.formula("S", "B1") == "A1*2" and book.save() == before
    assert not book.can_undo


def test_a_sheet_step_keeps_a_stored_result_nothing_changed():
    """BASE is not in the library: its stored results stay through a step that moves no cell of its."""
    from pathlib import Path

    corpus = Path(__file__).resolve().parents[3] / "shared" / "corpus"
    path = next(corpus.rglob("table35.xlsx"), None) if corpus.exists() else None
    data = path.read_bytes() if path else made(lambda book: book.add_worksheet("Sheet1").write_formula(
        4, 5, "=_xlfn.BASE(0,2)", None, 0))
    book = cx.Workbook.open(data)
    assert book.value(0, "F5") == 0
    mutation = book.add_sheet("X", index=0)
    assert list(mutation.limited) == []
    saved = cell_xml(book.save(), 1, "F5")
    assert "<v>0</v>" in saved and 'ca="1"' not in saved
    assert book.undo().applied and cell_xml(book.save(), 1, "F5") == saved
