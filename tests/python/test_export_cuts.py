"""Cuts made by the export options: wherever maxCells or maxBytes stops the structured export or the Markdown, the
cut names the limit that stopped it, the sheet and place where it stopped, and everything it leaves out, charts
included. The workbooks come from tests/fixtures/reader_questions/cut_books.py: four sheets of 81 rows with 2, 1, 0
and 3 charts listed after their grids."""

import json
import re
import sys
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "reader_questions"))
import cut_books  # noqa: E402

CHARTS = dict(cut_books.SHEETS)
ORDER = [name for name, _ in cut_books.SHEETS]


@pytest.fixture(scope="module")
def book(tmp_path_factory):
    data = cut_books.write_book(tmp_path_factory.mktemp("cuts") / "cuts.xlsx").read_bytes()
    return cx.Workbook.open(data)


def charts(n):
    return f"{n} chart" + ("" if n == 1 else "s")


def listed(names):
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def later_sheets(after):
    return [name + (f" ({charts(CHARTS[name])})" if CHARTS[name] else "") for name in ORDER[ORDER.index(after) + 1:]]


STOP = re.compile(r"Export stopped at the (\w+) limit (?:after cell (\w+) of sheet (\w+)|at sheet (\w+)); "
                  r"nothing after that point is covered\. Left out: (.*)\.")


# "Which sheets and charts does this document not cover?": asked of documents cut at several places.
@pytest.mark.parametrize("options", [{"maxCells": 50}, {"maxCells": 400}, {"maxBytes": 2000}, {"maxBytes": 9000},
                                     {"maxBytes": 40000}], ids=lambda o: f"{next(iter(o))} {next(iter(o.values()))}")
def test_a_structured_cut_names_its_limit_place_and_what_it_leaves_out(book, options):
    document = json.loads(book.export_structured_json(json.dumps(options)))["content"]
    assert document["truncated"]
    stop = document["diagnostics"][-1]
    assert stop["code"] == "truncated"
    match = STOP.fullmatch(stop["message"])
    assert match, stop["message"]
    limit, cell, sheet_after, sheet_at, left_out = match.groups()
    assert limit == next(iter(options))
    sheet = sheet_after or sheet_at
    last = document["sheets"][-1]
    if cell:
        # The stop is inside the last sheet listed, after its last cell.
        assert last["anchor"]["sheet"]["name"] == sheet and last["truncated"]
        assert last["cells"][-1]["anchor"]["a1"] == cell
    shown = sum(o["kind"] == "chart" for o in last["objects"]) if last["anchor"]["sheet"]["name"] == sheet else 0
    missing = CHARTS[sheet] - shown
    expected = f"the rest of sheet {sheet}" + (f" with {charts(missing)}" if missing else "")
    rest = later_sheets(sheet)
    if rest:
        expected += ", and " + ("sheet " if len(rest) == 1 else "sheets ") + listed(rest)
    assert left_out == expected
    # The Markdown of the cut document ends with the same words.
    text = json.loads(book.export_markdown_json(json.dumps(options), "{}"))["content"]["markdown"]
    assert text.replace("\\", "").rstrip().endswith("_" + stop["message"] + "_")


MARKDOWN_STOP = re.compile(r"_Markdown stopped at its maxBytes limit in sheet (\w+) after (?:row \d+|its grid)"
                           r"(?:; not rendered: (.*))?\._\n")


# "Which charts does the Markdown leave out?": the text is cut by its own maxBytes inside a sheet, before or among
# the charts listed after that sheet's grid.
@pytest.mark.parametrize("max_bytes", [4096, 9000, 12000, 16000])
def test_a_markdown_cut_names_the_charts_it_drops(book, max_bytes):
    result = json.loads(book.export_markdown_json("{}", json.dumps({"maxBytes": max_bytes})))["content"]
    text = result["markdown"]
    assert result["truncated"] and len(text.encode()) <= max_bytes
    match = MARKDOWN_STOP.search(text)
    assert match, text[-300:]
    sheet, left_out = match.groups()
    under = text[text.index(f"## {sheet}\n"):]
    missing = CHARTS[sheet] - len(re.findall(r"^- <!-- xlsx-export:\d+ --> Chart ", under, re.M))
    items = [f"{charts(missing)} of sheet {sheet}"] if missing else []
    rest = later_sheets(sheet)
    if rest:
        items.append(("sheet " if len(rest) == 1 else "sheets ") + listed(rest))
    assert (left_out or "") == ", ".join(items)
    if items:
        assert result["diagnostics"][-1]["message"].endswith(
            "Not rendered: " + ", ".join(items) + ".")


# "Why does the grid end here?": the line under a cut grid names only the limits that cut what it shows.
NEITHER = "; the structured export stopped inside it, so the rest is in neither."
STAYS = "; the rest stays in the structured export."
CUT_LINES = [
    ("export stop before the row cap", {"maxCells": 5}, {"maxRows": 10},
     "the rest is cut off by the structured export's stop after cell B2._", NEITHER),
    ("row cap before the export stop", {"maxCells": 200}, {"maxRows": 10},
     "the rest is cut off by the maxRows limit and stays in the structured export._", STAYS),
    ("cell cap", {}, {"maxCells": 30},
     "the rest is cut off by the maxCells limit and stays in the structured export._", STAYS),
]


@pytest.mark.parametrize("name, options, md, ending, note_ending", CUT_LINES, ids=[c[0] for c in CUT_LINES])
def test_a_cut_grid_blames_only_the_limit_that_cut_it(book, name, options, md, ending, note_ending):
    result = json.loads(book.export_markdown_json(json.dumps(options), json.dumps(md)))["content"]
    [line] = [x for x in result["markdown"].split("\n") if x.startswith("_Shown:")][:1]
    assert line.endswith(ending), line
    [note] = [d for d in result["diagnostics"] if d["message"].startswith("Markdown shows only part")][:1]
    assert note["message"] == "Markdown shows only part of the selected range of sheet Sales" + note_ending


# "Which sheets does this text not cover?", asked when more than one cut stopped it: every cut's omissions reach the
# Markdown text itself, not only the JSON diagnostics.
LONG = [(f"Quarterly ledger number {i:02d}", 0) for i in range(39)] + [("Charted ledger at the end", 1)]
TWO_CUTS = {
    # The structured export stops in Beta (leaving Gamma out) and the Markdown in Alpha.
    "export and Markdown cut": ([("Alpha", 1), ("Beta", 0), ("Gamma", 1)], 500, {"maxCells": 2500},
                                {"maxBytes": 4096}, ["Gamma (1 chart)", "the rest of sheet Beta", "Beta"]),
    # Only the Markdown is cut, with more sheets left out than its closing line has room to name: the sheet with a
    # chart keeps its name, the others are counted.
    "many sheets left out": (LONG, 3, {}, {"maxBytes": 6000}, ["Charted ledger at the end (1 chart)", "more"]),
}


@pytest.mark.parametrize("name", TWO_CUTS, ids=list(TWO_CUTS))
def test_every_cut_names_what_it_leaves_out_in_the_text(tmp_path, name):
    sheets, rows, options, md, named = TWO_CUTS[name]
    data = cut_books.write_book(tmp_path / "cuts.xlsx", sheets=sheets, rows=rows).read_bytes()
    book = cx.Workbook.open(data)
    result = json.loads(book.export_markdown_json(json.dumps(options), json.dumps(md)))["content"]
    text = result["markdown"]
    assert result["truncated"] and len(text.encode()) <= md["maxBytes"]
    tail = text[text.index("_Markdown stopped at its maxBytes limit"):].replace("\\", "")
    for words in named:
        assert words in tail, tail
    document = json.loads(book.export_structured_json(json.dumps(options)))["content"]
    if document["truncated"]:
        # The structured export's own stop, word for word, closes the text.
        assert text.replace("\\", "").rstrip().endswith("_" + document["diagnostics"][-1]["message"] + "_")
