"""Exports say where formula results come from: the file's stored results on a
plain open, the engine's once it has calculated them since the open."""
import io
import json
import re
import zipfile

import openpyxl
import pytest

import cindermantle_xlsx as cx

STORED_TEXT = "Formula results on this sheet are the stored values; the export does not recalculate or verify them."
CALCULATED_TEXT = ("Formula results on this sheet were calculated by the engine since the workbook was opened, not "
                   "read from the file; each cell's formulaResult says which it could not calculate.")
PLACEHOLDER_TEXT = ("Formula results on this sheet are placeholders the file's writer stored without calculating them "
                    "(the file asks for a full calculation on load); the export does not recalculate them.")
PARTLY_TEXT = ("Formula results on this sheet are the file's stored values, except those the engine calculated "
               "again after edits since the workbook was opened; the export does not verify the stored ones.")


def workbook_bytes(cached):
    """B4 sums B2:B3; with `cached` the file stores its result and asks no full calculation on load (as a spreadsheet
    saves it), else it stores none and asks for one (as a library writes it)."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for row in (["Item", "Amount"], ["Tea", 2.5], ["Cake", 4]):
        ws.append(row)
    ws["A4"] = "Total"
    ws["B4"] = "=SUM(B2:B3)"
    buffer = io.BytesIO()
    wb.save(buffer)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(buffer.getvalue())) as src, zipfile.ZipFile(out, "w") as dst:
        for name in src.namelist():
            part = src.read(name)
            if name == "xl/worksheets/sheet1.xml":
                result = "<v>6.5</v>" if cached else ""
                part = re.sub(r"<f>SUM\(B2:B3\)</f>(<v\s*/>|<v>\s*</v>)?", "<f>SUM(B2:B3)</f>" + result,
                              part.decode()).encode()
            if name == "xl/workbook.xml" and cached:
                part = part.replace(b' fullCalcOnLoad="1"', b"")
            dst.writestr(name, part)
    return out.getvalue()


def plain(data):
    return cx.Workbook.open(data)


def recalculated_on_open(data):
    return cx.Workbook.open_recalculated(data)


def recalculated(data):
    book = cx.Workbook.open(data)
    book.recalculate()
    return book


def recalculated_then_edited(data):
    book = cx.Workbook.open_recalculated(data)
    book.set("Data", "B2", "3")
    return book


def edited(data):
    book = cx.Workbook.open(data)
    book.set("Data", "B2", "3")
    return book


# (id, how the workbook is reached, file stores results, freshness, B4's formulaResult, info code and text,
#  whether the missing-result warning is raised)
CASES = [
    ("plain open, stored", plain, True, "unverified", "unverified", "formula-cache-unverified", STORED_TEXT, False),
    ("plain open, not stored", plain, False, "placeholders", "missing", "formula-cache-unverified", PLACEHOLDER_TEXT,
     True),
    ("open recalculated", recalculated_on_open, False, "calculated", "calculated", "formula-results-calculated",
     CALCULATED_TEXT, False),
    ("recalculate()", recalculated, True, "calculated", "calculated", "formula-results-calculated",
     CALCULATED_TEXT, False),
    ("recalculated, then edited", recalculated_then_edited, True, "calculated", "calculated",
     "formula-results-calculated", CALCULATED_TEXT, False),
    # The file left a result out, so the first edit calculates every formula.
    ("edited, results missing", edited, False, "calculated", "calculated", "formula-results-calculated",
     CALCULATED_TEXT, False),
    # Where a spreadsheet stored the results, an edit calculates what it reaches; the others stay the file's.
    ("edited, results stored", edited, True, "partlyCalculated", "unverified", "formula-cache-unverified",
     PARTLY_TEXT, False),
]


@pytest.mark.parametrize("make, cached, freshness, result, code, text, warned", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_the_export_says_where_results_come_from(make, cached, freshness, result, code, text, warned):
    book = make(workbook_bytes(cached))
    content = json.loads(book.export_structured_json("{}"))["content"]
    assert content["calculation"] == {"policy": "asStored", "freshness": freshness}
    cells = {c["anchor"]["a1"]: c for c in content["sheets"][0]["cells"]}
    assert cells["B4"]["formulaResult"] == result
    infos = [d for d in content["diagnostics"] if d["code"] in ("formula-cache-unverified", "formula-results-calculated")]
    assert [(d["code"], d["message"], d["severity"]) for d in infos] == [(code, text, "info")]
    codes = {d["code"] for d in content["diagnostics"]}
    assert ("formula-result-missing" in codes) == warned
    # The Markdown says the same: a result the engine calculated is never called missing.
    markdown = json.loads(book.export_markdown_json("{}", "{}"))["content"]
    lines = [d["message"] for d in markdown["diagnostics"]]
    assert text in lines and (STORED_TEXT in lines) == (text == STORED_TEXT)
    assert ("Formula results not stored in the file" in markdown["markdown"]) == warned
    # A rendered document reads back with its freshness.
    again = json.loads(cx.render_xlsx_markdown_json(json.dumps(content), "{}"))
    assert again["markdown"] == markdown["markdown"]


@pytest.mark.parametrize("cached, freshness, result, text", [
    (True, "unverified", "unverified", STORED_TEXT),
    (False, "placeholders", "missing", PLACEHOLDER_TEXT),
], ids=["stored", "not stored"])
def test_a_one_off_export_of_bytes_keeps_the_stored_texts(cached, freshness, result, text):
    content = json.loads(cx.export_xlsx_structured_json(workbook_bytes(cached), "{}"))
    assert content["calculation"] == {"policy": "asStored", "freshness": freshness}
    cells = {c["anchor"]["a1"]: c for c in content["sheets"][0]["cells"]}
    assert cells["B4"]["formulaResult"] == result
    assert [d["message"] for d in content["diagnostics"] if d["code"] == "formula-cache-unverified"] == [text]
