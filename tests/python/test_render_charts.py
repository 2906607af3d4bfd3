"""Chart frames in renders: workbooks with charts written by xlsxwriter, rendered by the test-only driver
tests/cpp/render/render_png (built into $CMX_BUILD_DIR, default build/release), decoded by Pillow. The driver
also lists the chart regions (label, note, placeholder flag, frame and clip in image pixels), so the images are
checked where the regions say the charts are.
"""

import json
import subprocess
import zipfile
from pathlib import Path

import pytest
from drivers import driver
import xlsxwriter
from PIL import Image, ImageChops

ROOT = Path(__file__).resolve().parents[2]
TOOL = driver("render", "render_png")


PLACEHOLDER_FILL = (0xF2, 0xF2, 0xF2, 255)
PLACEHOLDER_BORDER = (0xBF, 0xBF, 0xBF, 255)
CAPTION_DARKEST = 0x70  # the placeholder's caption is #595959, a little lighter where anti-aliased
PALETTE = [(0x44, 0x72, 0xC4), (0xED, 0x7D, 0x31), (0xA5, 0xA5, 0xA5), (0xFF, 0xC0, 0x00)]


def render(xlsx, out, rng="A1:P40", scale=1.0):
    result = subprocess.run([str(TOOL), str(xlsx), "0", rng, str(scale), str(out)], capture_output=True, text=True,
                            check=True)
    answer = json.loads(result.stdout)
    assert answer["ok"], answer
    with Image.open(out) as im:
        assert im.format == "PNG" and im.mode == "RGBA"
        im.load()
        return answer["charts"], im.copy()


def workbook(path, charts, data=((3, 7, 12, 5), (1, 2, 3, 4))):
    """A sheet with categories in A, series in B.., and each (options, series count, cell) chart inserted."""
    wb = xlsxwriter.Workbook(str(path))
    ws = wb.add_worksheet("Data")
    ws.write_column("A1", ["North", "South", "East", "West"][: len(data[0])])
    for col, values in enumerate(data, start=1):
        ws.write_column(0, col, values)
    for options, series, cell, extra in charts:
        chart = wb.add_chart(options)
        for s in range(series):
            col = chr(ord("B") + s)
            chart.add_series({"name": f"Series {col}", "categories": f"=Data!$A$1:$A${len(data[0])}",
                              "values": f"=Data!${col}$1:${col}${len(data[0])}"})
        for method, args in extra.items():
            getattr(chart, method)(args)
        ws.insert_chart(cell, chart)
    wb.close()
    return path


def inside(region, dx, dy, scale=1.0):
    x, y, _, _ = region["frame"]
    return int(x + dx * scale), int(y + dy * scale)


def colours_in(im, box):
    x, y, w, h = (int(v) for v in box)
    return {im.getpixel((i, j))[:3] for i in range(x + 1, x + w - 1) for j in range(y + 1, y + h - 1)}


def test_drawn_chart_shows_background_title_and_legend(tmp_path):
    xlsx = workbook(tmp_path / "column.xlsx",
                    [({"type": "column"}, 2, "E2", {"set_title": {"name": "Quarterly sales"}})])
    for scale in (1.0, 2.0):
        regions, im = render(xlsx, tmp_path / f"column{scale}.png", scale=scale)
        assert len(regions) == 1
        chart = regions[0]
        assert chart["note"] == "Quarterly sales, column chart, 2 series, 4 categories"
        assert chart["placeholder"] is False
        assert chart["label"].endswith("#0")
        x, y, w, h = chart["frame"]
        assert abs(w - 480 * scale) < 2 * scale and abs(h - 288 * scale) < 8 * scale
        # The white background covers the sheet's gridlines inside the frame (a row of the inset above the
        # title, which the plot leaves alone, crosses the column gridlines).
        inset_row = [im.getpixel((int(x + i), int(y + 4 * scale))) for i in range(2, int(w) - 2)]
        assert all(p == (255, 255, 255, 255) for p in inset_row)
        # The bold title is dark and centred near the top.
        title_band = colours_in(im, (x + w / 3, y + 9.5 * scale, w / 3, 16 * scale))
        assert any(max(c) < 100 for c in title_band)
        # The legend at the right edge holds both series' swatches in palette order.
        legend = colours_in(im, (x + w * 2 / 3, y, w / 3, h))
        assert PALETTE[0] in legend and PALETTE[1] in legend


def test_refused_charts_are_placeholders(tmp_path):
    xlsx = workbook(tmp_path / "refused.xlsx", [
        ({"type": "column", "subtype": "stacked"}, 2, "E2", {}),
        ({"type": "line"}, 1, "E20", {"set_y_axis": {"log_base": 10}}),
    ])
    regions, im = render(xlsx, tmp_path / "refused.png", "A1:P40")
    assert [r["placeholder"] for r in regions] == [True, True]
    assert regions[0]["note"] == "Untitled chart, column chart, 2 series, 4 categories, not shown"
    assert regions[1]["note"] == "Untitled chart, line chart, 1 series, 4 categories, not shown"
    for region in regions:
        x, y, w, h = region["frame"]
        assert im.getpixel((int(x + w / 2), int(y + h / 4))) == PLACEHOLDER_FILL
        # The 1-pixel border half a pixel inside the top edge: darker than the fill and than gridlines (#d4d4d4).
        top = [im.getpixel((int(x + w / 2), int(y) + dy))[0] for dy in range(0, 3)]
        assert PLACEHOLDER_BORDER[0] <= min(top) <= 0xD0
        # Nothing but the fill inside a placeholder, except its caption across the middle, in its own grey.
        assert colours_in(im, (x + 2, y + 2, w - 4, h / 2 - 20)) == {PLACEHOLDER_FILL[:3]}
        assert colours_in(im, (x + 2, y + h / 2 + 20, w - 4, h / 2 - 22)) == {PLACEHOLDER_FILL[:3]}
        assert any(max(c) <= CAPTION_DARKEST for c in colours_in(im, (x + 2, y + h / 2 - 20, w - 4, 40)))


# Charts the renderer shows as placeholders keep their own titles, bold at the top of the box, above the
# caption that says why they are not drawn.
PLACEHOLDER_TITLES = {
    "stacked": ({"type": "column", "subtype": "stacked"}, {}, "(stacked chart grouping)"),
    "percent stacked": ({"type": "bar", "subtype": "percent_stacked"}, {}, "(stacked chart grouping)"),
    "secondary axis": ({"type": "column"}, {"secondary": True}, "(secondary-axis chart combinations)"),
}


@pytest.mark.parametrize("name", sorted(PLACEHOLDER_TITLES))
def test_placeholders_keep_their_titles(tmp_path, name):
    options, second, reason = PLACEHOLDER_TITLES[name]
    title = f"Quarterly revenue ({name})"
    xlsx = tmp_path / "placeholder.xlsx"
    wb = xlsxwriter.Workbook(str(xlsx))
    ws = wb.add_worksheet("Data")
    ws.write_column("A1", ["North", "South", "East", "West"])
    ws.write_column("B1", [3, 7, 12, 5])
    ws.write_column("C1", [1, 2, 3, 4])
    chart = wb.add_chart(options)
    chart.add_series({"name": "B", "categories": "=Data!$A$1:$A$4", "values": "=Data!$B$1:$B$4"})
    if second:
        line = wb.add_chart({"type": "line"})
        line.add_series({"name": "C", "categories": "=Data!$A$1:$A$4", "values": "=Data!$C$1:$C$4",
                         "y2_axis": True})
        chart.combine(line)
    else:
        chart.add_series({"name": "C", "categories": "=Data!$A$1:$A$4", "values": "=Data!$C$1:$C$4"})
    chart.set_title({"name": title})
    ws.insert_chart("E2", chart)
    wb.close()
    answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", "A1:P40", "1", str(tmp_path / "p.png"),
                                        "--commands"], capture_output=True, text=True, check=True).stdout)
    [region] = answer["charts"]
    assert region["placeholder"] is True
    x, y, w, h = region["frame"]
    inside = [t for t in answer["texts"] if x <= t["x"] <= x + w and y <= t["y"] <= y + h]
    [heading] = [t for t in inside if t["text"] == title]
    assert heading["bold"] and heading["y"] - y < 25 and abs(heading["x"] - (x + w / 2)) < 1
    caption = [t["text"] for t in inside if t is not heading]
    assert reason in caption and all(t["y"] > heading["y"] for t in inside if t is not heading), caption


# Three-dimensional plots are read for what they say but not drawn: the placeholder names the chart and the reason.
THREE_D_PLOTS = [("column", b"c:barChart>", b"c:bar3DChart>", "Column chart not drawn"),
                 ("pie", b"c:pieChart>", b"c:pie3DChart>", "Pie chart not drawn")]


@pytest.mark.parametrize("kind, flat, deep, caption", THREE_D_PLOTS, ids=[c[0] for c in THREE_D_PLOTS])
def test_three_dimensional_chart_is_a_placeholder_that_says_why(tmp_path, kind, flat, deep, caption):
    good = workbook(tmp_path / "good.xlsx", [({"type": kind}, 1, "E2", {"set_title": {"name": "Share by region"}})])
    bad = tmp_path / "bad.xlsx"
    with zipfile.ZipFile(good) as src, zipfile.ZipFile(bad, "w") as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename.startswith("xl/charts/chart"):
                data = data.replace(flat, deep)
            dst.writestr(item, data)
    answer = json.loads(subprocess.run([str(TOOL), str(bad), "0", "A1:P40", "1", str(tmp_path / "p.png"),
                                        "--commands"], capture_output=True, text=True, check=True).stdout)
    [region] = answer["charts"]
    assert region["placeholder"] is True
    assert region["note"].startswith("Share by region, ") and region["note"].endswith(", not shown")
    x, y, w, h = region["frame"]
    inside = [t["text"] for t in answer["texts"] if x <= t["x"] <= x + w and y <= t["y"] <= y + h]
    assert inside == ["Share by region", caption, "(three-dimensional charts are not drawn)"]


# How a chart part may be lost or spoiled: (id, what is done to each package part).
LOST_CHART_PARTS = [
    ("part missing", lambda name, data: None if name == "xl/charts/chart1.xml" else data),
    ("part cut short", lambda name, data: data[: len(data) // 2] if name == "xl/charts/chart1.xml" else data),
    ("part not XML", lambda name, data: b"not a chart" if name == "xl/charts/chart1.xml" else data),
    ("relationship to no part", lambda name, data: data.replace(b"../charts/chart1.xml", b"../charts/chart9.xml")
     if name.endswith("drawing1.xml.rels") else data),
]


@pytest.mark.parametrize("spoil", [c[1] for c in LOST_CHART_PARTS], ids=[c[0] for c in LOST_CHART_PARTS])
def test_a_chart_whose_part_cannot_be_read_is_a_placeholder(tmp_path, spoil):
    good = workbook(tmp_path / "good.xlsx", [({"type": "column"}, 1, "E2", {}), ({"type": "pie"}, 1, "E20", {})])
    bad = tmp_path / "bad.xlsx"
    with zipfile.ZipFile(good) as src, zipfile.ZipFile(bad, "w") as dst:
        for item in src.infolist():
            data = spoil(item.filename, src.read(item.filename))
            if data is not None:
                dst.writestr(item, data)
    good_regions, _ = render(good, tmp_path / "good.png")
    regions, im = render(bad, tmp_path / "bad.png")
    # The frame keeps its place where the file anchors it; the readable chart is still drawn.
    assert len(regions) == 2
    lost = [r for r in regions if r["placeholder"]]
    assert [r["note"] for r in lost] == ["Chart, not shown"]
    assert lost[0]["frame"] == next(r["frame"] for r in good_regions if r["label"] == lost[0]["label"])
    drawn = [r for r in regions if not r["placeholder"]]
    assert len(drawn) == 1 and drawn[0]["note"].endswith("1 series, 4 categories")
    x, y, w, h = lost[0]["frame"]
    assert im.getpixel((int(x + w / 2), int(y + h / 4))) == PLACEHOLDER_FILL
    # Two caption lines: what is not drawn and why.
    dark_rows = [row for row in range(int(y + 2), int(y + h - 2))
                 if any(max(im.getpixel((col, row))[:3]) <= CAPTION_DARKEST for col in range(int(x + 2), int(x + w - 2), 2))]
    assert dark_rows and dark_rows[-1] - dark_rows[0] > 20


def test_frames_are_cut_at_the_range_and_missed_frames_left_out(tmp_path):
    xlsx = workbook(tmp_path / "cut.xlsx", [({"type": "bar"}, 1, "E2", {}), ({"type": "line"}, 1, "E40", {})])
    regions, im = render(xlsx, tmp_path / "cut.png", "A1:F10")
    assert len(regions) == 1  # the second chart lies below the range
    x, y, w, h = regions[0]["clip"]
    # Cut at the viewport's edges; the image rounds the viewport up to whole pixels.
    assert im.size[0] - 1 < x + w <= im.size[0] and im.size[1] - 1 < y + h <= im.size[1]
    assert regions[0]["frame"][2] > w
    assert regions[0]["note"] == "Untitled chart, bar chart, 1 series, 4 categories"


def test_pie_legend_lists_categories(tmp_path):
    xlsx = workbook(tmp_path / "pie.xlsx", [({"type": "pie"}, 1, "E2", {"set_legend": {"position": "bottom"}})])
    regions, im = render(xlsx, tmp_path / "pie.png")
    x, y, w, h = regions[0]["frame"]
    legend = colours_in(im, (x, y + h * 3 / 4, w, h / 4))
    # One swatch per slice, in palette order.
    assert all(colour in legend for colour in PALETTE)


def doughnut_rows(tmp_path, series):
    """The colour runs across the middle row of a doughnut of `series` series, left to right, over its plot."""
    path = tmp_path / f"doughnut{len(series)}.xlsx"
    wb = xlsxwriter.Workbook(str(path))
    ws = wb.add_worksheet("Data")
    chart = wb.add_chart({"type": "doughnut"})
    for col, values in enumerate(series):
        ws.write_column(0, col, values)
        letter = chr(ord("A") + col)
        chart.add_series({"values": f"=Data!${letter}$1:${letter}${len(values)}"})
    chart.set_legend({"none": True})
    ws.insert_chart("E2", chart)
    wb.close()
    regions, im = render(path, tmp_path / f"doughnut{len(series)}.png")
    x, y, w, h = regions[0]["frame"]
    runs = []
    for col in range(int(x) + 1, int(x + w) - 1):
        colour = im.getpixel((col, int(y + h / 2)))[:3]
        if colour in [c for c in PALETTE] and (not runs or runs[-1][0] != colour):
            runs.append([colour, 1])
        elif colour in PALETTE:
            runs[-1][1] += 1
    return [(PALETTE.index(c), n) for c, n in runs]


# (id, series, the palette positions met across the middle: left edge to the hole, then the hole to the right edge)
DOUGHNUTS = [
    # The first ring is innermost: at 9 o'clock it shows its fourth point, the outer ring its third.
    ("two series", [[25, 50, 25, 100], [75, 1, 124]], [2, 3, 1, 0]),
    ("one series", [[25, 50, 25, 100]], [3, 1]),
    ("three series", [[1, 2], [1, 2, 2], [4, 1]], [0, 2, 1, 0, 1, 0]),
]


@pytest.mark.parametrize("series, met", [c[1:] for c in DOUGHNUTS], ids=[c[0] for c in DOUGHNUTS])
def test_a_doughnut_draws_a_ring_per_series(tmp_path, series, met):
    runs = doughnut_rows(tmp_path, series)
    assert [index for index, _ in runs] == met
    # Rings share the band between the hole and the edge evenly.
    widths = [n for _, n in runs]
    assert max(widths) - min(widths) <= 3


def hidden_column_book(path, series, show_hidden=False):
    """Values in B and C with column B hidden; a column chart of the `series` (column letter, fill or None)."""
    wb = xlsxwriter.Workbook(str(path))
    ws = wb.add_worksheet("Data")
    ws.write_column("A1", ["North", "South", "East", "West"])
    ws.write_column("B1", [3, 7, 12, 5])
    ws.write_column("C1", [1, 2, 3, 4])
    ws.set_column("B:B", None, None, {"hidden": True})
    chart = wb.add_chart({"type": "column"})
    for col, fill in series:
        options = {"name": f"Series {col}", "categories": "=Data!$A$1:$A$4", "values": f"=Data!${col}$1:${col}$4"}
        if fill:
            options["fill"] = {"color": fill}
        chart.add_series(options)
    if show_hidden:
        chart.show_hidden_data()
    ws.insert_chart("E2", chart)
    wb.close()
    return path


def test_a_series_in_a_hidden_column_is_left_out(tmp_path):
    both = hidden_column_book(tmp_path / "both.xlsx", [("B", None), ("C", None)])
    alone = hidden_column_book(tmp_path / "alone.xlsx", [("C", "#ED7D31")])
    shown = hidden_column_book(tmp_path / "shown.xlsx", [("B", None), ("C", None)], show_hidden=True)
    regions, both_im = render(both, tmp_path / "both.png")
    _, alone_im = render(alone, tmp_path / "alone.png")
    _, shown_im = render(shown, tmp_path / "shown.png")
    # Left out of the legend and of the bar slots: the chart is the one-series chart of C.
    assert ImageChops.difference(both_im.convert("RGB"), alone_im.convert("RGB")).getbbox() is None
    x, y, w, h = regions[0]["frame"]
    assert PALETTE[0] not in colours_in(both_im, (x, y, w, h))
    # A chart that plots hidden cells draws it.
    assert PALETTE[0] in colours_in(shown_im, (x, y, w, h))


def test_a_chart_over_what_a_render_rebuilds_is_a_placeholder(tmp_path):
    """More points than a save writes back to one cache: the cached values may be stale, so none are drawn."""
    path = tmp_path / "long.xlsx"
    wb = xlsxwriter.Workbook(str(path))
    ws = wb.add_worksheet("Data")
    ws.write_column("A1", [row % 7 for row in range(70000)])
    chart = wb.add_chart({"type": "line"})
    chart.add_series({"values": "=Data!$A$1:$A$70000"})
    ws.insert_chart("C2", chart)
    wb.close()
    regions, im = render(path, tmp_path / "long.png")
    assert [r["placeholder"] for r in regions] == [True]
    assert regions[0]["note"].endswith(", not shown")
    x, y, w, h = regions[0]["frame"]
    assert im.getpixel((int(x + w / 2), int(y + h / 4))) == PLACEHOLDER_FILL


def many_anchors(path, anchors, cell="D3"):
    """One column chart whose drawing anchor is repeated `anchors` times, all at `cell`."""
    workbook(path, [({"type": "column"}, 1, cell, {})])
    with zipfile.ZipFile(path) as src:
        parts = {name: src.read(name) for name in src.namelist()}
    drawing = parts["xl/drawings/drawing1.xml"].decode()
    start, end = drawing.index("<xdr:twoCellAnchor"), drawing.index("</xdr:twoCellAnchor>") + len("</xdr:twoCellAnchor>")
    parts["xl/drawings/drawing1.xml"] = (drawing[:start] + drawing[start:end] * anchors + drawing[end:]).encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
        for name, data in parts.items():
            dst.writestr(name, data)
    return path


@pytest.mark.parametrize("anchors", [1000, 4000])
def test_charts_past_the_drawing_budget_are_placeholders(tmp_path, anchors):
    xlsx = many_anchors(tmp_path / "many.xlsx", anchors)
    regions, _ = render(xlsx, tmp_path / "corner.png", "A1:B2")
    assert regions == []
    regions, im = render(xlsx, tmp_path / "over.png", "A1:P40")
    assert len(regions) == anchors
    drawn = [r for r in regions if not r["placeholder"]]
    assert drawn and drawn == regions[: len(drawn)]
    if anchors == 4000:
        rest = regions[len(drawn):]
        assert rest and all(r["note"].endswith(", not shown") for r in rest)
        # The last frame lies on top of all others: the placeholder's grey, not the drawn series' blue.
        colours = colours_in(im, rest[-1]["clip"])
        assert PLACEHOLDER_FILL[:3] in colours
        assert PALETTE[0] not in colours
