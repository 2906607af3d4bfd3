"""A style edit over part of a merged area styles the whole area, as a spreadsheet's selection takes it in: the range
grows to the smallest rectangle holding every merged area it meets, on `set_style`, `set_number_format` and an
agent's `patchStyle` and `setNumberFormat` steps alike; undo takes it back whole. openpyxl reads the styles back."""

import io
import json
import warnings

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

MERGES = ["B2:C3", "C4:D5", "F2:G2"]
EVERY = [f"{col}{row}" for row in range(1, 7) for col in "ABCDEFGH"]


def workbook():
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    for a1 in EVERY:
        sheet[a1] = 1
    for merge in MERGES:
        sheet.merge_cells(merge)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def cells(a1_range):
    first, last = a1_range.split(":") if ":" in a1_range else (a1_range, a1_range)
    return {f"{col}{row}" for row in range(int(first[1:]), int(last[1:]) + 1)
            for col in "ABCDEFGH"[ord(first[0]) - 65:ord(last[0]) - 64]}


def peer(data):
    """openpyxl's reading of every cell, merged ones included (read-only, so that a merged area's cells keep their
    own formats): A1 -> cell."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sheet = openpyxl.load_workbook(io.BytesIO(data), read_only=True)["Data"]
        return {cell.coordinate: cell for row in sheet.iter_rows() for cell in row if hasattr(cell, "coordinate")}


def merges(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sorted(str(m) for m in openpyxl.load_workbook(io.BytesIO(data))["Data"].merged_cells.ranges)


def agent_step(op, member, value):
    def run(book, a1):
        version = json.loads(book.find_text_json(json.dumps({"text": "?"})))["version"]
        request = {"expectVersion": version, "steps": [
            {"op": op, "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}}, member: value}]}
        answer = json.loads(book.apply_edits_json(json.dumps(request)))
        assert answer["ok"] and answer["applied"], answer
    return run


BOLD = ("bold", lambda cell: cell.font.b)
PERCENT = ("percent", lambda cell: cell.number_format == "0%")
EDITS = [
    ("set_style", lambda book, a1: book.set_style("Data", a1, bold=True), BOLD),
    ("set_number_format", lambda book, a1: book.set_number_format("Data", a1, "0%"), PERCENT),
    ("agent patchStyle", agent_step("patchStyle", "patch", {"bold": True}), BOLD),
    ("agent setNumberFormat", agent_step("setNumberFormat", "format", {"type": "custom", "pattern": "0%"}), PERCENT),
]
# (the range named, the rectangle styled)
TARGETS = [
    ("B2", "B2:C3"),          # a merged area's anchor
    ("C3", "B2:C3"),          # a cell a merge covers
    ("C3:C4", "B2:D5"),       # two areas, one after the other
    ("A1:B2", "A1:C3"),
    ("G2", "F2:G2"),
    ("E5", "E5"),             # no merge met
]


@pytest.mark.parametrize("target, styled", TARGETS, ids=[t for t, _ in TARGETS])
@pytest.mark.parametrize("edit, check", [e[1:] for e in EDITS], ids=[e[0] for e in EDITS])
def test_a_style_edit_styles_every_merged_area_it_meets(edit, check, target, styled):
    data = workbook()
    book = cx.Workbook.open(data)
    edit(book, target)
    _, holds = check
    saved = book.save()
    sheet = peer(saved)
    assert {a1 for a1 in sheet if holds(sheet[a1])} == cells(styled)
    assert merges(saved) == sorted(MERGES)
    book.undo()
    sheet = peer(book.save())
    assert not any(holds(cell) for cell in sheet.values())


def test_an_outline_goes_around_the_merged_area():
    book = cx.Workbook.open(workbook())
    agent_step("patchStyle", "patch", {"borders": {"preset": "outer"}})(book, "C3")
    sheet = peer(book.save())
    edges = {a1: tuple(side is not None and side.style is not None
                       for side in (sheet[a1].border.top, sheet[a1].border.bottom, sheet[a1].border.left,
                                    sheet[a1].border.right)) for a1 in cells("B2:C3")}
    assert edges == {"B2": (True, False, True, False), "C2": (True, False, False, True),
                     "B3": (False, True, True, False), "C3": (False, True, False, True)}


def test_a_value_into_a_merged_area_is_still_refused():
    book = cx.Workbook.open(workbook())
    version = json.loads(book.find_text_json(json.dumps({"text": "?"})))["version"]
    request = {"expectVersion": version, "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "B2:C2"}},
         "inputs": [["1", "2"]]}]}
    answer = json.loads(book.apply_edits_json(json.dumps(request)))
    assert answer["failure"]["code"] == "locked-target" and answer["failure"]["message"] == "C2 follows a merged cell"
