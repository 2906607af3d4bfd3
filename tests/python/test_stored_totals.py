"""Recalculating the corpus's outlined workbooks gives the values their
spreadsheet stored: a grand SUBTOTAL over rows that hold subtotals counts each
value once. Skipped when the corpus is not beside the repository."""
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus"
OUTLINES = ["outline01.xlsx", "outline02.xlsx", "outline05.xlsx", "outline06.xlsx"]


@pytest.mark.parametrize("name", OUTLINES)
def test_totals_over_subtotals_match_the_stored_values(name):
    found = sorted(CORPUS.rglob(name)) if CORPUS.is_dir() else []
    if not found:
        pytest.skip("the corpus is not beside the repository")
    path = found[0]
    formulas = openpyxl.load_workbook(path)
    cached = openpyxl.load_workbook(path, data_only=True)
    book = cx.Workbook.open_recalculated(path.read_bytes())
    checked = []
    for sheet in formulas.worksheets:
        for row in sheet.iter_rows():
            for cell in row:
                if isinstance(cell.value, str) and cell.value.startswith("="):
                    want = cached[sheet.title][cell.coordinate].value
                    assert book.value(sheet.title, cell.coordinate) == want, (sheet.title, cell.coordinate)
                    checked.append(cell.value)
    assert any(text.startswith("=SUBTOTAL(9,B2:B10)") for text in checked)
