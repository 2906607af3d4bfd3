"""A file whose formulas hold no real results (xlsxwriter stores 0 and asks for a calculation on load, openpyxl
stores none) is calculated by its first edit, whatever the edit: a value, a style or a number format on a cell no
formula reads, a batch, an accepted proposal. Every formula then reads as `open_recalculated` shows it, and the
save stores those results."""

import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

FORMULAS = {"B1": "=A1*2", "B2": "=SUM(A1:A3)", "B3": '=A2&"x"', "C1": "=B1+B2"}


def by_xlsxwriter():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out)
    sheet = book.add_worksheet("S")
    sheet.write_column("A1", [3, "t", 4])
    for address, text in FORMULAS.items():
        sheet.write_formula(address, text)
    book.close()
    return out.getvalue()


def by_openpyxl():
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "S"
    for address, value in {"A1": 3, "A2": "t", "A3": 4, **FORMULAS}.items():
        sheet[address] = value
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def agent_style(book):
    version = json.loads(book.find_text_json('{"text": "?"}'))["version"]
    step = {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "E9"}},
            "inputs": [["x"]]}
    answer = json.loads(book.apply_edits_json(json.dumps({"expectVersion": version, "steps": [step]})))
    assert answer["ok"], answer


FIRST_EDITS = {
    "set": lambda b: b.set("S", "E9", "1"),
    "set_many": lambda b: b.set_many("S", [("E9", "1")]),
    "set_style": lambda b: b.set_style("S", "E9", bold=True),
    "set_number_format": lambda b: b.set_number_format("S", "E9", "0.00"),
    "set_style on a formula": lambda b: b.set_style("S", "B1", italic=True),
    "agent batch": agent_style,
}


OPENERS = {
    "plain": cx.Workbook.open,
    "replica": lambda data: cx.Workbook.open_collaborative(data, client_id=1, recalculate=False),
}


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
@pytest.mark.parametrize("make", [by_xlsxwriter, by_openpyxl], ids=["xlsxwriter", "openpyxl"])
@pytest.mark.parametrize("edit", FIRST_EDITS.values(), ids=FIRST_EDITS.keys())
def test_the_first_edit_of_any_kind_calculates_every_formula(edit, make, opener):
    data = make()
    twin = cx.Workbook.open_recalculated(data)
    expected = {a: twin.value("S", a) for a in FORMULAS}
    assert expected == {"B1": 6, "B2": 7, "B3": "tx", "C1": 13}
    book = opener(data)
    edit(book)
    assert {a: book.value("S", a) for a in FORMULAS} == expected
    saved = openpyxl.load_workbook(io.BytesIO(book.save()), data_only=True)["S"]
    assert {a: saved[a].value for a in FORMULAS} == expected
