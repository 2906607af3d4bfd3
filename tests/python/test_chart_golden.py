"""Golden images: one chart per type (cases.py, written by xlsxwriter), and what a render shows of the sheet's data
(data_cases.py: numbers narrowed to their cells, a hidden column, gridlines under fills and merged ranges, a merged
range across the frozen line, a combined chart, a date axis, a chart written without caches, a crowded category
axis). Each workbook is written by its case, rendered by the test driver render_png and decoded by Pillow, then
compared with the reference under tests/fixtures/chart_golden (made only by its regenerate.py) under a small
tolerance."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from drivers import driver
from PIL import Image, ImageChops

ROOT = Path(__file__).resolve().parents[2]
GOLDEN = ROOT / "tests" / "fixtures" / "chart_golden"
sys.path.insert(0, str(GOLDEN))
import cases  # noqa: E402
import data_cases  # noqa: E402

TOOL = driver("render", "render_png")


# Channel differences above this count as a changed pixel; at most this share of pixels may change.
CHANNEL_TOLERANCE = 24
CHANGED_SHARE = 0.002


def render(xlsx, rng, scale, out):
    result = subprocess.run([str(TOOL), str(xlsx), "0", rng, str(scale), str(out)], capture_output=True, text=True,
                            check=True)
    answer = json.loads(result.stdout)
    assert answer["ok"], answer
    return answer


def assert_matches_reference(out, name):
    with Image.open(out) as got, Image.open(GOLDEN / f"{name}.png") as want:
        assert got.size == want.size
        diff = ImageChops.difference(got.convert("RGBA"), want.convert("RGBA"))
        r, g, b, a = diff.split()
        largest = ImageChops.lighter(ImageChops.lighter(r, g), ImageChops.lighter(b, a))
        changed = sum(largest.histogram()[CHANNEL_TOLERANCE + 1:])
        assert changed <= CHANGED_SHARE * got.size[0] * got.size[1], f"{changed} pixels differ"


def frame_colours(out, region, width_share=1.0):
    x, y, w, h = (int(v) for v in region["frame"])
    with Image.open(out) as im:
        return {c: n for n, c in im.convert("RGB").crop((x, y, x + int(width_share * w), y + h)).getcolors(1 << 20)}


@pytest.mark.parametrize("name", sorted(cases.CASES))
def test_chart_matches_reference(tmp_path, name):
    xlsx = cases.write_case(tmp_path / f"{name}.xlsx", name)
    out = tmp_path / f"{name}.png"
    [region] = render(xlsx, cases.RANGE, 1, out)["charts"]
    assert region["placeholder"] is False, region
    assert_matches_reference(out, name)
    # The plot drew its marks left of the legend: the first series colour (stock: the grey of its lines).
    mark = (0x66, 0x66, 0x66) if name == "stock" else (0x44, 0x72, 0xC4)
    assert frame_colours(out, region, 0.7).get(mark, 0) > 40, name


def render_data_case(tmp_path, name):
    xlsx = tmp_path / f"{name}.xlsx"
    rng, scale = data_cases.write_case(xlsx, name)
    out = tmp_path / f"{name}.png"
    return out, render(xlsx, rng, scale, out)


@pytest.mark.parametrize("name", sorted(data_cases.CASES))
def test_data_render_matches_reference(tmp_path, name):
    out, answer = render_data_case(tmp_path, name)
    _, has_chart = data_cases.CASES[name]
    if has_chart:
        [region] = answer["charts"]
        assert region["placeholder"] is False, region
    assert_matches_reference(out, name)


def test_a_chart_without_caches_draws_its_bars(tmp_path):
    out, answer = render_data_case(tmp_path, "no_cache")
    [region] = answer["charts"]
    assert region["note"] == "Written without caches, column chart, 2 series, 4 categories", region
    colours = frame_colours(out, region, 0.7)
    assert colours.get((0x44, 0x72, 0xC4), 0) > 200 and colours.get((0xED, 0x7D, 0x31), 0) > 200


def test_the_combined_charts_line_keeps_its_own_colour(tmp_path):
    out, answer = render_data_case(tmp_path, "combined")
    [region] = answer["charts"]
    colours = frame_colours(out, region)
    assert colours.get((0x44, 0x72, 0xC4), 0) > 200  # the first columns
    assert colours.get((0xED, 0x7D, 0x31), 0) > 200  # the second columns
    assert colours.get((0xA5, 0xA5, 0xA5), 0) > 20  # the line, in the third colour


# The default palette's first five colours, which series (and pie slices) take in order.
PALETTE = [(0x44, 0x72, 0xC4), (0xED, 0x7D, 0x31), (0xA5, 0xA5, 0xA5), (0xFF, 0xC0, 0x00), (0x5B, 0x9B, 0xD5)]


def rendered_case(tmp_path, name):
    """The chart's frame of the render as an RGB image (its own copy)."""
    xlsx = cases.write_case(tmp_path / f"{name}.xlsx", name)
    out = tmp_path / f"{name}.png"
    [region] = render(xlsx, cases.RANGE, 1, out)["charts"]
    x, y, w, h = (int(v) for v in region["frame"])
    with Image.open(out) as im:
        return im.convert("RGB").crop((x, y, x + w, y + h))


def marks(frame, colour, across):
    """The runs of `colour` along one axis of `frame` ("x" for columns, "y" for bars), as the longest extent each
    reaches the other way; runs of at most 12 pixels (legend keys, label swatches) are left out."""
    w, h = frame.size
    pixels = frame.load()
    outer, inner = (w, h) if across == "x" else (h, w)
    extents = []
    for i in range(outer):
        extents.append(sum(1 for j in range(inner) if (pixels[i, j] if across == "x" else pixels[j, i]) == colour))
    found, run = [], []
    for extent in extents + [0]:
        if extent:
            run.append(extent)
        elif run:
            if max(run) > 12:
                found.append(max(run))
            run = []
    return found


def assert_proportional(measured, values, tolerance):
    ratios = [m / v for m, v in zip(measured, values, strict=True)]
    assert max(ratios) <= (1 + tolerance) * min(ratios), (measured, values)


def test_columns_stand_as_tall_as_their_values(tmp_path):
    frame = rendered_case(tmp_path, "column")
    for series, colour in enumerate(PALETTE[:2]):
        heights = marks(frame, colour, "x")
        assert len(heights) == len(cases.CATEGORIES), (series, heights)
        assert_proportional(heights, cases.DATA[series], 0.06)


def test_bars_reach_as_far_as_their_values_the_first_category_lowest(tmp_path):
    frame = rendered_case(tmp_path, "bar")
    plot = frame.crop((0, 0, int(frame.size[0] * 0.8), frame.size[1]))  # left of the legend
    for series, colour in enumerate(PALETTE[:2]):
        lengths = marks(plot, colour, "y")  # top to bottom
        assert len(lengths) == len(cases.CATEGORIES), (series, lengths)
        assert_proportional(lengths[::-1], cases.DATA[series], 0.06)


@pytest.mark.parametrize("name", ["pie", "doughnut"])
def test_slices_cover_shares_of_their_values_in_the_palettes_order(tmp_path, name):
    frame = rendered_case(tmp_path, name)
    counts = {colour: n for n, colour in frame.getcolors(1 << 20)}
    assert_proportional([counts.get(colour, 0) for colour in PALETTE], cases.DATA[0], 0.12)
    if name == "doughnut":
        # The hole: the middle of the ring (the slices left of the legend) shows the chart's white.
        w, h = frame.size
        ring = [(x, y) for x in range(int(w * 0.75)) for y in range(h) if frame.getpixel((x, y)) in PALETTE]
        xs, ys = [x for x, _ in ring], [y for _, y in ring]
        assert frame.getpixel(((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)) == (255, 255, 255)


@pytest.mark.parametrize("name", sorted(cases.CASES))
def test_every_series_has_its_colour_in_the_plot_and_a_key_in_the_legend(tmp_path, name):
    frame = rendered_case(tmp_path, name)
    w, h = frame.size
    options, series_count, _ = cases.CASES[name]
    # A pie's legend names its categories, each in its slice's colour; the stock chart draws every series grey.
    keys = PALETTE[: len(cases.CATEGORIES) if name in ("pie", "doughnut") else series_count]
    if name == "stock":
        keys = [(0x66, 0x66, 0x66)]
    plot = {c: n for n, c in frame.crop((0, 0, int(w * 0.75), h)).getcolors(1 << 20)}
    legend = {c: n for n, c in frame.crop((int(w * 0.85), 0, w, h)).getcolors(1 << 20)}
    for colour in keys:
        assert plot.get(colour, 0) > 40 and legend.get(colour, 0) >= 9, (colour, plot.get(colour), legend.get(colour))
    # The title: dark ink in the top band, about the middle.
    title = [x for x in range(w) for y in range(int(h * 0.12)) if sum(frame.getpixel((x, y))) < 200]
    assert title and abs((min(title) + max(title)) / 2 - w / 2) < w * 0.1
