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
