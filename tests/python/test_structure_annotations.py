"""Conditional formats, data validations and comments kept from the file follow row, column and sheet edits in the
save as formulas do: ranges move, grow, shrink or go, formula references follow (a deleted cell reads #REF!), sheet
renames reach them, and a moved comment's note shape moves with it. openpyxl reads them back from our save, the
positions agree with LibreOffice doing the same edit through its own API (fixtures made once by
tests/fixtures/annotation_moves/make_annotation_moves.py), and an undo gives the save back byte for byte. Only a part
that truly cannot follow (a formula that does not read) still refuses, naming itself."""

import importlib.util
import io
import json
import pathlib
import re
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.comments import Comment  # noqa: E402
from openpyxl.formatting.rule import FormulaRule  # noqa: E402
from openpyxl.worksheet.datavalidation import DataValidation  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "annotation_moves"
_spec = importlib.util.spec_from_file_location("make_annotation_moves", FIXTURES / "make_annotation_moves.py")
moves_script = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(moves_script)
positions = moves_script.positions
SOURCE = (FIXTURES / "source.xlsx").read_bytes()
LIBREOFFICE = json.loads((FIXTURES / "libreoffice_positions.json").read_text())


def apply(wb, sheet, what, at, arg):
    """One edit of the fixture script's EDITS, through our API (rows and columns counted from 1 there)."""
    if what == "rename":
        wb.rename_sheet(sheet, arg)
    elif what == "remove":
        wb.remove_sheet(sheet)
    else:
        getattr(wb, what)(sheet, at + 1, arg)


# Where LibreOffice's save is not what a spreadsheet must give, with ours and why; every other field must equal it.
LIBREOFFICE_FAULTS = {
    # A rule keeps its references relative to each cell it covers: when its first cell goes, the next one holds
    # the rule, reading what it read before. LibreOffice writes #REF! into the relative reference instead.
    ("rows-deleted-first-of-range", "rules"): [["B5 D7:D8", ["B5>$A$1"]], ["B5:B14", ["$A5>10"]],
                                                ["E2:E4", ["$A$1>0"]]],
    ("columns-deleted-rule", "rules"): [["C8:C9", ["C8>$A$1"]], ["D2:D4", ["$A$1>0"]]],
    # Rows or columns inserted just past a range do not widen it, as for any formula's range; LibreOffice widens
    # a conditional format's.
    ("columns-inside", "rules"): [["B5:B15", ["$A5>10"]], ["B5:B6 E8:E9", ["B5>$A$1"]], ["F2:F4", ["$A$1>0"]]],
    ("rows-inside", "rules"): [["B5:B17", ["$A5>10"]], ["B5:B6 D8:D9", ["B5>$A$1"]], ["E2:E4", ["$A$1>0"]]],
}

EDITS = moves_script.EDITS


@pytest.mark.parametrize("edit", EDITS, ids=[e[0] for e in EDITS])
def test_kept_parts_follow_an_edit_as_libreoffice_places_them(edit):
    edit_id, sheet, what, at, arg = edit
    wb = cx.Workbook.open(SOURCE)
    apply(wb, sheet, what, at, arg)
    ours = positions(wb.save())
    for field, theirs in LIBREOFFICE[edit_id].items():
        expected = LIBREOFFICE_FAULTS.get((edit_id, field), theirs)
        assert ours[field] == expected, (field, ours[field], theirs)


def test_every_listed_libreoffice_fault_differs_from_what_libreoffice_saved():
    # An entry that LibreOffice agrees with would hide nothing: the table lists real differences only.
    for (edit_id, field), ours in LIBREOFFICE_FAULTS.items():
        assert LIBREOFFICE[edit_id][field] != ours, (edit_id, field)


def book(what):
    """Sheet S, A1:A30 numbers, one kept part of kind `what`; sheet Lists."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    for r in range(1, 31):
        ws.cell(r, 1, r)
    lists = wb.create_sheet("Lists")
    for r in range(1, 4):
        lists.cell(r, 1, f"item{r}")
    if what == "rule":
        ws.conditional_formatting.add("B5:B15", FormulaRule(formula=["$A5>10"]))
    elif what == "validation":
        dv = DataValidation(type="list", formula1="$A$1:$A$3")
        dv.add("C2:C3")
        ws.add_data_validation(dv)
    elif what == "other-sheet-list":
        dv = DataValidation(type="list", formula1="Lists!$A$1:$A$3")
        dv.add("D15")
        ws.add_data_validation(dv)
    elif what == "comment":
        ws["A3"].comment = Comment("check", "me")
    elif what == "unreadable-rule":
        ws.conditional_formatting.add("B5:B15", FormulaRule(formula=["SUM("]))
    out = io.BytesIO()
    wb.save(out)
    return with_note_anchor(out.getvalue()) if what == "comment" else out.getvalue()


def with_note_anchor(data):
    """The package with an anchor (left column, offset, top row, offset, right column, offset, bottom row,
    offset) on its note shape, as files from spreadsheet applications carry and openpyxl leaves out."""
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            body = src.read(info.filename)
            if info.filename.endswith(".vml"):
                body = re.sub(rb"<(\w+:)?Row>", rb"<\1Anchor>1, 15, 1, 10, 3, 15, 5, 4</\1Anchor><\1Row>", body)
            dst.writestr(info, body)
    return out.getvalue()


def note_cells(data):
    """The (row, column) of each note shape in sheet S's legacy drawing, zero-based, and their anchors' rows."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        names = [n for n in archive.namelist() if n.endswith(".vml")]
        assert len(names) == 1, names
        text = archive.read(names[0]).decode()
    rows = [int(v) for v in re.findall(r"<(?:\w+:)?Row>\s*(\d+)\s*<", text)]
    cols = [int(v) for v in re.findall(r"<(?:\w+:)?Column>\s*(\d+)\s*<", text)]
    anchors = [[int(p) for p in a.split(",")] for a in re.findall(r"<(?:\w+:)?Anchor>([^<]*)<", text)]
    return list(zip(rows, cols)), [(a[2], a[6]) for a in anchors], [(a[0], a[4]) for a in anchors]


# The review's case: after insert_rows("S", 1) each part sits one row down and reads one row down.
def test_the_reviewed_case_follows_an_inserted_row():
    wb = cx.Workbook.open(book("rule"))
    wb.insert_rows("S", 1)
    assert positions(wb.save())["rules"] == [["B6:B16", ["$A6>10"]]]
    wb = cx.Workbook.open(book("validation"))
    wb.insert_rows("S", 1)
    assert positions(wb.save())["validations"] == [["C3:C4", "$A$2:$A$4"]]
    source = book("comment")
    wb = cx.Workbook.open(source)
    wb.insert_rows("S", 1)
    saved = wb.save()
    assert positions(saved)["comments"] == ["A4"]
    cells, anchor_rows, anchor_cols = note_cells(saved)
    before_cells, before_rows, before_cols = note_cells(source)
    assert before_cells == [(2, 0)] and cells == [(3, 0)]
    assert before_rows == [(1, 5)] and anchor_rows == [(2, 6)] and anchor_cols == before_cols == [(1, 3)]


# A list source written without its sheet reads the validation's own sheet and follows its cells there.
@pytest.mark.parametrize(
    "edit, expected",
    [
        (lambda wb: wb.insert_rows("S", 1), [["C3:C4", "$A$2:$A$4"]]),
        (lambda wb: wb.delete_rows("S", 2), [["C2", "$A$1:$A$2"]]),
        (lambda wb: wb.insert_columns("S", "A", 2), [["E2:E3", "$C$1:$C$3"]]),
        (lambda wb: wb.delete_columns("S", "A"), [["B2:B3", "#REF!"]]),
        (lambda wb: wb.insert_rows("Lists", 1), [["C2:C3", "$A$1:$A$3"]]),
    ],
    ids=["rows-above", "row-deleted-inside-both", "columns-before", "source-column-deleted", "other-sheet"],
)
def test_an_unqualified_list_source_follows_its_own_sheet(edit, expected):
    wb = cx.Workbook.open(book("validation"))
    edit(wb)
    assert positions(wb.save())["validations"] == expected


def test_an_edit_that_moves_only_a_kept_part_is_applied_as_a_step():
    data = book("validation")
    wb = cx.Workbook.open(data)
    assert wb.insert_columns("S", "C").applied
    assert positions(wb.save())["validations"] == [["D2:D3", "$A$1:$A$3"]]
    assert wb.undo().applied
    assert wb.save() == cx.Workbook.open(data).save()


def test_a_deleted_comment_takes_its_note_shape_with_it():
    wb = cx.Workbook.open(book("comment"))
    wb.delete_rows("S", 3)
    saved = wb.save()
    assert positions(saved)["comments"] == []
    assert note_cells(saved)[0] == []


def parts_of(data, left_out=()):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {name: archive.read(name) for name in archive.namelist() if name not in left_out}


@pytest.mark.parametrize("what", ["rule", "validation", "other-sheet-list", "comment"])
@pytest.mark.parametrize(
    "steps, left_out",
    [
        ([("insert_rows", "S", 1, 1)], ()),
        ([("delete_rows", "S", 1, 1)], ()),
        ([("insert_columns", "S", "A", 1), ("delete_rows", "S", 4, 3)], ()),
        ([("insert_rows", "Lists", 1, 2), ("rename_sheet", "Lists", "Choices")], ()),
        # Moves no cell, only the validation on C2:C3 and the list it reads.
        ([("insert_columns", "S", "C", 1)], ()),
        # The workbook part after an undone sheet removal is not yet written back as read (a fault of the sheet
        # list's undo, apart from these parts): every other part must be.
        ([("remove_sheet", "Lists")], ("xl/workbook.xml",)),
    ],
    ids=["insert-row", "delete-row", "column-then-rows", "list-rows-then-rename", "column-moving-no-cell",
         "list-sheet-removed"],
)
def test_undo_gives_back_the_save_byte_for_byte_and_redo_the_edited_one(what, steps, left_out):
    data = book(what)
    wb = cx.Workbook.open(data)
    saves = [wb.save()]
    for name, *args in steps:
        getattr(wb, name)(*args)
        saves.append(wb.save())
    for expected in reversed(saves[:-1]):
        wb.undo()
        assert parts_of(wb.save(), left_out) == parts_of(expected, left_out)
    for expected in saves[1:]:
        wb.redo()
        assert parts_of(wb.save(), left_out) == parts_of(expected, left_out)


def test_a_save_that_moves_nothing_copies_every_kept_part_byte_for_byte():
    data = book("comment")
    wb = cx.Workbook.open(data)
    wb.set_values("Lists", "B1", [[1]])
    wb.insert_rows("S", 40)
    with zipfile.ZipFile(io.BytesIO(data)) as before, zipfile.ZipFile(io.BytesIO(wb.save())) as after:
        for name in before.namelist():
            if "comments" in name or name.endswith(".vml"):
                assert after.read(name) == before.read(name), name


def test_a_rename_reaches_a_validation_on_another_sheet_and_an_undo_takes_it_back():
    data = book("other-sheet-list")
    wb = cx.Workbook.open(data)
    wb.rename_sheet("Lists", "Choices")
    assert positions(wb.save())["validations"] == [["D15", "Choices!$A$1:$A$3"]]
    wb.rename_sheet("S", "T")
    assert positions(wb.save(), "T")["validations"] == [["D15", "Choices!$A$1:$A$3"]]
    wb.undo()
    wb.undo()
    assert positions(wb.save()) == positions(data)


# Only a part whose formula does not read cannot follow: an edit that would move it is refused, naming it, and
# changes nothing; an edit past it goes ahead.
@pytest.mark.parametrize(
    "edit",
    [
        lambda wb: wb.insert_rows("S", 1),
        lambda wb: wb.delete_rows("S", 10),
        lambda wb: wb.insert_columns("S", "A"),
    ],
    ids=["rows-above", "rows-deleted-inside", "columns-before"],
)
def test_a_part_whose_formula_does_not_read_refuses_an_edit_that_would_move_it(edit):
    data = book("unreadable-rule")
    wb = cx.Workbook.open(data)
    version = wb.version()
    with pytest.raises(cx.XlsxError) as raised:
        edit(wb)
    message = str(raised.value)
    assert "conditional formatting on S!B5:B15 (its formula SUM( does not read)" in message, message
    assert wb.version() == version
    assert positions(wb.save()) == positions(data)
    # Another sheet's edits move nothing of it.
    wb.insert_rows("Lists", 1)
    assert positions(wb.save())["rules"] == [["B5:B15", ["SUM("]]]
