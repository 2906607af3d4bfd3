"""Every word of a chart drawn where a reader finds it, read from the pixels of a render: the workbooks of
tests/fixtures/chart_words/word_cases.py are rendered by the test driver render_png (its --commands list says which
text was placed where), decoded by Pillow, and each word is found by its ink: the text's own colour across the
whole width the painting face gives it, inside the chart, over no other word. Long category names wrap within their
slots, then turn, and are thinned only when turned ones cannot all fit; a long title wraps and the plot gives way;
columns on a date axis stand clear of its ends; a scatter's x axis ends on round values outside its points; bubble
labels stand beside their bubbles or read against them; a reversed or crossing axis takes its labels with it; bar
labels are level with the bar's middle."""

import json
import math
import re
import subprocess
import sys

import pytest
from PIL import Image

from test_chart_golden import ROOT, TOOL

sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "chart_words"))
import word_cases  # noqa: E402


BAR_BLUE = "#4472C4"
COS45 = math.cos(math.pi / 4)


def size_px(t):
    return t["size"] * 4 / 3


def box_of(t):
    """The corners of the room a text's glyphs take: from a quarter size below its baseline to one size above, along
    its width as placed (an upright text by its alignment, a turned one ending at its anchor)."""
    s, w = size_px(t), t["width"]
    if t["angle"] == 0:
        left = {0: t["x"], 1: t["x"] - w / 2, 2: t["x"] - w}[t["align"]]
        return [(left, t["y"] - s), (left + w, t["y"] - s), (left + w, t["y"] + 0.25 * s), (left, t["y"] + 0.25 * s)]
    a = math.radians(t["angle"])
    c, n = math.cos(a), math.sin(a)
    return [(t["x"] + along * c - up * n, t["y"] - along * n - up * c)
            for along, up in ((-w, -0.25 * s), (0, -0.25 * s), (0, s), (-w, s))]


def bounds(corners):
    xs, ys = [p[0] for p in corners], [p[1] for p in corners]
    return min(xs), min(ys), max(xs), max(ys)


def overlap(a, b):
    """Whether two convex boxes (corner lists) overlap by more than a pixel: no axis of either separates them."""
    for poly in (a, b):
        for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
            nx, ny = y2 - y1, x1 - x2
            length = math.hypot(nx, ny)
            pa = [(x * nx + y * ny) / length for x, y in a]
            pb = [(x * nx + y * ny) / length for x, y in b]
            if max(pa) <= min(pb) + 1 or max(pb) <= min(pa) + 1:
                return False
    return True


def inside_box(corners, x, y):
    sign = 0
    for (x1, y1), (x2, y2) in zip(corners, corners[1:] + corners[:1]):
        cross = (x2 - x1) * (y - y1) - (y2 - y1) * (x - x1)
        if cross != 0:
            if sign and (cross > 0) != (sign > 0):
                return False
            sign = cross
    return True


def dark(p):
    return max(p) < 110


def light(p):
    """White text over a mark's colour (the series blue has red 68)."""
    return min(p) > 150


class Rendered:
    def __init__(self, answer, png):
        [region] = answer["charts"]
        assert region["placeholder"] is False, region
        x, y, w, h = region["frame"]
        self.frame = (x, y, x + w, y + h)
        self.image = Image.open(png).convert("RGB")
        self.texts = [t for t in answer["texts"] if t["clip"][0] >= x - 1 and t["clip"][0] + t["clip"][2] <= x + w + 1]
        # The bars: rectangles of the series blue larger than a legend key.
        self.rects = [r["rect"] for r in answer["rects"] if r["color"] == BAR_BLUE and r["rect"][0] >= x - 1
                      and min(r["rect"][2], r["rect"][3]) > 8]
        self.paths = [p for p in answer["paths"] if p["bounds"][0] >= x - 1]
        self.fills = [r for r in answer["rects"] if r["rect"][0] >= x - 1 and r["rect"][0] + r["rect"][2] <= x + w + 1]

    def words(self):
        return [t["text"] for t in self.texts]

    def named(self, text):
        found = [t for t in self.texts if t["text"] == text]
        assert found, (text, self.words())
        return found

    def ink(self, t, is_ink=dark):
        """The ink of a text: its pixels inside its box, as (x, y) image points."""
        corners = box_of(t)
        x0, y0, x1, y1 = (int(math.floor(v)) for v in bounds(corners))
        points = []
        for py in range(max(y0, 0), min(y1 + 1, self.image.height)):
            for px in range(max(x0, 0), min(x1 + 1, self.image.width)):
                if inside_box(corners, px + 0.5, py + 0.5) and is_ink(self.image.getpixel((px, py))):
                    points.append((px + 0.5, py + 0.5))
        return points

    def assert_found_by_ink(self, t, is_ink=dark):
        """The text's box lies inside the chart and inside its clip (nothing of it cut), and its ink runs along
        the width the face gives it, short of at most the side bearings of its end glyphs."""
        x0, y0, x1, y1 = bounds(box_of(t))
        fx0, fy0, fx1, fy1 = self.frame
        assert fx0 - 1 <= x0 and x1 <= fx1 + 1 and fy0 - 1 <= y0 and y1 <= fy1 + 1, (t, self.frame)
        cx, cy, cw, ch = t["clip"]
        assert cx - 0.5 <= x0 and x1 <= cx + cw + 0.5 and cy - 0.5 <= y0 and y1 <= cy + ch + 0.5, t
        points = self.ink(t, is_ink)
        assert len(points) >= 3 * len(t["text"].replace(" ", "")), (t["text"], len(points))
        a = math.radians(t["angle"])
        along = [x * math.cos(a) - y * math.sin(a) for x, y in points]
        assert max(along) - min(along) >= t["width"] - 0.5 * size_px(t) - 1, (t["text"], along, t["width"])
        return points

    def assert_every_word_readable(self):
        """Every chart text found by its ink (dark, or white on a mark), none over another."""
        for t in self.texts:
            enough_dark = len(self.ink(t, dark)) >= 3 * len(t["text"].replace(" ", ""))
            self.assert_found_by_ink(t, dark if enough_dark else light)
        boxes = [(t["text"], box_of(t)) for t in self.texts]
        for k, (name_a, a) in enumerate(boxes):
            for name_b, b in boxes[k + 1:]:
                assert not overlap(a, b), (name_a, name_b)


def render_case(tmp_path, name, scale=1):
    xlsx = tmp_path / f"{name}.xlsx"
    rng = word_cases.write_case(xlsx, name)
    out = tmp_path / f"{name}.png"
    result = subprocess.run([str(TOOL), str(xlsx), "0", rng, str(scale), str(out), "--commands"],
                            capture_output=True, text=True, check=True)
    answer = json.loads(result.stdout)
    assert answer["ok"], answer
    return Rendered(answer, out)


def lines_of(r, name):
    """The upright lines a wrapped name is drawn in, top to bottom, sharing one centre."""
    words = name.split()
    parts = [t for t in r.texts if t["angle"] == 0 and t["align"] == 1 and t["text"].split()
             and " ".join(t["text"].split()) in " ".join(words)]
    for t in parts:
        group = sorted((u for u in parts if abs(u["x"] - t["x"]) < 0.5), key=lambda u: u["y"])
        if " ".join(u["text"] for u in group) == name:
            return group
    return []


# 1. Long category names: wrapped within their slots before any is turned or thinned.
@pytest.mark.parametrize("scale", [1, 2])
def test_long_category_names_wrap_within_their_slots(tmp_path, scale):
    r = render_case(tmp_path, "long_categories", scale)
    r.assert_every_word_readable()
    bars = sorted(r.rects, key=lambda b: b[0])
    assert len(bars) == 5
    slot = bars[1][0] - bars[0][0]
    for name, bar in zip(word_cases.LONG_NAMES, bars):
        lines = lines_of(r, name)
        assert 2 <= len(lines) <= 3, (name, r.words())
        for t in lines:
            left, _, right, _ = bounds(box_of(t))
            centre = bar[0] + bar[2] / 2
            assert abs((left + right) / 2 - centre) < 1 and right - left < slot, (t, bar)


def turned_labels(r, names):
    return sorted((t for t in r.texts if t["text"] in names), key=lambda t: t["x"])


def test_names_too_long_for_wrapping_turn(tmp_path):
    r = render_case(tmp_path, "turned_categories")
    r.assert_every_word_readable()
    labels = turned_labels(r, word_cases.COUNTRY_NAMES)
    # Every name, whole, turned; each ends under its own column.
    assert [t["text"] for t in labels] == word_cases.COUNTRY_NAMES
    assert all(t["angle"] == 45 for t in labels)
    bars = sorted(r.rects, key=lambda b: b[0])
    for t, bar in zip(labels, bars):
        _, _, right, _ = bounds(box_of(t))
        assert bar[0] <= right - 0.25 * size_px(t) <= bar[0] + bar[2] + size_px(t), (t, bar)


def test_turned_names_are_thinned_only_where_they_cannot_fit(tmp_path):
    r = render_case(tmp_path, "thinned_categories")
    r.assert_every_word_readable()
    labels = turned_labels(r, word_cases.MANY_NAMES)
    drawn = [word_cases.MANY_NAMES.index(t["text"]) for t in labels]
    step = drawn[1] - drawn[0]
    assert step >= 2 and drawn == list(range(0, len(word_cases.MANY_NAMES), step)), drawn
    # One label fewer between two drawn ones would put their boxes across each other.
    slot = (labels[1]["x"] - labels[0]["x"]) / step
    assert (step - 1) * slot * COS45 < 1.25 * size_px(labels[0]), (step, slot)


def test_turned_names_take_more_depth_before_being_thinned(tmp_path):
    # Twenty names of 25 to 40 characters under a line chart 800 pixels wide: one line each, turned, every
    # name drawn whole (the layout's own record of its texts says so), none over another.
    r = render_case(tmp_path, "deep_categories")
    assert abs((r.frame[2] - r.frame[0]) - 800) < 2
    r.assert_every_word_readable()
    labels = turned_labels(r, word_cases.PROJECT_NAMES)
    assert [t["text"] for t in labels] == word_cases.PROJECT_NAMES
    assert all(t["angle"] == 45 for t in labels)


def test_long_names_beside_bars_stay_whole(tmp_path):
    r = render_case(tmp_path, "long_bar_categories")
    r.assert_every_word_readable()
    assert all(name in r.words() for name in word_cases.LONG_NAMES)


# 2. A long title wraps onto more lines; the plot starts below it.
def test_long_title_wraps_and_the_plot_gives_way(tmp_path):
    r = render_case(tmp_path, "long_title")
    r.assert_every_word_readable()
    title = "Quarterly units sold by every region of the company, compared with the same quarter of last year, " \
            "before returns"
    lines = sorted((t for t in r.texts if t["text"] and t["text"] in title and len(t["text"]) > 8),
                   key=lambda t: t["y"])
    assert len(lines) >= 2 and " ".join(t["text"] for t in lines) == title, r.words()
    bottom = max(bounds(box_of(t))[3] for t in lines)
    tops = [b[1] for b in r.rects]
    ticks = [t for t in r.texts if re.fullmatch(r"\d+", t["text"])]
    assert bottom < min(tops) and bottom < min(bounds(box_of(t))[1] for t in ticks)


# 3. Columns at their dates stand clear of the axis's ends by half a slot.
def test_date_columns_stand_clear_of_the_axis_ends(tmp_path):
    r = render_case(tmp_path, "date_year_columns")
    r.assert_every_word_readable()
    bars = sorted(r.rects, key=lambda b: b[0])
    assert len(bars) == 6
    gap = bars[1][0] - (bars[0][0] + bars[0][2])
    first, last = bars[0], bars[-1]
    row = int(first[1] + first[3] - 2)  # just above the category axis
    grey = lambda p: max(p) < 140 and max(p) - min(p) < 20  # noqa: E731  the axis lines' grey
    axis_left = max(x for x in range(int(r.frame[0]), int(first[0])) if grey(r.image.getpixel((x, row))))
    beyond = int(last[0] + last[2]) + 3
    axis_y = min(y for y in range(int(first[1] + first[3]) - 3, int(r.frame[3])) if grey(r.image.getpixel((beyond, y))))
    axis_right = max(x for x in range(beyond, int(r.frame[2])) if grey(r.image.getpixel((x, axis_y))))
    assert abs((first[0] - axis_left) - gap / 2) <= 2, (first, axis_left, gap)
    assert abs((axis_right - (last[0] + last[2])) - gap / 2) <= 2, (last, axis_right, gap)
    for year, bar in zip(range(2018, 2024), bars):
        [t] = r.named(str(year))
        assert abs(t["x"] - (bar[0] + bar[2] / 2)) <= 1.5, (t, bar)


# 4. A scatter's x axis ends on round values outside its points, its last label clear of the legend.
def test_scatter_axis_ends_outside_the_points(tmp_path):
    r = render_case(tmp_path, "scatter_range")
    r.assert_every_word_readable()
    markers = [p["bounds"] for p in r.paths if p["fill"] == BAR_BLUE]
    assert len(markers) == 7
    numbers = [t for t in r.texts if re.fullmatch(r"\d+(\.\d+)?", t["text"])]
    bottom = max(t["y"] for t in numbers)
    axis = sorted((t for t in numbers if t["y"] == bottom), key=lambda t: t["x"])
    assert [t["text"] for t in axis][0] == "1" and axis[-1]["text"] == "8", [t["text"] for t in axis]
    assert axis[0]["x"] < min(m[0] for m in markers) - 4 and axis[-1]["x"] > max(m[2] for m in markers) + 4
    [legend] = r.named("Yield")[-1:]
    assert bounds(box_of(axis[-1]))[2] < bounds(box_of(legend))[0] - 8


# 5. Bubble labels: beside the bubble in the usual dark text, or on it in white.
def bubbles_of(r):
    return [p["bounds"] for p in r.paths if p["fill"] == BAR_BLUE and p["bounds"][2] - p["bounds"][0] > 8]


def test_bubble_labels_stand_beside_their_bubbles(tmp_path):
    r = render_case(tmp_path, "bubble_labels")
    r.assert_every_word_readable()
    bubbles = bubbles_of(r)
    assert len(bubbles) == 5
    for value, bubble in zip(["10", "25", "15", "30", "20"], bubbles):
        label = [t for t in r.named(value) if t["align"] == 0][-1]
        left, top, right, bottom = bounds(box_of(label))
        cx, cy, radius = (bubble[0] + bubble[2]) / 2, (bubble[1] + bubble[3]) / 2, (bubble[2] - bubble[0]) / 2
        assert left >= cx + radius and top < cy < bottom, (value, label, bubble)


def test_bubble_labels_on_their_bubbles_read_in_white(tmp_path):
    r = render_case(tmp_path, "centred_bubble_labels")
    bubbles = bubbles_of(r)
    for value, bubble in zip(["10", "25", "15", "30", "20"], bubbles):
        label = [t for t in r.named(value) if t["align"] == 1][-1]
        points = r.assert_found_by_ink(label, light)
        cx, cy = (bubble[0] + bubble[2]) / 2, (bubble[1] + bubble[3]) / 2
        mx, my = (sum(p[0] for p in points) / len(points), sum(p[1] for p in points) / len(points))
        assert abs(mx - cx) <= 1.5 and abs(my - cy) <= 1.5, (value, mx, my, cx, cy)


# 6. An axis standing at the far side takes its labels there.
def value_ticks(r):
    return [t for t in r.texts if re.fullmatch(r"\d+", t["text"])]


def test_reversed_bars_have_their_value_labels_on_top(tmp_path):
    r = render_case(tmp_path, "reversed_bars")
    r.assert_every_word_readable()
    ticks = value_ticks(r)
    assert {t["text"] for t in ticks} >= {"0", "10", "20"}
    assert max(bounds(box_of(t))[3] for t in ticks) < min(b[1] for b in r.rects) - 5
    # Alpha, the first category, at the top next to them.
    names = sorted((t for t in r.texts if t["text"] in {"Alpha", "Beta", "Gamma", "Delta"}), key=lambda t: t["y"])
    assert [t["text"] for t in names] == ["Alpha", "Beta", "Gamma", "Delta"]


def test_reversed_columns_have_their_value_labels_on_the_right(tmp_path):
    r = render_case(tmp_path, "reversed_columns")
    r.assert_every_word_readable()
    ticks = value_ticks(r)
    assert {t["text"] for t in ticks} >= {"0", "10", "20"}
    assert min(bounds(box_of(t))[0] for t in ticks) > max(b[0] + b[2] for b in r.rects) + 5


def test_categories_crossing_at_the_top_have_their_labels_there(tmp_path):
    r = render_case(tmp_path, "categories_over_columns")
    r.assert_every_word_readable()
    names = [t for t in r.texts if t["text"] in {"Alpha", "Beta", "Gamma", "Delta"}]
    assert len(names) == 4
    assert max(bounds(box_of(t))[3] for t in names) < min(b[1] for b in r.rects)


# 7. Bar labels level with the bar's middle: beyond its end, or centred on it.
def ink_middle(points):
    return sum(p[0] for p in points) / len(points), sum(p[1] for p in points) / len(points)


@pytest.mark.parametrize("name, centred", [("bar_labels", False), ("centred_bar_labels", True),
                                           ("centred_column_labels", True)])
def test_bar_labels_are_centred_on_their_bars(tmp_path, name, centred):
    r = render_case(tmp_path, name)
    for value in ["420", "610", "280", "530"]:
        label = r.named(value)[-1]  # after the value axis's ticks
        points = r.assert_found_by_ink(label, light if centred else dark)
        mx, my = ink_middle(points)
        columns = name == "centred_column_labels"
        [bar] = [b for b in r.rects if (b[0] <= mx <= b[0] + b[2] if columns else b[1] <= my <= b[1] + b[3])]
        assert abs(my - (bar[1] + bar[3] / 2)) <= 1, (value, my, bar)
        if centred:
            assert abs(mx - (bar[0] + bar[2] / 2)) <= 1, (value, mx, bar)


# 8. A radar's category names: each whole, wrapped onto more lines at its spaces, never cut inside a word.
def test_radar_category_names_are_drawn_whole(tmp_path):
    r = render_case(tmp_path, "radar_long_names")
    r.assert_every_word_readable()
    names = word_cases.PLAN_NAMES
    words = {w for name in names for w in name.split()}
    parts = [t for t in r.texts if t["text"] and set(t["text"].split()) <= words]
    # The lines of one label share their anchor and stand one under the other, a line step apart.
    labels = []
    for t in sorted(parts, key=lambda t: (round(t["x"], 1), t["align"], t["y"])):
        last = labels[-1][-1] if labels else None
        if last and (round(last["x"], 1), last["align"]) == (round(t["x"], 1), t["align"]) \
                and t["y"] - last["y"] < 1.5 * size_px(t):
            labels[-1].append(t)
        else:
            labels.append([t])
    assert sorted(" ".join(t["text"] for t in label) for label in labels) == sorted(names), r.words()
    # Nothing drawn but whole words of the names (and the axis's numbers and the series' name).
    strays = [t["text"] for t in r.texts if t not in parts and not re.fullmatch(r"\d+|Seats", t["text"])]
    assert strays == [], strays


# 9. Date labels too many to draw each are thinned at one interval: every k'th date, from the first.
@pytest.mark.parametrize("name", ["date_days_line", "date_days_bars"])
def test_date_labels_are_thinned_at_one_interval(tmp_path, name):
    r = render_case(tmp_path, name)
    r.assert_every_word_readable()
    days = [f"{d.day} {d:%b}" for d in word_cases.DAYS]
    drawn = sorted(days.index(t["text"]) for t in r.texts if t["text"] in days)
    step = drawn[1] - drawn[0]
    assert step >= 2 and drawn == list(range(0, len(days), step)), drawn


# 10. A surface's legend keys are drawn in the colours of its cells, and each key reads a range of values.
def test_surface_legend_keys_are_the_cells_colours(tmp_path):
    r = render_case(tmp_path, "surface_bands")
    cells = [f for f in r.fills if min(f["rect"][2], f["rect"][3]) > 20 and f["color"] in word_cases.SURFACE_BANDS]
    keys = [f for f in r.fills if max(f["rect"][2], f["rect"][3]) < 12]
    assert len(cells) == 15 and len({c["color"] for c in cells}) >= 4, cells
    assert [k["color"] for k in keys] == sorted({c["color"] for c in cells}, key=word_cases.SURFACE_BANDS.index)
    for key in keys:
        x, y, w, h = key["rect"]
        pixel = r.image.getpixel((int(x + w / 2), int(y + h / 2)))
        assert "#%02X%02X%02X" % pixel == key["color"], key
    ranges = [t for t in r.texts if re.fullmatch(r"\d+(\.\d+)?[-–]\d+(\.\d+)?", t["text"])]
    assert len(ranges) == len(keys), r.words()
    for t in ranges:
        r.assert_found_by_ink(t)
