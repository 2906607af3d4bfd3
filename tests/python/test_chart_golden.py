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
