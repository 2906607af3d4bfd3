"""Chart labels read against what the cells show, on the display list a render builds (the test driver render_png
with --commands): the workbooks of tests/fixtures/chart_labels/label_cases.py hold their data beside the chart, so the
cell texts and the chart texts of one render can be compared. Thousands-scaling formats, a blank among formatted
points, a date axis's own major unit, doughnut labels on their own rings, labels never cut inside their text
(measured in the face that paints them, here and on every golden chart), every slice's label kept, no data label
over another, labels of negative columns beyond the bar's end, smooth scatter lines and bubbles with room on the
axis."""

import datetime
import json
import math
import re
import subprocess
import sys

import pytest

from test_chart_golden import ROOT, TOOL

sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "chart_labels"))
import label_cases  # noqa: E402



class Rendered:
    """The texts, paths and filled rectangles of one render, split into the chart's and the cells'."""

    def __init__(self, answer):
        [region] = answer["charts"]
        assert region["placeholder"] is False, region
        x, y, w, h = region["frame"]
        self.frame = (x, y, x + w, y + h)
        inside = lambda box: box[0] >= x - 1 and box[1] >= y - 1 and box[0] + box[2] <= x + w + 1 and box[1] + box[3] <= y + h + 1  # noqa: E731,E501
        self.chart_texts = [t for t in answer["texts"] if inside(t["clip"])]
        self.cell_texts = [t for t in answer["texts"] if not inside(t["clip"])]
        self.paths = [p for p in answer["paths"] if p["bounds"][0] >= x - 1 and p["bounds"][2] <= x + w + 1]
        self.rects = [r for r in answer["rects"] if inside(r["rect"])]
        self.lines = [line for line in answer["lines"] if inside(line["from"] + [0, 0])]

    def chart(self):
        return [t["text"] for t in self.chart_texts]

    def column(self, col_x_max):
        """The cell texts left of `col_x_max`, top to bottom, by column: [[A texts], [B texts], ...]."""
        cells = sorted((t for t in self.cell_texts if t["clip"][0] < col_x_max), key=lambda t: (t["clip"][0], t["y"]))
        columns = {}
        for t in cells:
            columns.setdefault(round(t["clip"][0]), []).append(t["text"])
        return [columns[k] for k in sorted(columns)]


def render_case(tmp_path, name, scale=1):
    xlsx = tmp_path / f"{name}.xlsx"
    rng = label_cases.write_case(xlsx, name)
    out = tmp_path / f"{name}.png"
    result = subprocess.run([str(TOOL), str(xlsx), "0", rng, str(scale), str(out), "--commands"],
                            capture_output=True, text=True, check=True)
    answer = json.loads(result.stdout)
    assert answer["ok"], answer
    return Rendered(answer)


def cell_columns(r):
    """The texts of the data cells, by column: everything left of the chart."""
    return r.column(r.frame[0])


def text_span(t):
    """The pixels (left, right) a text covers along its baseline."""
    if t["align"] == 1:
        return t["x"] - t["width"] / 2, t["x"] + t["width"] / 2
    if t["align"] == 2:
        return t["x"] - t["width"], t["x"]
    return t["x"], t["x"] + t["width"]


def number_of(text):
    """The number a label stands for, its K or M suffix undone."""
    scale = {"K": 1e3, "M": 1e6}.get(text.rstrip()[-1:], 1)
    return float(re.sub(r"[^\d.\-]", "", text)) * scale


# 1 and 3: labels read as the cells under the same format read.
@pytest.mark.parametrize("name", ["scaled_labels", "scaled_label_format", "blank_percent_line",
                                  "blank_currency_column"])
def test_data_labels_read_as_their_cells(tmp_path, name):
    r = render_case(tmp_path, name)
    _, values = cell_columns(r)[:2]
    assert values and all(v in r.chart() for v in values), (values, r.chart())


@pytest.mark.parametrize("name, pattern", [
    ("scaled_axis", r"^[\d,]+K$"),
    ("scaled_label_format", r"^[\d,]+K$"),
    ("blank_percent_line", r"^\d+(\.\d+)?%$"),
    ("blank_currency_column", r"^\$[\d,]+(\.\d\d)?$"),
])
def test_value_axis_reads_in_the_cells_format(tmp_path, name, pattern):
    r = render_case(tmp_path, name)
    values = [v for v in cell_columns(r)[1]]
    ticks = [t for t in r.chart() if re.match(pattern, t) and t not in values]
    assert len(ticks) >= 3, r.chart()
    # The largest tick is over the largest cell, by less than half as much again: scaled as the cells are.
    top, largest = max(number_of(t) for t in ticks), max(number_of(v) for v in values)
    assert largest <= top < 1.6 * largest + 1, (ticks, values)


# 5: a date axis labels its stated major unit.
def _date_label(d, code):
    return {"mmm yy": d.strftime("%b %y"), "yyyy": d.strftime("%Y"), "d mmm": f"{d.day} {d.strftime('%b')}"}[code]


@pytest.mark.parametrize("name, first, step, count, code", [
    ("date_quarters", datetime.date(2023, 4, 1), ("months", 3), 4, "mmm yy"),
    ("date_years", datetime.date(2019, 1, 1), ("months", 12), 5, "yyyy"),
    ("date_days", datetime.date(2024, 3, 1), ("days", 7), 3, "d mmm"),
])
def test_date_axis_follows_its_major_unit(tmp_path, name, first, step, count, code):
    r = render_case(tmp_path, name)
    cells = set(cell_columns(r)[0])
    dates = []
    for k in range(count):
        if step[0] == "days":
            dates.append(first + datetime.timedelta(days=k * step[1]))
        else:
            m = first.month - 1 + k * step[1]
            dates.append(datetime.date(first.year + m // 12, m % 12 + 1, 1))
    want = [_date_label(d, code) for d in dates]
    labels = [t for t in r.chart_texts if t["text"] in {_date_label(d, code) for d in dates} | set(want)
              or re.match(r"^([A-Z][a-z]{2} \d\d|\d{4}|\d{1,2} [A-Z][a-z]{2})$", t["text"])]
    labels.sort(key=lambda t: t["x"])
    assert [t["text"] for t in labels] == want, [t["text"] for t in labels]
    assert all(w in cells or code != "mmm yy" for w in want)  # the labels name dates of the cells
    # Evenly apart, as the dates are.
    xs = [t["x"] for t in labels]
    gaps = [b - a for a, b in zip(xs, xs[1:])]
    assert max(gaps) - min(gaps) < 0.2 * max(gaps), xs


# 2: each doughnut ring carries its own series' labels.
@pytest.mark.parametrize("name, rings", [
    ("doughnut_rings", [["50", "30", "20"], ["10", "10", "80"], ["70", "20", "10"]]),
    ("doughnut_percent", [["25%", "75%"], ["45%", "55%"]]),
])
def test_doughnut_labels_sit_on_their_rings(tmp_path, name, rings):
    r = render_case(tmp_path, name)
    slices = [p["bounds"] for p in r.paths]
    x0, y0 = min(b[0] for b in slices), min(b[1] for b in slices)
    x1, y1 = max(b[2] for b in slices), max(b[3] for b in slices)
    cx, cy, outer = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2
    hole = outer / 2  # the default hole: half the radius
    width = (outer - hole) / len(rings)
    found = [[] for _ in rings]
    for t in r.chart_texts:
        if t["text"] not in {text for ring in rings for text in ring}:
            continue
        left, right = text_span(t)
        size_px = t["size"] * 4 / 3
        rho = math.hypot((left + right) / 2 - cx, t["y"] - 0.35 * size_px - cy)
        k = int((rho - hole) // width)
        assert 0 <= k < len(rings), (t["text"], rho, hole, outer)
        found[k].append(t["text"])
    assert [sorted(f) for f in found] == [sorted(ring) for ring in rings]


# 4: no label is cut inside its text, and the ones the issue names are all there.
@pytest.mark.parametrize("name", sorted(label_cases.CASES))
def test_no_chart_text_is_cut(tmp_path, name):
    r = render_case(tmp_path, name)
    for t in r.chart_texts:
        if t["angle"] != 0:
            continue
        left, right = text_span(t)
        x, _, w, _ = t["clip"]
        assert x - 0.5 <= left and right <= x + w + 0.5, t


def golden_renders():
    """(name, workbook writer) of every chart of the golden images, as more charts to read for cut labels."""
    sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "chart_golden"))
    import cases
    import data_cases
    def one_type(path, name):
        cases.write_case(path, name)
        return cases.RANGE, 1

    out = [(f"golden {name}", lambda path, name=name: one_type(path, name)) for name in sorted(cases.CASES)]
    out += [(f"data {name}", lambda path, name=name: data_cases.write_case(path, name))
            for name, (_, one_chart) in sorted(data_cases.CASES.items()) if one_chart]
    return out


@pytest.mark.parametrize("name, write", golden_renders(), ids=[n for n, _ in golden_renders()])
def test_no_golden_chart_text_is_cut(tmp_path, name, write):
    xlsx = tmp_path / "case.xlsx"
    rng, scale = write(xlsx)
    result = subprocess.run([str(TOOL), str(xlsx), "0", rng, str(scale), str(tmp_path / "case.png"), "--commands"],
                            capture_output=True, text=True, check=True)
    answer = json.loads(result.stdout)
    for region in answer["charts"]:
        x, y, w, h = region["clip"]
        fx, _, fw, _ = region["frame"]
        for t in answer["texts"]:
            c = t["clip"]
            if t["angle"] != 0 or not (c[0] >= x - 1 and c[0] + c[2] <= x + w + 1 and c[1] >= y - 1
                                       and c[1] + c[3] <= y + h + 1):
                continue
            # Where the rendered range cuts the frame, the range's edge cuts its texts, not their boxes.
            if (x > fx + 0.01 and abs(c[0] - x) < 0.01) or (x + w < fx + fw - 0.01 and abs(c[0] + c[2] - x - w) < 0.01):
                continue
            left, right = text_span(t)
            assert c[0] - 0.5 <= left and right <= c[0] + c[2] + 0.5, t


@pytest.mark.parametrize("name, col", [("narrow_columns", 1), ("bar_categories", 0)])
def test_every_label_is_drawn_whole(tmp_path, name, col):
    r = render_case(tmp_path, name)
    cells = cell_columns(r)[col]
    assert len(cells) >= 5 and all(c in r.chart() for c in cells), (cells, r.chart())


@pytest.mark.parametrize("name", ["small_slice", "small_slice_crowded", "small_slice_outside"])
@pytest.mark.parametrize("scale", [0.5, 1, 2])
def test_every_slice_keeps_its_label(tmp_path, name, scale):
    r = render_case(tmp_path, name, scale)
    names = cell_columns(r)[0]
    assert len(names) >= 4
    for name in names:
        assert any(t.startswith(name + ", ") and t.endswith("%") for t in r.chart()), (name, r.chart())
    assert "Other, 3.6%" in r.chart(), r.chart()


@pytest.mark.parametrize("name", ["crowded_point_labels", "narrow_columns", "negative_columns", "small_slice_crowded"])
def test_data_labels_never_overprint(tmp_path, name):
    r = render_case(tmp_path, name)
    names, values = cell_columns(r)[:2]
    boxes = []
    for t in r.chart_texts:
        # A value's label, or a slice's (its category and share).
        if t["text"] in values or any(t["text"].startswith(n + ", ") for n in names):
            left, right = text_span(t)
            size_px = t["size"] * 4 / 3
            boxes.append((left, t["y"] - 0.8 * size_px, right, t["y"] + 0.2 * size_px, t["text"]))
    assert boxes
    for k, a in enumerate(boxes):
        for b in boxes[k + 1:]:
            assert not (a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]), (a, b)


# 6: smaller faults.
def test_negative_column_labels_stand_beyond_the_bar(tmp_path):
    r = render_case(tmp_path, "negative_columns")
    for label in ("-80", "-150"):
        [t] = [t for t in r.chart_texts if t["text"] == label and t["align"] == 1]  # not the axis's tick
        left, right = text_span(t)
        centre = (left + right) / 2
        [bar] = [b["rect"] for b in r.rects if b["rect"][0] <= centre <= b["rect"][0] + b["rect"][2]
                 and b["rect"][3] > 10 and b["rect"][2] < 200]
        top_of_text = t["y"] - 0.75 * t["size"] * 4 / 3
        assert top_of_text >= bar[1] + bar[3], (label, t, bar)


def test_smooth_scatter_lines_are_curves(tmp_path):
    r = render_case(tmp_path, "smooth_scatter")
    # Six points joined by five curved segments (markers are straight-edged paths).
    assert sum(p["curved"] for p in r.paths) == 5, r.paths


def test_bubbles_have_room_at_the_axis_ends(tmp_path):
    r = render_case(tmp_path, "bubbles")
    bubbles = [p["bounds"] for p in r.paths if p["bounds"][2] - p["bounds"][0] > 4]
    assert len(bubbles) == 5
    # The x axis starts left of every bubble: its first label stands at or before the leftmost bubble's edge.
    xs = [t for t in r.chart_texts if re.match(r"^-?\d+(\.\d+)?$", t["text"])]
    bottom = max(t["y"] for t in xs)
    axis = sorted((t for t in xs if t["y"] == bottom), key=lambda t: t["x"])
    assert len(axis) >= 3
    first = axis[0]
    assert sum(text_span(first)) / 2 <= min(b[0] for b in bubbles) + 1, (axis, bubbles)
    assert sum(text_span(axis[-1])) / 2 >= max(b[2] for b in bubbles) - 1, (axis, bubbles)


def test_labels_of_thin_slices_stand_outside_with_leader_lines(tmp_path):
    """A label stands on its slice only where the whole label fits on it, in a colour that reads against it;
    the labels of thin slices stand outside the pie, each tied to its rim by a leader line when the chart asks
    for them."""
    r = render_case(tmp_path, "thin_slices")
    colours = [c.upper() for c in label_cases.THIN_SLICE_COLOURS]
    slices = [p for p in r.paths if p["fill"].upper() in colours]
    assert len(slices) == len(label_cases.THIN_SLICES)
    x0 = min(p["bounds"][0] for p in slices)
    x1 = max(p["bounds"][2] for p in slices)
    y0 = min(p["bounds"][1] for p in slices)
    y1 = max(p["bounds"][3] for p in slices)
    cx, cy, radius = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2
    total = sum(v for _, v in label_cases.THIN_SLICES)
    leaders = [line for line in r.lines if line["color"] == "#808080"]
    for name, value in label_cases.THIN_SLICES:
        [label] = [t for t in r.chart_texts if t["text"].startswith(name + ", ")]
        s = label["size"] * 4 / 3
        left, right = text_span(label)
        top, bottom = label["y"] - s, label["y"] + 0.25 * s
        corners = [(x, y) for x in (left, right) for y in (top, bottom)]
        nearest = math.hypot(min(max(cx, left), right) - cx, min(max(cy, top), bottom) - cy)
        if value / total < 0.05:
            # Outside the pie, and tied to its rim.
            assert nearest > radius, (name, nearest, radius)
            tied = [line for line in leaders
                    if abs(math.hypot(line["from"][0] - cx, line["from"][1] - cy) - radius) < 1.5
                    and left - 2.5 <= line["to"][0] <= right + 2.5 and top - 2 <= line["to"][1] <= bottom + 2]
            assert tied or nearest - radius < 6, (name, leaders)
        if all(math.hypot(x - cx, y - cy) < radius for x, y in corners):
            # On the pie: the dark slice's label reads in white.
            assert label["color"].upper() == "#FFFFFF", (name, label)
    assert leaders, "the chart asks for leader lines"
