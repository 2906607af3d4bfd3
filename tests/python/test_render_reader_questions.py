"""Chart renders read by their words: the test driver render_png (its --commands list says where each text is drawn
and how wide) renders the workbooks of tests/fixtures/reader_questions/render_books.py, and Pillow decodes the PNG."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from drivers import driver
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
TOOL = driver("render", "render_png")
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "reader_questions"))
import render_books  # noqa: E402


def render(tmp_path, name):
    xlsx = render_books.CASES[name](tmp_path / f"{name}.xlsx")
    out = tmp_path / f"{name}.png"
    answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", render_books.RANGE, "1", str(out), "--commands"],
                                       capture_output=True, text=True, check=True).stdout)
    with Image.open(out) as im:
        assert im.format == "PNG"
    [chart] = answer["charts"]
    x, y, w, h = chart["frame"]
    inside = [t for t in answer["texts"] if x <= t["x"] <= x + w and y <= t["y"] <= y + h]
    return inside


# "Which product lines does the radar compare?": every category name is drawn whole, wrapped at its spaces, never cut
# inside a word, so that "premium plan" and "premium support" cannot both read as "premium".
def test_radar_category_names_are_drawn_whole(tmp_path):
    inside = render(tmp_path, "radar")
    names = render_books.RADAR_NAMES
    lines = [t for t in inside if t["text"] not in ("Revenue by line", "2024", "2025") and not t["text"].isdigit()]
    for line in lines:
        # Each line is a run of whole words of one name, drawn within its box.
        assert any(f" {line['text']} " in f" {name} " for name in names), line["text"]
        assert line["width"] <= line["clip"][2] + 0.01, line
    assert sorted(w for line in lines for w in line["text"].split()) == sorted(w for n in names for w in n.split())
    # No two lines overlap (their boxes reach a pixel past the glyphs, so a pixel of overlap is allowed).
    boxes = [line["clip"] for line in lines]
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            apart = (a[0] + a[2] <= b[0] + 1 or b[0] + b[2] <= a[0] + 1 or a[1] + a[3] <= b[1] + 1
                     or b[1] + b[3] <= a[1] + 1)
            assert apart, (a, b)


# "Which colour means what on the surface?": the legend keys the value bands the plot fills its cells with, each
# named by its range of values, and no series colour the plot does not use.
def test_surface_legend_keys_the_colours_the_plot_uses(tmp_path):
    xlsx = render_books.surface(tmp_path / "surface.xlsx")
    out = tmp_path / "surface.png"
    answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", render_books.RANGE, "1", str(out), "--commands"],
                                       capture_output=True, text=True, check=True).stdout)
    bands = [t for t in answer["texts"] if "\u2013" in t["text"]]
    assert len(bands) >= 2
    for band in bands:
        low, high = (float(v) for v in band["text"].split("\u2013"))
        assert low < high
    # Each band's swatch stands just left of its text, in a colour some cell of the plot has.
    rects = answer["rects"]
    cells = {r["color"].lower() for r in rects if r["rect"][2] > 40 and r["rect"][3] > 40}
    for band in bands:
        [swatch] = [r for r in rects if r["rect"][2] < 12 and abs(r["rect"][1] + r["rect"][3] / 2 - (band["y"] - 3)) < 6
                    and 0 < band["x"] - r["rect"][0] < 20]
        assert swatch["color"].lower() in cells
    with Image.open(out) as im:
        px = im.convert("RGB").load()
        for band in bands:
            [swatch] = [r for r in rects if r["rect"][2] < 12 and 0 < band["x"] - r["rect"][0] < 20
                        and abs(r["rect"][1] + r["rect"][3] / 2 - (band["y"] - 3)) < 6]
            x, y, w, h = swatch["rect"]
            assert "#%02x%02x%02x" % px[int(x + w / 2), int(y + h / 2)] == swatch["color"].lower()
    [chart] = answer["charts"]
    fx, fy, fw, fh = chart["frame"]
    in_chart = [t["text"] for t in answer["texts"] if fx <= t["x"] <= fx + fw and fy <= t["y"] <= fy + fh]
    assert in_chart.count("Q1") <= 1  # the series names label the rows at most, not a legend


# "How far apart are the dates on the axis?": labels thinned from too many dates are every so-many'th, so the dates
# shown step evenly, however wide each label is.
def test_date_axis_labels_are_thinned_at_a_regular_interval(tmp_path):
    import datetime
    inside = render(tmp_path, "dates")
    shown = []
    year = 2024
    for t in sorted(inside, key=lambda t: t["x"]):
        parts = t["text"].split()
        if len(parts) != 2 or not parts[0].isdigit():
            continue
        when = datetime.datetime.strptime(f"{t['text']} {year}", "%d %B %Y").date()
        if shown and when < shown[-1]:
            year += 1
            when = when.replace(year=year)
        shown.append(when)
    assert len(shown) >= 4
    gaps = {(b - a).days for a, b in zip(shown, shown[1:])}
    assert len(gaps) == 1 and gaps.pop() % 7 == 0


# "Which months does the axis show?": dates labelled by month name alone are thinned by whole months, every so-many'th
# month, never a month and a half apart (January, February, April, ...).
def test_month_labels_step_by_whole_months(tmp_path):
    names = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
             "November", "December"]
    inside = render(tmp_path, "months")
    shown = [names.index(t["text"]) for t in sorted(inside, key=lambda t: t["x"]) if t["text"] in names]
    assert len(shown) >= 4
    gaps = {(b - a) % 12 for a, b in zip(shown, shown[1:])}
    assert len(gaps) == 1 and gaps.pop() > 0, shown


# "Which row of the contour is which quarter?": a surface names each of its rows (its series) along the series axis
# at the left, whole, inside the chart's frame and level with the row; the decoded PNG shows the glyphs.
def test_surface_names_its_rows_on_the_series_axis(tmp_path):
    xlsx = render_books.surface(tmp_path / "surface.xlsx")
    out = tmp_path / "surface.png"
    answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", render_books.RANGE, "1", str(out), "--commands"],
                                       capture_output=True, text=True, check=True).stdout)
    [chart] = answer["charts"]
    fx, fy, fw, fh = chart["frame"]
    names = {t["text"]: t for t in answer["texts"] if t["text"] in ("Q1", "Q2") and fx <= t["x"] <= fx + fw
             and fy <= t["y"] <= fy + fh}
    assert sorted(names) == ["Q1", "Q2"]
    # Cells of the plot: the large fills; the names stand left of them, Q1's row below Q2's.
    cells = [r["rect"] for r in answer["rects"] if fx < r["rect"][0] and r["rect"][2] > 40 and r["rect"][3] > 40]
    plot_left = min(r[0] for r in cells)
    assert names["Q1"]["y"] > names["Q2"]["y"]
    with Image.open(out) as im:
        px = im.convert("L").load()
        for name in names.values():
            cx0, cy0, cw, ch = name["clip"]
            assert fx <= cx0 and name["x"] + name["width"] <= plot_left  # whole, inside the frame, left of the plot
            assert name["width"] <= cw + 0.01
            dark = [px[x, y] for x in range(int(cx0), int(cx0 + cw)) for y in range(int(cy0), int(cy0 + ch))]
            assert min(dark) < 128, name
