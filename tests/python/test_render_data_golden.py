"""Golden images of what a render shows of the sheet's data: numbers narrowed to their cells, a hidden column,
gridlines under fills and merged ranges, a merged range across the frozen line, a combined chart, a date axis, a
chart written without caches and a crowded category axis. Each workbook is written by
tests/fixtures/chart_golden/data_cases.py, rendered by the test driver render_png, decoded by Pillow and compared with
its reference beside the chart goldens (made only by regenerate.py there) under a small tolerance."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image, ImageChops

ROOT = Path(__file__).resolve().parents[2]
GOLDEN = ROOT / "tests" / "fixtures" / "chart_golden"
sys.path.insert(0, str(GOLDEN))
import data_cases  # noqa: E402

BUILD = Path(os.environ.get("CMX_BUILD_DIR", ROOT / "build" / "release"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD
TOOL = BUILD / "tests" / "cpp" / "render" / "render_png"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason=f"render_png not built at {TOOL}")

CHANNEL_TOLERANCE = 24
CHANGED_SHARE = 0.002


def render(tmp_path, name):
    xlsx = tmp_path / f"{name}.xlsx"
    rng, scale = data_cases.write_case(xlsx, name)
    out = tmp_path / f"{name}.png"
    result = subprocess.run([str(TOOL), str(xlsx), "0", rng, str(scale), str(out)], capture_output=True, text=True,
                            check=True)
    answer = json.loads(result.stdout)
    assert answer["ok"], answer
    return out, answer


@pytest.mark.parametrize("name", sorted(data_cases.CASES))
def test_render_matches_reference(tmp_path, name):
    out, answer = render(tmp_path, name)
    _, has_chart = data_cases.CASES[name]
    if has_chart:
        [region] = answer["charts"]
        assert region["placeholder"] is False, region
    with Image.open(out) as got, Image.open(GOLDEN / f"{name}.png") as want:
        assert got.size == want.size
        diff = ImageChops.difference(got.convert("RGBA"), want.convert("RGBA"))
        r, g, b, a = diff.split()
        largest = ImageChops.lighter(ImageChops.lighter(r, g), ImageChops.lighter(b, a))
        changed = sum(largest.histogram()[CHANNEL_TOLERANCE + 1:])
        assert changed <= CHANGED_SHARE * got.size[0] * got.size[1], f"{changed} pixels differ"


def test_a_chart_without_caches_draws_its_bars(tmp_path):
    out, answer = render(tmp_path, "no_cache")
    [region] = answer["charts"]
    assert region["note"] == "Written without caches, column chart, 2 series, 4 categories", region
    x, y, w, h = (int(v) for v in region["frame"])
    with Image.open(out) as im:
        colours = im.convert("RGB").crop((x, y, x + int(0.7 * w), y + h)).getcolors(maxcolors=1 << 20)
    assert any(c == (0x44, 0x72, 0xC4) and n > 200 for n, c in colours)


def test_the_combined_charts_line_keeps_its_own_colour(tmp_path):
    out, answer = render(tmp_path, "combined")
    [region] = answer["charts"]
    x, y, w, h = (int(v) for v in region["frame"])
    with Image.open(out) as im:
        colours = dict((c, n) for n, c in im.convert("RGB").crop((x, y, x + w, y + h)).getcolors(maxcolors=1 << 20))
    assert colours.get((0x44, 0x72, 0xC4), 0) > 200  # the first columns
    assert colours.get((0xED, 0x7D, 0x31), 0) > 200  # the second columns
    assert colours.get((0xA5, 0xA5, 0xA5), 0) > 20  # the line, in the third colour
