"""Charts described in the exports: workbooks written by xlsxwriter, exported through all five entry points. Each
chart object carries its kind and grouping, its own title (beside the drawing's title attribute), its series with
the cells of their categories (x values) and values, its axes and their titles, and whether a render draws it; the
Markdown says the same under the object's line. Where the test driver render_png is built, its placeholder flag
for each chart must agree with the export's."""

import io
import json
import os
import subprocess
import zipfile
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CMX_BUILD_DIR", ROOT / "build" / "release"))
TOOL = (BUILD if BUILD.is_absolute() else ROOT / BUILD) / "tests" / "cpp" / "render" / "render_png"

CATS = "=Data!$A$2:$A$5"


def series(col, name=True):
    out = {"categories": CATS, "values": f"=Data!${col}$2:${col}$5"}
    if name:
        out["name"] = f"=Data!${col}$1"
    return out


def s(col, name, x_values=False):
    """A series as the export describes it."""
    ref = "Data!$A$2:$A$5"
    return {"name": name, "categories": None if x_values else ref, "xValues": ref if x_values else None,
            "values": f"Data!${col}$2:${col}$5"}


# (chart options, series added, extra calls, combined chart) -> (chartTitle, chart description, Markdown lines).
CASES = {
    "titled column": (
        {"type": "column"}, [series("B"), series("C")],
        {"set_title": {"name": "Sales by region"}, "set_x_axis": {"name": "Region"}, "set_y_axis": {"name": "EUR"}},
        None,
        "Sales by region",
        {"kind": "column", "plots": [{"kind": "column", "grouping": "clustered",
                                      "series": [s("B", "North"), s("C", "South")]}],
         "seriesCount": 2, "axes": [{"kind": "category", "position": "bottom", "title": "Region"},
                                    {"kind": "value", "position": "left", "title": "EUR"}],
         "drawn": True, "notDrawn": None},
        ["  - clustered column chart titled Sales by region",
         "  - series North: categories `Data!$A$2:$A$5`, values `Data!$B$2:$B$5`",
         "  - axes: category at the bottom titled Region; value at the left titled EUR",
         "  - a render draws it"]),
    "stacked bar, untitled": (
        {"type": "bar", "subtype": "stacked"}, [series("B"), series("C")], {}, None,
        None,
        {"kind": "bar", "plots": [{"kind": "bar", "grouping": "stacked", "series": [s("B", "North"), s("C", "South")]}],
         "seriesCount": 2, "axes": [{"kind": "category", "position": "left", "title": None},
                                    {"kind": "value", "position": "bottom", "title": None}],
         "drawn": False, "notDrawn": "stacked chart grouping"},
        ["  - stacked bar chart, untitled",
         "  - a render shows a placeholder: stacked chart grouping"]),
    "scatter": (
        {"type": "scatter"}, [series("B", name=False)], {"set_title": {"name": "Spread"}}, None,
        "Spread",
        {"kind": "scatter", "plots": [{"kind": "scatter", "grouping": None,
                                       "series": [s("B", None, x_values=True)]}],
         "seriesCount": 1, "axes": [{"kind": "value", "position": "bottom", "title": None},
                                    {"kind": "value", "position": "left", "title": None}],
         "drawn": True, "notDrawn": None},
        ["  - scatter chart titled Spread",
         "  - series 1: x values `Data!$A$2:$A$5`, values `Data!$B$2:$B$5`"]),
    "combined": (
        {"type": "column"}, [series("B")], {"set_title": {"name": "Mix"}}, ({"type": "line"}, [series("C")]),
        "Mix",
        {"kind": "combo", "plots": [{"kind": "column", "grouping": "clustered", "series": [s("B", "North")]},
                                    {"kind": "line", "grouping": "standard", "series": [s("C", "South")]}],
         "seriesCount": 2, "axes": [{"kind": "category", "position": "bottom", "title": None},
                                    {"kind": "value", "position": "left", "title": None}],
         "drawn": True, "notDrawn": None},
        ["  - combo chart (clustered column and line) titled Mix",
         "  - series North (clustered column): categories `Data!$A$2:$A$5`, values `Data!$B$2:$B$5`",
         "  - series South (line): categories `Data!$A$2:$A$5`, values `Data!$C$2:$C$5`"]),
    "pie": (
        {"type": "pie"}, [series("B")], {"set_title": {"name": "Share"}}, None,
        "Share",
        {"kind": "pie", "plots": [{"kind": "pie", "grouping": None, "series": [s("B", "North")]}],
         "seriesCount": 1, "axes": [], "drawn": True, "notDrawn": None},
        ["  - pie chart titled Share", "  - a render draws it"]),
}


def write_case(path, name):
    options, added, calls, combined = CASES[name][:4]
    book = xlsxwriter.Workbook(str(path))
    sheet = book.add_worksheet("Data")
    sheet.write_row("A1", ["Region", "North", "South"])
    for r, (region, a, b) in enumerate([("East", 3, 5), ("West", 7, 2), ("Upper", 12, 8), ("Lower", 5, 6)], 1):
        sheet.write_row(r, 0, [region, a, b])
    chart = book.add_chart(options)
    for spec in added:
        chart.add_series(spec)
    for method, args in calls.items():
        getattr(chart, method)(args)
    if combined:
        other = book.add_chart(combined[0])
        for spec in combined[1]:
            other.add_series(spec)
        chart.combine(other)
    sheet.insert_chart("E2", chart)
    book.close()
    return path.read_bytes()


def objects_of(content):
    return [o for sheet in content["sheets"] for o in sheet["objects"]]


def exports(data):
    """The structured document from both entry points, and the Markdown from all three."""
    book = cx.Workbook.open(data)
    envelope = json.loads(book.export_structured_json("{}"))
    assert envelope["ok"], envelope
    module = json.loads(cx.export_xlsx_structured_json(data, "{}"))
    texts = [json.loads(book.export_markdown_json("{}", "{}"))["content"]["markdown"],
             json.loads(cx.export_xlsx_markdown_json(data, "{}", "{}"))["markdown"],
             json.loads(cx.render_xlsx_markdown_json(json.dumps(module), "{}"))["markdown"]]
    return envelope["content"], module, texts


@pytest.mark.parametrize("name", sorted(CASES))
def test_charts_are_described_in_both_exports(tmp_path, name):
    chart_title, described, lines = CASES[name][4:]
    data = write_case(tmp_path / "chart.xlsx", name)
    session, module, texts = exports(data)
    for content in (session, module):
        [obj] = objects_of(content)
        assert obj["kind"] == "chart" and obj["title"] is None  # the drawing states no title attribute
        assert obj["chartTitle"] == chart_title
        assert obj["chart"] == described
    for text in texts:
        assert text == texts[0]
        block = text[text.index(" Chart Chart 1 at E2:"):].split("\n\n")[0].splitlines()
        for line in lines:
            assert line in block, (line, block)
    if TOOL.exists():
        xlsx = tmp_path / "chart.xlsx"
        answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", "A1:P30", "1", str(tmp_path / "c.png")],
                                           capture_output=True, text=True, check=True).stdout)
        assert [r["placeholder"] for r in answer["charts"]] == [not described["drawn"]]


# Three-dimensional charts, written by openpyxl: the reader asks "what does the 3-D chart show?" and the exports say
# its kind, title, series and ranges, and that a render does not draw it. (openpyxl class, title, series columns,
# the kind said)
THREE_D = {
    "3-D column": ("BarChart3D", "Sales by region", "BC", "column3D"),
    "3-D pie": ("PieChart3D", "Share of sales", "B", "pie3D"),
    "3-D surface": ("SurfaceChart3D", "Sales surface", "BC", "surface3D"),
}


@pytest.mark.parametrize("name", sorted(THREE_D))
def test_three_dimensional_charts_are_described(tmp_path, name):
    openpyxl = pytest.importorskip("openpyxl")
    import openpyxl.chart as charts
    cls, title, columns, kind = THREE_D[name]
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    for row in [["Region", "North", "South"], ["East", 3, 5], ["West", 7, 2], ["Upper", 12, 8], ["Lower", 5, 6]]:
        sheet.append(row)
    chart = getattr(charts, cls)()
    chart.title = title
    last = 1 + len(columns)
    chart.add_data(charts.Reference(sheet, min_col=2, max_col=last, min_row=1, max_row=5), titles_from_data=True)
    chart.set_categories(charts.Reference(sheet, min_col=1, min_row=2, max_row=5))
    sheet.add_chart(chart, "E2")
    out = io.BytesIO()
    book.save(out)
    session, module, texts = exports(out.getvalue())
    names = {"B": "North", "C": "South"}
    for content in (session, module):
        [obj] = objects_of(content)
        assert obj["chartTitle"] == title
        described = obj["chart"]
        assert (described["kind"], described["seriesCount"]) == (kind, len(columns))
        assert [(x["name"], x["categories"], x["values"]) for p in described["plots"] for x in p["series"]] == [
            (names[c], "'Data'!$A$2:$A$5", f"'Data'!${c}$2:${c}$5") for c in columns]
        assert (described["drawn"], described["notDrawn"]) == (False, "three-dimensional charts are not drawn")
    for text in texts:
        assert f" 3-D {kind[:-2]} chart titled {title}\n" in text
        assert "  - a render shows a placeholder: three-dimensional charts are not drawn\n" in text
        assert f"  - series North: categories `'Data'!$A$2:$A$5`, values `'Data'!$B$2:$B$5`" in text


def test_many_series_are_counted_and_cut(tmp_path):
    book = xlsxwriter.Workbook(str(tmp_path / "many.xlsx"))
    sheet = book.add_worksheet("Data")
    for c in range(70):
        sheet.write_column(0, c, [f"S{c}", c, c + 1])
    chart = book.add_chart({"type": "line"})
    for c in range(70):
        chart.add_series({"name": ["Data", 0, c], "values": ["Data", 1, c, 2, c]})
    sheet.insert_chart("B5", chart)
    book.close()
    _, module, texts = exports((tmp_path / "many.xlsx").read_bytes())
    [obj] = objects_of(module)
    assert obj["chart"]["seriesCount"] == 70
    assert [x["name"] for x in obj["chart"]["plots"][0]["series"]] == [f"S{c}" for c in range(64)]
    assert "  - 6 more series not listed\n" in texts[0]


def test_series_names_follow_edited_cells(tmp_path):
    data = write_case(tmp_path / "chart.xlsx", "titled column")
    book = cx.Workbook.open(data)
    book.set("Data", "B1", "Nord")
    content = json.loads(book.export_structured_json("{}"))["content"]
    [obj] = objects_of(content)
    assert [x["name"] for x in obj["chart"]["plots"][0]["series"]] == ["Nord", "South"]


def test_documents_without_chart_members_still_render(tmp_path):
    data = write_case(tmp_path / "chart.xlsx", "pie")
    document = json.loads(cx.export_xlsx_structured_json(data, "{}"))
    for sheet in document["sheets"]:
        for obj in sheet["objects"]:
            del obj["chartTitle"], obj["chart"]
    text = json.loads(cx.render_xlsx_markdown_json(json.dumps(document), "{}"))["markdown"]
    assert " Chart Chart 1 at E2:" in text and "a render" not in text
    # An unknown member of a description is refused as every other one is.
    document = json.loads(cx.export_xlsx_structured_json(data, "{}"))
    document["sheets"][0]["objects"][0]["chart"]["colour"] = "red"
    with pytest.raises(ValueError, match="unknown field `colour`"):
        cx.render_xlsx_markdown_json(json.dumps(document), "{}")
