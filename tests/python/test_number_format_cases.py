"""Numbers show under their cells' number formats as LibreOffice shows them: digits fill the placeholders from the
right across the literals between them (a social security number, a phone number, a ZIP+4 code), a number keeps 15
significant digits and shows zeros after them, and the formats whose rules already agreed still do. The cases and
LibreOffice's texts are in tests/fixtures/number_formats/format_cases.json, made once by make_format_cases.py beside
it; each is written here by openpyxl as that script wrote it, opened, and read back through read_cells_json and
TEXT()."""

import io
import json
import pathlib

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

CASES = json.loads((pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "number_formats" /
                    "format_cases.json").read_text())


def workbook():
    book = openpyxl.Workbook()
    sheet = book.active
    for row, case in enumerate(CASES, 1):
        sheet.cell(row, 1, case["value"]).number_format = case["code"]
        quoted = case["code"].replace('"', '""')
        sheet.cell(row, 2, f'=TEXT(A{row},"{quoted}")')
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


@pytest.fixture(scope="module")
def shown():
    book = cx.Workbook.open_recalculated(workbook())
    request = {"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": f"A1:B{len(CASES)}"}}]}
    rows = json.loads(book.read_cells_json(json.dumps(request)))["ranges"][0]["cells"]
    return [(row[0]["displayText"], row[1]["value"].get("value")) for row in rows]


@pytest.mark.parametrize("index", range(len(CASES)), ids=[f"{c['code']} {c['value']!r}" for c in CASES])
def test_a_number_shows_as_libreoffice_shows_it(shown, index):
    display, text = shown[index]
    assert display == CASES[index]["shown"]
    assert text == CASES[index]["shown"]
