"""A refusal shows the caller's input cut to its first 64 bytes and its length, in the message and in the target
it names, whichever of the four agent requests carries it: an answer to a huge input stays small."""

import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

HUGE = "x" * 100_000
CUT = "x" * 64 + "... (100000 bytes)"
SHEET_IDS = '; sheet ids look like sheet:0, not names: sheet:0 is "Data"'
NO_SHEET = "no sheet has the id " + CUT + SHEET_IDS
NOT_A_RANGE = (CUT + " is not a cell or rectangular range; sheet-qualified, union, whole-row, whole-column and named "
               "references are not accepted")


@pytest.fixture
def book():
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = 1
    out = io.BytesIO()
    wb.save(out)
    return cx.Workbook.open(out.getvalue())


def target(a1, sheet="sheet:0"):
    return {"sheetId": sheet, "range": {"kind": "a1", "a1": a1}}


def inputs_step(given):
    return {"op": "setCellInputs", "target": given, "inputs": [["3"]]}


def color_step():
    return {"op": "patchStyle", "target": target("A1"), "patch": {"textColor": HUGE}}


STEPS = [
    # (name, step, failure without stepIndex)
    ("sheet id", inputs_step(target("A1", HUGE)),
     {"code": "missing-target", "message": NO_SHEET, "target": target("A1", CUT)}),
    ("a1", inputs_step(target(HUGE)),
     {"code": "invalid-step", "message": NOT_A_RANGE, "target": target(CUT)}),
    ("color", color_step(),
     {"code": "invalid-step", "message": "invalid color " + CUT + "; expected #rrggbb", "target": target("A1")}),
]


def answer(book, method, request):
    text = getattr(book, method)(json.dumps(request))
    assert len(text) < 1000, text[:300]
    body = json.loads(text)
    assert body["ok"] is False
    return body["failure"]


@pytest.mark.parametrize("method", ["validate_edits_json", "apply_edits_json"])
@pytest.mark.parametrize("name,step,failure", STEPS, ids=[s[0] for s in STEPS])
def test_a_batch_refusal_cuts_what_it_echoes(book, method, name, step, failure):
    version = json.loads(book.find_text_json('{"text": "?"}'))["version"]
    got = answer(book, method, {"expectVersion": version, "steps": [step]})
    assert got == {**failure, "stepIndex": 0}
    assert book.value(0, "A1") == 1


@pytest.mark.parametrize("method,request_,failure", [
    ("read_cells_json", {"ranges": [target("A1", HUGE)]},
     {"code": "missing-target", "message": NO_SHEET, "target": target("A1", CUT)}),
    ("read_cells_json", {"ranges": [target(HUGE)]},
     {"code": "invalid-step", "message": NOT_A_RANGE, "target": target(CUT)}),
    ("find_text_json", {"text": "a", "sheetIds": [HUGE]}, {"code": "missing-target", "message": NO_SHEET}),
], ids=["read sheet id", "read a1", "find sheet id"])
def test_a_read_or_search_refusal_cuts_what_it_echoes(book, method, request_, failure):
    assert answer(book, method, request_) == failure
