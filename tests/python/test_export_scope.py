"""A scope in the export options leaves cells and drawing objects out; both exports say what it left out. The
workbook comes from tests/fixtures/reader_questions/scope_books.py: scores in Scores!A1:B41 whose highest value, 300,
lies past row 11, a chart of all of them at D2, a chart anchored at P30, and a chart on Other that plots Scores."""

import json
import sys
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "reader_questions"))
import scope_books  # noqa: E402


@pytest.fixture(scope="module")
def book(tmp_path_factory):
    return cx.Workbook.open(scope_books.write_book(tmp_path_factory.mktemp("scope") / "scope.xlsx").read_bytes())


def exports(book, scope):
    options = json.dumps({"scope": scope})
    document = json.loads(book.export_structured_json(options))["content"]
    text = json.loads(book.export_markdown_json(options, "{}"))["content"]["markdown"]
    return document, text


FAR_NOTE = ("Outside the scope range A1:N20 of sheet Scores: chart Chart 2 at P30:W44 is not exported.")

# (scope, charts listed with the references they plot outside it, those of them the scope holds in part, the note on
# charts left out or None)
CASES = {
    "rows cut short": ([{"sheet": 0, "range": "A1:N20"}],
                       {"Chart 1": ["Scores!$A$2:$A$41", "Scores!$B$2:$B$41"]},
                       {"Chart 1": ["Scores!$A$2:$A$41", "Scores!$B$2:$B$41"]}, FAR_NOTE),
    "columns beside the data": ([{"sheet": 0, "range": "C1:N20"}],
                                {"Chart 1": ["Scores!$A$2:$A$41", "Scores!$B$2:$B$41"]}, {"Chart 1": []},
                                FAR_NOTE.replace("A1:N20", "C1:N20")),
    "whole sheet": ([{"sheet": 0}], {"Chart 1": [], "Chart 2": []}, {"Chart 1": [], "Chart 2": []}, None),
    "another sheet's data": ([{"sheet": 1}], {"Chart 1": ["Scores!$B$2:$B$11"]}, {"Chart 1": []}, None),
    "both sheets whole": ([{"sheet": 0}, {"sheet": 1}], {"Chart 1": [], "Chart 2": [], "Chart 1 ": []},
                          {"Chart 1": [], "Chart 2": [], "Chart 1 ": []}, None),
}


# "What is the highest score the chart shows?" cannot be answered from a scope that cuts the chart's data short: the
# chart says which of its references reach past the scope, and a chart anchored outside the range is named.
@pytest.mark.parametrize("name", sorted(CASES))
def test_a_scope_names_what_it_leaves_out(book, name):
    scope, expected, partly, note = CASES[name]
    document, text = exports(book, scope)
    objects = [o for sheet in document["sheets"] for o in sheet["objects"]]
    listed = {}
    held = {}
    for o in objects:
        key = o["name"] if o["name"] not in listed else o["name"] + " "
        listed[key] = o["chart"].get("outsideScope", [])
        held[key] = o["chart"].get("partlyInScope", [])
    assert listed == expected
    assert held == partly
    notes = [d for d in document["diagnostics"] if d["message"].startswith("Outside the scope")]
    assert [d["message"] for d in notes] == ([note] if note else [])
    if note:
        assert notes[0]["anchor"]["kind"] == "sheet" and notes[0]["code"] == "object-placeholder"
        assert f"- {note}\n" in text
    for chart, refs in expected.items():
        # A reference the scope holds in part is not said to be missing: the rows it holds are in the export.
        wholly = [r for r in refs if r not in partly[chart]]
        if wholly:
            assert ("  - plots cells outside the export's scope: " + ", ".join(f"`{r}`" for r in wholly) +
                    "; their values are not in this export\n") in text
        if partly[chart]:
            assert ("  - plots cells partly outside the export's scope: " +
                    ", ".join(f"`{r}`" for r in partly[chart]) +
                    "; only the cells inside the scope have their values in this export\n") in text
    if not any(expected.values()):
        assert "outside the export's scope" not in text


def test_a_document_with_charts_outside_its_scope_reads_back(book):
    document = json.loads(book.export_structured_json(json.dumps({"scope": [{"sheet": 0, "range": "A1:N20"}]})))
    text = json.loads(cx.render_xlsx_markdown_json(json.dumps(document["content"]), "{}"))["markdown"]
    assert "  - plots cells partly outside the export's scope: `Scores!$A$2:$A$41`, `Scores!$B$2:$B$41`" in text
