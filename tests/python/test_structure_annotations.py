"""Conditional formats, data validations and comments kept from the file cannot follow a row or column edit yet:
an edit that would move the cells they cover or read is refused, naming what cannot follow, rather than saving
them over the wrong cells. An edit that moves none of them goes ahead, and openpyxl reads them where they were."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.comments import Comment  # noqa: E402
from openpyxl.formatting.rule import FormulaRule  # noqa: E402
from openpyxl.worksheet.datavalidation import DataValidation  # noqa: E402


def book(what):
    """Sheet S, A1:A30 numbers, one kept part of kind `what` over rows 2 to 15 of columns A to D; sheet Lists."""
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
        dv = DataValidation(type="list", formula1="$A$2:$A$4")
        dv.add("C2:C3")
        ws.add_data_validation(dv)
    elif what == "other-sheet-list":
        dv = DataValidation(type="list", formula1="Lists!$A$1:$A$3")
        dv.add("D15")
        ws.add_data_validation(dv)
    elif what == "comment":
        ws["A15"].comment = Comment("check", "me")
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def kept_parts(data):
    """Where openpyxl reads the rules, validations and comments of sheet S."""
    return kept_parts_of(data, "S")


def kept_parts_of(data, sheet):
    ws = openpyxl.load_workbook(io.BytesIO(data))[sheet]
    rules = sorted(
        (str(cf.sqref), tuple(f for rule in cf.rules for f in rule.formula)) for cf in ws.conditional_formatting
    )
    validations = sorted((str(dv.sqref), dv.formula1) for dv in ws.data_validations.dataValidation)
    comments = sorted(cell.coordinate for row in ws.iter_rows() for cell in row if cell.comment)
    return rules, validations, comments


KINDS = ["rule", "validation", "other-sheet-list", "comment"]
# (id, sheet, the edit): each moves, or deletes, cells of every kind's part.
MOVING = [
    ("rows-above", "S", lambda wb, s: wb.insert_rows(s, 1)),
    ("rows-deleted-above", "S", lambda wb, s: wb.delete_rows(s, 1)),
    ("columns-before", "S", lambda wb, s: wb.insert_columns(s, "A")),
    ("columns-deleted-before", "S", lambda wb, s: wb.delete_columns(s, "A")),
]
NAMES = {"rule": "conditional formatting", "validation": "data validation", "other-sheet-list": "data validation",
         "comment": "comment"}


@pytest.mark.parametrize("what", KINDS)
@pytest.mark.parametrize("edit", [m[1:] for m in MOVING], ids=[m[0] for m in MOVING])
def test_an_edit_that_would_move_a_kept_part_is_refused_naming_it(what, edit):
    sheet, call = edit
    data = book(what)
    wb = cx.Workbook.open(data)
    version = wb.version()
    target = "Lists" if what == "other-sheet-list" else sheet
    with pytest.raises(cx.XlsxError) as raised:
        call(wb, target)
    message = str(raised.value)
    assert NAMES[what] in message and "S!" in message, message
    # Refused, it changed nothing: the version stands and the save keeps every part where it was.
    assert wb.version() == version
    assert kept_parts(wb.save()) == kept_parts(data)


@pytest.mark.parametrize("what", KINDS)
def test_an_edit_past_every_kept_part_goes_ahead_and_keeps_them_in_place(what):
    data = book(what)
    wb = cx.Workbook.open(data)
    wb.insert_rows("S", 20, 2)
    wb.delete_rows("S", 25)
    wb.insert_columns("S", "F")
    wb.insert_rows("Lists", 10)
    assert wb.value("S", "A23") == 21
    saved = wb.save()
    assert kept_parts(saved) == kept_parts(data)
    wb.undo()
    assert kept_parts(wb.save()) == kept_parts(data)


def test_a_sheet_holding_kept_parts_can_still_be_renamed_and_then_refuses_as_before():
    wb = cx.Workbook.open(book("rule"))
    wb.rename_sheet("S", "T")
    with pytest.raises(cx.XlsxError, match="conditional formatting"):
        wb.insert_rows("T", 1)
    wb.add_sheet("X", index=0)
    with pytest.raises(cx.XlsxError, match="conditional formatting"):
        wb.insert_rows("T", 1)


def test_a_rename_of_a_sheet_a_kept_validation_names_is_refused_naming_it():
    wb = cx.Workbook.open(book("other-sheet-list"))
    with pytest.raises(cx.XlsxError, match=r"data validation on S!D15 names this sheet"):
        wb.rename_sheet("Lists", "Choices")
    assert wb.sheet_names == ["S", "Lists"]
    wb.rename_sheet("S", "T")
    assert kept_parts_of(wb.save(), "T") == kept_parts(book("other-sheet-list"))
