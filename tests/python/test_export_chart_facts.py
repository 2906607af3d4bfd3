"""Chart facts a reader needs, asked of both exports: a bubble series' size range, which series sit on a secondary
axis, an axis the chart hides, where each axis is drawn (not where the file's axPos says, and where a render draws
it when it crosses its partner past the far end), that a hidden sheet holds charts, and that a chart is 3-D and where
its three axes stand. The workbooks come from tests/fixtures/reader_questions/chart_fact_books.py."""

import json
import sys
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "reader_questions"))
import chart_fact_books  # noqa: E402


def axis(kind, position, deleted=False):
    out = {"kind": kind, "position": position, "title": None}
    if deleted:
        out["deleted"] = True
    return out


# case -> (the reader's question, what the chart record must hold, the Markdown lines that answer it)
CASES = {
    "bubble": ("How large is each bubble?",
               lambda chart: chart["plots"][0]["series"][0]["sizes"] == "'Data'!$D$2:$D$5",
               ["  - series Sales: x values `'Data'!$B$2:$B$5`, values `'Data'!$C$2:$C$5`, sizes `'Data'!$D$2:$D$5`"]),
    "secondary axis": ("Which series is read against the right-hand axis?",
                       lambda chart: [p.get("secondaryAxis", False) for p in chart["plots"]] == [False, True]
                       and chart["axes"] == [axis("category", "bottom"), axis("value", "left"),
                                             axis("value", "right"), axis("category", None, True)],
                       ["  - series Margin (line on the secondary axis): categories `Data!$A$2:$A$5`, values "
                        "`Data!$C$2:$C$5`",
                        "  - axes: category at the bottom, untitled; value at the left, untitled; value at the right, "
                        "untitled; category (deleted, not shown), untitled"]),
    "hidden value axis": ("Does the chart show a value scale?",
                          lambda chart: chart["axes"] == [axis("category", "bottom"), axis("value", None, True)],
                          ["  - axes: category at the bottom, untitled; value (deleted, not shown), untitled"]),
    "axes at the left in the file": ("Where are the months written?",
                                     lambda chart: chart["axes"] == [axis("category", "bottom"), axis("value", "left")],
                                     ["  - axes: category at the bottom, untitled; value at the left, untitled"]),
    "value axis crossing past the categories": (
        "Which side are the values written on?",
        lambda chart: chart["axes"] == [axis("category", "bottom"), axis("value", "right")],
        ["  - axes: category at the bottom, untitled; value at the right, untitled"]),
    "category axis crossing past the values": (
        "Where are the months written?",
        lambda chart: chart["axes"] == [axis("category", "top"), axis("value", "left")],
        ["  - axes: category at the top, untitled; value at the left, untitled"]),
    # The file puts all three axes at the left; the kind says 3-D, not only the reason it is not drawn.
    "3-D column": ("Is this a flat column chart?",
                   lambda chart: chart["kind"] == "column3D" and chart["plots"][0]["kind"] == "column3D"
                   and chart["axes"] == [axis("category", "bottom"), axis("value", "left"), axis("series", "depth")],
                   ["  - clustered 3-D column chart, untitled",
                    "  - axes: category at the bottom, untitled; value at the left, untitled; series running into "
                    "the depth, untitled"]),
    "3-D surface": ("Where are the surface's three axes?",
                    lambda chart: chart["kind"] == "surface3D"
                    and chart["axes"] == [axis("category", "bottom"), axis("value", "left"),
                                          axis("series", "depth")],
                    ["  - 3-D surface chart, untitled",
                     "  - axes: category at the bottom, untitled; value at the left, untitled; series running into "
                     "the depth, untitled"]),
    # A contour is drawn from above: its categories along the bottom, its series (rows) up the left.
    "contour": ("Which side names the rows of the contour?",
                lambda chart: chart["kind"] == "surface"
                and chart["axes"] == [axis("category", "bottom"), axis("value", None, True), axis("series", "left")],
                ["  - axes: category at the bottom, untitled; value (deleted, not shown), untitled; series at the "
                 "left, untitled"]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_chart_facts_are_in_both_exports(tmp_path, name):
    _question, holds, lines = CASES[name]
    data = chart_fact_books.write_case(tmp_path / "case.xlsx", name).read_bytes()
    book = cx.Workbook.open(data)
    session = json.loads(book.export_structured_json("{}"))["content"]
    module = json.loads(cx.export_xlsx_structured_json(data, "{}"))
    for document in (session, module):
        [obj] = [o for sheet in document["sheets"] for o in sheet["objects"]]
        assert holds(obj["chart"]), obj["chart"]
    texts = [json.loads(book.export_markdown_json("{}", "{}"))["content"]["markdown"],
             json.loads(cx.render_xlsx_markdown_json(json.dumps(module), "{}"))["markdown"]]
    for text in texts:
        for line in lines:
            assert line + "\n" in text


def test_a_hidden_sheet_says_it_holds_charts(tmp_path):
    # "Is there a chart anywhere in this workbook?"
    data = chart_fact_books.write_case(tmp_path / "hidden.xlsx", "hidden sheet with a chart").read_bytes()
    book = cx.Workbook.open(data)
    document = json.loads(book.export_structured_json("{}"))["content"]
    [note] = [d for d in document["diagnostics"] if d["anchor"] and d["anchor"].get("sheet", {}).get("name") == "Stash"]
    assert note["message"] == ("The sheet is hidden and excluded; set includeHiddenSheets to export it. It holds 1 "
                               "chart.")
    text = json.loads(book.export_markdown_json("{}", "{}"))["content"]["markdown"]
    assert ("## Stash (hidden)\n\n_This sheet is hidden and not exported; set includeHiddenSheets to export it. It "
            "holds 1 chart._\n") in text
